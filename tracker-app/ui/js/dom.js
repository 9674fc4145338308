// Small DOM helpers shared by the pages. Text from outside is only ever set with textContent.

export const $ = (id) => document.getElementById(id);

export function show(element, visible = true) {
  element.hidden = !visible;
}

export function setText(element, text) {
  element.textContent = text == null ? "" : String(text);
}

// Whether the keyboard focus is on `element` or inside it.
export function holdsFocus(element) {
  return element.contains(document.activeElement);
}

// Whether the focused element inside `element` is still on screen: one hidden under the focus
// may stay the active element until the focus moves.
export function holdsShownFocus(element) {
  return holdsFocus(element) && document.activeElement.getClientRects().length > 0;
}

// Focuses the first of `elements` that is on screen and enabled. Called when the focused control
// is about to hide, so that the focus goes where the user goes on instead of to the page's body.
export function focusFirstUsable(...elements) {
  const target = elements.find((element) => element && !element.disabled && element.getClientRects().length > 0);
  target?.focus();
  return target ?? null;
}

// Logs a failure that the page does not show.
export function logFailure(what, error) {
  console.error(`${what} failed:`, error);
}

// "<title> — <client_name>", the label of a contract everywhere in the popover.
export function contractLabel(contract) {
  return `${contract.title} — ${contract.client_name}`;
}

// Shows a contract's label in `element` as a title that may be cut with an ellipsis and a
// client name that always stays, so two contracts with the same title stay apart.
export function showContractLabel(element, contract) {
  setText(element.querySelector(".contract-title"), contract ? contract.title : "");
  setText(element.querySelector(".contract-client"), contract ? ` — ${contract.client_name}` : "");
  element.title = contract ? contractLabel(contract) : "";
}

const MONEY = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });

// "$1,234.50": two decimals with thousands separators.
export function money(amount) {
  const value = Number(amount ?? 0);
  return (value < 0 ? "-$" : "$") + MONEY.format(Math.abs(Number.isFinite(value) ? value : 0));
}

export function hours(seconds) {
  return (Number(seconds ?? 0) / 3600).toFixed(1) + "h";
}

// Whole seconds as HH:MM:SS; hours are not wrapped at 24.
export function clockText(totalSeconds) {
  const s = Math.max(0, Math.floor(totalSeconds));
  const pad = (n) => String(n).padStart(2, "0");
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}
