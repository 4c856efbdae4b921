// Module entry of the stand-in web build: mounts the surface the page's query names into
// #root and shows that the page is live and what the shell reports. Without #root it
// renders nothing.
import { loadModule } from "./runtime-Bnegg6bW.js";
import { surfaceOf, renderSurface } from "./surfaces-Xbddbwah.js";
import { invoke } from "./ipc-hLN3Huma.js";

const root = document.getElementById("root");
if (root) {
  const surface = surfaceOf(window.location.search);
  const view = renderSurface(root, surface, {
    theme: document.documentElement.getAttribute("data-theme") || "light",
    origin: window.location.origin,
  });
  document.documentElement.setAttribute("data-kf-mounted", surface);

  invoke("plugin:app|version").then(
    (version) => view.setShell(`connected, version ${version}`),
    (error) => view.setShell(`not reachable: ${typeof error === "string" ? error : String(error)}`),
  );

  if (window.__GW_PERF_PROBE__) {
    try {
      window.localStorage.setItem("gw.onboarded", "true");
    } catch (e) {}
    // The end-to-end driver is part of the test program only; elsewhere the probe just marks.
    loadModule("./probe-VkeVibjS.js").then((probe) => probe.runProbe(), () => {});
  }
}
