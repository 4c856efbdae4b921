// The resolved command authority: table counts and entry order, the access check over
// webviews, windows and origins, the origin rule, and the scopes of the opener.
#include "authority/command_authority.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace authority {
namespace {

using ::testing::ElementsAre;

// Checks the command authority built from the generated tables, from raw counts up to decisions on
// single calls. Most tests share one lazily built authority and ask it whether a command key is
// granted to a webview label showing a page of some origin. The opener tests go one step further:
// they take the entries kept by the access check, turn them into opener scopes and decide on URLs
// with those. Expected numbers are written out by hand, so a change to the generated data has to
// be matched here.
constexpr std::string_view asset_origin = "kf://localhost";

const CommandAuthority& authority() {
    // Built once on first use and shared by the tests, which only read it. If building throws, the
    // static stays uninitialised, so the next call tries again and each dependent test reports the
    // error.
    static const CommandAuthority a = [] {
        auto built = CommandAuthority::from_generated();
        if (!built) throw std::runtime_error(built.error().message);
        return std::move(*built);
    }();
    return a;
}

Origin local_page() { return Origin::of_page("kf://localhost/index.html", asset_origin); }
Origin page(std::string_view url) { return Origin::of_page(url, asset_origin); }

// Reduces the access check to yes or no. The window comes last here and defaults to "main",
// whereas resolve_access takes it before the webview; tests that vary only the webview therefore
// still run inside the main window.
bool allowed(std::string_view key, std::string_view webview, const Origin& origin, std::string_view window = "main") {
    return authority().resolve_access(key, window, webview, origin).has_value();
}

TEST(CommandAuthority, AllowedTableHasItsKeysAndEntries) {
    const auto& table = authority().allowed();
    // The totals fit together: 147 bare keys plus 122 plugin keys make 269. Of these, 267 have one
    // entry, open_url has two and picked has three, which gives 272.
    EXPECT_EQ(table.size(), 269u);
    std::size_t entries = 0, bare = 0;
    std::map<std::string, std::size_t> by_area;
    for (const auto& [key, list] : table) {
        entries += list.size();
        if (!key.starts_with("plugin:")) {
            ++bare;
        } else {
            // Plugin keys are counted under their manifest key, so `plugin:window|...` lands in
            // "core:window" rather than "window".
            by_area[manifest_key_of(key)]++;
        }
    }
    EXPECT_EQ(entries, 272u);
    EXPECT_EQ(bare, 147u);
    const std::map<std::string, std::size_t> expected = {
        {"core:window", 29}, {"core:menu", 22},   {"core:tray", 12},        {"core:app", 8},
        {"core:path", 8},    {"core:image", 5},   {"core:event", 4},        {"core:webview", 4},
        {"core:resources", 1}, {"kestrafin-insets", 3}, {"kestrafin-push", 2}, {"notification", 16},
        {"opener", 2},       {"preview-pick", 1}, {"process", 1},           {"updater", 4}};
    EXPECT_EQ(by_area, expected);
    EXPECT_TRUE(authority().denied().empty());
    EXPECT_TRUE(authority().has_app_acl());
    EXPECT_EQ(authority().manifests().size(), 19u);
    EXPECT_TRUE(table.contains("plugin:app|shell_version"));
    EXPECT_TRUE(table.contains("plugin:window|start_dragging"));
    EXPECT_TRUE(table.contains("plugin:window|internal_toggle_maximize"));
}

TEST(CommandAuthority, OrdinaryEntriesAreLocalForMainOnly) {
    for (const auto& [key, list] : authority().allowed()) {
        // These two keys have several entries and are checked in full by the next test.
        if (key == "plugin:opener|open_url" || key == "plugin:preview-pick|picked") continue;
        ASSERT_EQ(list.size(), 1u) << key;
        const auto& e = list[0];
        EXPECT_TRUE(e.context.is_local()) << key;
        // With no window patterns listed, the webview label "main" and the local context are what
        // the entry grants by.
        EXPECT_TRUE(e.windows.empty()) << key;
        ASSERT_EQ(e.webviews.size(), 1u) << key;
        EXPECT_EQ(e.webviews[0].text(), "main") << key;
        EXPECT_FALSE(e.scope_id) << key;
    }
}

// Order matters because the entries kept by an access check are indexed by position elsewhere, and
// because scope id 1 on the second open_url entry is the link to the command scope table.
TEST(CommandAuthority, OpenUrlAndPickedHaveTheirEntriesInOrder) {
    const auto& open = authority().allowed().at("plugin:opener|open_url");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_TRUE(open[0].context.is_local());
    EXPECT_FALSE(open[0].scope_id);
    EXPECT_TRUE(open[1].context.is_local());
    EXPECT_EQ(open[1].scope_id, 1u);
    for (const auto& e : open) EXPECT_EQ(e.webviews[0].text(), "main");

    const auto& picked = authority().allowed().at("plugin:preview-pick|picked");
    ASSERT_EQ(picked.size(), 3u);
    EXPECT_TRUE(picked[0].context.is_local());
    // Asserted before the pointer-like access below, since a local entry has no remote pattern to
    // read.
    ASSERT_TRUE(picked[1].context.remote);
    EXPECT_EQ(picked[1].context.remote->text(), "http://localhost:*");
    ASSERT_TRUE(picked[2].context.remote);
    EXPECT_EQ(picked[2].context.remote->text(), "http://127.0.0.1:*");
    for (const auto& e : picked) {
        ASSERT_EQ(e.webviews.size(), 1u);
        EXPECT_EQ(e.webviews[0].text(), "preview-*");
        EXPECT_TRUE(e.windows.empty());
        EXPECT_FALSE(e.scope_id);
    }
}

TEST(CommandAuthority, ScopeTablesHoldOneRecordEach) {
    ASSERT_EQ(authority().command_scopes().size(), 1u);
    const auto& scope = authority().command_scopes().at(1);
    ASSERT_EQ(scope.allow.size(), 4u);
    EXPECT_TRUE(scope.deny.empty());
    // The extra parentheses keep the macro from splitting the braces at their commas; the nested
    // braces build a JSON object, not an array.
    EXPECT_EQ(scope.allow[0], (nlohmann::json{{"url", "x-apple.systempreferences:com.apple.Notifications-Settings.extension"}}));
    EXPECT_EQ(scope.allow[1], (nlohmann::json{{"url", "https://*"}, {"app", "inAppBrowser"}}));
    EXPECT_EQ(scope.allow[2], (nlohmann::json{{"url", "http://localhost:*"}, {"app", "inAppBrowser"}}));
    EXPECT_EQ(scope.allow[3], (nlohmann::json{{"url", "http://127.0.0.1:*"}, {"app", "inAppBrowser"}}));

    ASSERT_EQ(authority().global_scopes().size(), 1u);
    const auto& global = authority().global_scopes().at("opener");
    EXPECT_TRUE(global.deny.empty());
    // The global scope repeats the opener's allow-default-urls value for value.
    const auto& defaults = *authority().manifests().at("opener").permissions.at("allow-default-urls").scope_allow;
    EXPECT_EQ(global.allow, defaults);
    // Asking for the global scope of a key that has no record yields an empty scope instead of
    // failing.
    EXPECT_TRUE(authority().global_scope("__app-acl__").allow.empty());
}

TEST(CommandAuthority, MainOnItsLocalPageCallsWhatItIsGranted) {
    // Granted keys from the application and from several plugins, each reached from the local page
    // in "main".
    for (const char* key : {"gw_request", "host_list", "perf_probe", "plugin:window|start_dragging",
                            "plugin:process|restart", "plugin:kestrafin-push|register_listener",
                            "plugin:notification|notify", "plugin:opener|reveal_item_in_dir", "plugin:updater|install",
                            "plugin:image|new", "plugin:app|shell_version"})
        EXPECT_TRUE(allowed(key, "main", local_page())) << key;
    // Refusals cover plugin commands outside the table and near misses of a granted key. Keys
    // compare exactly, so a change of case or a trailing space is enough to refuse. A manifest
    // default does not grant by itself: the process default set lists allow-exit, yet exit is
    // refused here.
    for (const char* key : {"plugin:window|close", "plugin:window|set_size", "plugin:window|minimize",
                            "plugin:process|exit", "plugin:opener|open_path", "plugin:deep-link|get_current",
                            "plugin:preview-pick|picked", "plugin:webview|create_webview_window", "plugin:app|app_hide",
                            "no_such_command", "GW_REQUEST", "gw_request "})
        EXPECT_FALSE(allowed(key, "main", local_page())) << key;
}

// A plugin command without a grant and a made-up name get the same wording, so the message does
// not tell which of the two happened.
TEST(CommandAuthority, RefusalTextNamesTheKey) {
    auto refused = authority().resolve_access("plugin:window|close", "main", "main", local_page());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Command plugin:window|close not allowed by ACL");
    auto unknown = authority().resolve_access("does_not_exist", "main", "main", local_page());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Command does_not_exist not allowed by ACL");
}

TEST(CommandAuthority, PreviewWebviewsMayOnlyPick) {
    const char* pages[] = {"http://localhost:8123", "http://localhost:8123/app?q=1#x", "http://localhost/",
                           "http://127.0.0.1:3000/", "kf://localhost/index.html"};
    for (const char* url : pages) {
        EXPECT_TRUE(allowed("plugin:preview-pick|picked", "preview-1", page(url))) << url;
        // The label pattern `preview-*` lets the star match nothing, so the bare prefix counts as
        // a preview label.
        EXPECT_TRUE(allowed("plugin:preview-pick|picked", "preview-", page(url))) << url;
        for (const char* key : {"gw_request", "preview_pick", "plugin:window|start_dragging", "plugin:opener|open_url"})
            EXPECT_FALSE(allowed(key, "preview-1", page(url))) << key << " from " << url;
    }
    for (const char* url : {"https://localhost:8123/", "http://[::1]:8123/", "http://example.com/",
                            "http://192.168.1.2:8080/", "kf-plugin://localhost/x"})
        EXPECT_FALSE(allowed("plugin:preview-pick|picked", "preview-1", page(url))) << url;
    EXPECT_FALSE(allowed("plugin:preview-pick|picked", "Preview-1", page("http://localhost:8123")));
}

// Sweeps the whole table instead of a sample, so a new entry whose label pattern also covers
// preview webviews fails here even if no other test names its key.
TEST(CommandAuthority, PreviewOnALocalServerMayCallNothingButPicked) {
    std::vector<std::string> allowed_keys;
    for (const auto& [key, entries] : authority().allowed()) {
        (void)entries;
        if (allowed(key, "preview-1", page("http://localhost:8123"))) allowed_keys.push_back(key);
    }
    EXPECT_THAT(allowed_keys, ElementsAre("plugin:preview-pick|picked"));
}

// The label is passed for both window and webview, so nothing in the call says "main". Labels that
// differ by case or by a suffix must gain no key, on the local page or on a local server.
TEST(CommandAuthority, LookalikeLabelsAreRefusedTheWholeTable) {
    for (const char* label : {"Main", "main2", "Preview-1", "menubar", "gadget"}) {
        for (const auto& [key, entries] : authority().allowed()) {
            (void)entries;
            EXPECT_FALSE(allowed(key, label, local_page(), label)) << key << " from " << label;
            EXPECT_FALSE(allowed(key, label, page("http://localhost:8123"), label)) << key << " from " << label;
        }
    }
}

// The counterpart of the preview sweep: 268 of the 269 keys are granted. The final count is needed
// as well, because the check inside the loop would pass if nothing were refused.
TEST(CommandAuthority, MainOnItsLocalPageMayCallEveryKeyButPicked) {
    std::size_t refused = 0;
    for (const auto& [key, entries] : authority().allowed()) {
        (void)entries;
        if (!allowed(key, "main", local_page())) {
            ++refused;
            EXPECT_EQ(key, "plugin:preview-pick|picked");
        }
    }
    EXPECT_EQ(refused, 1u);
}

TEST(CommandAuthority, PickedEntryKeptMatchesTheOrigin) {
    auto kept = authority().resolve_access("plugin:preview-pick|picked", "main", "preview-7",
                                           page("http://127.0.0.1:9/"));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].context.remote->text(), "http://127.0.0.1:*");
}

