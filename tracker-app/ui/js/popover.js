// The popover page: shows the sign-in screen or the tracker and reacts to the application's
// events.
import { invoke, listen } from "../bridge.js";
import { $, focusFirstUsable, holdsFocus, holdsShownFocus, logFailure, show } from "./dom.js";
import { initCaptureCard, refreshCaptureCard } from "./capture.js";
import { onSyncStatus, refreshDashboard, refreshDashboardIfVisible } from "./dashboard.js";
import { dismissAttestationGate, initGates } from "./gates.js";
import { hideSignedOutNotices, initSignIn, onAuthCompleted, setAuthPhase, showSignedOutNotice } from "./signin.js";
import { followCardHeight, sizeWindow } from "./sizing.js";
import { initTracker, leaveTracking, loadContracts, onTrackingEnded } from "./tracker.js";
import { initUpdateBanner, onUpdateAvailable, onUpdateProgress, readPendingUpdate } from "./update.js";

const DASHBOARD_EVERY_MS = 30_000;

async function refreshView() {
  const signedIn = Boolean(await invoke("check_session"));
  // Switching views hides the focused control (Sign Out, the done box); the focus then goes to
  // the first control of the view shown.
  const hadFocus = holdsFocus($("popover-card"));
  show($("signed-in"), signedIn);
  show($("signed-out"), !signedIn);
  if (signedIn) {
    hideSignedOutNotices();
    await loadContracts();
    await refreshDashboard();
    await refreshCaptureCard();
  } else {
    setAuthPhase("idle");
  }
  if (hadFocus && !holdsShownFocus($("popover-card"))) {
    focusFirstUsable($("attestation-check"), $("memo-input"), $("start-stop-btn"), $("signin-btn"));
  }
  sizeWindow();
}

function runViewRefresh() {
  refreshView().catch((error) => logFailure("check_session", error));
}

async function signOut() {
  await invoke("sign_out");
  dismissAttestationGate();
  setAuthPhase("idle");
  await refreshView();
}

function onSessionSuperseded(payload) {
  dismissAttestationGate();
  leaveTracking();
  showSignedOutNotice(payload?.reason);
  runViewRefresh();
}

function openSettings() {
  invoke("open_settings_window").catch((error) => logFailure("open_settings_window", error));
}

function signOutClicked() {
  signOut().catch((error) => logFailure("sign out", error));
}

// Escape puts the popover away, as a click elsewhere does.
function hideOnEscape(event) {
  if (event.key !== "Escape" || event.defaultPrevented) return;
  invoke("hide_popover").catch((error) => logFailure("hide_popover", error));
}

function bindButtons() {
  $("settings-btn").addEventListener("click", openSettings);
  $("attestation-settings").addEventListener("click", openSettings);
  $("portal-btn").addEventListener("click", () =>
    invoke("open_portal").catch((error) => logFailure("open_portal", error)),
  );
  $("signout-btn").addEventListener("click", signOutClicked);
  $("attestation-signout").addEventListener("click", signOutClicked);
  document.addEventListener("keydown", hideOnEscape);
}

function listenToApplication() {
  listen("window-shown", () => {
    runViewRefresh();
    readPendingUpdate();
  });
  listen("auth-completed", (payload) => onAuthCompleted(payload, runViewRefresh));
  listen("sync-status", onSyncStatus);
  listen("queue-drained", () => refreshDashboard());
  listen("capture-taken", () => refreshCaptureCard());
  listen("tracking-ended", onTrackingEnded);
  listen("session-superseded", onSessionSuperseded);
  listen("update-available", onUpdateAvailable);
  listen("update-progress", onUpdateProgress);
}

function start() {
  initSignIn();
  initTracker();
  initGates();
  initCaptureCard();
  initUpdateBanner();
  bindButtons();
  listenToApplication();
  followCardHeight();
  setInterval(refreshDashboardIfVisible, DASHBOARD_EVERY_MS);
  runViewRefresh();
  readPendingUpdate();
}

start();
