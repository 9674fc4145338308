// Copies the Space Grotesk faces the views use (latin 400, 500, 700) and the font's licence
// from node_modules into the folder given as the first argument (for example the resources'
// fonts/ folder). Run after `npm ci` in tracker-app/ui.
import { copyFileSync, mkdirSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, "..", "node_modules", "@fontsource", "space-grotesk");
const FONT_FILES = [400, 500, 700].map((weight) => `space-grotesk-latin-${weight}-normal.woff2`);

const target = process.argv[2];
if (!target) {
  console.error("usage: node tools/copy-fonts.mjs OUTPUT_FOLDER");
  process.exit(2);
}
if (!existsSync(source)) {
  console.error(`${source} is missing: run "npm ci" in tracker-app/ui first`);
  process.exit(1);
}
const out = resolve(target);
mkdirSync(out, { recursive: true });
for (const name of FONT_FILES) copyFileSync(join(source, "files", name), join(out, name));
copyFileSync(join(source, "LICENSE"), join(out, "SpaceGrotesk-LICENSE.txt"));
console.log(`copied ${FONT_FILES.length} font files to ${out}`);
