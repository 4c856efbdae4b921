// Pre-paint theme: resolves the appearance and applies the installed theme before the
// first frame. A classic script that needs nothing else and only reads web storage.
(function () {
  var root = document.documentElement;
  var appearance = "system";
  try {
    var raw = window.localStorage.getItem("gw.settings");
    if (typeof raw === "string") {
      var settings = JSON.parse(raw);
      if (settings && typeof settings === "object" && !Array.isArray(settings)) {
        if (settings.appearance === "light" || settings.appearance === "dark") {
          appearance = settings.appearance;
        }
      }
    }
  } catch (e) {
    appearance = "system";
  }

  var dark = appearance === "dark";
  if (appearance === "system" && typeof window.matchMedia === "function") {
    try {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (e) {
      dark = false;
    }
  }
  var scheme = dark ? "dark" : "light";
  root.setAttribute("data-theme", scheme);
  if (appearance === "system") root.setAttribute("data-system-scheme", "");

  var meta = document.querySelector('meta[name="color-scheme"]');
  if (meta) meta.setAttribute("content", scheme);

  try {
    var query = window.location.search.replace(/^\?/, "");
    var safe = /(^|[?&])safe(=|&|$)/.test(query) || window.localStorage.getItem("kf.safeMode") === "1";
    if (!safe) {
      var text = window.localStorage.getItem("kf.theme.snapshot.v1");
      var snapshot = JSON.parse(text === null ? "null" : text);
      if (
        snapshot &&
        typeof snapshot === "object" &&
        !Array.isArray(snapshot) &&
        snapshot.v === 1 &&
        typeof snapshot.key === "string" &&
        typeof snapshot.css === "string" &&
        snapshot.css.length <= 1000000
      ) {
        var style = document.createElement("style");
        style.id = "kf-theme";
        style.textContent = snapshot.css;
        document.head.appendChild(style);
        root.setAttribute("data-kf-theme", snapshot.key);
      }
    }
  } catch (e) {
    // No installed theme: the built-in appearance stays.
  }
})();
