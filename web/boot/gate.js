// Engine gate: replaces the page with an "update" notice in an engine too old for the
// application. Asks for features, not versions; uses no module and no style sheet.
(function () {
  function supported() {
    try {
      if (!("noModule" in document.createElement("script"))) return false;
      if (typeof window.CSSLayerBlockRule === "undefined") return false;
      if (typeof window.CSS === "undefined" || typeof window.CSS.supports !== "function") return false;
      if (!window.CSS.supports("color", "color-mix(in srgb, red, blue)")) return false;
      new RegExp("(?<=a)b");
      return true;
    } catch (e) {
      return false;
    }
  }
  if (supported()) return;

  var root = document.getElementById("root");
  if (root) root.id = "root-unsupported";

  var android = /android/i.test(navigator.userAgent || "");
  var dark = document.documentElement.getAttribute("data-theme") === "dark";
  var ink = dark ? "#ecebe6" : "#1c1b19";
  var soft = dark ? "#b0ada4" : "#5f5d57";
  var background = dark ? "#1c1b19" : "#f7f6f2";

  var texts = android
    ? {
        heading: "Update Android System WebView",
        paragraphs: [
          "Kestrafin draws its screens with Android System WebView, and the version on this device is too old to run it.",
          "Open the Play Store, search for \u201cAndroid System WebView\u201d and update it (and Chrome, if it is installed), then reopen Kestrafin."
        ]
      }
    : {
        heading: "This browser is too old for Kestrafin",
        paragraphs: [
          "Update it to the latest version (Safari 16.4, Chrome 111, Firefox 113 or newer), then reload this page."
        ]
      };

  var main = document.createElement("main");
  main.setAttribute("role", "alert");
  var s = main.style;
  s.boxSizing = "border-box";
  s.minHeight = "100%";
  s.padding = "48px 28px";
  s.maxWidth = "460px";
  s.margin = "0 auto";
  s.fontFamily = "-apple-system, system-ui, Roboto, 'Segoe UI', sans-serif";
  s.color = ink;
  s.lineHeight = "1.5";

  var h1 = document.createElement("h1");
  h1.style.fontSize = "20px";
  h1.style.color = ink;
  h1.style.fontWeight = "600";
  h1.style.margin = "0 0 12px";
  h1.textContent = texts.heading;
  main.appendChild(h1);

  for (var i = 0; i < texts.paragraphs.length; i++) {
    var p = document.createElement("p");
    p.style.fontSize = "15px";
    p.style.color = soft;
    p.style.margin = "0 0 12px";
    p.textContent = texts.paragraphs[i];
    main.appendChild(p);
  }

  var body = document.body;
  body.style.margin = "0";
  body.style.background = background;
  body.insertBefore(main, body.firstChild);
})();
