// The dashboard: online indicator, pending count, today's report, the totals tiles and the
// idle and weekly-limit lines.
import { invoke } from "../bridge.js";
import { $, contractLabel, hours, logFailure, money, setText, show } from "./dom.js";
import { sizeWindow } from "./sizing.js";
import { selectedContractId } from "./state.js";

function showOnline(online) {
  $("online").classList.toggle("offline", !online);
  setText($("online-label"), online ? "Online" : "Offline");
}

// "N pending", and apart from them the blocks the server refused (each refusal's reason on
// hover) and those another account recorded, which wait for it.
function showPending(status) {
  const refused = status?.sync_refused ?? 0;
  const line = $("pending-line");
  let shown = `${status?.sync_pending ?? 0} pending`;
  if (refused > 0) shown += ` · ${refused} refused by the server`;
  const others = status?.sync_other_accounts ?? 0;
  if (others > 0) shown += ` · ${others} waiting for another account`;
  setText(line, shown);
  const reasons = (status?.sync_refused_reasons ?? []).map((r) => r.reason);
  if (reasons.length > 0) line.title = reasons.join("\n");
  else line.removeAttribute("title");
}

async function pollStatus() {
  try {
    const status = await invoke("get_status", { contractId: selectedContractId() });
    showPending(status);
    // The status call is answered locally; whether the backend is reachable is what the
    // application saw at its last real request to it.
    showOnline(status?.backend_online !== false);
  } catch (error) {
    showOnline(false);
  }
}

function reportRow(customer) {
  const row = document.createElement("li");
  row.className = "report-row";
  const name = document.createElement("span");
  name.className = "report-name";
  setText(name, contractLabel(customer));
  // A long label is cut with an ellipsis; the tooltip has it whole.
  name.title = contractLabel(customer);
  const spent = document.createElement("span");
  spent.className = "report-hours";
  setText(spent, hours(customer.today_secs));
  const amount = document.createElement("span");
  amount.className = "report-amount";
  setText(amount, money(customer.today_amount));
  row.append(name, spent, amount);
  return row;
}

async function loadDailyReport() {
  let report;
  try {
    report = await invoke("get_daily_report");
  } catch (error) {
    logFailure("get_daily_report", error);
    return;
  }
  $("report-list").replaceChildren(...(report?.customers ?? []).map(reportRow));
  setText($("today-total"), money(report?.today_total_amount));
  setText($("month-total"), money(report?.month_total_amount));
  sizeWindow();
}

export async function refreshDashboard() {
  await pollStatus();
  await loadDailyReport();
}

export function hideStatusLines() {
  show($("idle-indicator"), false);
  show($("weekly-limit-notice"), false);
}

// Refreshes only while the popover is on screen: a hidden popover asks the backend nothing
// between openings, and every opening ("window-shown") refreshes the whole view.
export function refreshDashboardIfVisible() {
  if (document.visibilityState === "visible") refreshDashboard();
}

export function onSyncStatus(payload) {
  refreshDashboardIfVisible();
  const idleSince = payload?.idleSince ? Date.parse(payload.idleSince) : NaN;
  if (Number.isFinite(idleSince)) {
    const minutes = Math.max(0, Math.floor((Date.now() - idleSince) / 60000));
    setText($("idle-indicator"), `Idle ${minutes}m`);
    show($("idle-indicator"));
  } else {
    show($("idle-indicator"), false);
  }
  show($("weekly-limit-notice"), payload?.weeklyLimitReached === true);
}
