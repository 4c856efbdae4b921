// The "kf-plugin" URI scheme handler: package files of granted views, and the program's
// host pages, each answer with its security headers. Every request is answered from the
// blocking pool, exactly once.
#pragma once

#include "plugin_assets/plugin_assets.hpp"

#include "webshell/app.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_assets {

// The origins that may frame the scheme's pages: the development server's origin when
// the configuration names one (preview::own_origins), then the shell's main-page origin.
std::vector<std::string> frame_origins(const std::optional<std::string>& dev_url);

// The answer to one request, from its method and URI only. `assets` null: no grant exists.
// Blocking file work.
webshell::SchemeResponse answer(const PluginAssets* assets, std::string_view ancestors, std::string_view method,
                                std::string_view uri);

// The handler the shell registers for "kf-plugin": moves the request to the blocking pool
// at once and answers it from there.
void protocol(const webshell::AppHandle& app, webshell::SchemeRequest request, webshell::SchemeResponder responder);

} // namespace plugin_assets
