// The one place the pages touch the application: commands, events and the window's size.
// Backed by the "quorvelBridge" object on the window's web channel.

const CHANNEL_SCRIPT = "qrc:///qtwebchannel/qwebchannel.js";

let bridgeReady = null;
let nextId = 1;
const pending = new Map();
const listeners = new Map();

function loadChannelScript() {
  if (window.QWebChannel) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = CHANNEL_SCRIPT;
    script.onload = () => resolve();
    script.onerror = () => reject("the application bridge could not be loaded");
    document.head.appendChild(script);
  });
}

function connect() {
  if (bridgeReady) return bridgeReady;
  bridgeReady = loadChannelScript().then(
    () =>
      new Promise((resolve) => {
        new window.QWebChannel(window.qt.webChannelTransport, (channel) => {
          const bridge = channel.objects.quorvelBridge;
          bridge.commandFinished.connect(settle);
          bridge.eventEmitted.connect(dispatch);
          showCompositing(bridge.composited);
          bridge.compositedChanged.connect(showCompositing);
          resolve(bridge);
        });
      }),
  );
  return bridgeReady;
}

function parse(text) {
  return text === "" ? null : JSON.parse(text);
}

function settle(id, ok, payload) {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  if (ok) call.resolve(parse(payload));
  else call.reject(payload);
}

function dispatch(name, payload) {
  const handlers = listeners.get(name);
  if (!handlers) return;
  const value = parse(payload);
  for (const handler of [...handlers]) handler(value);
}

// Without a compositing manager a window's transparent parts are drawn black: the class
// "opaque" on the root element then lets the page fill its window edge to edge. Pages hear of
// a change through the "compositing-changed" event.
function showCompositing(composited) {
  document.documentElement.classList.toggle("opaque", composited === false);
  dispatch("compositing-changed", JSON.stringify({ composited: composited !== false }));
}

// Connects to the application at once, so that the page follows the compositing state from
// its first moments.
export function followCompositing() {
  connect();
}

// Calls a command of the application. Resolves with its JSON result; rejects with one plain
// text when the command fails.
export function invoke(command, args = {}) {
  return connect().then(
    (bridge) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        bridge.invoke(id, command, JSON.stringify(args ?? {}));
      }),
  );
}

// Calls `handler(payload)` for every event of that name; returns a function that stops it.
export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  connect();
  return () => listeners.get(event)?.delete(handler);
}

// Resizes the calling window to width by height logical points.
export function setWindowSize(width, height) {
  return connect().then((bridge) => {
    bridge.setWindowSize(Math.round(width), Math.round(height));
  });
}
