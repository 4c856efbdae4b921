// The generated application context: everything about the program fixed at build time,
// assembled once at start-up by context::run::inner and handed to the shell.
#pragma once

#include "webshell/app.hpp"
#include "webshell/assets.hpp"
#include "webshell/config.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authority/command_authority.hpp"

namespace context {

struct ContextError {
    std::string message;
    const std::string& text() const { return message; }
};

struct GeneratedContext {
    webshell::AppConfig config;
    webshell::AssetProvider assets;
    webshell::PackageInfo package_info;
    webshell::Icon default_window_icon;
    std::optional<std::vector<std::uint8_t>> app_icon;  // encoded application icon: none
    webshell::PatternKind pattern = webshell::PatternKind::plain;
    // The permission manifests and the resolved command authority (built from the
    // generated permission tables); read-only once built.
    std::shared_ptr<const authority::CommandAuthority> command_authority;
    std::vector<std::string> plugin_global_api_scripts;  // none

    // The part the shell is built from.
    webshell::Context shell_context() const;
};

// The program's product name, version and identifier.
inline constexpr std::string_view product_name = "Kestrafin";
std::string_view version();
inline constexpr std::string_view identifier = "com.kestrafin.client";

// The main window's record.
webshell::WindowSettings main_window_settings();
// The ten directives of the content security policy.
webshell::CspDirectives csp_directives();
// The plugin settings: "deep-link" and "updater".
webshell::PluginSettings plugin_settings();

// The default window icon: 32 x 32 RGBA, the same pixels as the web build's favicon.
webshell::Icon default_window_icon();

namespace run {

// Builds the whole record in one pass. `assets` are the three static tables of one web
// build. Fails only when a fixed literal does not parse (a broken build).
[[nodiscard]] std::expected<GeneratedContext, ContextError> inner(const webshell::AssetTables& assets);

} // namespace run

} // namespace context
