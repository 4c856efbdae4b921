// The generated context as assembled by run::inner over the embedded web build: the
// configuration values, package information, icon, policy, and the fixed files of the
// web build (index page layout, bundle identity, favicon pixels).
#include "context/generated_context.hpp"

#include "webshell/asset_protocol.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

namespace kf_generated {
// Builds the context from the embedded web tables and checks both the values run::inner assembles
// and the web files reached through its asset provider. Each test calls built() for a context of
// its own, so no test depends on another or on their order. Many expected values are written out
// again as literals, so a deliberate change to the configuration has to be made here too. The
// tables come from a function that is only declared here; a change to its name or namespace shows
// up when linking.
const webshell::AssetTables& web_assets();
}

namespace {

context::GeneratedContext built() {
    auto ctx = context::run::inner(kf_generated::web_assets());
    // The streamed message is evaluated only when the check fails, which matters because error()
    // may be called only on an expected that holds no value.
    EXPECT_TRUE(ctx) << ctx.error().message;
    // Moves the record out of the local expected; returning the dereferenced value directly would
    // copy it.
    return std::move(*ctx);
}

// A missing key records a failure and yields an empty string, so the caller goes on to its own
// content checks. EXPECT is used because the ASSERT macros cannot return from a function that has
// a result.
std::string asset_text(const context::GeneratedContext& ctx, std::string_view key) {
    auto bytes = ctx.assets.get(key);
    EXPECT_TRUE(bytes) << key;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(GeneratedContext, IdentityAndApplicationSettings) {
    auto ctx = built();
    const auto& c = ctx.config;
    EXPECT_EQ(c.product_name, "Kestrafin");
    // A literal, not version(), so raising KF_VERSION means changing this line and the SemVer in
    // PackageInformation.
    EXPECT_EQ(c.version, "0.1.10");
    EXPECT_TRUE(std::regex_match(c.identifier, std::regex("[a-z]+\\.kestrafin\\.client"))) << c.identifier;
    // run::inner does not assign this member, so the check pins the default of the configuration
    // record.
    EXPECT_FALSE(c.main_binary_name);
    EXPECT_FALSE(c.app.tray_icon);
    EXPECT_FALSE(c.app.with_global_api);
    EXPECT_FALSE(c.app.enable_gtk_app_id);
    EXPECT_EQ(c.app.security.pattern, webshell::PatternKind::plain);
    EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/gw"});
    EXPECT_EQ(c.bundle.android_min_sdk_version, 24u);
    EXPECT_FALSE(ctx.app_icon);
    EXPECT_TRUE(ctx.plugin_global_api_scripts.empty());
}

TEST(GeneratedContext, CarriesTheCommandAuthority) {
    auto ctx = built();
    ASSERT_TRUE(ctx.command_authority);
    EXPECT_TRUE(ctx.command_authority->has_app_acl());
    auto origin = authority::Origin::local();
    EXPECT_TRUE(ctx.command_authority->resolve_access("app_update_blocker", "main", "main", origin));
    auto refused = ctx.command_authority->resolve_access("plugin:window|close", "main", "main", origin);
    // Must stop the test if access was granted, because error() on the next line needs a refusal.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Command plugin:window|close not allowed by ACL");
}

TEST(GeneratedContext, TheWindowListHoldsOnlyMain) {
    auto ctx = built();
    ASSERT_EQ(ctx.config.app.windows.size(), 1u);
    const auto& w = ctx.config.app.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.create);
    EXPECT_EQ(w.url, (webshell::WebviewUrl{webshell::WebviewUrl::Kind::app_path, "index.html"}));
    EXPECT_EQ(w.title, "Kestrafin");
    EXPECT_EQ(w.width, 1100);
    EXPECT_EQ(w.height, 750);
    // The same colour as in main_window_settings, written in hexadecimal: 0x85, 0x83, 0x80, 0xff
    // are 133, 131, 128, 255.
    EXPECT_EQ(w.background_color, (webshell::Colour{0x85, 0x83, 0x80, 0xff}));
    EXPECT_EQ(w.title_bar_style, webshell::TitleBarStyle::overlay);
    EXPECT_TRUE(w.hidden_title);
    EXPECT_EQ(w.traffic_light_position, (webshell::Position{7, 20}));
    // From here to the end the checks cover members that main_window_settings leaves alone, so
    // they pin the defaults of WindowSettings.
    EXPECT_FALSE(w.center);
    EXPECT_FALSE(w.x);
    EXPECT_FALSE(w.y);
    EXPECT_FALSE(w.theme);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.decorations);
}

