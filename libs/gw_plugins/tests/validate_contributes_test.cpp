/*
 * Checks which issues the validation of a plugin's contributions reports, and in which order. A
 * case starts from the valid package of base(), changes it through a callback and has judge() run
 * the validation; the whole list of path and message pairs is then compared, so an extra, missing
 * or reordered issue fails. Validation also rewrites asset paths in the manifest it is given,
 * which is why packages are passed by mutable reference and rebuilt for every case. Views have a
 * runner of their own that sets the package's id and verified state, because their rules depend on
 * both.
 */
#include "gw_plugins/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

// The cases name only the fields they are about; GCC 12 warns for every member a
// designated initializer leaves to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "print_issue.hpp"
#include "validate_cases.hpp"

namespace {

using namespace manifest;
using Issues = std::vector<ManifestIssue>;

using validate_cases::p;
using validate_cases::repeat;

// Schema 2, "acme.tools", client and gateway parts with entry points.
Kestrafin base() {
    // Nothing is set for the device part, neither an entry point nor a platform list, so cases
    // that need one add it and others rely on its absence.
    Kestrafin k;
    k.schema_version = 2;
    k.id = "acme.tools";
    k.entrypoints.client = "dist/client.js";
    k.entrypoints.gateway = GatewayEntry{std::string("dist/gateway.js")};
    // `desktop` is a group: it expands to macos, windows and linux, and those names are what an
    // entry's own platform list is compared with.
    k.platforms.client = std::vector{ClientPlatform::desktop};
    k.platforms.gateway = std::vector{GatewayPlatform::linux_x64};
    return k;
}

// An entry of any kind with only its id (and a title where one is read) set.
template <class T>
T entry(std::string id) {
    // The braces give members without an initializer of their own a zero or empty value instead of
    // an indeterminate one.
    T t{};
    t.id = std::move(id);
    return t;
}

// The description is a parameter because an empty one is an issue in itself; a caller that tests
// something else passes any short text.
Tool tool(std::string id, std::string description) {
    auto t = entry<Tool>(std::move(id));
    t.description = std::move(description);
    return t;
}

// The title is filled in since an empty one breaks the rule of 1-120 characters and would add an
// issue to every case built on this.
Command command(std::string id) {
    Command c;
    c.id = std::move(id);
    c.title = "Run";
    return c;
}

// Takes the package by reference because validation stores normalized paths back into it; some
// tests read them after the call.
Issues judge(Kestrafin& k, bool verified = false) {
    Validator v;
    // Conditions are checked against the keys held by the validator, and a name not found there is
    // reported as an unknown context key. The declared ones must therefore be inserted before the
    // check runs.
    for (const auto& key : k.contributes.context_keys) v.context_keys.insert(key.id);
    validate_contributes(v, k, verified);
    return v.issues;
}

// `verified` stands last with a default, so a row that needs an unverified package just leaves it
// out.
struct Case {
    const char* what;
    std::function<void(Kestrafin&)> apply;
    Issues want;
    bool verified = false;
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A fresh package per case: `apply` appends entries and judge() rewrites paths, so reuse
        // would carry one case's changes into the next.
        auto k = base();
        c.apply(k);
        // Compares the full list including order, and adds the case's label since all rows fail on
        // this same line.
        EXPECT_EQ(judge(k, c.verified), c.want) << c.what;
    }
}

using validate_cases::bad_path;

// Shows that the base package adds no issue by itself, which the other cases depend on when they
// list only their own.
TEST(ValidateContributes, NoContributionsNoIssue) {
    auto k = base();
    EXPECT_EQ(judge(k), Issues{});
}

// Sizes come first for all the lists, then the entries one by one. An oversized list is not cut
// short: the entry at index 256, beyond the limit, is still judged and its empty title reported.
TEST(ValidateContributes, ListSizesThenEveryEntry) {
    run({
        {"257 commands",
         [](Kestrafin& k) {
             // The counter in the id keeps all ids distinct; otherwise duplicates would be
             // reported along with the size.
             for (int i = 0; i < 257; ++i) k.contributes.commands.push_back(command("acme.tools.c" + std::to_string(i)));
             k.contributes.commands[256].title = "";
         },
         {{p("commands"), "at most 256 entries"}, {p("commands.256.title"), "must be 1-120 characters"}}},
        {"256 commands pass",
         [](Kestrafin& k) {
             for (int i = 0; i < 256; ++i) k.contributes.commands.push_back(command("acme.tools.c" + std::to_string(i)));
         },
         {}},
        {"17 draft filters, 65 tools in table order",
         [](Kestrafin& k) {
             // Tools are added before draft filters but reported after them, so the order of
             // issues comes from the validation's own table and not from how the package was
             // filled.
             for (int i = 0; i < 65; ++i) k.contributes.tools.push_back(tool("acme.tools.t" + std::to_string(i), "d"));
             for (int i = 0; i < 17; ++i) k.contributes.draft_filters.push_back({"acme.tools.f" + std::to_string(i), "F"});
         },
         {{p("draftFilters"), "at most 16 entries"}, {p("tools"), "at most 64 entries"}}},
    });
}

