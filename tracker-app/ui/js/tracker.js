// The tracker: contract picker, memo, the AI switch and analyze, starting and ending a quorvel.
import { invoke } from "../bridge.js";
import { $, clockText, contractLabel, logFailure, setText, show, showContractLabel } from "./dom.js";
import { applySummaryFlag } from "./capture.js";
import { hideStatusLines } from "./dashboard.js";
import { checkPermissionOnce, passAttestationGate } from "./gates.js";
import { sizeWindow } from "./sizing.js";
import { applyStartRule, selectedContract, view } from "./state.js";
import { renderUpdateBanner } from "./update.js";

const MEMO_PLACEHOLDER = "What are you working on?";
const MEMO_ANALYZING = "Analyzing screenshot…";

let elapsedTimer = null;

const memo = () => $("memo-input");
const picker = () => $("contract-select");

function option(value, text) {
  const element = document.createElement("option");
  element.value = value;
  setText(element, text);
  return element;
}

export async function loadContracts() {
  const remembered = picker().value;
  picker().replaceChildren();
  setText($("contracts-error"), "");
  view.contractsById.clear();
  try {
    const contracts = await invoke("list_contracts");
    fillPicker(contracts ?? [], remembered);
  } catch (error) {
    setText($("contracts-error"), "Failed to load contracts: " + error);
  }
  renderAiControls();
  applyStartRule();
  renderPickerLabel();
}

// The closed picker shows the chosen contract through an overlay that keeps the client name.
function renderPickerLabel() {
  const contract = selectedContract();
  const shown = $("contract-shown");
  showContractLabel(shown, contract);
  show(shown, contract !== null);
  picker().classList.toggle("labelled", contract !== null);
}

function fillPicker(contracts, remembered) {
  if (contracts.length === 0) {
    setText($("contracts-error"), "No active contracts found for this account.");
    return;
  }
  const sorted = [...contracts].sort((a, b) => contractLabel(a).localeCompare(contractLabel(b)));
  if (sorted.length > 1) picker().append(option("", "Choose a contract…"));
  for (const contract of sorted) {
    picker().append(option(contract.id, contractLabel(contract)));
    view.contractsById.set(contract.id, contract);
  }
  if (view.contractsById.has(remembered)) picker().value = remembered;
  else if (sorted.length === 1) picker().value = sorted[0].id;
  else picker().value = "";
}

export function renderAiControls() {
  const contract = selectedContract();
  const aiOn = contract?.ai_summary_enabled === true;
  const toggle = $("ai-summary-toggle");
  toggle.setAttribute("aria-checked", String(aiOn));
  toggle.disabled = !contract || view.savingAiSetting;
  toggle.title = !contract
    ? "Select a contract first"
    : aiOn
      ? "AI summaries are on for this contract. Screenshots are sent to the model to describe them."
      : "AI summaries are off for this contract. No screenshot is sent to any model.";
  applySummaryFlag(aiOn);
  const analyze = $("analyze-btn");
  analyze.disabled = !aiOn || view.analyzing || view.tracking;
  analyze.title = aiOn ? "Auto-detect from screenshot" : "Turn on AI summary to detect this from a screenshot";
  analyze.classList.toggle("analyzing", view.analyzing);
  memo().placeholder = view.analyzing ? MEMO_ANALYZING : MEMO_PLACEHOLDER;
  // The description replaces the memo when it arrives, so nothing can be typed meanwhile.
  memo().readOnly = view.analyzing;
}

function renderElapsed() {
  setText($("elapsed"), clockText((Date.now() - view.trackingStartedAt) / 1000));
}

// The clock ticks only while the page is on screen: a hidden popover wakes for nothing, and
// showing it again puts the right time up at once.
function runElapsedClock() {
  clearInterval(elapsedTimer);
  elapsedTimer = null;
  if (!view.tracking || document.visibilityState !== "visible") return;
  renderElapsed();
  elapsedTimer = setInterval(renderElapsed, 1000);
}

function enterTracking(contract) {
  view.tracking = true;
  view.trackingStartedAt = Date.now();
  showContractLabel($("tracking-contract"), contract);
  show($("tracking-banner"));
  setText($("proof-line"), "Proof capture active");
  const button = $("start-stop-btn");
  setText(button, "End Quorvel");
  button.classList.add("running");
  renderElapsed();
  runElapsedClock();
  // The memo is disabled under the focus when Enter in it started the quorvel.
  const memoHadFocus = document.activeElement === memo();
  picker().disabled = true;
  memo().disabled = true;
  if (memoHadFocus) button.focus();
  applyStartRule();
  renderAiControls();
  show($("sleep-ended-notice"), false);
  show($("idle-ended-notice"), false);
  show($("error-ended-notice"), false);
  renderUpdateBanner();
  sizeWindow();
}

