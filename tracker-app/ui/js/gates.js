// What stands before a start: the screen-recording permission panel and the one-time capture
// attestation.
import { invoke } from "../bridge.js";
import { $, focusFirstUsable, holdsFocus, logFailure, setText, show } from "./dom.js";
import { sizeWindow } from "./sizing.js";
import { asSentence } from "./wording.js";
import { view } from "./state.js";

async function renderPermissionPanel() {
  const permissions = await invoke("check_permissions");
  show($("permission-panel"), permissions?.screen_recording === false);
  sizeWindow();
}

// Checks the screen-recording permission the first time a start is attempted on this page.
export async function checkPermissionOnce() {
  if (view.permissionsCheckedOnce) return;
  view.permissionsCheckedOnce = true;
  try {
    await renderPermissionPanel();
  } catch (error) {
    logFailure("check_permissions", error);
  }
}

async function grant() {
  try {
    const granted = await invoke("request_screen_recording_permission");
    if (granted === false) await invoke("open_screen_recording_pane");
    await renderPermissionPanel();
  } catch (error) {
    logFailure("screen recording grant", error);
  }
}

// Starts waiting for Continue; settled once the attestation has been recorded.
let waitingStarts = [];
// The control that had the focus when the gate came up, given it back when the gate goes.
let focusBeforeGate = null;

// Raising the gate hides the tracker under the focus, so the focus moves into the gate; taking it
// down gives the focus back to where it was, or to the start button when that is gone.
function setGated(gated) {
  // A Continue in flight is disabled, which leaves the focus on the body.
  const hadFocus = holdsFocus($("attestation")) || document.activeElement === document.body;
  if (gated && !$("popover-card").classList.contains("gated")) focusBeforeGate = document.activeElement;
  $("popover-card").classList.toggle("gated", gated);
  show($("attestation"), gated);
  if (gated) $("attestation-check").focus();
  else if (hadFocus) focusFirstUsable(focusBeforeGate, $("start-stop-btn"));
}

// Resolves true once the user may be captured: at once when no attestation is needed (or the
// check fails), otherwise after a successful Continue.
export async function passAttestationGate() {
  let needed;
  try {
    needed = await invoke("capture_attestation_needed");
  } catch (error) {
    logFailure("capture_attestation_needed", error);
    return true;
  }
  if (needed !== true) return true;
  setGated(true);
  sizeWindow();
  return new Promise((resolve) => waitingStarts.push(resolve));
}

function releaseStarts(passed) {
  const starts = waitingStarts;
  waitingStarts = [];
  for (const resolve of starts) resolve(passed);
}

// Takes the gate down without recording anything; the waiting start does not happen.
export function dismissAttestationGate() {
  if (!$("popover-card").classList.contains("gated")) return;
  setGated(false);
  setText($("attestation-error"), "");
  sizeWindow();
  releaseStarts(false);
}

async function continueAttestation() {
  const button = $("attestation-continue");
  button.disabled = true;
  setText($("attestation-error"), "");
  try {
    await invoke("record_capture_attestation");
  } catch (error) {
    setText($("attestation-error"), asSentence(error));
    button.disabled = !$("attestation-check").checked;
    focusFirstUsable(button, $("attestation-check"));
    sizeWindow();
    return;
  }
  setGated(false);
  sizeWindow();
  releaseStarts(true);
}

export function initGates() {
  $("grant-btn").addEventListener("click", grant);
  $("attestation-check").addEventListener("change", (event) => {
    $("attestation-continue").disabled = !event.target.checked;
  });
  $("attestation-continue").addEventListener("click", continueAttestation);
  $("attestation-later").addEventListener("click", dismissAttestationGate);
}