// Covers the form of an id, its length and its uniqueness, which are checked by one pass over the
// kinds.
TEST(ValidateContributes, Ids) {
    // The returned callback owns a copy of the ids, because it runs later, when the table is
    // processed and the argument is gone.
    auto cmd = [](std::vector<std::string> ids) {
        return [ids](Kestrafin& k) {
            for (const auto& id : ids) k.contributes.commands.push_back(command(id));
        };
    };
    // Builds the expected issue of a malformed id: form("commands", 0, "x") gives the path
    // "kestrafin.contributes.commands.0.id" and the message "'x' must be 'acme.tools.<name>'".
    auto form = [](std::string_view kind, std::size_t i, std::string id) {
        return ManifestIssue{p(std::string(kind) + "." + std::to_string(i) + ".id"), "'" + id + "' must be 'acme.tools.<name>'"};
    };
    // The limit is 128 bytes including the package's prefix: "acme.tools." takes 11, so 117 more
    // letters pass and 118 do not. `Run` is refused while `run-Fast.2` passes, so capitals are
    // allowed later in the name but not at its start. For the ids `x`, `x` both form issues
    // precede the duplicate one, which shows that malformed ids are still compared with each
    // other.
    run({
        {"duplicate", cmd({"acme.tools.run", "acme.tools.run"}), {{p("commands.1.id"), "duplicate id 'acme.tools.run'"}}},
        {"malformed ids", cmd({"acme.tools", "acme.toolsx.run", "acme.tools.Run", "acme.tools." + repeat("a", 118)}),
         {form("commands", 0, "acme.tools"), form("commands", 1, "acme.toolsx.run"), form("commands", 2, "acme.tools.Run"),
          form("commands", 3, "acme.tools." + repeat("a", 118))}},
        {"128 bytes and dashes pass", cmd({"acme.tools." + repeat("a", 117), "acme.tools.run-Fast.2"}), {}},
        {"both issues for one entry", cmd({"x", "x"}),
         {form("commands", 0, "x"), form("commands", 1, "x"), {p("commands.1.id"), "duplicate id 'x'"}}},
        {"unique within a kind only",
         [](Kestrafin& k) {
             // The same id under two kinds is no conflict, as each kind is compared only with
             // itself.
             k.contributes.commands.push_back(command("acme.tools.run"));
             k.contributes.draft_filters.push_back({"acme.tools.run", "F"});
         },
         {}},
        {"kinds in order, connections by either form",
         [](Kestrafin& k) {
             // Events are added first and reported last: the expected order is themes, hooks,
             // connections, events.
             k.contributes.events.push_back(entry<Event>("e"));
             // The list of connections holds two alternative types. Ids are compared across them,
             // so the OAuth2 entry at index 1 duplicates the API key entry at index 0.
             k.contributes.connections.push_back(ApiKeyConnection{
                 .id = "acme.tools.key", .title = "Key", .header = "X-Key", .hosts = {"api.acme.com"}});
             k.contributes.connections.push_back(OAuth2Connection{.id = "acme.tools.key",
                                                                  .title = "Sign in",
                                                                  .authorize_url = "https://acme.com/authorize",
                                                                  .token_url = "https://acme.com/token",
                                                                  .client_id = "kf",
                                                                  .pkce = true,
                                                                  .hosts = {"api.acme.com"}});
             k.contributes.hooks.push_back({.id = "h", .hook = "session.start"});
             k.contributes.themes.push_back({.id = "t", .label = "T", .path = "t.json"});
         },
         {form("themes", 0, "t"), form("hooks", 0, "h"), {p("connections.1.id"), "duplicate id 'acme.tools.key'"},
          form("events", 0, "e")}},
    });
    // The id check can be called directly with a kind's name and a list of ids. The name goes into
    // the path as given, and well-formed ids yield only the duplicate.
    auto k = base();
    Validator v;
    check_contribution_ids("acme.tools", v, "skills", {"acme.tools.a", "acme.tools.a"});
    EXPECT_EQ(v.issues, (Issues{{p("skills.1.id"), "duplicate id 'acme.tools.a'"}}));
}

