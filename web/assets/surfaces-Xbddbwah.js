// Shared surface module of the stand-in build: which surface a page shows and the
// status view each surface renders.
import { h, mount } from "./ui-hZ6Ypjkt.js";

export const SURFACES = ["main", "menubar", "gadget"];

// "menubar" and "gadget" name their surfaces; any other value, or none, is the main one.
export function surfaceOf(search) {
  const value = new URLSearchParams(search).get("surface");
  return value === "menubar" || value === "gadget" ? value : "main";
}

const TITLES = { main: "Kestrafin", menubar: "Kestrafin menu bar", gadget: "Kestrafin gadget" };

export function renderSurface(root, surface, info) {
  const beat = h("span", { class: "kf-beat", "data-kf-beat": "0" }, "0");
  const shell = h("strong", { class: "kf-shell" }, "connecting\u2026");
  const view = h(
    "section",
    { class: "kf-status", "data-kf-surface": surface },
    h("h1", { class: "kf-title", "data-kf-drag-region": "" }, TITLES[surface]),
    h("p", { class: "kf-line" }, "Shell: ", shell),
    h("p", { class: "kf-line" }, "Surface: ", h("strong", {}, surface)),
    h("p", { class: "kf-line" }, "Appearance: ", h("strong", {}, info.theme)),
    h("p", { class: "kf-line" }, "Origin: ", h("code", {}, info.origin)),
    h("p", { class: "kf-line kf-live" }, h("span", { class: "kf-dot", "aria-hidden": "true" }), "Live \u00b7 ", beat, " s"),
  );
  mount(root, view);
  view.setShell = (text) => {
    shell.textContent = text;
  };
  let seconds = 0;
  setInterval(() => {
    seconds += 1;
    beat.textContent = String(seconds);
    beat.setAttribute("data-kf-beat", String(seconds));
  }, 1000);
  return view;
}
