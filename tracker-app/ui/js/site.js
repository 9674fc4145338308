// Build-time settings of the product's web site, shown in the sign-in screen.
export const SITE = "quorvel.app";
export const SITE_URL = `https://${SITE}/`;