TEST(ValidateContributes, Commands) {
    // Turns an edit of one command into an edit of a package: it appends a valid command and
    // passes it to `f`, so a row states only the field it changes. `f` is captured by value, as
    // the callback outlives this call.
    auto with = [](std::function<void(Command&)> f) {
        return [f](Kestrafin& k) {
            k.contributes.commands.push_back(command("acme.tools.a"));
            f(k.contributes.commands.back());
        };
    };
    // One message serves every malformed slash word, whatever is wrong with it.
    const std::string word = "must be a lowercase word (it is reached as /plugin:<publisher>.<word>)";
    // "é" takes two bytes in UTF-8, so 120 of them are 240 bytes and still pass: titles are
    // measured in characters, not bytes.
    run({
        {"title of 120 characters", with([](Command& c) { c.title = repeat("é", 120); }), {}},
        {"title of 121 characters", with([](Command& c) { c.title = repeat("é", 121); }),
         {{p("commands.0.title"), "must be 1-120 characters"}}},
        {"slash words",
         [&](Kestrafin& k) {
             // By index: 0 passes, 1 repeats it, 2 has a capital, 3 has the capital and repeats 2,
             // 4 passes with a dash and a digit, 5 is too long with 49 letters, 6 starts with a
             // digit and 7 is empty. Index 3 gets two issues because a refused word is still
             // remembered for the search for duplicates.
             for (const auto& s : Strings{"deploy", "deploy", "Deploy", "Deploy", "d-2", repeat("a", 49), "2d", ""}) {
                 // The current size serves as a running number, which keeps the ids distinct while
                 // the slash words repeat.
                 k.contributes.commands.push_back(command("acme.tools.c" + std::to_string(k.contributes.commands.size())));
                 k.contributes.commands.back().slash = s;
             }
         },
         {{p("commands.1.slash"), "'deploy' is mapped twice"},
          {p("commands.2.slash"), word},
          {p("commands.3.slash"), word},
          {p("commands.3.slash"), "'Deploy' is mapped twice"},
          {p("commands.5.slash"), word},
          {p("commands.6.slash"), word},
          {p("commands.7.slash"), word}}},
        {"category", with([](Command& c) { c.category = ""; }), {{p("commands.0.category"), "must be 1-120 characters"}}},
        {"icon normalized or refused", with([](Command& c) { c.icon = "../i.png"; }),
         {{p("commands.0.icon"), "'../i.png" + bad_path}}},
        {"enablement", with([](Command& c) { c.enablement = "view.role =="; }),
         {{p("commands.0.enablement"), "invalid condition: condition ends early"}}},
        {"gateway handler without its entry point",
         [](Kestrafin& k) {
             // The base package has a gateway entry point, so it must be removed for the handler
             // to lack one.
             k.entrypoints.gateway.reset();
             k.contributes.commands.push_back(command("acme.tools.a"));
             k.contributes.commands.back().handler = Realm::gateway;
         },
         {{p("commands.0.handler"), "a gateway handler needs entrypoints.gateway"}}},
        {"remoteCallable false on a client command", with([](Command& c) { c.remote_callable = false; }),
         {{p("commands.0.remoteCallable"), "only a device command can be remote-callable"}}},
        {"a device command may be remote-callable",
         [](Kestrafin& k) {
             // Only the entry point is needed here. The command lists no platforms of its own, so
             // the missing `platforms.device` is not an issue.
             k.entrypoints.device = DeviceEntry{std::string("d.js")};
             k.contributes.commands.push_back(command("acme.tools.a"));
             k.contributes.commands.back().handler = Realm::device;
             k.contributes.commands.back().remote_callable = true;
         },
         {}},
        {"issues of one command in order",
         with([](Command& c) {
             // Every value breaks a rule except `remote_callable`, which is allowed on a device
             // command. That `platforms` is compared with the device list and not the client's
             // shows in the last issue: "macos" would pass for the client.
             c.title = "";
             c.slash = "X";
             c.category = "";
             c.icon = "/i";
             c.enablement = "";
             c.handler = Realm::device;
             c.remote_callable = true;
             c.platforms = Strings{"macos"};
         }),
         {{p("commands.0.title"), "must be 1-120 characters"},
          {p("commands.0.slash"), word},
          {p("commands.0.category"), "must be 1-120 characters"},
          {p("commands.0.icon"), "'/i" + bad_path},
          {p("commands.0.enablement"), "invalid condition: empty condition"},
          {p("commands.0.handler"), "a device handler needs entrypoints.device"},
          {p("commands.0.platforms"), "needs platforms.device"}}},
    });
    // An accepted icon path is also rewritten: "./icons/./run.png" loses its `.` segments and is
    // stored back as "icons/run.png". The same package is read after judge() for that reason.
    auto k = base();
    k.contributes.commands.push_back(command("acme.tools.a"));
    k.contributes.commands.back().icon = "./icons/./run.png";
    EXPECT_EQ(judge(k), Issues{});
    EXPECT_EQ(k.contributes.commands.back().icon, "icons/run.png");
}

// An entry's platforms must be a subset of those the package lists for the part that runs it. A
// command without a handler is measured against the client's list.
TEST(ValidateContributes, Narrow) {
    // Takes an optional, so an empty list and no list remain different inputs.
    auto on = [](std::optional<Strings> platforms) {
        return [platforms](Kestrafin& k) {
            k.contributes.commands.push_back(command("acme.tools.a"));
            k.contributes.commands.back().platforms = platforms;
        };
    };
    // The package says `desktop`, yet a command may not: comparison is with the expanded names
    // macos, windows and linux. An unlisted name is reported at its own index, a wrong size at the
    // list as a whole. The 17 entries repeat a valid name, so only their number is at fault.
    run({
        {"desktop is not a single platform", on(Strings{"desktop"}), {{p("commands.0.platforms.0"), "'desktop' is not in platforms.client"}}},
        {"macos passes", on(Strings{"macos", "linux", "windows"}), {}},
        {"ios is not listed", on(Strings{"macos", "ios"}), {{p("commands.0.platforms.1"), "'ios' is not in platforms.client"}}},
        {"empty list", on(Strings{}), {{p("commands.0.platforms"), "must list 1-16 platforms"}}},
        {"17 entries", on(Strings(17, "macos")), {{p("commands.0.platforms"), "must list 1-16 platforms"}}},
        {"no client list",
         [on](Kestrafin& k) {
             // Without a client list there is nothing to compare with, so one issue covers the
             // whole list and "nope" is not reported on its own.
             k.platforms.client.reset();
             on(Strings{"macos", "nope"})(k);
         },
         {{p("commands.0.platforms"), "needs platforms.client"}}},
        {"no client list, empty",
         [on](Kestrafin& k) {
             // The size check does not end the checks: an empty list gets its own issue and then
             // the one about the missing client list.
             k.platforms.client.reset();
             on(Strings{})(k);
         },
         {{p("commands.0.platforms"), "must list 1-16 platforms"}, {p("commands.0.platforms"), "needs platforms.client"}}},
    });
    auto k = base();
    // The context is derived from the package once and then used for several entries, without
    // going through the full validation.
    auto context = PartContext::of(k);
    Validator v;
    // Called directly, narrow() puts only "kestrafin." before the given path, so the expected
    // paths have no "contributes." in them. The gateway list holds linux-x64 alone, which leaves
    // linux-arm64 at index 1 as the issue.
    context.narrow(v, "hooks.0", Realm::gateway, Strings{"linux-x64", "linux-arm64"});
    context.narrow(v, "hooks.1", Realm::device, Strings{"linux-x64"});
    // No list means no narrowing, so this call adds nothing to the expected issues.
    context.narrow(v, "hooks.2", Realm::gateway, std::nullopt);
    EXPECT_EQ(v.issues, (Issues{{"kestrafin.hooks.0.platforms.1", "'linux-arm64' is not in platforms.gateway"},
                                {"kestrafin.hooks.1.platforms", "needs platforms.device"}}));
}

