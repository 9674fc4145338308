// The signed-out view: the browser sign-in and its three phases.
import { invoke } from "../bridge.js";
import { $, focusFirstUsable, holdsFocus, setText, show } from "./dom.js";
import { asSentence } from "./wording.js";
import { sizeWindow } from "./sizing.js";
import { SITE, SITE_URL } from "./site.js";

const PHASES = ["idle", "waiting", "done"];
const AFTER_SIGN_IN_MS = 900;

// A phase that hides under the focus hands it to the next phase's button, or to the done box,
// which holds it until the view refresh moves it into the tracker.
export function setAuthPhase(phase) {
  const hadFocus = PHASES.some((name) => name !== phase && holdsFocus($(`auth-${name}`)));
  for (const name of PHASES) show($(`auth-${name}`), name === phase);
  if (hadFocus) focusFirstUsable($("signin-btn"), $("auth-cancel-btn"), $("auth-done"));
  sizeWindow();
}

function showAuthError(error) {
  setText($("auth-error"), asSentence(error));
}

async function beginSignIn() {
  showAuthError("");
  try {
    const url = await invoke("begin_browser_auth");
    setAuthPhase("waiting");
    await invoke("open_url", { url });
  } catch (error) {
    showAuthError(error);
    setAuthPhase("idle");
  }
}

async function cancelSignIn() {
  await invoke("cancel_browser_auth");
  setAuthPhase("idle");
}

// `refreshView` runs the whole view refresh after a successful sign-in.
export function onAuthCompleted(payload, refreshView) {
  if (payload?.ok) {
    setAuthPhase("done");
    setTimeout(refreshView, AFTER_SIGN_IN_MS);
  } else {
    showAuthError("Authorization failed. Please try again.");
    setAuthPhase("idle");
  }
}

export function showSignedOutNotice(reason) {
  show($(reason === "expired" ? "session-expired-notice" : "superseded-notice"));
}

export function hideSignedOutNotices() {
  show($("superseded-notice"), false);
  show($("session-expired-notice"), false);
}

export function initSignIn() {
  setText($("auth-waiting-hint"), `Complete sign-in at ${SITE}, then return here.`);
  const link = $("site-link");
  setText(link, `Create one at ${SITE}`);
  link.href = SITE_URL;
  link.addEventListener("click", (event) => {
    event.preventDefault();
    invoke("open_url", { url: SITE_URL }).catch((error) => console.error("open_url failed:", error));
  });
  $("signin-btn").addEventListener("click", beginSignIn);
  $("auth-cancel-btn").addEventListener("click", () =>
    cancelSignIn().catch((error) => console.error("cancel_browser_auth failed:", error)),
  );
}
