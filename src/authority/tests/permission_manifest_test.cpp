// The permission manifests as built from the checked-in data: keys, counts, orders and
// the shape of every permission, so that a slip in the data fails here.
#include "authority/permission_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace authority {
namespace {

using ::testing::ElementsAre;

// Compares the built permission manifests with hand-written counts, orders and names, so that a
// slip in the data shows up as a failing test. The manifests are built once, on first use, and
// then only read. Some tests look directly at a manifest's permissions and default set; others go
// through resolve_reference, which expands a named permission or set, across manifests where
// needed, into the permissions behind it.
const PermissionManifests& manifests() {
    static const PermissionManifests m = permission_manifests();
    return m;
}

TEST(PermissionManifests, HoldsTheNineteenManifestsInKeyOrder) {
    std::vector<std::string> keys;
    for (const auto& [key, m] : manifests()) keys.push_back(key);
    // ElementsAre checks order as well as content. Keys sort by bytes: the underscore comes before
    // lower-case letters, and "core" comes before the longer keys that start with it.
    EXPECT_THAT(keys, ElementsAre("__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                  "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
                                  "kestrafin-insets", "kestrafin-push", "notification", "opener", "preview-pick",
                                  "process", "updater"));
}

TEST(PermissionManifests, ApplicationManifestHasAPairPerCommandAndOneSet) {
    const auto& app = manifests().at("__app-acl__");
    EXPECT_FALSE(app.default_set.has_value());
    EXPECT_FALSE(app.global_scope_schema.has_value());
    // Two permissions, one allow and one deny, for each of the 147 commands.
    EXPECT_EQ(app.permissions.size(), 294u);
    ASSERT_EQ(app.permission_sets.size(), 1u);
    const auto& set = app.permission_sets.at("app-commands");
    EXPECT_EQ(set.identifier, "app-commands");
    EXPECT_EQ(set.description, "");
    ASSERT_EQ(set.permissions.size(), 147u);
    EXPECT_EQ(set.permissions.front(), "allow-macos-request-notification-permission");
    EXPECT_EQ(set.permissions.back(), "allow-perf-probe");
    // Putting the members into a std::set drops duplicates, so an unchanged size shows that none
    // is listed twice.
    EXPECT_EQ(std::set<std::string>(set.permissions.begin(), set.permissions.end()).size(), 147u);
    // Pins a position in the middle, since the set keeps its own order and the ends alone would
    // not show a shift.
    EXPECT_EQ(set.permissions[137], "allow-device-status");  // position 138

    // Once a deny permission has been seen, no allow may follow. This holds because the
    // identifiers are visited in sorted order and "allow-" sorts before "deny-".
    bool seen_deny = false;
    for (const auto& [id, p] : app.permissions) {
        EXPECT_EQ(id, p.identifier);
        EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version) << id;
        bool allow = id.starts_with("allow-");
        if (!allow) seen_deny = true;
        EXPECT_FALSE(allow && seen_deny) << "allow after deny: " << id;
        const auto& named = allow ? p.allowed_commands : p.denied_commands;
        const auto& other = allow ? p.denied_commands : p.allowed_commands;
        ASSERT_EQ(named.size(), 1u) << id;
        EXPECT_TRUE(other.empty()) << id;
        // Rebuilds the identifier from the command name, so `gw_connect_p2p` must be found under
        // `allow-gw-connect-p2p`.
        std::string slug = named[0];
        std::replace(slug.begin(), slug.end(), '_', '-');
        EXPECT_EQ(id, (allow ? "allow-" : "deny-") + slug);
        // Every command has both permissions.
        EXPECT_TRUE(app.permissions.contains((allow ? "deny-" : "allow-") + slug)) << id;
    }
    EXPECT_EQ(app.permissions.at("allow-gw-connect-p2p").allowed_commands, std::vector<std::string>{"gw_connect_p2p"});
    EXPECT_EQ(app.permissions.at("deny-gw-request").denied_commands, std::vector<std::string>{"gw_request"});
}

