// The page side of the shell's IPC: commands (fetch POST to the ipc: scheme with a JSON
// or raw-bytes body), channels towards the page (delivered in order per channel, large
// and binary messages fetched through the shell's channel-fetch command), events, and the
// drag regions of the window.
const IPC_ORIGIN = "ipc://localhost/";
const CHANNEL_PREFIX = "__CHANNEL__:";
const CHANNEL_FETCH = "plugin:__channel__|fetch";

function isBytes(value) {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

// Calls a command. `args` is an object of arguments (sent as JSON) or bytes (sent raw).
// Resolves with the reply (JSON value, or an ArrayBuffer for raw bytes); rejects with the
// rejection value (usually a message string).
export async function invoke(cmd, args = {}, options = {}) {
  const headers = new Headers(options.headers || {});
  let body;
  if (isBytes(args)) {
    body = args;
    if (!headers.has("Content-Type")) headers.set("Content-Type", "application/octet-stream");
  } else {
    body = JSON.stringify(args);
    headers.set("Content-Type", "application/json");
  }
  const response = await fetch(IPC_ORIGIN + encodeURIComponent(cmd), { method: "POST", body, headers });
  const type = response.headers.get("Content-Type") || "";
  const value = type.startsWith("application/json") ? await response.json() : await response.arrayBuffer();
  if (response.headers.get("KF-Reply") === "error" || !response.ok) throw value;
  return value;
}

const channels = new Map();
let nextChannelId = 1;

// A channel from native code to this page. Messages reach `onmessage` in the order sent.
export class Channel {
  constructor(onmessage) {
    this.id = nextChannelId++;
    this.onmessage = onmessage || (() => {});
    this.next = 0;
    this.arrived = new Map();
    this.draining = false;
    channels.set(this.id, this);
  }

  toJSON() {
    return CHANNEL_PREFIX + this.id;
  }

  close() {
    channels.delete(this.id);
  }

  _arrive(index, value) {
    this.arrived.set(index, Promise.resolve(value));
    this._drain();
  }

  async _drain() {
    if (this.draining) return;
    this.draining = true;
    while (this.arrived.has(this.next)) {
      const pending = this.arrived.get(this.next);
      this.arrived.delete(this.next);
      this.next += 1;
      try {
        this.onmessage(await pending);
      } catch (error) {
        console.error("channel message failed", error);
      }
    }
    this.draining = false;
  }
}

// Entry points the shell calls into the page.
window.__KF_IPC__ = Object.freeze({
  channelMessage(id, index, message) {
    const channel = channels.get(id);
    if (channel) channel._arrive(index, message);
  },
  channelFetch(id, index) {
    const channel = channels.get(id);
    if (!channel) return;
    const headers = { "KF-Channel-Id": String(id), "KF-Channel-Index": String(index) };
    channel._arrive(index, invoke(CHANNEL_FETCH, {}, { headers }));
  },
});

// Events. `target` (a window or webview label) narrows what the listener receives.
export async function listen(event, handler, options = {}) {
  const channel = new Channel((message) => handler(message));
  const target = options.target ? { kind: "AnyLabel", label: options.target } : { kind: "Any" };
  const eventId = await invoke("plugin:event|listen", { event, target, handler: channel });
  return async () => {
    channel.close();
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export function emit(event, payload) {
  return invoke("plugin:event|emit", { event, payload });
}

export function emitTo(target, event, payload) {
  return invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label: target }, event, payload });
}

// Drag regions: pressing on an element marked data-kf-drag-region moves the window, a
// double click toggles maximisation.
document.addEventListener("mousedown", (event) => {
  if (event.button !== 0 || !event.target.closest || !event.target.closest("[data-kf-drag-region]")) return;
  if (event.detail === 2) invoke("plugin:window|internal_toggle_maximize").catch(() => {});
  else invoke("plugin:window|start_dragging").catch(() => {});
});