TEST(ValidateContributes, ClientPlatformsExpanded) {
    using enum ClientPlatform;
    using List = std::vector<ClientPlatform>;
    // An absent list stays absent and an empty one stays empty; validation treats the two
    // differently.
    EXPECT_EQ(Platforms::client_platforms(std::nullopt), std::nullopt);
    EXPECT_EQ(Platforms::client_platforms(List{}), List{});
    // `desktop` becomes macos, windows and linux, `mobile` becomes ios and android. The result has
    // a fixed order independent of the input: `web` is given first and comes out last, and
    // `linux`, given both directly and through `desktop`, appears once.
    EXPECT_EQ(Platforms::client_platforms(List{web, mobile, desktop, linux}), (List{macos, windows, linux, ios, android, web}));
    EXPECT_EQ(Platforms::client_platforms(List{android, macos, android}), (List{macos, android}));
    auto k = base();
    k.platforms.client = List{web, mobile};
    // The context holds the expanded platforms as strings, the form in which contributions write
    // theirs.
    EXPECT_EQ(PartContext::of(k).client, (PartContext::Names{{"ios", "android", "web"}}));
    k.platforms.client.reset();
    EXPECT_EQ(PartContext::of(k).client, std::nullopt);
    // These flags follow the entry points, not the platform lists, and so are unaffected by the
    // reset of the client list.
    EXPECT_TRUE(PartContext::of(k).has_gateway_entry);
    EXPECT_FALSE(PartContext::of(k).has_device_entry);
}

TEST(ValidateContributes, MenusAndKeybindings) {
    run({
        {"locations in byte order, unknown ones still checked, failed ids still declared",
         [](Kestrafin& k) {
             // This id breaks the required form, yet the command still counts as declared: the
             // menu items that name it get no issue about an unknown command.
             k.contributes.commands.push_back(command("Bad"));
             // Added first but reported last, since locations are visited in byte order: alpha,
             // commandPalette, zeta. An unknown location does not stop the check of its items, so
             // "nope" is reported as well.
             k.contributes.menus["zeta"] = {{.command = "nope"}};
             k.contributes.menus["alpha"] = {{.command = "Bad", .group = repeat("g", 65)}};
             // An empty group is allowed, as only the upper limit of 64 is checked. No context key
             // is declared, which makes `x` unknown in the condition.
             k.contributes.menus["commandPalette"] = {{.command = "Bad", .when = "x", .group = ""}};
         },
         {{p("commands.0.id"), "'Bad' must be 'acme.tools.<name>'"},
          {p("menus.alpha"), "unknown menu location"},
          {p("menus.alpha.0.group"), "at most 64 characters"},
          {p("menus.commandPalette.0.when"), "invalid condition: unknown context key 'x'"},
          {p("menus.zeta"), "unknown menu location"},
          {p("menus.zeta.0.command"), "'nope' is not a declared command"}}},
        {"257 items",
         [](Kestrafin& k) {
             k.contributes.commands.push_back(command("acme.tools.a"));
             // The limit of 256 applies to each location by itself: 257 here and 256 in view.title
             // make 513 together, and only the first is reported, after the issue about its name.
             k.contributes.menus["elsewhere"] = std::vector<MenuItem>(257, {.command = "acme.tools.a"});
             k.contributes.menus["view.title"] = std::vector<MenuItem>(256, {.command = "acme.tools.a"});
         },
         {{p("menus.elsewhere"), "unknown menu location"}, {p("menus.elsewhere"), "at most 256 entries"}}},
        {"keybindings",
         [](Kestrafin& k) {
             k.contributes.commands.push_back(command("acme.tools.a"));
             // The first binding sits exactly at 64 and passes. In the second, 33 times "é" is 33
             // characters but 66 bytes and is refused, so key texts are measured in bytes, unlike
             // titles. An empty `mac` is refused too, whereas leaving it out, as the third binding
             // does, is fine.
             k.contributes.keybindings = {
                 {.command = "acme.tools.a", .key = repeat("k", 64), .mac = "cmd+k", .linux = repeat("k", 64)},
                 {.command = "acme.tools.b", .key = repeat("k", 65), .mac = "", .win = repeat("é", 33), .when = "("},
                 {.command = "acme.tools.a", .key = ""},
             };
         },
         {{p("keybindings.1.command"), "'acme.tools.b' is not a declared command"},
          {p("keybindings.1.key"), "must be 1-64 characters"},
          {p("keybindings.1.mac"), "must be 1-64 characters"},
          {p("keybindings.1.win"), "must be 1-64 characters"},
          {p("keybindings.1.when"), "invalid condition: condition ends early"},
          {p("keybindings.2.key"), "must be 1-64 characters"}}},
    });
}

