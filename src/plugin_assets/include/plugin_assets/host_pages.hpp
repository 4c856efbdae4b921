// The program's own pages of the "kf-plugin" scheme, never taken from a package: the frame
// page of inline visuals, and the client-worker page with its bootstrap script that start
// a plugin's client entry in a dedicated Worker.
#pragma once

#include <string_view>

namespace plugin_assets::host_pages {

// "/__kf/visual.html" at the scheme's root.
extern const std::string_view visual_html;
// "__kf/worker.html" and "__kf/worker.js" below a view token.
extern const std::string_view worker_html;
extern const std::string_view worker_js;

} // namespace plugin_assets::host_pages