TEST(GeneratedContext, PluginSettingsHoldDeepLinkAndUpdater) {
    auto ctx = built();
    const auto& p = ctx.config.plugins;
    std::set<std::string> keys;
    // Collecting the keys in a sorted set makes the comparison independent of the map's iteration
    // order.
    for (const auto& [k, v] : p) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"deep-link", "updater"}));
    const auto& deep = p.at("deep-link");
    EXPECT_EQ(deep["desktop"]["schemes"], nlohmann::json::array({"kestrafin"}));
    // The JSON is read through a const reference, where operator[] requires the key to exist, so
    // its presence is asserted before the value is read.
    ASSERT_TRUE(deep["mobile"][0].contains("appLink"));
    EXPECT_EQ(deep["mobile"][0]["appLink"], false);
    EXPECT_EQ(deep["mobile"][0]["scheme"], nlohmann::json::array({"kestrafin"}));
    const auto& updater = p.at("updater");
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    const std::string endpoint = updater["endpoints"][0];
    // Only the scheme and the path are pinned; the host may change without failing the test.
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/app/latest.json")) << endpoint;

    const std::string key = updater["pubkey"];
    // Base64 turns 3 bytes into 4 characters, so 152 characters without padding carry 152 / 4 * 3
    // = 114 bytes, the size asserted after decoding.
    EXPECT_EQ(key.size(), 152u);
    gsize len = 0;
    guchar* decoded = g_base64_decode(key.c_str(), &len);
    // Copies by explicit length, since decoded bytes are not a C string, and does so before the
    // buffer is freed.
    std::string text(reinterpret_cast<char*>(decoded), len);
    g_free(decoded);
    ASSERT_EQ(text.size(), 114u);
    auto nl = text.find('\n');
    ASSERT_EQ(nl, 56u);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key"));
    // The comment line fills 0 to 55 and its newline is at 56, so the key line starts at 57. Its
    // 56 characters and a final newline make 57 + 56 + 1 = 114.
    std::string key_line = text.substr(57, 56);
    guchar* record = g_base64_decode(key_line.c_str(), &len);
    // 56 characters decode to 42 bytes: a 2-byte algorithm mark, an 8-byte key id and a 32-byte
    // key.
    EXPECT_EQ(len, 42u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 2), "Ed");
    g_free(record);
    EXPECT_EQ(text.back(), '\n');
}

TEST(GeneratedContext, PackageInformation) {
    auto ctx = built();
    const auto& p = ctx.package_info;
    EXPECT_EQ(p.name, "Kestrafin");
    EXPECT_EQ(p.version, (core::SemVer{0, 1, 10, "", ""}));
    EXPECT_EQ(p.authors, "");
    EXPECT_TRUE(p.description.starts_with("Kestrafin \u2014 ")) << p.description;
    EXPECT_EQ(p.description.find('\n'), std::string::npos);
    EXPECT_EQ(p.crate_name, "kestrafin-app");
}

TEST(GeneratedContext, PolicyHasTheTenDirectives) {
    auto ctx = built();
    // The policy is optional and is dereferenced on the next line.
    ASSERT_TRUE(ctx.config.app.security.csp);
    const auto& d = *ctx.config.app.security.csp;
    std::set<std::string> names;
    for (const auto& [k, v] : d) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"base-uri", "connect-src", "default-src", "font-src", "form-action",
                                            "frame-src", "img-src", "object-src", "script-src", "style-src"}));
    EXPECT_EQ(d.at("script-src").render(), "'self'");
    EXPECT_EQ(d.at("style-src").render(), "'self' 'unsafe-inline'");
    EXPECT_EQ(d.at("frame-src").render(), "kf-plugin: http://kf-plugin.localhost");
    EXPECT_EQ(d.at("img-src").render(), "'self' data: blob: https:");
    // Checks the fixed start of the list and that an https origin follows, without pinning the
    // analytics hosts.
    EXPECT_TRUE(d.at("connect-src").render().starts_with("'self' ipc: http://ipc.localhost https://"));
}