// Leaves tracking on screen; the memo stays as it is.
export function leaveTracking() {
  view.tracking = false;
  view.trackingStartedAt = null;
  clearInterval(elapsedTimer);
  elapsedTimer = null;
  show($("tracking-banner"), false);
  setText($("proof-line"), "Proof capture paused");
  const button = $("start-stop-btn");
  setText(button, "Start a Quorvel");
  button.classList.remove("running");
  picker().disabled = false;
  memo().disabled = false;
  applyStartRule();
  renderAiControls();
  hideStatusLines();
  renderUpdateBanner();
}

// Checks, gates and starts a quorvel; a failure of `start_tracking` is thrown to the caller.
async function startSequence() {
  const contract = selectedContract();
  const text = memo().value.trim();
  if (view.tracking || view.installing || !text || !contract) return;
  await checkPermissionOnce();
  if (!(await passAttestationGate())) return;
  await invoke("start_tracking", {
    contractId: contract.id,
    weeklyLimitHours: contract.weekly_limit_hours ?? null,
    memo: text,
    aiSummaryEnabled: contract.ai_summary_enabled === true,
  });
  enterTracking(contract);
}

async function stop() {
  try {
    await invoke("stop_tracking");
  } catch (error) {
    logFailure("stop_tracking", error);
    return;
  }
  const buttonHadFocus = document.activeElement === $("start-stop-btn");
  leaveTracking();
  memo().value = "";
  show($("memo-ai-tag"), false);
  applyStartRule();
  // Start stays disabled until a memo is typed, so the focus goes to the memo.
  if (buttonHadFocus) memo().focus();
  sizeWindow();
}

function startStopClicked() {
  if (view.tracking) stop();
  else startSequence().catch((error) => logFailure("start_tracking", error));
}

export function onTrackingEnded(payload) {
  leaveTracking();
  invoke("stop_tracking").catch(() => {});
  if (payload?.reason === "idle") {
    const minutes = Number(payload.idleMinutes) === 1 ? "1 minute" : `${payload.idleMinutes} minutes`;
    setText(
      $("idle-ended-notice"),
      `Tracking stopped after ${minutes} with no keyboard or mouse activity. Time up to your last activity was saved.`,
    );
    show($("idle-ended-notice"));
  } else if (payload?.reason === "error") {
    show($("error-ended-notice"));
  } else {
    show($("sleep-ended-notice"));
  }
  sizeWindow();
}

async function toggleAiSummary() {
  const contract = selectedContract();
  if ($("ai-summary-toggle").disabled || view.savingAiSetting || !contract) return;
  const previous = contract.ai_summary_enabled === true;
  const enabled = !previous;
  const errorLine = $("ai-toggle-error");
  show(errorLine, false);
  contract.ai_summary_enabled = enabled;
  view.savingAiSetting = true;
  renderAiControls();
  try {
    await invoke("set_ai_summary_enabled", { contractId: contract.id, enabled });
  } catch (error) {
    contract.ai_summary_enabled = previous;
    setText(errorLine, `Couldn't turn AI summary ${enabled ? "on" : "off"}: ${error}`);
    show(errorLine);
  }
  view.savingAiSetting = false;
  renderAiControls();
  sizeWindow();
}

async function analyze() {
  const contract = selectedContract();
  if (view.analyzing || $("analyze-btn").disabled || contract?.ai_summary_enabled !== true) return;
  setText($("analyze-error"), "");
  show($("memo-ai-tag"), false);
  memo().value = "";
  applyStartRule();
  view.analyzing = true;
  // The button is disabled while it works; the focus waits in the memo the description fills.
  const buttonHadFocus = document.activeElement === $("analyze-btn");
  renderAiControls();
  if (buttonHadFocus) memo().focus();
  try {
    const description = await invoke("summarize_current_screen", { contractId: contract.id });
    memo().value = description ?? "";
    show($("memo-ai-tag"));
    applyStartRule();
    await startSequence();
  } catch (error) {
    setText($("analyze-error"), "Couldn't analyze the screen: " + error);
  }
  view.analyzing = false;
  renderAiControls();
  sizeWindow();
}

export function initTracker() {
  picker().addEventListener("change", () => {
    renderAiControls();
    applyStartRule();
    renderPickerLabel();
  });
  memo().addEventListener("input", () => {
    applyStartRule();
    show($("memo-ai-tag"), false);
  });
  memo().addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    if (!view.tracking && !$("start-stop-btn").disabled) startStopClicked();
  });
  $("start-stop-btn").addEventListener("click", startStopClicked);
  $("ai-summary-toggle").addEventListener("click", toggleAiSummary);
  $("analyze-btn").addEventListener("click", analyze);
  document.addEventListener("visibilitychange", runElapsedClock);
}
