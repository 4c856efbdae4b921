// Runs the opener's page script against a small stand-in for the page (a window that
// keeps click listeners, link nodes, fetch recorded) and checks which clicks it takes.
"use strict";
const fs = require("fs");
const vm = require("vm");

const script = fs.readFileSync(process.argv[2], "utf8");

function run(clickCase) {
  const listeners = [];
  const fetched = [];
  const window = {
    addEventListener(type, fn) {
      if (type === "click") listeners.push(fn);
    },
  };
  const context = {
    window,
    URL,
    JSON,
    encodeURIComponent,
    fetch(url, init) {
      fetched.push({ url, init });
      return Promise.resolve({});
    },
  };
  vm.createContext(context);
  vm.runInContext(script, context);
  // The script keeps to one listener even when injected twice (frames reloading).
  vm.runInContext(script, context);
  const event = Object.assign(
    {
      defaultPrevented: false,
      button: 0,
      altKey: false,
      metaKey: false,
      ctrlKey: false,
      shiftKey: false,
      preventDefault() {
        this.defaultPrevented = true;
      },
    },
    clickCase.event,
  );
  const path = clickCase.path;
  event.target = path[0];
  event.composedPath = () => path;
  for (const fn of listeners) fn(event);
  return { listeners: listeners.length, fetched, cancelled: event.defaultPrevented && !clickCase.event.defaultPrevented };
}

function link(href, target, extra) {
  return Object.assign(
    {
      nodeName: "A",
      target: target || "",
      href: href === null ? "" : href,
      hasAttribute(name) {
        return name === "href" && href !== null;
      },
    },
    extra || {},
  );
}
const span = { nodeName: "SPAN" };
const body = { nodeName: "BODY" };

const cases = [
  { name: "ordinary https link is left alone", path: [link("https://example.com/", ""), body], event: {}, opened: null },
  { name: "_blank https link opens outside", path: [link("https://example.com/a?b=1#c", "_blank"), body], event: {}, opened: "https://example.com/a?b=1#c" },
  { name: "_blank http link opens outside", path: [link("http://example.com/", "_blank")], event: {}, opened: "http://example.com/" },
  { name: "_blank ftp link is left to the webview", path: [link("ftp://example.com/f", "_blank")], event: {}, opened: null },
  { name: "_blank javascript link is left alone", path: [link("javascript:alert(1)", "_blank")], event: {}, opened: null },
  { name: "ctrl-click on an http link opens outside", path: [link("http://example.com/x", "")], event: { ctrlKey: true }, opened: "http://example.com/x" },
  { name: "shift-click on a mailto link opens outside", path: [link("mailto:a@example.com", "")], event: { shiftKey: true }, opened: "mailto:a@example.com" },
  { name: "_blank tel link opens outside", path: [link("tel:+4912345", "_blank")], event: {}, opened: "tel:+4912345" },
  { name: "click inside a link counts for the link", path: [span, link("https://example.com/in", "_blank"), body], event: {}, opened: "https://example.com/in" },
  { name: "middle button is left alone", path: [link("https://example.com/", "_blank")], event: { button: 1 }, opened: null },
  { name: "alt-click is left alone", path: [link("https://example.com/", "_blank")], event: { altKey: true }, opened: null },
  { name: "meta-click is left alone", path: [link("https://example.com/", "_blank")], event: { metaKey: true, ctrlKey: true }, opened: null },
  { name: "a click another handler cancelled is left alone", path: [link("https://example.com/", "_blank")], event: { defaultPrevented: true }, opened: null },
  { name: "a link without href is left alone", path: [link(null, "_blank")], event: {}, opened: null },
  { name: "a non-link element is left alone", path: [{ nodeName: "BUTTON", href: "https://example.com/", target: "_blank", hasAttribute: () => true }], event: {}, opened: null },
];

let passed = 0;
let failed = 0;
for (const c of cases) {
  const result = run(c);
  const problems = [];
  if (result.listeners !== 1) problems.push(`listeners ${result.listeners}`);
  if (c.opened === null) {
    if (result.fetched.length !== 0) problems.push("opened " + JSON.stringify(result.fetched));
    if (result.cancelled) problems.push("cancelled the click");
  } else {
    if (!result.cancelled) problems.push("did not cancel the click");
    if (result.fetched.length !== 1) {
      problems.push(`${result.fetched.length} calls`);
    } else {
      const call = result.fetched[0];
      if (call.url !== "ipc://localhost/plugin%3Aopener%7Copen_url") problems.push("url " + call.url);
      if (call.init.method !== "POST") problems.push("method " + call.init.method);
      if (call.init.headers["Content-Type"] !== "application/json") problems.push("content type");
      const sent = JSON.parse(call.init.body);
      if (JSON.stringify(sent) !== JSON.stringify({ url: c.opened })) problems.push("body " + call.init.body);
    }
  }
  if (problems.length === 0) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${c.name}: ${problems.join("; ")}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
