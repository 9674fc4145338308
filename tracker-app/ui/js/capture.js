// The latest-capture card and its delete flow.
import { invoke } from "../bridge.js";
import { $, focusFirstUsable, holdsFocus, logFailure, setText, show } from "./dom.js";
import { refreshDashboard } from "./dashboard.js";
import { sizeWindow } from "./sizing.js";
import { asSentence } from "./wording.js";
import { selectedContract } from "./state.js";

const DELETED_NOTICE_MS = 3000;

let shownSummary = "";
let deletedNoticeTimer = null;

// Where the focus goes when the card or the confirmation under it hides: the tracker's next step.
function focusTracker() {
  focusFirstUsable($("start-stop-btn"), $("memo-input"), $("contract-select"));
}

function timeOfDay(instant) {
  const date = new Date(instant);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

// Shows the stored summary only while the selected contract has AI summaries on; with the flag
// off the line is emptied and taken out of the layout.
export function applySummaryFlag(aiOn) {
  const line = $("capture-summary");
  setText(line, aiOn ? shownSummary : "");
  show(line, aiOn && shownSummary !== "");
}

export async function refreshCaptureCard() {
  let capture;
  try {
    capture = await invoke("get_latest_capture");
  } catch (error) {
    logFailure("get_latest_capture", error);
    return;
  }
  if (!capture) {
    shownSummary = "";
    const hadFocus = holdsFocus($("capture-card"));
    show($("capture-card"), false);
    if (hadFocus) focusTracker();
    sizeWindow();
    return;
  }
  $("capture-thumb").src = capture.thumbnail_data_uri ?? "";
  setText($("capture-time"), "Screenshot · " + timeOfDay(capture.captured_at));
  shownSummary = capture.ai_summary ?? "";
  applySummaryFlag(selectedContract()?.ai_summary_enabled === true);
  show($("capture-card"));
  sizeWindow();
}

function openConfirmation() {
  const hadFocus = holdsFocus($("capture-card"));
  show($("capture-card"), false);
  setText($("capture-confirm-error"), "");
  show($("capture-confirm"));
  if (hadFocus) $("capture-keep").focus();
  sizeWindow();
}

// The card the confirmation stood in for comes back at once, with the focus on its delete button;
// the refresh then brings it up to date.
function keep() {
  const hadFocus = holdsFocus($("capture-confirm"));
  show($("capture-confirm"), false);
  show($("capture-card"));
  if (hadFocus) $("capture-delete-btn").focus();
  refreshCaptureCard();
  sizeWindow();
}

function showDeletedNotice() {
  const notice = $("capture-deleted-notice");
  show(notice);
  clearTimeout(deletedNoticeTimer);
  deletedNoticeTimer = setTimeout(() => {
    show(notice, false);
    sizeWindow();
  }, DELETED_NOTICE_MS);
}

async function deleteBoth() {
  try {
    await invoke("delete_latest_capture");
  } catch (error) {
    setText($("capture-confirm-error"), asSentence(error));
    sizeWindow();
    return;
  }
  setText($("capture-confirm-error"), "");
  const hadFocus = holdsFocus($("capture-confirm"));
  show($("capture-confirm"), false);
  if (hadFocus) focusTracker();
  showDeletedNotice();
  sizeWindow();
  refreshDashboard();
}

export function initCaptureCard() {
  $("capture-delete-btn").addEventListener("click", openConfirmation);
  $("capture-keep").addEventListener("click", keep);
  $("capture-delete-both").addEventListener("click", deleteBoth);
}