TEST(ValidateContributes, ThemesSettingsFiltersProviders) {
    run({
        {"theme label and path",
         [](Kestrafin& k) {
             k.contributes.themes = {{.id = "acme.tools.a", .label = "", .path = "https://x/t.json"},
                                     {.id = "acme.tools.b", .label = "B", .path = "./t.json"}};
         },
         {{p("themes.0.label"), "must be 1-120 characters"}, {p("themes.0.path"), "'https://x/t.json" + bad_path}}},
        {"setting defaults against their type",
         [](Kestrafin& k) {
             // Builds a setting from the two things under test, its type and its default; the ids
             // are made distinct afterwards.
             auto s = [](SettingType type, Scalar value) {
                 return Setting{.id = "acme.tools.s", .title = "S", .type = type, .default_value = std::move(value)};
             };
             // Good and bad values alternate. A number needs a number, so the string "5" fails and
             // 5.0 passes; 1 is no boolean and `true` is no string, while an empty string is a
             // valid string default.
             k.contributes.settings = {s(SettingType::number, std::string("5")), s(SettingType::number, Number{5.0}),
                                       s(SettingType::boolean, Number{std::uint64_t{1}}), s(SettingType::boolean, false),
                                       s(SettingType::string, true), s(SettingType::string, std::string(""))};
             // Gives ids from "acme.tools.s0" to "acme.tools.s5"; without it the five repeats
             // would be reported as duplicates.
             for (std::size_t i = 0; i < k.contributes.settings.size(); ++i)
                 k.contributes.settings[i].id += std::to_string(i);
             k.contributes.settings[5].title = "";
         },
         {{p("settings.0.default"), "does not match the setting's type"},
          {p("settings.2.default"), "does not match the setting's type"},
          {p("settings.4.default"), "does not match the setting's type"},
          {p("settings.5.title"), "must be 1-120 characters"}}},
        {"draft filter and context providers, device handler last",
         [](Kestrafin& k) {
             k.contributes.draft_filters = {{"acme.tools.f", ""}};
             // The device handler of the first provider is reported after the renderer's issue,
             // not with the provider's other ones, so it belongs to a later step than the walk
             // over the entries.
             k.contributes.context_providers = {
                 {.id = "acme.tools.p", .title = "P", .handler = Realm::device, .scopes = {}},
                 {.id = "acme.tools.q", .title = "", .handler = Realm::gateway, .scopes = {Scope::host}}};
             // Without content types this entry has an issue of its own, which marks the place
             // between the providers' issues and the handler's.
             k.contributes.renderers = {{.id = "acme.tools.r", .entry = "r.js"}};
         },
         {{p("draftFilters.0.title"), "must be 1-120 characters"},
          {p("contextProviders.0.scopes"), "must list at least one scope"},
          {p("contextProviders.1.title"), "must be 1-120 characters"},
          {p("renderers.0.contentTypes"), "must list 1-32 content types"},
          {p("contextProviders.0.handler"), "must be client or gateway"}}},
    });
}

TEST(ValidateContributes, RenderersJobsTools) {
    // Changes the package's id along with the renderer, because "kestrafin.mail" counts as an
    // official integration once it is verified. Cases about other packages must set the id again
    // after calling this.
    auto renderer = [](std::optional<Trust> trust) {
        return [trust](Kestrafin& k) {
            k.id = "kestrafin.mail";
            k.contributes.renderers = {{.id = "kestrafin.mail.r", .content_types = {"a/b"}, .entry = "./r.js", .trust = trust}};
        };
    };
    // Expected when a verified official integration leaves `trust` out.
    const std::string declare =
        "an official integration's renderer is drawn in the app's document: declare `trust: \"bundled\"`";
    // Expected when an unverified package asks for bundled trust, even under an official id.
    const std::string unverified = "only verified built-in packages ship bundled trusted UI";
    // Verified state and trust must agree in the first four rows: a verified official package has
    // to declare it, an unverified one must not. The path "./r.js" is valid, so only trust is in
    // play.
    run({
        {"official without trust", renderer(std::nullopt), {{p("renderers.0.trust"), declare}}, true},
        {"official with trust", renderer(Trust::bundled), {}, true},
        {"unverified with trust", renderer(Trust::bundled), {{p("renderers.0.trust"), unverified}}},
        {"unverified without trust", renderer(std::nullopt), {}},
        {"a core built-in is not official",
         [&](Kestrafin& k) {
             // The helper runs first since it writes both ids; these lines then replace them. With
             // its id the core built-in is exempt from declaring trust.
             renderer(std::nullopt)(k);
             k.id = "kestrafin.usage";
             k.contributes.renderers[0].id = "kestrafin.usage.r";
         },
         {}, true},
        {"schema 1 is not official",
         [&](Kestrafin& k) {
             // Same verified id, but with schema version 1 the package is not treated as official,
             // so no trust has to be declared.
             renderer(std::nullopt)(k);
             k.schema_version = 1;
         },
         {}, true},
        {"renderer issues in order",
         [](Kestrafin& k) {
             // Each field but the id breaks one rule. `mobile` fails for the same reason as
             // `desktop` elsewhere: it is a group name, not a single platform, and mobile
             // platforms are not in the base list either.
             k.contributes.renderers = {{.id = "acme.tools.r",
                                         .content_types = Strings(33, "a/b"),
                                         .schema_range = "not a range",
                                         .entry = "/abs.js",
                                         .trust = Trust::bundled,
                                         .platforms = Strings{"mobile"}}};
         },
         {{p("renderers.0.entry"), "'/abs.js" + bad_path},
          {p("renderers.0.trust"), unverified},
          {p("renderers.0.contentTypes"), "must list 1-32 content types"},
          {p("renderers.0.schemaRange"), "must be a semver range"},
          {p("renderers.0.platforms.0"), "'mobile' is not in platforms.client"}}},
        {"job schema versions",
         [](Kestrafin& k) {
             // The first job has two zero versions and still gets a single issue, reported at the
             // job and not at a field. An absent checkpoint version is fine, as in the third.
             k.contributes.jobs = {{.id = "acme.tools.a", .input_schema_version = 0, .checkpoint_schema_version = 0},
                                   {.id = "acme.tools.b", .input_schema_version = 1, .checkpoint_schema_version = 0},
                                   {.id = "acme.tools.c", .input_schema_version = 1},
                                   {.id = "acme.tools.d", .input_schema_version = 1, .checkpoint_schema_version = 2}};
         },
         {{p("jobs.0"), "schema versions start at 1"}, {p("jobs.1"), "schema versions start at 1"}}},
        {"tool descriptions in bytes",
         [](Kestrafin& k) {
             // The limit counts bytes: 1024 times "a" passes, while 342 characters of three bytes
             // each make 1026 and do not.
             k.contributes.tools = {tool("acme.tools.a", repeat("a", 1024)), tool("acme.tools.b", repeat("語", 342)),
                                    tool("acme.tools.c", "")};
         },
         {{p("tools.1.description"), "must be 1-1024 characters"}, {p("tools.2.description"), "must be 1-1024 characters"}}},
    });
    // An accepted renderer's entry is rewritten like an icon: "./r.js" is stored back as "r.js".
    auto k = base();
    renderer(Trust::bundled)(k);
    EXPECT_EQ(judge(k, true), Issues{});
    EXPECT_EQ(k.contributes.renderers[0].entry, "r.js");
}