TEST(PermissionManifests, AppCommandsResolveToEveryCommandOnceAndNoDenial) {
    auto resolved = resolve_reference(manifests(), "__app-acl__", "app-commands");
    ASSERT_TRUE(resolved);
    std::set<std::string> commands;
    for (const auto& [key, p] : *resolved) {
        EXPECT_EQ(key, "__app-acl__");
        EXPECT_TRUE(p->denied_commands.empty());
        // insert reports false in `second` for a command already present, so a command granted by
        // two permissions fails here.
        for (const auto& c : p->allowed_commands) EXPECT_TRUE(commands.insert(c).second) << c;
    }
    EXPECT_EQ(commands.size(), 147u);
}

TEST(PermissionManifests, CoreManifestOnlyGathersTheAreaDefaults) {
    const auto& core = manifests().at("core");
    EXPECT_TRUE(core.permissions.empty());
    EXPECT_TRUE(core.permission_sets.empty());
    ASSERT_TRUE(core.default_set);
    EXPECT_EQ(core.default_set->description, "");
    // The areas stand in their stored order, which is not the key order of the manifests.
    EXPECT_THAT(core.default_set->permissions,
                ElementsAre("core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                            "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                            "core:tray:default"));
    // The reference is resolved from the application manifest and passes through two levels:
    // core's default set, then each area's own. The 92 permissions are the sum of the area
    // defaults checked in the next test.
    auto resolved = resolve_reference(manifests(), "__app-acl__", "core:default");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->size(), 92u);
}

// One row of expectations for a core area: how many commands it has, and how many permissions its
// default set lists.
struct AreaCounts {
    const char* key;
    std::size_t commands;
    std::size_t defaults;
};

TEST(PermissionManifests, CoreAreasHaveTheirCommandAndDefaultCounts) {
    const AreaCounts areas[] = {{"core:app", 15, 8},      {"core:event", 4, 4},   {"core:image", 5, 5},
                                {"core:menu", 22, 22},    {"core:path", 8, 8},    {"core:resources", 1, 1},
                                {"core:tray", 12, 12},    {"core:webview", 18, 4}, {"core:window", 78, 28}};
    std::size_t commands = 0, permissions = 0, defaults = 0;
    for (const auto& a : areas) {
        const auto& m = manifests().at(a.key);
        // Each command has an allow and a deny permission, so core:webview with 18 commands holds
        // 36.
        EXPECT_EQ(m.permissions.size(), 2 * a.commands) << a.key;
        ASSERT_TRUE(m.default_set) << a.key;
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        EXPECT_EQ(m.default_set->permissions.size(), a.defaults) << a.key;
        EXPECT_TRUE(m.permission_sets.empty());
        for (const auto& [id, p] : m.permissions) {
            EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version) << id;
            // A permission names exactly one command, on either the allowed or the denied side.
            EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
        }
        for (const auto& member : m.default_set->permissions) {
            EXPECT_TRUE(member.starts_with("allow-")) << member;
            // Each default member must exist in the same manifest, otherwise the set would point
            // at nothing.
            EXPECT_TRUE(m.permissions.contains(member)) << member;
        }
        commands += a.commands;
        permissions += m.permissions.size();
        defaults += m.default_set->permissions.size();
    }
    // Totals over the nine areas: 163 commands, twice that in permissions, and 92 defaults, as
    // many as core:default resolves to.
    EXPECT_EQ(commands, 163u);
    EXPECT_EQ(permissions, 326u);
    EXPECT_EQ(defaults, 92u);
}

// A shorter identifier sorts before a longer one that extends it, and "maximizable" before
// "maximized" because `a` comes before `e`.
TEST(PermissionManifests, IdentifiersOrderByTheirBytes) {
    const auto& window = manifests().at("core:window");
    std::vector<std::string> ids;
    for (const auto& [id, p] : window.permissions) ids.push_back(id);
    auto pos = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    EXPECT_LT(pos("allow-set-size"), pos("allow-set-size-constraints"));
    EXPECT_LT(pos("allow-is-maximizable"), pos("allow-is-maximized"));
    EXPECT_LT(pos("allow-unminimize"), pos("deny-activity-name"));
    EXPECT_TRUE(manifests().at("core:menu").permissions.contains("allow-set-as-windows-menu-for-nsapp"));
    EXPECT_EQ(manifests().at("core:image").permissions.at("allow-new").allowed_commands,
              std::vector<std::string>{"new"});
}

