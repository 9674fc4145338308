// The settings page: idle threshold and launch at login (saved by the Save button), the
// never-capture list (saved the moment it changes), the version and the update check.
import { invoke, setWindowSize } from "../bridge.js";
import { $, logFailure, setText } from "./dom.js";
import { explainFileError, trayPlace } from "./wording.js";

const state = {
  excludedApps: [],
  // The list as last read from or written to the settings file.
  storedApps: [],
  excludedLoaded: false,
  exclusionsReadable: true,
  saving: false,
  runningApps: [],
};

const EMPTY_LIST = "Nothing excluded — every app is captured.";
const UNREADABLE =
  "This computer's settings file can't be read, so no screenshots are being taken at all. Add your apps again to start a fresh list — the old file is kept beside it as settings.json.unreadable.";
const SETTINGS_FILE = "settings.json";
const THRESHOLD_HINT = "Enter a whole number of minutes from 1 to 60.";
const WINDOW_WIDTH = 360;
const SCREEN_MARGIN = 80;

function line(className, text) {
  const item = document.createElement("li");
  item.className = className;
  setText(item, text);
  return item;
}

function appRow(name) {
  const item = document.createElement("li");
  const label = document.createElement("span");
  label.className = "excluded-name";
  setText(label, name);
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "link-button";
  setText(remove, "Remove");
  remove.setAttribute("aria-label", `Remove ${name}`);
  remove.disabled = state.saving;
  remove.addEventListener("click", () => removeApp(name));
  item.append(label, remove);
  return item;
}

// The picker offers only running apps that are not on the list yet.
function renderPicker() {
  const picker = $("excluded-picker");
  const chosen = picker.value;
  const offered = state.runningApps.filter((name) => !state.excludedApps.includes(name));
  picker.replaceChildren(
    ...offered.map((name) => {
      const option = document.createElement("option");
      option.value = name;
      setText(option, name);
      return option;
    }),
  );
  if (offered.includes(chosen)) picker.value = chosen;
  renderAddButton();
}

// Add waits for the stored list: an Add made before it would save over it.
function renderAddButton() {
  $("excluded-add").disabled = !state.excludedLoaded || state.saving || $("excluded-picker").value === "";
}

function renderList() {
  const list = $("excluded-list");
  if (state.excludedApps.length > 0) list.replaceChildren(...state.excludedApps.map(appRow));
  else if (state.exclusionsReadable) list.replaceChildren(line("empty", EMPTY_LIST));
  else list.replaceChildren(line("unreadable", UNREADABLE));
  renderPicker();
  fitWindow();
}

// Grows the window until the whole page fits, within the screen; never shrinks it.
export function fitWindow() {
  const page = document.querySelector(".settings-page");
  const last = page.lastElementChild;
  if (!last) return;
  const needed = Math.ceil(last.getBoundingClientRect().bottom + window.scrollY + 20);
  const available = window.screen?.availHeight > 0 ? window.screen.availHeight - SCREEN_MARGIN : needed;
  const height = Math.min(needed, available);
  if (height <= window.innerHeight) return;
  setWindowSize(WINDOW_WIDTH, height).catch((error) => logFailure("window sizing", error));
}

function setStatus(text, failed) {
  const status = $("excluded-status");
  setText(status, text);
  status.classList.toggle("failed", failed);
}

// Integer from the field's leading digits (after an optional sign), or null without any.
export function parseThreshold(text) {
  const value = Number.parseInt(String(text).trim(), 10);
  return Number.isNaN(value) ? null : value;
}

async function loadSettings() {
  const settings = await invoke("get_settings");
  $("idle-threshold").value = settings?.idle_threshold_minutes ?? "";
  $("launch-at-login").checked = settings?.launch_at_login === true;
  $("blur-screenshots").checked = settings?.blur_screenshots === true;
  try {
    state.exclusionsReadable = (await invoke("exclusions_readable")) !== false;
  } catch (error) {
    logFailure("exclusions_readable", error);
  }
  if (state.excludedLoaded) return;
  state.excludedApps = [...(settings?.excluded_apps ?? [])];
  state.storedApps = [...state.excludedApps];
  state.excludedLoaded = true;
  renderList();
}

async function loadVersion() {
  const version = await invoke("app_version");
  setText($("app-version"), "Quorvel App " + version);
  fitWindow();
}