// ---------------------------------------------------------------------------------------
// Views

View view(std::function<void(View&)> f = {}) {
    // The default argument is an empty std::function, and calling one throws, hence the test
    // before the call.
    View v{.id = "acme.tools.v", .title = "V"};
    if (f) f(v);
    return v;
}

// Paths here are relative to the view and keep their leading dot; run_views puts "views.0" in
// front, so ".trust" becomes "kestrafin.contributes.views.0.trust".
struct ViewCase {
    const char* what;
    std::function<void(View&)> apply;
    std::vector<std::pair<std::string, std::string>> want;  // path under the view, message
};

// Each case judged in three packages: the core built-in "kestrafin.usage" (verified), the
// verified official integration "kestrafin.mail", and the unverified "acme.tools".
enum class Pkg { core, official, plain };

// Judges every case in a package of the given kind, with a single view at index 0.
void run_views(Pkg pkg, const std::vector<ViewCase>& cases, bool client_entry = false) {
    for (const auto& c : cases) {
        auto k = base();
        // The base package has a client entry point, and that alone forbids eager views. It is
        // removed unless a table is about this rule.
        if (!client_entry) k.entrypoints.client.reset();
        k.id = pkg == Pkg::core ? "kestrafin.usage" : pkg == Pkg::official ? "kestrafin.mail" : "acme.tools";
        auto v = view(c.apply);
        // Set after the case's edit, since an id must start with the package's id, which differs
        // between the three kinds; otherwise each row would also report a malformed id.
        v.id = k.id + ".v";
        k.contributes.views = {v};
        Issues want;
        for (const auto& [path, message] : c.want) want.push_back({p("views.0" + path), message});
        // Core and official packages are judged as verified, the plain one as unverified. The
        // label includes the package's id because one case may run under several.
        EXPECT_EQ(judge(k, pkg != Pkg::plain), want) << c.what << " in " << k.id;
    }
}

// Texts shared by the view tests. The two trust messages are separate rules: one is about trust on
// a view that is not a component, the other about trust in an unverified package, and a view may
// break both at once.
const std::string component_trust =
    "an official integration's component view runs in the app's document: declare `trust: \"bundled\"`";
const std::string trusted_component = "only a verified built-in's component view is bundled trusted UI";
const std::string trusted_unverified = "only verified built-in packages ship bundled trusted UI";
const std::string component_only = "'component' is available only to verified built-in packages";
const std::string row_settings = "only a settings view draws a row in Options → Integrations";

// Makes a view a component with a valid entry, then applies `more`, which can therefore override
// either. The returned callback keeps its own copy of `more`.
auto component(std::function<void(View&)> more = {}) {
    return [more](View& v) {
        v.presentation = Presentation::component;
        v.entry = "./views/v.js";
        if (more) more(v);
    };
}

// The same three edits give different results by package: a core view needs no trust, an official
// one must declare it for a component, and an unverified one may not have components at all. Trust
// on a native view is refused in all three.
TEST(ViewRules, TitleTrustAndRow) {
    auto trusted = component([](View& v) { v.trust = Trust::bundled; });
    auto untrusted_native = [](View& v) { v.trust = Trust::bundled; };
    run_views(Pkg::core, {{"component without trust", component(), {}},
                          {"trusted native", untrusted_native, {{".trust", trusted_component}}}});
    run_views(Pkg::official, {{"component without trust", component(), {{".trust", component_trust}}},
                              {"component with trust", trusted, {}},
                              {"trusted native", untrusted_native, {{".trust", trusted_component}}}});
    run_views(Pkg::plain, {{"component", component(), {{".presentation", component_only}}},
                           {"trusted component", trusted, {{".trust", trusted_unverified}, {".presentation", component_only}}},
                           {"trusted native", untrusted_native, {{".trust", trusted_component}, {".trust", trusted_unverified}}},
                           {"title", [](View& v) { v.title = repeat("x", 121); }, {{".title", "must be 1-120 characters"}}},
                           {"row false, no region", [](View& v) { v.row = false; },
                            {{".row", "row is `true` or absent"}, {".row", row_settings}}},
                           {"row false in settings",
                            [](View& v) {
                                // The region and role make the rest of the view valid, so only the
                                // value `false` is at fault. Without a region the same value also
                                // breaks the rule that rows belong to settings views.
                                v.row = false;
                                v.region = "settings";
                                v.role = ViewRole::auxiliary;
                            },
                            {{".row", "row is `true` or absent"}}},
                           {"row true in settings",
                            [](View& v) {
                                v.row = true;
                                v.region = "settings";
                                v.role = ViewRole::auxiliary;
                            },
                            {}},
                           {"row true in dock",
                            [](View& v) {
                                // The dock requires a session context and an auxiliary role; with
                                // both set, the row is the only thing wrong.
                                v.row = true;
                                v.region = "dock";
                                v.context = ViewContext::session;
                                v.role = ViewRole::auxiliary;
                            },
                            {{".row", row_settings}}}});
}