TEST(GeneratedContext, IndexPolicyListsEveryScriptOfTheBuildAndNoStyleHash) {
    auto ctx = built();
    const auto& tables = ctx.assets.tables();
    std::size_t scripts = 0;
    // The comparison yields a bool, which adds 1 for a path ending in .js and 0 otherwise.
    for (const auto& e : ctx.assets.iter()) scripts += e.path.ends_with(".js");
    ASSERT_EQ(tables.shared_csp_hashes.size(), scripts);
    for (const auto& h : tables.shared_csp_hashes) EXPECT_EQ(h.kind, webshell::CspHashKind::script);

    auto served = webshell::serve_asset(ctx.assets, &*ctx.config.app.security.csp, "kf://localhost/");
    ASSERT_TRUE(served && served->csp);
    // Rebuilds the expected directive: 'self', then each shared hash in table order, separated by
    // spaces. The semicolon added in the search below proves that nothing follows the last hash.
    std::string expected_script = "script-src 'self'";
    for (const auto& h : tables.shared_csp_hashes) expected_script += " " + std::string(h.text);
    EXPECT_NE(served->csp->find(expected_script + ";"), std::string::npos);

    // This page has one hash of its own on top of the shared list, while the index page has none:
    // with 5 scripts the counts would be 6 and 5.
    EXPECT_EQ(ctx.assets.csp_hashes("/__kf/visual.html").size(), scripts + 1);
    EXPECT_EQ(ctx.assets.csp_hashes("/index.html").size(), scripts);
}

TEST(EmbeddedWeb, SharedHashesBeginWithTheBootScripts) {
    auto ctx = built();
    auto hashes = ctx.assets.csp_hashes("/boot/theme.js");
    // Guards the indexing with 0 and 1 in the loop below.
    ASSERT_GE(hashes.size(), 2u);
    // Pages that are no keys get only the shared list; its first two belong to the boot
    // scripts, in this order.
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    for (auto [index, key] : {std::pair{0, "/boot/theme.js"}, std::pair{1, "/boot/gate.js"}}) {
        std::string text = asset_text(ctx, key);
        // Reading a digest closes a GChecksum to further updates, so the shared object has to be
        // reset before the next file.
        g_checksum_reset(sum);
        g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
        guint8 digest[32];
        // In and out parameter: the buffer's size going in, the number of bytes written coming
        // out.
        gsize len = sizeof digest;
        g_checksum_get_digest(sum, digest, &len);
        gchar* b64 = g_base64_encode(digest, len);
        EXPECT_EQ(hashes[static_cast<std::size_t>(index)].text, "'sha256-" + std::string(b64) + "'") << key;
        g_free(b64);
    }
    g_checksum_free(sum);
}

TEST(EmbeddedWeb, IndexPageHeadAndBodyComeInOrderAndNameExistingFiles) {
    auto ctx = built();
    const std::string html = asset_text(ctx, "/index.html");
    // Tags that name built files are cut off after "/assets/", because the rest of the name varies
    // with the build.
    const std::vector<std::string> in_order{
        "<!DOCTYPE html>",
        "<html lang=\"en\">",
        "<meta charset=\"UTF-8\"",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
        "viewport-fit=cover, interactive-widget=resizes-content\"",
        "<meta name=\"color-scheme\" content=\"light dark\"",
        "<title>Kestrafin</title>",
        "<link rel=\"icon\" type=\"image/png\" href=\"/favicon.png\"",
        "<link rel=\"preload\" href=\"/assets/",
        "<script src=\"/boot/theme.js\"></script>",
        "<script type=\"module\" crossorigin src=\"/assets/",
        "<link rel=\"modulepreload\" crossorigin href=\"/assets/",
        "<link rel=\"modulepreload\" crossorigin href=\"/assets/",
        "<link rel=\"modulepreload\" crossorigin href=\"/assets/",
        "<link rel=\"stylesheet\" crossorigin href=\"/assets/",
        "</head>",
        "<div id=\"root\" data-kf-appearance=\"\"></div>",
        "<script src=\"/boot/gate.js\"></script>",
        "</body>",
    };
    std::size_t pos = 0;
    for (const auto& piece : in_order) {
        auto found = html.find(piece, pos);
        // Has to abort: adding to npos would wrap round to a small position and make the later
        // searches meaningless.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        // Continuing behind the match makes the three identical modulepreload entries require
        // three separate tags.
        pos = found + piece.size();
    }
    // A bare script tag would hold inline code; the page is expected to load its scripts from
    // files.
    EXPECT_EQ(html.find("<script>"), std::string::npos);

    // Every /assets/ name is stem-<8 characters>.ext and exists in the table.
    std::regex ref("/assets/[^\"']+");
    std::regex name("/assets/.+-[A-Za-z0-9_-]{8}\\.[a-z0-9]+");
    std::size_t refs = 0;
    // The iterator refers to both html and ref, so they must stay alive and unchanged throughout
    // the loop.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
        std::string path = it->str();
        ++refs;
        EXPECT_TRUE(std::regex_match(path, name)) << path;
        EXPECT_TRUE(ctx.assets.get(path)) << path;
    }
    EXPECT_EQ(refs, 6u);  // font, module entry, three module preloads, style sheet
    EXPECT_NE(html.find("as=\"font\" type=\"font/woff2\" crossorigin"), std::string::npos);
}

