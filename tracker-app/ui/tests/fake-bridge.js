// Test stand-in for the application bridge, served at /bridge.js. Answers commands from
// window.__fixtures and records every call in window.__calls.
//
// A fixture is { result: value }, { error: "text" }, { defer: true } (held until the test calls
// window.__settle(command, { result } | { error })), or an array of those used one per call
// (the last one repeats). A command without a fixture answers null.

window.__fixtures = window.__fixtures || {};
window.__calls = [];
window.__sizes = [];
const held = new Map();
const listeners = new Map();

function fixtureFor(command) {
  const entry = window.__fixtures[command];
  if (!Array.isArray(entry)) return entry;
  const used = window.__calls.filter((call) => call.command === command).length - 1;
  return entry[Math.min(used, entry.length - 1)];
}

function answer(fixture, resolve, reject) {
  if (fixture && "error" in fixture) reject(fixture.error);
  else resolve(fixture ? structuredClone(fixture.result ?? null) : null);
}

export function invoke(command, args = {}) {
  window.__calls.push({ command, args: structuredClone(args ?? {}) });
  const fixture = fixtureFor(command);
  return new Promise((resolve, reject) => {
    if (fixture?.defer) {
      if (!held.has(command)) held.set(command, []);
      held.get(command).push({ resolve, reject });
    } else {
      answer(fixture, resolve, reject);
    }
  });
}

export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event)?.delete(handler);
}

export function setWindowSize(width, height) {
  window.__sizes.push({ width, height });
  window.__calls.push({ command: "setWindowSize", args: { width, height } });
  return Promise.resolve();
}

export function followCompositing() {}

// Stands in for the shell reporting whether a compositing manager runs.
window.__setComposited = (composited) => {
  document.documentElement.classList.toggle("opaque", composited === false);
  window.__emit("compositing-changed", { composited });
};

window.__emit = (event, payload) => {
  for (const handler of [...(listeners.get(event) ?? [])]) handler(structuredClone(payload ?? null));
};

// Settles the oldest held call of `command`; false when none is held.
window.__settle = (command, fixture) => {
  const queue = held.get(command);
  const call = queue?.shift();
  if (!call) return false;
  answer(fixture, call.resolve, call.reject);
  return true;
};

window.__held = (command) => held.get(command)?.length ?? 0;
