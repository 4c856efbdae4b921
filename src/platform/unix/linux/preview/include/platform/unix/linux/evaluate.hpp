// The WebKitGTK half of evaluating a script in a preview page and reading its value back.
// Main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace platform::unix::linux::preview {

// Evaluates `script` in the page's main world (the page's own objects, not an isolated
// world). `done` runs once on this thread with the JSON text of the value ("null" for
// undefined, a JSON string for a string), or with an empty text when the evaluation
// threw or the page went away meanwhile.
void evaluate(WebKitWebView* view, std::string_view script, std::function<void(std::string)> done);

} // namespace platform::unix::linux::preview