// Adds the empty label and "mainx" to the lookalikes, and "menubar_set" to see that a label
// resembling a command's name brings no grant.
TEST(CommandAuthority, OtherLabelsAreRefusedEverything) {
    for (const char* label : {"Main", "main2", "menubar", "gadget", "", "mainx"}) {
        for (const char* key : {"gw_request", "menubar_set", "plugin:window|start_dragging", "plugin:preview-pick|picked"})
            EXPECT_FALSE(allowed(key, label, local_page(), label)) << key << " from " << label;
    }
}

// The label alone is not enough: main's entries are local, so a remote page loaded into that
// webview loses them, even one served from the same machine.
TEST(CommandAuthority, MainShowingARemotePageIsRefusedEverything) {
    for (const char* url : {"http://localhost:1420/", "https://example.com/", "http://127.0.0.1:1/"})
        for (const char* key : {"gw_request", "plugin:window|start_dragging", "plugin:opener|open_url"})
            EXPECT_FALSE(allowed(key, "main", page(url))) << key << " on " << url;
}

// Only the program's own asset origin is local: pages of the plugin scheme (plugin code,
// inline visuals) and pages with no or an opaque origin are not, whatever their webview.
TEST(CommandAuthority, OnlyTheAssetOriginIsLocal) {
    EXPECT_TRUE(Origin::of_page("kf://localhost/index.html", asset_origin).is_local());
    // Only the origin part counts, so a missing path, a query or a fragment makes no difference.
    EXPECT_TRUE(Origin::of_page("kf://localhost", asset_origin).is_local());
    EXPECT_TRUE(Origin::of_page("kf://localhost/assets/x.js?v=1#top", asset_origin).is_local());
    // Another scheme, port or host makes a different origin. The list also holds text with no
    // usable origin, such as "null", the empty string and `kf:localhost`, which lacks the slashes.
    for (const char* url : {"kf-plugin://localhost/visual.html", "kf-plugin://plugin.id/index.html",
                            "kf://localhost:8080/", "kf://other/", "http://localhost/", "null", "", "about:blank",
                            "kf:localhost"}) {
        Origin o = Origin::of_page(url, asset_origin);
        EXPECT_FALSE(o.is_local()) << url;
        // A page that is not local keeps its URL exactly as given, even when that text is no
        // proper URL.
        EXPECT_EQ(o.url(), url);
    }
    EXPECT_FALSE(Origin::of_page(std::nullopt, asset_origin).is_local());
}

