// Module entry of the stand-in web build: mounts the surface the page's query names into
// #root and shows that the page is live. Without #root it renders nothing.
import { loadModule } from "./runtime-Bnegg6bW.js";
import { surfaceOf, renderSurface } from "./surfaces-L0o2EDl1.js";

const root = document.getElementById("root");
if (root) {
  const surface = surfaceOf(window.location.search);
  renderSurface(root, surface, {
    theme: document.documentElement.getAttribute("data-theme") || "light",
    origin: window.location.origin,
  });
  document.documentElement.setAttribute("data-kf-mounted", surface);
}
