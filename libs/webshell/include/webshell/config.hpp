// The configuration the shell is built from: identity, the configured windows, the
// content security policy and its neighbours, build and packaging values, and the
// per-plugin settings. The program fixes all of it at build time (src/context).
#pragma once

#include "webshell/csp.hpp"

#include "core/semver.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace webshell {

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Colour&) const = default;
};

struct Position {
    double x = 0, y = 0;
    bool operator==(const Position&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

enum class Theme : std::uint8_t { light, dark };
enum class TitleBarStyle : std::uint8_t { visible, transparent, overlay };
enum class BackgroundThrottling : std::uint8_t { disabled, suspend, throttle };
enum class ScrollBarStyle : std::uint8_t { standard, fluent_overlay };

// `preventOverflow`: on/off, or a margin to keep inside the monitor.
using PreventOverflow = std::variant<bool, Size>;

struct WindowEffects {
    std::vector<std::string> effects;
    std::optional<std::string> state;
    std::optional<double> radius;
    std::optional<Colour> colour;
    bool operator==(const WindowEffects&) const = default;
};

// A page: a URL or a path naming a file of the embedded web build.
struct WebviewUrl {
    enum class Kind : std::uint8_t { app_path, external } kind = Kind::app_path;
    std::string value = "index.html";
    bool operator==(const WebviewUrl&) const = default;
};

// One configured window and its webview. Defaults are the shell's own; the comment names
// who reads a setting on Linux ("-" = carried, not applied).
struct WindowSettings {
    std::string label = "main";                      // shell
    bool create = true;                               // shell
    WebviewUrl url{};                                 // webview
    std::optional<std::string> user_agent;            // webview
    bool drag_drop_enabled = true;                    // webview
    bool center = false;                              // window
    std::optional<double> x, y;                       // window: both or neither
    double width = 800, height = 600;                 // window: inner size
    std::optional<double> min_width, min_height, max_width, max_height;  // window
    std::optional<PreventOverflow> prevent_overflow;  // window
    bool resizable = true, maximizable = true, minimizable = true, closable = true;  // window
    std::string title = "Untitled";                   // window
    bool fullscreen = false;                          // window
    bool focus = true;                                // window and webview
    bool focusable = true;                            // window
    bool transparent = false;                         // window and webview
    bool maximized = false, visible = true, decorations = true;  // window
    bool always_on_bottom = false;                    // -
    bool always_on_top = false, visible_on_all_workspaces = false, content_protected = false,
         skip_taskbar = false;                        // window
    std::optional<std::string> window_classname;      // -
    std::optional<Theme> theme;                       // window: none follows the desktop
    TitleBarStyle title_bar_style = TitleBarStyle::visible;  // -
    std::optional<Position> traffic_light_position;  // -
    bool hidden_title = false;                        // -
    bool accept_first_mouse = false;                  // webview
    std::optional<std::string> tabbing_identifier;    // -
    std::optional<std::string> additional_browser_args;  // webview
    bool shadow = true;                               // -
    std::optional<WindowEffects> window_effects;      // window
    bool incognito = false;                           // webview
    std::optional<std::string> parent;                // shell
    std::optional<std::string> proxy_url;             // webview
    bool zoom_hotkeys_enabled = false;                // webview
    bool browser_extensions_enabled = false;          // webview
    bool use_https_scheme = false;                    // webview
    std::optional<bool> devtools;                     // webview
    std::optional<Colour> background_color;           // window and webview
    std::optional<BackgroundThrottling> background_throttling;  // webview
    bool javascript_disabled = false;                 // webview
    bool allow_link_preview = true;                   // webview
    bool disable_input_accessory_view = false;        // -
    std::optional<std::string> data_directory;        // webview
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;  // -
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;  // -
    std::optional<std::string> activity_name;         // -
    std::optional<std::string> created_by_activity_name;  // -
    std::optional<std::string> requested_by_scene_identifier;  // -
    bool general_autofill_enabled = true;             // webview
};

enum class PatternKind : std::uint8_t { plain, isolation };

// A switch that stops the shell from adding hashes and nonces: off, all, or some directives.
struct DangerousDisableAssetCspModification {
    enum class Kind : std::uint8_t { off, all, list } kind = Kind::off;
    std::vector<std::string> directives;
    bool covers(std::string_view directive) const;
};

struct AssetProtocolSettings {
    bool enable = false;
    std::vector<std::string> scope;
};

struct SecuritySettings {
    std::optional<CspDirectives> csp;
    std::optional<CspDirectives> dev_csp;
    bool freeze_prototype = false;
    DangerousDisableAssetCspModification dangerous_disable_asset_csp_modification{};
    AssetProtocolSettings asset_protocol{};
    std::optional<std::map<std::string, std::string>> headers;
    PatternKind pattern = PatternKind::plain;
    std::vector<std::string> capabilities;
};

struct AppSettings {
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    std::optional<nlohmann::json> tray_icon;
    bool macos_private_api = false;
    bool with_global_api = false;
    bool enable_gtk_app_id = false;
};

struct BuildSettings {
    std::optional<std::string> dev_url;  // parsed and normalised
    std::string frontend_dist;
    std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
    std::optional<std::string> runner;
    std::vector<std::string> features;
    std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
    std::string ios_minimum_system_version;
    std::uint32_t android_min_sdk_version = 0;
    // Values only the packaging step reads, kept as they were configured.
    std::unordered_map<std::string, nlohmann::json, SeededHash, std::equal_to<>> other;
};

using PluginSettings = std::unordered_map<std::string, nlohmann::json, SeededHash, std::equal_to<>>;

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> schema;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    PluginSettings plugins;
};

struct PackageInfo {
    std::string name;
    core::SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// Raw RGBA, rows top to bottom, borrowed from static data.
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

} // namespace webshell
