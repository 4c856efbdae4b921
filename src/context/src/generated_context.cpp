// context::run::inner: assembles the generated application context in one pass, in the
// fixed order of its members, from values that are data inside the program.
#include "context/generated_context.hpp"

#include "authority/command_authority.hpp"
#include "url/url.hpp"

#include <utility>

#ifndef KF_VERSION
#error "KF_VERSION must name the package version"
#endif

namespace context {

namespace {

// The shell's IPC origin over http and the analytics ingestion origins of the two
// regions, as the content security policy lets pages reach them.
constexpr std::string_view ipc_http_origin = "http://ipc.localhost";
constexpr std::string_view analytics_us_origin = "https://us.ingest.kestrafin.app";
constexpr std::string_view analytics_eu_origin = "https://eu.ingest.kestrafin.app";

constexpr std::string_view dev_url = "http://localhost:1420/";
constexpr std::string_view updater_endpoint = "https://releases.kestrafin.app/app/latest.json";

// The minisign public key that update signatures are checked against: base64 of its
// two-line text form (comment line with the key id, key line).
constexpr std::string_view updater_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEE3OTIwRDk0RTVERkUzNDQKUldSRTQ5L2xsQTJTcDZ0ZFBwOTh4UHJy"
    "MDhORXFYNEphUFk4M0NlaUNzM045eFFXa3lsWXNsSGQK";

constexpr std::string_view package_description =
    "Kestrafin \u2014 the Kestrafin client shell, built on the webview application shell";

} // namespace

std::string_view version() { return KF_VERSION; }

webshell::WindowSettings main_window_settings() {
    webshell::WindowSettings w;
    w.label = "main";
    w.create = true;
    w.url = webshell::WebviewUrl{webshell::WebviewUrl::Kind::app_path, "index.html"};
    w.width = 1100;
    w.height = 750;
    w.title = std::string(product_name);
    w.title_bar_style = webshell::TitleBarStyle::overlay;
    w.traffic_light_position = webshell::Position{7, 20};
    w.hidden_title = true;
    w.background_color = webshell::Colour{133, 131, 128, 255};
    return w;
}

webshell::CspDirectives csp_directives() {
    using webshell::CspSources;
    webshell::CspDirectives d;
    d.emplace("base-uri", CspSources::inline_form("'self'"));
    d.emplace("connect-src", CspSources::inline_form("'self' ipc: " + std::string(ipc_http_origin) + " " +
                                                     std::string(analytics_us_origin) + " " +
                                                     std::string(analytics_eu_origin)));
    d.emplace("default-src", CspSources::inline_form("'self'"));
    d.emplace("font-src", CspSources::inline_form("'self' data:"));
    d.emplace("form-action", CspSources::inline_form("'none'"));
    d.emplace("frame-src", CspSources::inline_form("kf-plugin: http://kf-plugin.localhost"));
    d.emplace("img-src", CspSources::inline_form("'self' data: blob: https:"));
    d.emplace("object-src", CspSources::inline_form("'none'"));
    d.emplace("script-src", CspSources::inline_form("'self'"));
    d.emplace("style-src", CspSources::inline_form("'self' 'unsafe-inline'"));
    return d;
}

webshell::PluginSettings plugin_settings() {
    webshell::PluginSettings p;
    // nlohmann::json objects keep their keys sorted.
    p.emplace("deep-link", nlohmann::json{
                               {"desktop", {{"schemes", {"kestrafin"}}}},
                               {"mobile", nlohmann::json::array({{{"appLink", false}, {"scheme", {"kestrafin"}}}})},
                           });
    p.emplace("updater", nlohmann::json{
                             {"endpoints", {std::string(updater_endpoint)}},
                             {"pubkey", std::string(updater_pubkey)},
                         });
    return p;
}

webshell::Context GeneratedContext::shell_context() const {
    return webshell::Context{config, assets, package_info, default_window_icon};
}

namespace run {

std::expected<GeneratedContext, ContextError> inner(const webshell::AssetTables& assets) {
    webshell::AppConfig config;
    // 1. Identity.
    config.product_name = std::string(product_name);
    config.version = std::string(version());
    config.identifier = std::string(identifier);
    // 2. The main window.
    config.app.windows = {main_window_settings()};
    // 3. The directive map of the content security policy.
    config.app.security.csp = csp_directives();
    // 4. The other security settings and the application settings.
    config.app.security.dev_csp = std::nullopt;
    config.app.security.freeze_prototype = false;
    config.app.security.pattern = webshell::PatternKind::plain;
    config.app.tray_icon = std::nullopt;
    config.app.macos_private_api = true;
    config.app.with_global_api = false;
    config.app.enable_gtk_app_id = false;
    // 5. Build settings.
    auto dev = url::Url::parse(dev_url);
    if (!dev) return std::unexpected(ContextError{"invalid development server URL: " + std::string(dev.error().message())});
    config.build.dev_url = dev->href();
    config.build.frontend_dist = "../dist";
    // 6. Packaging settings.
    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.bundle.external_bin = {"binaries/gw"};
    config.bundle.ios_minimum_system_version = "14.0";
    config.bundle.android_min_sdk_version = 24;
    // 7. Plugin settings.
    config.plugins = plugin_settings();

    GeneratedContext ctx;
    // 8. The configuration record.
    ctx.config = std::move(config);
    // 9. The asset provider.
    ctx.assets = webshell::AssetProvider(assets);
    // 10. Package information.
    ctx.package_info.name = std::string(product_name);
    auto semver = core::SemVer::parse(version());
    if (!semver) return std::unexpected(ContextError{"invalid package version " + std::string(version())});
    ctx.package_info.version = *semver;
    ctx.package_info.authors = "";
    ctx.package_info.description = std::string(package_description);
    ctx.package_info.crate_name = "kestrafin-app";
    // 11-13. The permission manifests, the allowed commands with their scopes, and the
    // command authority built from them.
    auto authority = authority::CommandAuthority::from_generated();
    if (!authority) return std::unexpected(ContextError{"building the command authority failed: " + authority.error().message});
    ctx.command_authority = std::make_shared<const authority::CommandAuthority>(std::move(*authority));
    // 14. The rest of the record.
    ctx.app_icon = std::nullopt;
    ctx.default_window_icon = default_window_icon();
    ctx.pattern = webshell::PatternKind::plain;
    return ctx;
}

} // namespace run

} // namespace context
