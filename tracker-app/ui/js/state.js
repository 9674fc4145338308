// The popover's view state, shared by its modules. It lives as long as the page.
import { $ } from "./dom.js";

export const view = {
  contractsById: new Map(),
  tracking: false,
  trackingStartedAt: null,
  analyzing: false,
  savingAiSetting: false,
  availableUpdate: null,
  installing: false,
  permissionsCheckedOnce: false,
};

// The contract chosen in the picker, or null when none (or one not in the last load) is chosen.
export function selectedContract() {
  const id = $("contract-select").value;
  return id ? (view.contractsById.get(id) ?? null) : null;
}

export function selectedContractId() {
  return $("contract-select").value || null;
}

// Start is offered only with a contract and a memo, and never while an update installs (its
// restart would cut the quorvel short); Stop stays available while tracking.
export function applyStartRule() {
  const button = $("start-stop-btn");
  const ready = $("contract-select").value && $("memo-input").value.trim();
  button.disabled = !view.tracking && (view.installing || !ready);
}
