// The update banner: the update on offer, its installation and the download progress.
import { invoke } from "../bridge.js";
import { $, logFailure, setText, show } from "./dom.js";
import { sizeWindow } from "./sizing.js";
import { applyStartRule, view } from "./state.js";

const WAITS_FOR_QUORVEL = "Installing restarts the app, so it waits until you end this quorvel.";

function setNote(text) {
  const note = $("update-banner-note");
  setText(note, text);
  show(note, Boolean(text));
}

export function renderUpdateBanner() {
  const update = view.availableUpdate;
  show($("update-banner"), Boolean(update));
  if (!update) return;
  setText($("update-banner-text"), `Version ${update.version} is available`);
  const button = $("update-install-btn");
  if (view.installing) {
    setText(button, "Updating…");
    button.disabled = true;
    return;
  }
  setText(button, "Update");
  button.disabled = view.tracking;
  setNote(view.tracking ? WAITS_FOR_QUORVEL : (update.notes ?? ""));
}

export async function readPendingUpdate() {
  try {
    view.availableUpdate = (await invoke("pending_update")) ?? null;
  } catch (error) {
    logFailure("pending_update", error);
    return;
  }
  renderUpdateBanner();
  if (view.availableUpdate) sizeWindow();
}

export function onUpdateAvailable(update) {
  view.availableUpdate = update ?? null;
  renderUpdateBanner();
  sizeWindow();
}

export function onUpdateProgress(percent) {
  if (!view.installing) return;
  setNote(percent == null ? "Downloading…" : `Downloading… ${percent}%`);
}

async function install() {
  if (view.installing) return;
  view.installing = true;
  // The restart after the install would cut a quorvel short, so none starts meanwhile.
  applyStartRule();
  renderUpdateBanner();
  setNote("Downloading…");
  try {
    await invoke("install_update");
  } catch (error) {
    view.installing = false;
    applyStartRule();
    renderUpdateBanner();
    setNote(String(error));
    sizeWindow();
  }
}

export function initUpdateBanner() {
  $("update-install-btn").addEventListener("click", install);
}
