// The opener's page script, kept as text in the program and added to every webview.
#include "webshell_plugins/opener.hpp"

namespace webshell::plugins::opener {

// Supplies the page script that turns new-tab link clicks into `open_url` commands. A flag on the
// window keeps a second run in the same page from adding another listener. The listener takes
// unprevented primary-button clicks without Alt or Meta, on a link that targets `_blank` or with
// Ctrl or Shift held, and leaves schemes outside its list to the page. It cancels the default
// action before posting the command and swallows a failed fetch.
std::string_view click_script() {
    static constexpr std::string_view script = R"JS(
// Opener: external links of new-tab clicks go to the desktop's handler.
(function () {
  "use strict";
  if (window.__kfOpenerClick) return;
  window.__kfOpenerClick = true;
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  function linkOf(event) {
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    if (path.length === 0) {
      for (var n = event.target; n; n = n.parentNode) path.push(n);
    }
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeName === "A") return node;
    }
    return null;
  }
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    var link = linkOf(event);
    if (!link || !link.hasAttribute("href") || !link.href) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (e) {
      return;
    }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    fetch("ipc://localhost/" + encodeURIComponent("plugin:opener|open_url"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: url.href })
    }).catch(function () {});
  });
})();
)JS";
    // The view points into a static literal, so it stays valid after the return.
    return script;
}

} // namespace webshell::plugins::opener