// Plugin pages share the host "localhost" with the asset origin but differ in scheme, so they
// count as remote and no entry for "main" covers them.
TEST(CommandAuthority, PluginPagesInMainAreRefusedEverything) {
    for (const char* url : {"kf-plugin://localhost/__kf/visual.html", "kf-plugin://localhost/__kf/worker.html"}) {
        for (const auto& [key, entries] : authority().allowed()) {
            (void)entries;
            EXPECT_FALSE(allowed(key, "main", page(url))) << key << " on " << url;
        }
    }
    // A page with no URL at all is treated like an opaque one: not local, hence refused.
    EXPECT_FALSE(allowed("gw_request", "main", Origin::of_page(std::nullopt, asset_origin)));
    EXPECT_FALSE(allowed("gw_request", "main", page("null")));
}

// This one command succeeds for unknown labels and an opaque origin. The list of entries is empty,
// so callers must tell success from refusal by the result itself and not by whether entries came
// back.
TEST(CommandAuthority, ChannelFetchIsNeverChecked) {
    auto kept = authority().resolve_access(channel_fetch_command, "any", "any", page("null"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
}

TEST(CommandAuthority, OpenUrlFromMainCarriesBothEntries) {
    auto kept = authority().resolve_access("plugin:opener|open_url", "main", "main", local_page());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    // The first entry has no scope id and adds nothing; the four allow values come from scope 1
    // through the second entry.
    auto scope = authority().command_scope(*kept);
    EXPECT_EQ(scope.allow.size(), 4u);
    EXPECT_TRUE(scope.deny.empty());
}

// Bare commands belong to the application manifest. The window area gains a "core:" prefix, while
// plugins such as opener keep their own name.
TEST(CommandAuthority, ManifestKeysOfCommandKeys) {
    EXPECT_EQ(manifest_key_of("gw_request"), "__app-acl__");
    EXPECT_EQ(manifest_key_of("plugin:window|close"), "core:window");
    EXPECT_EQ(manifest_key_of("plugin:opener|open_url"), "opener");
    EXPECT_EQ(manifest_key_of("plugin:preview-pick|picked"), "preview-pick");
}

TEST(CommandAuthority, CreateRefusesDanglingOrUnusedScopeIds) {
    auto acl = resolved_acl();
    ASSERT_TRUE(acl);
    // Works on a copy because create takes the tables by move. With the scopes cleared, the second
    // open_url entry still names id 1, which no longer exists.
    auto dangling = *acl;
    dangling.command_scopes.clear();
    auto a = CommandAuthority::create(permission_manifests(), std::move(dangling));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, AuthorityError::Kind::invalid_table);
    auto unused = *acl;
    // The reverse case: no entry names scope 7, and a record that nothing refers to is refused
    // too.
    unused.command_scopes[7] = ScopeRecord{};
    EXPECT_FALSE(CommandAuthority::create(permission_manifests(), std::move(unused)));
}

// Opening a URL from "main": the call's scopes are command scope 1 followed by the
// global scope "opener".
class OpenerDecision : public ::testing::Test {
protected:
    // Follows the path of a real call, from access check to kept entries to opener scopes. A
    // failed ASSERT here makes GoogleTest skip the test body, so the tests never run on
    // half-filled scopes.
    void SetUp() override {
        auto kept = authority().resolve_access("plugin:opener|open_url", "main", "main", local_page());
        ASSERT_TRUE(kept);
        auto scopes = authority().opener_scopes(*kept);
        ASSERT_TRUE(scopes);
        m_scopes = std::move(*scopes);
    }
    std::expected<OpenUrlRequest, OpenerRefusal> open(std::string_view url, std::optional<std::string_view> with) {
        return decide_open_url(m_scopes, url, with);
    }
    OpenerScopes m_scopes;
};

TEST_F(OpenerDecision, ScopesAreCommandThenGlobal) {
    // Four command scope values come first, then the four global ones, so index 4 is the first
    // global pattern and index 7 the last. The global ones name no application.
    ASSERT_EQ(m_scopes.allow.size(), 8u);
    EXPECT_EQ(m_scopes.allow[0].pattern.text(), "x-apple.systempreferences:com.apple.Notifications-Settings.extension");
    EXPECT_EQ(m_scopes.allow[1].app, "inAppBrowser");
    EXPECT_EQ(m_scopes.allow[4].pattern.text(), "mailto:*");
    EXPECT_FALSE(m_scopes.allow[7].app);
    EXPECT_TRUE(m_scopes.deny.empty());
}

TEST_F(OpenerDecision, AdmitsWhatTheScopesSay) {
    struct Case {
        const char* url;
        bool plain;   // without "with"
        bool in_app;  // with "inAppBrowser"
    };
    const Case cases[] = {
        {"https://example.com/a?b=1#c", true, true},
        {"http://example.com/", true, false},
        {"http://localhost:5173/app", true, true},
        {"http://127.0.0.1:8080/", true, true},
        {"http://localhost/", true, false},
        {"mailto:someone@example.com", true, false},
        {"tel:+123", true, false},
        {"file:///etc/passwd", false, false},
        {"ftp://example.com/", false, false},
        {"javascript:alert(1)", false, false},
        {"HTTPS://example.com/", false, false},
        {"x-apple.systempreferences:com.apple.Notifications-Settings.extension", true, false},
        {"x-apple.systempreferences:com.apple.Notifications-Settings.extension?x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open(c.url, std::nullopt).has_value(), c.plain) << c.url;
        EXPECT_EQ(open(c.url, "inAppBrowser").has_value(), c.in_app) << c.url;
        // An empty application name is not the same as none: it is looked up like any other name
        // and matches no entry.
        EXPECT_FALSE(open(c.url, "").has_value()) << c.url;
        EXPECT_FALSE(open(c.url, "firefox").has_value()) << c.url;
    }
}

// "inAppBrowser" serves to pass the scope check only; the request that comes out names no
// application.
TEST_F(OpenerDecision, InAppBrowserGoesToTheDefaultHandler) {
    auto r = open("https://example.com/", "inAppBrowser");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "https://example.com/");
    EXPECT_FALSE(r->with);
}

TEST_F(OpenerDecision, RefusalNamesTheUrlAndTheApplication) {
    auto with = open("http://example.com/", "inAppBrowser");
    ASSERT_FALSE(with);
    EXPECT_EQ(with.error().message, "Not allowed to open url http://example.com/ with inAppBrowser");
    auto plain = open("file:///tmp/x", std::nullopt);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "Not allowed to open url file:///tmp/x");
}

