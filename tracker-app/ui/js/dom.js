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

// The least share of a cut contract label that the client name keeps.
const CLIENT_SHARE = 0.4;
const fittedLabels = new WeakSet();

// Gives the title of a label too long for its line the room first: the client name gets what
// the whole title leaves, or CLIENT_SHARE of the line when the title would leave less, so two
// contracts with the same title stay apart. A line that fits is left as it is.
function fitContractLabel(element) {
  const title = element.querySelector(".contract-title");
  const client = element.querySelector(".contract-client");
  client.style.maxWidth = "";
  const room = element.clientWidth;
  if (room === 0 || title.scrollWidth + client.scrollWidth <= room) return;
  client.style.maxWidth = `${Math.floor(Math.max(room * CLIENT_SHARE, room - title.scrollWidth))}px`;
}

// Shows a contract's label in `element` as a title and a client name, each cut with an ellipsis
// when the line is too short (see fitContractLabel). The whole label is the tooltip of the
// label's row, which is where the pointer rests (the picker's overlay lets it through to the
// picker).
export function showContractLabel(element, contract) {
  setText(element.querySelector(".contract-title"), contract ? contract.title : "");
  setText(element.querySelector(".contract-client"), contract ? ` — ${contract.client_name}` : "");
  element.title = contract ? contractLabel(contract) : "";
  element.parentElement.title = element.title;
  if (!fittedLabels.has(element)) {
    fittedLabels.add(element);
    // Shown, resized or re-measured once the font has arrived.
    const observer = new ResizeObserver(() => fitContractLabel(element));
    observer.observe(element);
    observer.observe(element.querySelector(".contract-title"));
  }
  fitContractLabel(element);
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