TEST(ViewRules, PathsPresentationAndLoading) {
    // Sets presentation and entry only. Passing no entry clears it, which for a webview is an
    // issue.
    auto webview = [](std::optional<std::string> entry) {
        return [entry](View& v) {
            v.presentation = Presentation::webview;
            v.entry = entry;
        };
    };
    const std::string webview_entry = "a webview needs an .html entry";
    // The ending must be exactly .html, and the bare name ".html" satisfies that. "../x.html" gets
    // only the path's issue, because its ending is right. In the native case the icon is reported
    // before the entry.
    run_views(Pkg::plain,
              {{"webview .htm", webview("panel/index.htm"), {{".entry", webview_entry}}},
               {"webview ./ .html", webview("./panel/index.html"), {}},
               {"webview without entry", webview(std::nullopt), {{".entry", webview_entry}}},
               {"webview with a refused .html entry", webview("../x.html"), {{".entry", "'../x.html" + bad_path}}},
               {"webview entry that is only .html", webview(".html"), {}},
               {"native with entry",
                [](View& v) {
                    v.entry = "a.js";
                    v.icon = "C:/icon.png";
                },
                {{".icon", "'C:/icon.png" + bad_path}, {".entry", "a native view has no entry asset"}}},
               {"eager webview", [&](View& v) {
                    webview("w.html")(v);
                    // Eager loading is reserved for components, so a webview asking for it is
                    // refused even without a client entry point, while an explicit `lazy` passes.
                    v.load = ViewLoad::eager;
                }, {{".load", "only bundled component views load eagerly"}}},
               {"lazy webview", [&](View& v) {
                    webview("w.html")(v);
                    v.load = ViewLoad::lazy;
                }, {}}});
    run_views(Pkg::core, {{"component without entry", [](View& v) { v.presentation = Presentation::component; },
                           {{".entry", "a component view needs an entry module"}}},
                          {"eager component", component([](View& v) { v.load = ViewLoad::eager; }), {}}});
    const std::string controller = "a plugin with a client controller can't have eager views (activation is asynchronous)";
    // The last argument keeps the client entry point, which makes eager views an issue even for
    // components. The eager webview then breaks two independent rules and gets both messages for
    // the same field.
    run_views(Pkg::core,
              {{"eager component with a client entry", component([](View& v) { v.load = ViewLoad::eager; }),
                {{".load", controller}}},
               {"eager webview with a client entry", [&](View& v) {
                    webview("w.html")(v);
                    v.load = ViewLoad::eager;
                }, {{".load", "only bundled component views load eagerly"}, {".load", controller}}}},
              true);

    // Accepted entry and icon paths are both normalized in place, here in two views of one
    // package. The second needs its own id, as view() gives the same one each time.
    auto k = base();
    k.contributes.views = {view(webview("./panel/./index.html")), view([](View& v) { v.icon = "./i.png"; })};
    k.contributes.views[1].id = "acme.tools.w";
    EXPECT_EQ(judge(k), Issues{});
    EXPECT_EQ(k.contributes.views[0].entry, "panel/index.html");
    EXPECT_EQ(k.contributes.views[1].icon, "i.png");
}

TEST(ViewRules, SlotsLocationsAndOrder) {
    // With `is_component` false the view stays native, which separates the rule about who may use
    // a slot from the one about its context.
    auto slot = [](std::string name, ViewContext context, bool is_component = true) {
        return [=](View& v) {
            if (is_component) component()(v);
            v.slot = name;
            v.context = context;
        };
    };
    // A slot fixes the context of its views. The native view in terminal.pane breaks both rules,
    // and the issue about the kind of view comes before the one about context.
    run_views(Pkg::core, {{"session.dock session", slot("session.dock", ViewContext::session), {}},
                          {"session.dock global", slot("session.dock", ViewContext::global),
                           {{".context", "slot 'session.dock' provides another context"}}},
                          {"terminal.pane native", slot("terminal.pane", ViewContext::session, false),
                           {{".slot", "only component views mount into host slots"},
                            {".context", "slot 'terminal.pane' provides another context"}}},
                          {"unknown slot", slot("session.nowhere", ViewContext::session), {{".slot", "unknown host slot"}}}});
    // "session.dock" is known for the core package only. Elsewhere it is an unknown slot, and that
    // is the sole issue: neither the context nor, for the native view in the plain package, its
    // kind is reported in addition.
    run_views(Pkg::official, {{"session.dock in an official integration",
                               component([](View& v) {
                                   v.trust = Trust::bundled;
                                   v.slot = "session.dock";
                                   v.context = ViewContext::session;
                               }),
                               {{".slot", "unknown host slot"}}}});
    run_views(Pkg::plain, {{"native slot in an unverified package", slot("session.dock", ViewContext::session, false),
                            {{".slot", "unknown host slot"}}}});
    using enum Location;
    // A preferred location is compared with the allowed ones only if that list is given, so it may
    // stand alone. The limit of 4 counts entries, including repeats: the fifth here is a second
    // `left`.
    run_views(Pkg::plain,
              {{"preferred not allowed",
                [](View& v) {
                    v.allowed_locations = std::vector{left, right};
                    v.preferred_location = main;
                },
                {{".preferredLocation", "must be one of allowedLocations"}}},
               {"preferred alone", [](View& v) { v.preferred_location = main; }, {}},
               {"4 allowed", [](View& v) { v.allowed_locations = std::vector{left, right, main, bottom}; }, {}},
               {"5 allowed", [](View& v) { v.allowed_locations = std::vector{left, right, main, bottom, left}; },
                {{".allowedLocations", "at most 4 entries"}}},
               {"order 10000", [](View& v) { v.order = 10000; }, {}},
               {"order 10001", [](View& v) { v.order = 10001; }, {{".order", "at most 10000"}}}});
}