TEST(EmbeddedWeb, WebBundleIdentityIsOneLineWithTheProgramVersion) {
    auto ctx = built();
    const std::string text = asset_text(ctx, "/web-bundle.json");
    ASSERT_TRUE(text.ends_with("\n"));
    // The first newline is also the last character, so the text is exactly one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.find(' '), std::string::npos);
    // ordered_json keeps the order of the file. Plain json would sort the keys to build,
    // fingerprint, version, and the walk below would fail at its first step.
    auto j = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(j.size(), 3u);
    auto it = j.begin();
    EXPECT_EQ(it.key(), "version");
    EXPECT_EQ(*it, std::string(context::version()));
    ++it;
    EXPECT_EQ(it.key(), "build");
    EXPECT_TRUE(it->is_number_integer());
    ++it;
    EXPECT_EQ(it.key(), "fingerprint");
    EXPECT_TRUE(std::regex_match(it->get<std::string>(), std::regex("[0-9a-f]{64}")));
}

TEST(EmbeddedWeb, FaviconPixelsAreTheDefaultWindowIcon) {
    auto ctx = built();
    const auto& icon = ctx.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // A transparent margin all round, an opaque centre.
    EXPECT_EQ(icon.rgba[3], 0);
    // Pixel (16, 16) starts at byte (16 * 32 + 16) * 4 = 2112, and its alpha is byte 2115.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);

    auto png = ctx.assets.get("/favicon.png");
    ASSERT_TRUE(png);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr));
    // Closing tells the loader that no more data follows and completes the decoding, so it comes
    // before the pixbuf is fetched.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // The loader owns this pixbuf; it is not released separately, and the loader must live until
    // the last pixel is read.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    // The loop reads four bytes for each pixel, which holds only with an alpha channel.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    // Rows of a pixbuf may end in padding, so its rows are addressed by stride, while the icon's
    // rows are packed at 32 * 4 = 128 bytes.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(px[y * stride + x * 4 + c], icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + c)])
                    << x << "," << y;
    g_object_unref(loader);
}

TEST(EmbeddedWeb, LookUpWithoutLeadingSlashFindsTheFile) {
    auto ctx = built();
    // The table's keys begin with a slash; asset_key turns the bare name into that form.
    EXPECT_TRUE(ctx.assets.get(webshell::asset_key("boot/gate.js")));
    EXPECT_EQ(asset_text(ctx, "/boot/gate.js"), asset_text(ctx, webshell::asset_key("boot/gate.js")));
}

TEST(GeneratedContext, MapsIterateInARandomlySeededOrderButHoldEqualContents) {
    // The seed is per process; within one process two records are equal and iterate alike.
    auto a = built(), b = built();
    // The two records come from separate runs of run::inner, so this also shows that building
    // twice gives the same policy.
    EXPECT_TRUE(*a.config.app.security.csp == *b.config.app.security.csp);
    EXPECT_EQ(a.config.plugins, b.config.plugins);
    EXPECT_NE(webshell::SeededHash::seed(), 0u);
}

} // namespace
