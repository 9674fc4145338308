// The settings page: idle threshold and launch at login (saved by the Save button), the
// never-capture list (saved the moment it changes), the version and the update check.
import { invoke } from "../bridge.js";
import { $, logFailure, setText } from "./dom.js";

const state = {
  excludedApps: [],
  excludedLoaded: false,
  exclusionsReadable: true,
};

const EMPTY_LIST = "Nothing excluded — every app is captured.";
const UNREADABLE =
  "This Mac's settings file can't be read, so no screenshots are being taken at all. Add your apps again to start a fresh list — the old file is kept beside it as settings.json.unreadable.";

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
  remove.addEventListener("click", () => removeApp(name));
  item.append(label, remove);
  return item;
}

function renderList() {
  const list = $("excluded-list");
  if (state.excludedApps.length > 0) list.replaceChildren(...state.excludedApps.map(appRow));
  else if (state.exclusionsReadable) list.replaceChildren(line("empty", EMPTY_LIST));
  else list.replaceChildren(line("unreadable", UNREADABLE));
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
  try {
    state.exclusionsReadable = (await invoke("exclusions_readable")) !== false;
  } catch (error) {
    logFailure("exclusions_readable", error);
  }
  if (state.excludedLoaded) return;
  state.excludedApps = [...(settings?.excluded_apps ?? [])];
  state.excludedLoaded = true;
  renderList();
}

async function loadVersion() {
  const version = await invoke("app_version");
  setText($("app-version"), "Quorvel App " + version);
}

async function loadRunningApps() {
  const names = (await invoke("list_running_apps")) ?? [];
  $("excluded-picker").replaceChildren(
    ...names.map((name) => {
      const option = document.createElement("option");
      option.value = name;
      setText(option, name);
      return option;
    }),
  );
}

async function persistList() {
  try {
    const stored = await invoke("get_settings");
    await invoke("save_settings", {
      settings: {
        idle_threshold_minutes: stored?.idle_threshold_minutes ?? null,
        launch_at_login: stored?.launch_at_login ?? false,
        excluded_apps: [...state.excludedApps],
      },
    });
  } catch (error) {
    setText($("excluded-status"), "Could not save this list: " + error);
    return;
  }
  setText($("excluded-status"), "Saved.");
  if (!state.exclusionsReadable) {
    state.exclusionsReadable = true;
    renderList();
  }
}

function addApp() {
  const name = $("excluded-picker").value;
  if (!name || state.excludedApps.includes(name)) return;
  state.excludedLoaded = true;
  state.excludedApps.push(name);
  state.excludedApps.sort();
  renderList();
  persistList();
}

function removeApp(name) {
  state.excludedApps = state.excludedApps.filter((app) => app !== name);
  renderList();
  persistList();
}

async function save() {
  setText($("save-error"), "");
  setText($("save-ok"), "");
  try {
    const stored = await invoke("get_settings");
    await invoke("save_settings", {
      settings: {
        idle_threshold_minutes: parseThreshold($("idle-threshold").value),
        launch_at_login: $("launch-at-login").checked,
        excluded_apps: stored?.excluded_apps ?? [],
      },
    });
  } catch (error) {
    setText($("save-error"), "Failed to save: " + error);
    return;
  }
  setText($("save-ok"), "Saved.");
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
        ? `Version ${update.version} is ready. Click the Quorvel icon in your menu bar to install it.`
        : "You're on the latest version.",
    );
  } catch (error) {
    setText(status, error);
  }
  button.disabled = false;
}

function start() {
  $("excluded-add").addEventListener("click", addApp);
  $("save-btn").addEventListener("click", save);
  $("check-update-btn").addEventListener("click", checkForUpdate);
  loadSettings().catch((error) => logFailure("get_settings", error));
  loadVersion().catch((error) => logFailure("app_version", error));
  loadRunningApps().catch((error) => logFailure("list_running_apps", error));
}

start();