// Where the desktop cannot name the front app, a non-empty list withholds every screenshot;
// where it can, it also lists its windows, and a listed app's windows are painted over.
async function loadFrontAppKnown() {
  const known = await invoke("front_app_known");
  $("front-app-unknown").hidden = known !== false;
  $("windows-hidden").hidden = known !== true;
  fitWindow();
}

async function loadRunningApps() {
  state.runningApps = (await invoke("list_running_apps")) ?? [];
  renderPicker();
}

function setSaving(saving) {
  state.saving = saving;
  for (const button of $("excluded-list").querySelectorAll("button")) button.disabled = saving;
  renderAddButton();
}

// Writes the working list. A failure puts the list back as it is stored, so the screen never
// shows an app as excluded when the file says otherwise.
async function persistList() {
  setSaving(true);
  try {
    const stored = await invoke("get_settings");
    await invoke("save_settings", {
      settings: {
        idle_threshold_minutes: stored?.idle_threshold_minutes ?? null,
        launch_at_login: stored?.launch_at_login ?? false,
        excluded_apps: [...state.excludedApps],
        blur_screenshots: stored?.blur_screenshots === true,
      },
    });
  } catch (error) {
    state.excludedApps = [...state.storedApps];
    setSaving(false);
    renderList();
    setStatus("Could not save this list: " + explainFileError(error, SETTINGS_FILE), true);
    return;
  }
  state.storedApps = [...state.excludedApps];
  setSaving(false);
  setStatus("Saved.", false);
  if (!state.exclusionsReadable) state.exclusionsReadable = true;
  renderList();
}

function addApp() {
  const name = $("excluded-picker").value;
  if (!state.excludedLoaded || state.saving || !name || state.excludedApps.includes(name)) return;
  state.excludedApps.push(name);
  state.excludedApps.sort();
  renderList();
  persistList();
}

function removeApp(name) {
  if (state.saving) return;
  state.excludedApps = state.excludedApps.filter((app) => app !== name);
  renderList();
  persistList();
}

// A refusal of the idle threshold is shown as a sentence beside the field.
function showThresholdError(error) {
  const refused = String(error).includes("idle_threshold_minutes");
  setText($("idle-threshold-error"), refused ? THRESHOLD_HINT : "");
  $("idle-threshold").toggleAttribute("aria-invalid", refused);
  return refused;
}

async function save() {
  setText($("save-error"), "");
  setText($("save-ok"), "");
  showThresholdError("");
  try {
    const stored = await invoke("get_settings");
    await invoke("save_settings", {
      settings: {
        idle_threshold_minutes: parseThreshold($("idle-threshold").value),
        launch_at_login: $("launch-at-login").checked,
        excluded_apps: stored?.excluded_apps ?? [],
        blur_screenshots: $("blur-screenshots").checked,
      },
    });
  } catch (error) {
    if (showThresholdError(error)) $("idle-threshold").focus();
    else setText($("save-error"), "Failed to save: " + explainFileError(error, SETTINGS_FILE));
    fitWindow();
    return;
  }
  setText($("save-ok"), "Saved.");
  fitWindow();
}

async function checkForUpdate() {
  const button = $("check-update-btn");
  const status = $("update-status");
  button.disabled = true;
  setText(status, "Checking…");
  try {
    const update = await invoke("check_for_update");
    setText(
      status,
      update
        ? `Version ${update.version} is ready. Click the Quorvel icon in your ${trayPlace()} to install it.`
        : "You're on the latest version.",
    );
  } catch (error) {
    setText(status, error);
  }
  button.disabled = false;
  fitWindow();
}

function saveOnEnter(event) {
  if (event.key !== "Enter" || event.isComposing) return;
  event.preventDefault();
  save();
}

function start() {
  $("excluded-add").addEventListener("click", addApp);
  $("excluded-picker").addEventListener("change", renderAddButton);
  $("idle-threshold").addEventListener("keydown", saveOnEnter);
  $("launch-at-login").addEventListener("keydown", saveOnEnter);
  $("blur-screenshots").addEventListener("keydown", saveOnEnter);
  $("save-btn").addEventListener("click", save);
  $("check-update-btn").addEventListener("click", checkForUpdate);
  loadSettings().catch((error) => logFailure("get_settings", error));
  loadVersion().catch((error) => logFailure("app_version", error));
  loadRunningApps().catch((error) => logFailure("list_running_apps", error));
  loadFrontAppKnown().catch((error) => logFailure("front_app_known", error));
}

start();
