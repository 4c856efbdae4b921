// The texts of the three host pages.
#include "plugin_assets/host_pages.hpp"

namespace plugin_assets::host_pages {

// The script registers its message listener before it posts "shell", so the parent's reply cannot
// arrive unheard. Only a message from the parent with type "kf-visual", event "document" and a
// string html is taken; others are ignored and the wait goes on. The listener is removed before
// the document is written, so a second document is not accepted. Each override has its own try
// block, so an engine that rejects one still gets the rest. The target "*" is acceptable because
// the "shell" message carries no data. The meta policy omits frame-ancestors, which browsers
// honour only in a header; serve::visual_csp supplies it there.
const std::string_view visual_html = R"KF(<!doctype html>
<!-- The frame of an inline visual. The main page loads it sandboxed ("allow-scripts", an
     opaque origin with no reach into the parent) and posts the visual's document, which
     replaces this page in the same window and runs under this response's policy. -->
<html>
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:">
</head>
<body>
<script>
(function () {
  // The policy does not govern WebRTC: take it out of this window for good, before any
  // visual runs. The document written later keeps the window and these definitions.
  var names = ["RTCPeerConnection", "webkitRTCPeerConnection", "RTCDataChannel", "RTCRtpSender",
               "RTCRtpReceiver", "RTCRtpTransceiver", "RTCIceTransport", "RTCDtlsTransport",
               "RTCSctpTransport"];
  for (var i = 0; i < names.length; i++) {
    try {
      Object.defineProperty(window, names[i], {value: undefined, writable: false, configurable: false, enumerable: false});
    } catch (e) {}
  }
  try {
    Object.defineProperty(Navigator.prototype, "mediaDevices", {get: function () { return undefined; }, configurable: false, enumerable: true});
  } catch (e) {}
  try {
    Object.defineProperty(navigator, "mediaDevices", {value: undefined, writable: false, configurable: false});
  } catch (e) {}

  function onMessage(event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || typeof data !== "object" || data.type !== "kf-visual" || data.event !== "document" ||
        typeof data.html !== "string") return;
    window.removeEventListener("message", onMessage);
    document.open();
    document.write(data.html);
    document.close();
  }
  window.addEventListener("message", onMessage);
  window.parent.postMessage({type: "kf-visual", event: "shell"}, "*");
})();
</script>
</body>
</html>
)KF";

// An empty document whose one script is fetched from beside it, so both addresses share the folder
// "<token>/__kf/" and worker.js can find the package root with "../". The script has to be a
// separate file: serve::worker_csp allows scripts only from the token's own addresses, and an
// inline one would be blocked. Being a plain script in the head, it runs before the load event, so
// a parent that waits for that event finds the boot listener in place.
const std::string_view worker_html = R"KF(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>plugin worker</title>
<script src="./worker.js"></script>
</head>
<body></body>
</html>
)KF";

// A boot message needs exactly two ports: the first is transferred to the worker as its bridge,
// the second stays here for reports and "terminate". The booted flag is set before boot() runs, so
// a failed boot is not retried. With the page at "<root>/__kf/worker.html", the entry
// "client/main.js" becomes "<root>/client/main.js", while "../x.js" leaves the root and is
// reported as "load-error". The hello is posted while the entry is still importing, so the worker
// source queues early messages and replays them to the onmessage handler the plugin has set by
// then. Starting from a blob needs the worker-src of serve::worker_csp.
const std::string_view worker_js = R"KF(// The client-worker bootstrap. It never runs plugin code in this document: the plugin's
// client entry runs in a dedicated Worker, which inherits this frame's policy (no
// connections, no eval), and gets the bridge port with its hello.
(function () {
  "use strict";

  var booted = false;

  function cut(text) {
    text = text === undefined || text === null ? "" : String(text);
    return text.length > 500 ? text.slice(0, 500) : text;
  }

  function boot(data, bridge, control) {
    function report(type, message) {
      control.postMessage({type: type, message: cut(message)});
    }

    // The token's root: this page lives in "<root>/__kf/".
    var base = new URL("../", location.href).href;
    var entry;
    try {
      entry = new URL(data.entry, base);
    } catch (e) {
      report("load-error", "the entry isn't a path");
      return;
    }
    var href = entry.href;
    var rest = href.slice(base.length);
    if (href.indexOf(base) !== 0 || rest.indexOf("?") !== -1 || rest.indexOf("#") !== -1 ||
        entry.pathname.indexOf("/__kf/") !== -1) {
      report("load-error", "the entry is outside the package");
      return;
    }

    var source = [
      "\"use strict\";",
      "try { delete self.EventSource; } catch (e) {}",
      "try { Object.defineProperty(self, \"EventSource\", {value: undefined}); } catch (e) {}",
      "try { Object.defineProperty(self, \"caches\", {value: undefined}); } catch (e) {}",
      "var kfQueue = [];",
      "var kfQueueing = function (event) { kfQueue.push(event); };",
      "self.onmessage = kfQueueing;",
      "import(" + JSON.stringify(href) + ").then(function () {",
      "  var handler = self.onmessage;",
      "  self.postMessage({type: \"kf-loaded\"});",
      "  var queued = kfQueue;",
      "  kfQueue = [];",
      "  if (typeof handler === \"function\" && handler !== kfQueueing) {",
      "    for (var i = 0; i < queued.length; i++) handler.call(self, queued[i]);",
      "  }",
      "}, function (error) {",
      "  var message = error && error.message ? error.message : String(error);",
      "  self.postMessage({type: \"kf-load-error\", message: message});",
      "});"
    ].join("\n");

    var worker;
    try {
      // A classic worker: some engines refuse a module worker for an opaque origin.
      var blob = new Blob([source], {type: "text/javascript"});
      worker = new Worker(URL.createObjectURL(blob));
    } catch (e) {
      report("load-error", "no worker here: " + (e && e.name));
      return;
    }
    worker.onmessage = function (event) {
      var d = event.data;
      if (!d || typeof d !== "object") return;
      if (d.type === "kf-loaded") report("loaded", "");
      else if (d.type === "kf-load-error") report("load-error", d.message);
    };
    worker.onerror = function (event) {
      event.preventDefault();
      report("error", event.message || "an uncaught error");
    };
    control.onmessage = function (event) {
      if (event.data === "terminate") worker.terminate();
    };
    worker.postMessage({type: "kf-hello", nonce: data.nonce, protocol: 1, protocols: [1, 2]}, [bridge]);
  }

  function onMessage(event) {
    if (booted) return;
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || typeof data !== "object" || data.type !== "kf-worker-boot" || typeof data.nonce !== "string" ||
        typeof data.entry !== "string") return;
    if (!event.ports || event.ports.length !== 2) return;
    booted = true;
    window.removeEventListener("message", onMessage);
    boot(data, event.ports[0], event.ports[1]);
  }

  window.addEventListener("message", onMessage);
})();
)KF";

} // namespace plugin_assets::host_pages