TEST(ViewRules, RegionsCapabilitiesPlatformsWhen) {
    // The role defaults to auxiliary because regions accept no other; a row passes another one
    // when that is its subject.
    auto region = [](std::string name, ViewContext context, ViewRole role = ViewRole::auxiliary) {
        return [=](View& v) {
            v.region = name;
            v.context = context;
            v.role = role;
        };
    };
    // An unknown region ends the region checks: the first of the two refused rows also has a
    // navigation role, but only the name is reported. In a known region the role and the context
    // are both checked.
    run_views(Pkg::plain,
              {{"dock session", region("dock", ViewContext::session), {}},
               {"unknown region and nothing more", region("Dock", ViewContext::workspace, ViewRole::navigation),
                {{".region", "unknown region"}}},
               {"navigation in screen, session", region("screen", ViewContext::session, ViewRole::navigation),
                {{".region", "only auxiliary views live in regions"},
                 {".context", "region 'screen' provides another context"}}}});
    // Components are kept out of regions other than settings, where they pass with a global
    // context.
    run_views(Pkg::core,
              {{"component in dock", component(region("dock", ViewContext::session)),
                {{".region", "a component view mounts into a slot or the settings region"}}},
               {"component in settings", component(region("settings", ViewContext::global)), {}},
               {"slot and region",
                component([&](View& v) {
                    // The slot accepts a session context and the settings region does not, so the
                    // context issue names the region. Having both a slot and a region is reported
                    // first.
                    region("settings", ViewContext::session)(v);
                    v.slot = "session.dock";
                }),
                {{".region", "a view has a slot or a region, not both"},
                 {".context", "region 'settings' provides another context"}}}});
    // Repeating a capability is allowed; only the number of entries and each name are checked.
    // Names are case sensitive, so "Camera" is unknown while "camera" passes.
    run_views(Pkg::plain,
              {{"32 capabilities", [](View& v) { v.required_capabilities = Strings(32, "camera"); }, {}},
               {"33 capabilities", [](View& v) { v.required_capabilities = Strings(33, "clipboard"); },
                {{".requiredCapabilities", "at most 32 entries"}}},
               {"unknown capability", [](View& v) { v.required_capabilities = Strings{"notifications", "Camera", "gps"}; },
                {{".requiredCapabilities.1", "unknown capability 'Camera'"},
                 {".requiredCapabilities.2", "unknown capability 'gps'"}}},
               {"platforms and when",
                [](View& v) {
                    // `linux` passes because the package's `desktop` expands to include it; the
                    // group name itself does not.
                    v.platforms = Strings{"desktop", "linux"};
                    // Comparisons do not chain: after the first one is complete, the second `==`
                    // is left over as trailing input.
                    v.when = "view.compact == 'x' == 'y'";
                },
                {{".platforms.0", "'desktop' is not in platforms.client"},
                 {".when", "invalid condition: unexpected trailing input"}}}});
}

// Pins the order of issues within a single view and shows that one broken rule does not hide later
// ones. The client entry point of base() is kept, which adds the second issue about loading.
TEST(ViewRules, OneViewBreakingEveryRuleInOrder) {
    auto k = base();
    k.contributes.views = {view([](View& v) {
        v.title = "";
        v.trust = Trust::bundled;
        v.row = false;
        v.icon = "/i";
        // Unlike "../x.html" this path also lacks the ending, so the entry gets two issues: one
        // for leaving the package and one for not being .html.
        v.entry = "..";
        v.presentation = Presentation::webview;
        v.load = ViewLoad::eager;
        // Set together with a region below, to break the rule against having both. In this
        // unverified package the slot is unknown as well.
        v.slot = "session.dock";
        // Five equal entries exceed the limit of 4, and none of them is `main`, so the preferred
        // location fails too. It is reported first, before the size of the list.
        v.allowed_locations = std::vector<Location>(5, Location::left);
        v.preferred_location = Location::main;
        v.order = 20000;
        // Neither role nor context is set, and their defaults do not suit the dock, which accounts
        // for two more issues.
        v.region = "dock";
        v.required_capabilities = Strings{"x"};
        v.platforms = Strings{};
        // An empty condition is present and therefore parsed, which makes it an issue; an absent
        // one is not.
        v.when = "";
    })};
    // Common prefix of all the paths below, as every issue belongs to the one view at index 0.
    const std::string b = "kestrafin.contributes.views.0";
    EXPECT_EQ(judge(k), (Issues{
                            {b + ".title", "must be 1-120 characters"},
                            {b + ".trust", trusted_component},
                            {b + ".trust", trusted_unverified},
                            {b + ".row", "row is `true` or absent"},
                            {b + ".row", row_settings},
                            {b + ".icon", "'/i" + bad_path},
                            {b + ".entry", "'.." + bad_path},
                            {b + ".entry", "a webview needs an .html entry"},
                            {b + ".load", "only bundled component views load eagerly"},
                            {b + ".load", "a plugin with a client controller can't have eager views (activation is asynchronous)"},
                            {b + ".slot", "unknown host slot"},
                            {b + ".preferredLocation", "must be one of allowedLocations"},
                            {b + ".allowedLocations", "at most 4 entries"},
                            {b + ".order", "at most 10000"},
                            {b + ".region", "a view has a slot or a region, not both"},
                            {b + ".region", "only auxiliary views live in regions"},
                            {b + ".context", "region 'dock' provides another context"},
                            {b + ".requiredCapabilities.0", "unknown capability 'x'"},
                            {b + ".platforms", "must list 1-16 platforms"},
                            {b + ".when", "invalid condition: empty condition"},
                        }));
}

} // namespace