// Default sets are ordered lists, unlike the sorted permission tables. The updater's, for one,
// puts allow-install before allow-download-and-install, which sorting would reverse.
TEST(PermissionManifests, DefaultSetsKeepTheirStoredOrder) {
    const auto& notification = manifests().at("notification").default_set;
    ASSERT_TRUE(notification);
    ASSERT_EQ(notification->permissions.size(), 16u);
    EXPECT_EQ(notification->permissions.front(), "allow-is-permission-granted");
    EXPECT_EQ(notification->permissions.back(), "allow-permission-state");
    EXPECT_THAT(manifests().at("updater").default_set->permissions,
                ElementsAre("allow-check", "allow-download", "allow-install", "allow-download-and-install"));
    EXPECT_THAT(manifests().at("core:event").default_set->permissions,
                ElementsAre("allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"));
    EXPECT_THAT(manifests().at("opener").default_set->permissions,
                ElementsAre("allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"));
    EXPECT_THAT(manifests().at("process").default_set->permissions, ElementsAre("allow-exit", "allow-restart"));
    EXPECT_THAT(manifests().at("deep-link").default_set->permissions, ElementsAre("allow-get-current"));
}

TEST(PermissionManifests, PluginManifestsHoldSeventyOnePermissions) {
    const char* plugins[] = {"deep-link", "kestrafin-insets", "kestrafin-push", "notification",
                             "opener",    "preview-pick",     "process",        "updater"};
    // Read in step with the names above, so both arrays must keep the same order and length.
    // Opener's count is odd because allow-default-urls, which has no command, stands beside the
    // command permissions.
    const std::size_t expected[] = {8, 6, 4, 32, 7, 2, 4, 8};
    std::size_t total = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& m = manifests().at(plugins[i]);
        EXPECT_EQ(m.permissions.size(), expected[i]) << plugins[i];
        EXPECT_TRUE(m.permission_sets.empty());
        EXPECT_FALSE(m.global_scope_schema);
        total += m.permissions.size();
        // Three of these plugins have no default set, as checked after the loop, so this part
        // applies to the others.
        if (m.default_set) {
            for (const auto& member : m.default_set->permissions) EXPECT_TRUE(member.starts_with("allow-")) << member;
        }
    }
    EXPECT_EQ(total, 71u);
    for (const char* none : {"kestrafin-insets", "kestrafin-push", "preview-pick"})
        EXPECT_FALSE(manifests().at(none).default_set.has_value()) << none;
}

// This permission allows no command itself; it supplies URL patterns, the same ones that the
// command authority tests expect in the opener's global scope.
TEST(PermissionManifests, DefaultUrlsCarriesOnlyItsScope) {
    const auto& p = manifests().at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(p.allowed_commands.empty());
    EXPECT_TRUE(p.denied_commands.empty());
    EXPECT_FALSE(p.scope_deny.has_value());
    ASSERT_TRUE(p.scope_allow);
    std::vector<std::string> urls;
    for (const auto& v : *p.scope_allow) {
        // Each value holds a url and nothing else, so none of them is tied to an application.
        EXPECT_EQ(v.size(), 1u);
        urls.push_back(v.at("url").get<std::string>());
    }
    EXPECT_THAT(urls, ElementsAre("mailto:*", "tel:*", "http://*", "https://*"));
    EXPECT_EQ(manifests().at("updater").permissions.at("allow-download-and-install").allowed_commands,
              std::vector<std::string>{"download_and_install"});
    EXPECT_EQ(manifests().at("opener").permissions.at("deny-reveal-item-in-dir").denied_commands,
              std::vector<std::string>{"reveal_item_in_dir"});
}

TEST(PermissionManifests, UnknownReferencesDoNotResolve) {
    // A plain name is looked up in the manifest given, while a prefixed one names another
    // manifest. Both lookups fail with an error result and not with an empty list.
    EXPECT_FALSE(resolve_reference(manifests(), "__app-acl__", "allow-nothing"));
    EXPECT_FALSE(resolve_reference(manifests(), "__app-acl__", "nowhere:default"));
    // The application manifest has no default set.
    EXPECT_FALSE(resolve_reference(manifests(), "__app-acl__", "default"));
}

} // namespace
} // namespace authority