TEST(OpenerScopeEntry, DenyWinsAndUnreadableValuesFail) {
    OpenerScopes scopes;
    // The nested braces form a JSON object with one member. The allow pattern covers both URLs
    // below, so the second refusal can only come from the deny entry.
    scopes.allow.push_back(*OpenerScopeEntry::from_value({{"url", "https://*"}}));
    scopes.deny.push_back(*OpenerScopeEntry::from_value({{"url", "https://bad.example/*"}}));
    EXPECT_TRUE(decide_open_url(scopes, "https://good.example/", std::nullopt));
    EXPECT_FALSE(decide_open_url(scopes, "https://bad.example/x", std::nullopt));
    // A path entry never matches a URL.
    OpenerScopes paths;
    paths.allow.push_back(*OpenerScopeEntry::from_value({{"path", "*"}}));
    EXPECT_FALSE(decide_open_url(paths, "https://x/", std::nullopt));
    // In turn: a bare string instead of an object, neither url nor path, a url that is not a
    // string, a pattern with an unclosed class, and an app that is not a string.
    for (const nlohmann::json& bad : {nlohmann::json("https://*"), nlohmann::json{{"app", "x"}},
                                      nlohmann::json{{"url", 5}}, nlohmann::json{{"url", "[x"}},
                                      nlohmann::json{{"url", "*"}, {"app", 1}}}) {
        auto e = OpenerScopeEntry::from_value(bad);
        ASSERT_FALSE(e) << bad.dump();
        EXPECT_EQ(e.error().kind, AuthorityError::Kind::invalid_scope);
    }
}

} // namespace
} // namespace authority
