// The shell's page-side invoke function for scripts the program places into pages that are
// not its own (preview pages), which have no module of the program to import.
#pragma once

#include <string_view>

namespace webshell {

// A JavaScript expression whose value is `invoke(cmd, args)`: it sends the command as the
// shell's IPC bridge takes it (ipc.hpp: a POST of the JSON arguments to
// "ipc://localhost/<cmd, percent-encoded>") and returns the promise of the engine's
// response. Everything it uses (fetch, JSON.stringify, encodeURIComponent) is taken when
// the expression is evaluated, so a script that runs before the page's own scripts keeps
// the page's later replacements of them (a wrapped or replaced `fetch`) out of its calls.
inline constexpr std::string_view page_invoke_function = R"JS((function () {
  var send = window.fetch.bind(window);
  var stringify = JSON.stringify.bind(JSON);
  var encode = encodeURIComponent;
  return function invoke(cmd, args) {
    return send("ipc://localhost/" + encode(cmd), {
      method: "POST",
      body: stringify(args === undefined ? {} : args),
      headers: { "Content-Type": "application/json" }
    });
  };
})())JS";

} // namespace webshell
