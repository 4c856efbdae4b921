/*
 * Tests the schema 2 rules for a plugin manifest's contributions by comparing the full list of
 * issues, in order, with the exact path and wording of each. A test builds a table of small edits,
 * and each edit is applied to its own copy of a base manifest that has no issues, judged, and
 * compared with the expected list. Since order is compared too, the tables also fix which check
 * runs first and which checks are skipped after an earlier failure. Judging rewrites some paths
 * inside the manifest, so a few tests judge by hand and read the fields back afterwards.
 */
#include "gw_plugins/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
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

// The prefix repeats the manifest id set in schema2_base, so id("run") gives "acme.tools.run".
// Change both together, along with the messages that spell out a full id.
std::string id(std::string_view local) { return "acme.tools." + std::string(local); }

// Schema 2, "acme.tools", all three parts listed with entry points, the program "node"
// declared and no client permission.
Kestrafin schema2_base() {
    // Must judge to no issues as it stands, because each expected list holds only what its own
    // edit causes. A new rule that this base breaks would add an issue to nearly every case in the
    // file.
    Kestrafin k;
    k.schema_version = 2;
    k.id = "acme.tools";
    k.entrypoints.client = "dist/client.js";
    k.entrypoints.gateway = GatewayEntry{std::string("dist/gateway.js")};
    k.entrypoints.device = DeviceEntry{std::string("dist/device.js")};
    // Each part lists a single platform, and the narrowing cases depend on which one: "linux"
    // passes against this client list, while the gateway list accepts "linux-x64" but not "linux"
    // or "macos", and the device list accepts "macos-arm64" but not "macos".
    k.platforms.client = std::vector{ClientPlatform::desktop};
    k.platforms.gateway = std::vector{GatewayPlatform::linux_x64};
    k.platforms.device = std::vector{DevicePlatform::macos_arm64};
    // The only declared program, which is why "node" passes as an MCP command while "python3" is
    // refused.
    k.programs = {{"node", "runs the MCP server"}};
    return k;
}

// Takes the manifest by non-const reference because validation normalizes paths in place:
// "./view.html" is "view.html" afterwards. Tests that check this keep their own manifest and read
// it after the call. A new Validator per call keeps issues from one manifest out of the next.
Issues judge_schema2(Kestrafin& k) {
    Validator v;
    validate_contributes(v, k, false);
    return v.issues;
}

// One row of a table: the label printed on failure, the edit to make, and the complete list of
// issues expected. An empty list means the edited manifest must pass, so leaving an issue out of
// the list is a failure, not a tolerance.
struct Schema2Case {
    const char* what;
    std::function<void(Kestrafin&)> apply;
    Issues want;
};

// Runs each edit before returning, which is what lets the cases capture locals of the calling test
// by reference.
void run_schema2(const std::vector<Schema2Case>& cases) {
    for (const auto& c : cases) {
        // Built anew for each case, so edits never add up and the rows can be reordered or removed
        // freely.
        auto k = schema2_base();
        c.apply(k);
        // EXPECT rather than ASSERT, so one failing row still lets the later ones run; the label
        // tells them apart, as they share this line.
        EXPECT_EQ(judge_schema2(k), c.want) << c.what;
    }
}

// The message quotes the path as the manifest wrote it, before any normalizing, so "../v.htm"
// appears with its dots.
std::string bad_path_message(std::string_view path) {
    return "'" + std::string(path) + "' must be a relative path inside the package (no absolute path, '..', or URL)";
}

// Shared by titles and by agent labels, which have the same limits and wording.
const std::string TITLE = "must be 1-120 characters";

// The builders from here on give each kind one fixed id. A case that adds two entries from the
// same builder has to change the id of the second, or a duplicate id would be judged along with
// what the case is about.
Hook hook(std::string name) { return {.id = id("h"), .hook = std::move(name)}; }
// The default entry ends in .html so that a case about languages raises nothing about the entry.
FenceRenderer fence(Strings languages, std::string entry = "f.html") {
    return {.id = id("f"), .languages = std::move(languages), .entry = std::move(entry)};
}
// Valid apart from the match, which the caller supplies; passing {} gives a viewer that names
// neither extensions nor MIME types and so earns an issue.
Viewer viewer(ViewerMatch match) { return {.id = id("v"), .title = "CSV", .match = std::move(match), .entry = "v.html"}; }
SlashCommand slash(std::string name, SlashKind kind) {
    return {.name = std::move(name), .description = "Does it", .kind = kind};
}
// Has neither command nor url, so it is refused until the caller sets exactly one of them.
McpServer mcp() { return {.id = id("m"), .title = "Server"}; }
ContextItem item(Strings schemes) { return {.id = id("i"), .title = "Notes", .schemes = std::move(schemes)}; }
// Leaves the scheme unset, in which case the header may have any valid name; only a bearer key
// ties it to authorization.
ApiKeyConnection api_key(std::string header) {
    return {.id = id("k"), .title = "Key", .header = std::move(header), .hosts = {"api.acme.com"}};
}
// Sets pkce because the exchange is left at its default, and with that default a connection
// without pkce is refused. Cases start from this valid connection and spoil single fields.
OAuth2Connection oauth() {
    return {.id = id("o"),
            .title = "Sign in",
            .authorize_url = "https://acme.com/authorize",
            .token_url = "https://acme.com/token",
            .client_id = "kf",
            .pkce = true,
            .hosts = {"api.acme.com"}};
}
// Without an argument the agent has no setup at all, so none of the setup checks apply to it.
Agent agent(std::optional<AgentSetup> setup = std::nullopt) {
    return {.id = id("a"), .label = "Agent", .setup = std::move(setup)};
}

// Each limit is tested from just outside: 65 hooks against 64, 9 agents against 8, 17 connections
// against 16. Going over a limit adds an issue on the list but does not stop the checks on its
// entries.
TEST(ValidateSchema2, ListSizesComeFirstAndEveryEntryIsStillChecked) {
    run_schema2({
        {"65 hooks",
         [](Kestrafin& k) {
             // Numbered ids keep the 65 entries distinct, so the count is the only thing wrong
             // with them until the next line.
             for (int i = 0; i < 65; ++i) k.contributes.hooks.push_back({.id = id("h" + std::to_string(i)), .hook = "stream"});
             // Index 64 is the 65th entry, the first one past the limit. Its bad name must still
             // be reported, after the issue about the list size.
             k.contributes.hooks[64].hook = "Stream";
         },
         {{p("hooks"), "at most 64 entries"}, {p("hooks.64.hook"), "unknown hook"}}},
        {"64 hooks pass",
         [](Kestrafin& k) {
             // Exactly at the limit, so no issue is expected.
             for (int i = 0; i < 64; ++i) k.contributes.hooks.push_back({.id = id("h" + std::to_string(i)), .hook = "stream"});
         },
         {}},
        {"limits in table order",
         [](Kestrafin& k) {
             // Events are added first but expected last: the size issues come out as agents,
             // connections, events, whatever order the manifest was filled in.
             for (int i = 0; i < 65; ++i) k.contributes.events.push_back({.id = id("e" + std::to_string(i))});
             for (int i = 0; i < 9; ++i) k.contributes.agents.push_back({.id = id("a" + std::to_string(i)), .label = "A"});
             for (int i = 0; i < 17; ++i)
                 k.contributes.connections.push_back(ApiKeyConnection{
                     .id = id("k" + std::to_string(i)), .title = "K", .header = "X-Key", .hosts = {"a.com"}});
         },
         {{p("agents"), "at most 8 entries"}, {p("connections"), "at most 16 entries"}, {p("events"), "at most 64 entries"}}},
    });
}

// Covers names, policies, reads, the gateway entry and platforms. For policy, it is the presence
// of the field that counts: "stream" with policy set to false is refused just as true would be.
// Reads are judged once per list, so usage given three times makes one issue, not two.
TEST(ValidateSchema2, Hooks) {
    // The hooks that may be policies, in the order the message lists them. Adding one or moving it
    // changes the text of each policy issue, and so this string.
    const std::string policies =
        "session.start, prompt.before, approval.policy, tool.before, session.archive.before, session.fork.before, "
        "pr.create.before, merge.before";
    // Copies the hook into the returned function, because the parameter is gone by the time
    // run_schema2 calls it.
    auto with = [](Hook h) { return [h](Kestrafin& k) { k.contributes.hooks.push_back(h); }; };
    run_schema2({
        {"a policy hook", with({.id = id("h"), .hook = "merge.before", .policy = true}), {}},
        {"stream can't be a policy, false or not", with({.id = id("h"), .hook = "stream", .policy = false}),
         {{p("hooks.0.policy"), "'stream' can't be a policy (policies decide: " + policies + ")"}}},
        {"names are case-sensitive; an unknown policy gets both",
         with({.id = id("h"), .hook = "Session.Start", .policy = true}),
         {{p("hooks.0.hook"), "unknown hook"},
          {p("hooks.0.policy"), "'Session.Start' can't be a policy (policies decide: " + policies + ")"}}},
        {"one value three times is one issue",
         with({.id = id("h"),
               .hook = "tool.after",
               .reads = std::vector{HookRead::usage, HookRead::prompt, HookRead::usage, HookRead::usage}}),
         {{p("hooks.0.reads"), "lists a field twice"}}},
        {"every hook needs the gateway entry, known or not",
         [](Kestrafin& k) {
             // Removes the gateway entry point but keeps platforms.gateway, so only the
             // entry-point rule is broken.
             k.entrypoints.gateway.reset();
             // The unknown hook gets two issues on the same path, first for its name and then for
             // the missing entry: failing the name check does not end the entry.
             k.contributes.hooks = {hook("stream"), {.id = id("h2"), .hook = "nope"}};
         },
         {{p("hooks.0.hook"), "a gateway handler needs entrypoints.gateway"},
          {p("hooks.1.hook"), "unknown hook"},
          {p("hooks.1.hook"), "a gateway handler needs entrypoints.gateway"}}},
        {"narrowed to the gateway platforms",
         with({.id = id("h"), .hook = "stream", .platforms = Strings{"linux-x64", "macos"}}),
         {{p("hooks.0.platforms.1"), "'macos' is not in platforms.gateway"}}},
    });
}

// Languages are unique over all renderers together, not within each one. A repeated language is
// reported on the list of the renderer where it comes up again, while a malformed one is reported
// at its own index.
TEST(ValidateSchema2, FenceRenderersShareOneLanguageSet) {
    run_schema2({
        {"mermaid twice across renderers, Mermaid refused and still counted",
         [](Kestrafin& k) {
             // The first renderer adds "mermaid" and, though refused, "Mermaid" to the shared set.
             // In the second, "c++" is new, "mermaid" is a repeat, "Mermaid" is refused at index 2
             // and then also a repeat, and the last "c++" repeats the first. That gives one issue
             // for the first renderer and four for the second, in reading order.
             k.contributes.fence_renderers = {fence({"mermaid", "Mermaid"}), fence({"c++", "mermaid", "Mermaid", "c++"})};
             k.contributes.fence_renderers[1].id = id("g");
         },
         {{p("fenceRenderers.0.languages.1"), "must be a lowercase fence language"},
          {p("fenceRenderers.1.languages"), "'mermaid' is rendered twice"},
          {p("fenceRenderers.1.languages.2"), "must be a lowercase fence language"},
          {p("fenceRenderers.1.languages"), "'Mermaid' is rendered twice"},
          {p("fenceRenderers.1.languages"), "'c++' is rendered twice"}}},
        {"entries", [](Kestrafin& k) { k.contributes.fence_renderers = {fence({"a"}, "view.htm")}; },
         {{p("fenceRenderers.0.entry"), "a fence renderer needs an .html entry"}}},
        {"an absolute entry gets the path issue only",
         [](Kestrafin& k) { k.contributes.fence_renderers = {fence({"a"}, "/view.html")}; },
         {{p("fenceRenderers.0.entry"), bad_path_message("/view.html")}}},
        {"language counts and lengths",
         [](Kestrafin& k) {
             // Holds l0 to l32, 33 different languages, so the list breaks the limit of 32 without
             // any repeats.
             Strings many;
             for (int i = 0; i < 33; ++i) many.push_back("l" + std::to_string(i));
             // Empty and 33-long lists test both ends of the count. In the third renderer a name
             // of 32 letters passes, one of 33 fails, and "#x" fails on its first character.
             k.contributes.fence_renderers = {fence({}), fence(many), fence({repeat("a", 32), repeat("b", 33), "#x"})};
             k.contributes.fence_renderers[1].id = id("g");
             k.contributes.fence_renderers[2].id = id("h");
         },
         {{p("fenceRenderers.0.languages"), "must list 1-32 languages"},
          {p("fenceRenderers.1.languages"), "must list 1-32 languages"},
          {p("fenceRenderers.2.languages.1"), "must be a lowercase fence language"},
          {p("fenceRenderers.2.languages.2"), "must be a lowercase fence language"}}},
    });
    // Judged outside the table because the entry has to be read back: the leading "./" is accepted
    // and then dropped from the manifest.
    auto k = schema2_base();
    k.contributes.fence_renderers = {fence({"dot"}, "./view.html")};
    EXPECT_EQ(judge_schema2(k), Issues{});
    EXPECT_EQ(k.contributes.fence_renderers[0].entry, "view.html");
}

// A match that names nothing and a match with an empty list are different failures: the first is
// reported on the match, the second on the list that was given.
TEST(ValidateSchema2, Viewers) {
    auto with = [](Viewer v) { return [v](Kestrafin& k) { k.contributes.viewers.push_back(v); }; };
    // One wording serves both kinds of element: "CSV" and "x" fail as extensions, "Text/CSV" as a
    // MIME type, each at its own index.
    const std::string form = "is not a lowercase extension or MIME type";
    run_schema2({
        {"an empty match", with(viewer({})), {{p("viewers.0.match"), "must name extensions or mimeTypes"}}},
        {"an empty extension list only", with(viewer({.extensions = Strings{}})),
         {{p("viewers.0.match.extensions"), "must list 1-32 entries"}}},
        {"elements checked whatever the count",
         with(viewer({.extensions = Strings{".csv", "CSV", "x"}, .mime_types = Strings{"text/csv", "Text/CSV"}})),
         {{p("viewers.0.match.extensions.1"), form},
          {p("viewers.0.match.extensions.2"), form},
          {p("viewers.0.match.mimeTypes.1"), form}}},
        {"rows in order",
         [](Kestrafin& k) {
             // Breaks each row of the viewer's checks at once to fix their order: title, entry
             // path, match, the .html rule, edit, platforms. The entry is reported twice, with the
             // match issue in between, because the path check and the .html check are separate
             // steps and failing the first does not skip the second.
             auto v = viewer({.mime_types = Strings{}});
             v.title = "";
             v.entry = "../v.htm";
             v.edit = true;
             v.platforms = Strings{};
             k.contributes.viewers.push_back(v);
         },
         {{p("viewers.0.title"), TITLE},
          {p("viewers.0.entry"), bad_path_message("../v.htm")},
          {p("viewers.0.match.mimeTypes"), "must list 1-32 entries"},
          {p("viewers.0.entry"), "a viewer needs an .html entry"},
          {p("viewers.0.edit"), "an editing viewer needs the client permission resources.write"},
          {p("viewers.0.platforms"), "must list 1-16 platforms"}}},
        {"edit false needs nothing",
         [](Kestrafin& k) {
             auto v = viewer({.extensions = Strings{".csv"}});
             // Here the value matters, unlike a hook's policy: edit set to false asks for no
             // permission, although the base manifest grants none.
             v.edit = false;
             k.contributes.viewers.push_back(v);
         },
         {}},
        {"edit with resources.write",
         [](Kestrafin& k) {
             auto v = viewer({.extensions = Strings{".csv"}});
             v.edit = true;
             k.contributes.viewers.push_back(v);
             // The base grants no client permission, so without this line the same viewer would be
             // refused for editing without resources.write.
             k.permissions.client = {"resources.read", "resources.write"};
         },
         {}},
    });
}

// Shows that normalizing does not depend on a clean result: the entry is rewritten even though the
// same viewer has a platform issue.
TEST(ValidateSchema2, ViewerPlatformsAndNormalizedEntry) {
    auto k = schema2_base();
    auto v = viewer({.extensions = Strings{".csv"}});
    // Both "./" segments go, the leading one and the one in the middle, leaving "view/index.html".
    v.entry = "./view/./index.html";
    // The base client list holds just desktop, which covers "linux" but not "ios", so only index 1
    // is reported.
    v.platforms = Strings{"linux", "ios"};
    k.contributes.viewers.push_back(v);
    EXPECT_EQ(judge_schema2(k), (Issues{{p("viewers.0.platforms.1"), "'ios' is not in platforms.client"}}));
    EXPECT_EQ(k.contributes.viewers[0].entry, "view/index.html");
}

TEST(ValidateSchema2, LinkHandlersAndTheUriHandler) {
    // One pattern over the limit of 16, with a plain http URL at index 3. The count is reported
    // first and the bad pattern after it, so a list that is too long still has its elements
    // checked.
    Strings seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back("https://acme.com/p" + std::to_string(i) + "/*");
    seventeen[3] = "http://acme.com/";
    const std::string pattern = "must be a canonical https URL pattern";
    run_schema2({
        {"17 patterns, each checked",
         [&](Kestrafin& k) { k.contributes.link_handlers.push_back({.id = id("l"), .title = "L", .patterns = seventeen}); },
         {{p("linkHandlers.0.patterns"), "must list 1-16 patterns"}, {p("linkHandlers.0.patterns.3"), pattern}}},
        {"no patterns, no client entry",
         [](Kestrafin& k) {
             // The missing client entry is reported on the link handler itself rather than on a
             // field, since a link handler has no handler field to point at.
             k.entrypoints.client.reset();
             // 121 characters, one more than a title may have. The empty pattern list breaks the
             // lower bound of 1.
             k.contributes.link_handlers.push_back({.id = id("l"), .title = repeat("é", 121), .patterns = {}});
         },
         {{p("linkHandlers.0.title"), TITLE},
          {p("linkHandlers.0.patterns"), "must list 1-16 patterns"},
          {p("linkHandlers.0"), "a client handler needs entrypoints.client"}}},
        {"a device URI handler, no entry-point issue",
         [](Kestrafin& k) {
             // The device part is not allowed here at all, and that ends the check: the missing
             // device entry is not reported as a second issue.
             k.entrypoints.device.reset();
             k.contributes.uri_handler = UriHandler{Realm::device};
         },
         {{p("uriHandler.handler"), "must be client or gateway"}}},
        {"a gateway URI handler without its entry",
         [](Kestrafin& k) {
             // Gateway is an allowed realm, so this time the check goes on to the entry point and
             // reports that it is missing.
             k.entrypoints.gateway.reset();
             k.contributes.uri_handler = UriHandler{Realm::gateway};
         },
         {{p("uriHandler.handler"), "a gateway handler needs entrypoints.gateway"}}},
        {"a client URI handler", [](Kestrafin& k) { k.contributes.uri_handler = UriHandler{Realm::client}; }, {}},
    });
}

// A prompt command carries a handler of its own, while a command one borrows the handler of the
// command it names. Platforms are narrowed against the part that handler runs in, so when no
// usable realm is found the platforms are not looked at.
TEST(ValidateSchema2, SlashCommands) {
    // The handler is optional so that cases can leave it out and see the issue for a missing one.
    auto prompt = [](std::string name, std::optional<Realm> handler) {
        auto s = slash(std::move(name), SlashKind::prompt);
        s.handler = handler;
        return s;
    };
    // Leaves the handler unset, as a command slash command must.
    auto runs = [](std::string name, std::string command) {
        auto s = slash(std::move(name), SlashKind::command);
        s.command = std::move(command);
        return s;
    };
    auto cmd = [](std::string local, Realm handler) { return Command{.id = id(local), .title = "Run", .handler = handler}; };
    const std::string word = "must be a lowercase word";
    run_schema2({
        {"names: repeated, refused and still counted, 48 and 49 bytes",
         [&](Kestrafin& k) {
             // Index by index: 1 repeats "deploy"; 2 is refused for its capital but still
             // remembered, so 3 is both refused and a repeat; 4 has 48 letters and passes; 5 has
             // 49 and fails; "d-2" passes; "2d" fails because it starts with a digit.
             for (const auto& name : Strings{"deploy", "deploy", "Deploy", "Deploy", repeat("a", 48), repeat("b", 49), "d-2", "2d"})
                 k.contributes.slash_commands.push_back(prompt(name, Realm::client));
         },
         {{p("slashCommands.1.name"), "'/deploy' is declared twice"},
          {p("slashCommands.2.name"), word},
          {p("slashCommands.3.name"), word},
          {p("slashCommands.3.name"), "'/Deploy' is declared twice"},
          {p("slashCommands.5.name"), word},
          {p("slashCommands.7.name"), word}}},
        {"description and hint in characters",
         [&](Kestrafin& k) {
             auto a = prompt("a", Realm::client);
             // 500 characters but 1000 bytes in UTF-8, so this passes only if the limit counts
             // characters. The hint of 64 does the same for its own limit.
             a.description = repeat("é", 500);
             a.argument_hint = repeat("é", 64);
             auto b = prompt("b", Realm::client);
             b.description = repeat("é", 501);
             // An empty hint is refused although a missing one is fine: once the field is given it
             // needs at least one character.
             b.argument_hint = "";
             k.contributes.slash_commands = {a, b};
         },
         {{p("slashCommands.1.description"), "must be 1-500 characters"},
          {p("slashCommands.1.argumentHint"), "must be 1-64 characters"}}},
        {"a prompt with a command and no handler is not narrowed",
         [&](Kestrafin& k) {
             auto s = prompt("a", std::nullopt);
             s.command = id("run");
             // No such platform exists in the manifest, so it would be reported if platforms were
             // checked. The expected list has no platform issue, which proves that a prompt
             // without a handler skips that step.
             s.platforms = Strings{"nowhere"};
             k.contributes.slash_commands = {s};
         },
         {{p("slashCommands.0.command"), "a prompt slash command has a handler, not a command"},
          {p("slashCommands.0.handler"), "a prompt slash command needs a handler"}}},
        {"a device prompt ends its entry",
         [&](Kestrafin& k) {
             // A device handler is refused and the entry ends there, so the unknown platform set
             // below goes unreported.
             auto s = prompt("a", Realm::device);
             s.platforms = Strings{"nowhere"};
             k.contributes.slash_commands = {s};
         },
         {{p("slashCommands.0.handler"), "must be client or gateway"}}},
        {"a gateway prompt: entry point, then platforms",
         [&](Kestrafin& k) {
             // A missing entry point does not stop the narrowing, because the gateway platform
             // list is still there to compare with: the entry issue comes first, then the platform
             // one.
             k.entrypoints.gateway.reset();
             auto s = prompt("a", Realm::gateway);
             s.platforms = Strings{"linux"};
             k.contributes.slash_commands = {s};
         },
         {{p("slashCommands.0.handler"), "a gateway handler needs entrypoints.gateway"},
          {p("slashCommands.0.platforms.0"), "'linux' is not in platforms.gateway"}}},
        {"a command with a handler and none to run",
         [&](Kestrafin& k) {
             auto s = slash("a", SlashKind::command);
             // Giving a handler and leaving out the command are separate mistakes, and both are
             // reported, the handler first.
             s.handler = Realm::client;
             k.contributes.slash_commands = {s};
         },
         {{p("slashCommands.0.handler"), "a command slash command runs its command's handler"},
          {p("slashCommands.0.command"), "a command slash command needs a command"}}},
        {"an undeclared command is not narrowed",
         [&](Kestrafin& k) {
             // No command of that id is declared, so there is no realm to narrow by and "nowhere"
             // stays unreported.
             auto s = runs("a", id("gone"));
             s.platforms = Strings{"nowhere"};
             k.contributes.slash_commands = {s};
         },
         {{p("slashCommands.0.command"), "'acme.tools.gone' is not a declared command"}}},
        {"narrowed to the part of its command; a later id replaces the realm",
         [&](Kestrafin& k) {
             // Both commands have the id "run", the first for the client and the second for the
             // device. The duplicate is reported, yet the later realm replaces the earlier one in
             // the lookup, so the slash command below is narrowed against platforms.device.
             k.contributes.commands = {cmd("run", Realm::client), cmd("run", Realm::device)};
             auto s = runs("a", id("run"));
             // "macos-arm64" is in the device list and passes; "macos" is not, and the message
             // names platforms.device, which shows which realm was used.
             s.platforms = Strings{"macos-arm64", "macos"};
             k.contributes.slash_commands = {s};
         },
         {{p("commands.1.id"), "duplicate id 'acme.tools.run'"},
          {p("slashCommands.0.platforms.1"), "'macos' is not in platforms.device"}}},
    });
}

// A server needs a command or a URL, not both and not neither. Having both is reported first, and
// then each is still checked, the URL before the program. The first word of a command must be a
// declared program or a path inside the package.
TEST(ValidateSchema2, McpServers) {
    auto with = [](std::optional<Strings> command, std::optional<std::string> url) {
        return [command, url](Kestrafin& k) {
            auto m = mcp();
            m.command = command;
            m.url = url;
            k.contributes.mcp_servers.push_back(m);
        };
    };
    // One issue covers the whole command, whether the fault is the number of arguments or the
    // length of one, and its path is the list without an index.
    const std::string args = "must be 1-64 arguments of 1-1024 characters";
    // The program counts as an argument, so these 65 strings are one too many. The first is then
    // set to a declared program to leave the count as the only fault.
    Strings sixty_five(65, "a");
    sixty_five[0] = "node";
    run_schema2({
        {"a declared program", with(Strings{"node", "server.js"}, std::nullopt), {}},
        {"an https URL", with(std::nullopt, "https://mcp.acme.com/sse"), {}},
        {"both, each still checked", with(Strings{"python3"}, "http://mcp.acme.com"),
         {{p("mcpServers.0"), "needs exactly one of command or url"},
          {p("mcpServers.0.url"), "must be an https URL"},
          {p("mcpServers.0.command.0"), "'python3' is not a declared program"}}},
        {"neither", with(std::nullopt, std::nullopt), {{p("mcpServers.0"), "needs exactly one of command or url"}}},
        {"an absolute program path", with(Strings{"/usr/bin/node"}, std::nullopt),
         {{p("mcpServers.0.command.0"), bad_path_message("/usr/bin/node")}}},
        {"an empty command", with(Strings{}, std::nullopt), {{p("mcpServers.0.command"), args}}},
        {"65 arguments", with(sixty_five, std::nullopt), {{p("mcpServers.0.command"), args}}},
        {"1024 bytes pass, 1025 and an empty one fail once",
         [&](Kestrafin& k) {
             with(Strings{"node", repeat("a", 1024)}, std::nullopt)(k);
             // Two bad arguments, one too long and one empty, still make a single issue. The
             // server before it, with an argument of exactly 1024, passes.
             with(Strings{"node", repeat("a", 1025), ""}, std::nullopt)(k);
             k.contributes.mcp_servers[1].id = id("n");
         },
         {{p("mcpServers.1.command"), args}}},
    });
    auto k = schema2_base();
    // A path inside the package needs no declaration in programs. Only the program is read back
    // below, with its leading "./" gone.
    with(Strings{"./bin/server.js", "--stdio"}, std::nullopt)(k);
    EXPECT_EQ(judge_schema2(k), Issues{});
    EXPECT_EQ(k.contributes.mcp_servers[0].command->front(), "bin/server.js");
}

// Optional text may be left out, but an empty string counts as given and fails. Skill titles
// behave this way, as do the descriptions of context keys and events.
TEST(ValidateSchema2, SkillsSubagentsContextKeysAndEvents) {
    run_schema2({
        {"titles and paths",
         [](Kestrafin& k) {
             // The first skill has no title and raises nothing, while the empty title of the
             // second is an issue. Each entry reports its title before its path.
             k.contributes.skills = {{.id = id("s"), .path = "s.md"}, {.id = id("t"), .title = "", .path = "../t.md"}};
             k.contributes.subagents = {{.id = id("u"), .title = "", .path = "/u.md"}};
         },
         {{p("skills.1.title"), TITLE},
          {p("skills.1.path"), bad_path_message("../t.md")},
          {p("subagents.0.title"), TITLE},
          {p("subagents.0.path"), bad_path_message("/u.md")}}},
        {"descriptions when given",
         [](Kestrafin& k) {
             // Three descriptions in a row: missing passes, empty fails, and 500 characters, which
             // are 1000 bytes, pass.
             k.contributes.context_keys = {{.id = id("a")}, {.id = id("b"), .description = ""},
                                           {.id = id("c"), .description = repeat("é", 500)}};
             k.contributes.events = {{.id = id("e"), .description = repeat("é", 501)}};
         },
         {{p("contextKeys.1.description"), "must be 1-500 characters"},
          {p("events.0.description"), "must be 1-500 characters"}}},
    });
    auto k = schema2_base();
    // Has no title and a path with two "./" segments; it must pass and come back as "skills/s.md".
    k.contributes.skills = {{.id = id("s"), .path = "./skills/./s.md"}};
    k.contributes.subagents = {{.id = id("u"), .title = "U", .path = "./agents/u.md"}};
    EXPECT_EQ(judge_schema2(k), Issues{});
    EXPECT_EQ(k.contributes.skills[0].path, "skills/s.md");
    EXPECT_EQ(k.contributes.subagents[0].path, "agents/u.md");
}

// The character used takes three bytes in UTF-8, so 120 of them are 360 bytes. A limit counted in
// bytes would refuse the first case, and only the 121st character may make the difference.
TEST(ValidateSchema2, TitlesCountCharacters) {
    run_schema2({
        {"120 characters outside ASCII",
         [](Kestrafin& k) { k.contributes.subagents = {{.id = id("u"), .title = repeat("日", 120), .path = "u.md"}}; }, {}},
        {"121",
         [](Kestrafin& k) { k.contributes.subagents = {{.id = id("u"), .title = repeat("日", 121), .path = "u.md"}}; },
         {{p("subagents.0.title"), TITLE}}},
    });
}

// An agent always has its label, icon and gateway entry checked; the rest applies only when it has
// a setup. Within a setup the order is bin, version arguments, minimum version, installers,
// uninstall and login.
TEST(ValidateSchema2, Agents) {
    // Starts from a setup holding just a valid program name, so an edit shows the effect of the
    // one field it sets.
    auto with_setup = [](std::function<void(AgentSetup&)> f) {
        return [f](Kestrafin& k) {
            AgentSetup s{.bin = "acme-agent"};
            f(s);
            k.contributes.agents.push_back(agent(s));
        };
    };
    const std::string program = "must be a program name (no path)";
    run_schema2({
        {"a full setup",
         with_setup([](AgentSetup& s) {
             // Sixteen empty arguments are allowed, as version arguments have an upper limit on
             // length but no lower one. Login arguments differ: there an empty one is refused.
             s.version_args = Strings(16, "");
             // Surrounding blanks and a leading "v" are accepted around a full version, whereas
             // "1.2" and a lone "v" are refused in later cases.
             s.min_version = " \tv1.2.3 ";
             s.installers = std::vector<AgentInstaller>{{"npm", "npm i -g acme-agent"}};
             s.uninstall = AgentShellCommand{"npm rm -g acme-agent"};
             s.login = AgentLogin{.command = {"acme-agent", "login"}};
         }),
         {}},
        {"without setup: label, icon and entry point only",
         [](Kestrafin& k) {
             k.entrypoints.gateway.reset();
             k.contributes.agents = {{.id = id("a"), .label = repeat("é", 121), .icon = "../i.png"}};
         },
         {{p("agents.0.label"), TITLE},
          {p("agents.0.icon"), bad_path_message("../i.png")},
          {p("agents.0"), "a gateway handler needs entrypoints.gateway"}}},
        {"every agent needs the gateway entry",
         [](Kestrafin& k) {
             // One agent without a setup and one with: both need the gateway entry, so the rule
             // does not hang on the setup.
             k.entrypoints.gateway.reset();
             k.contributes.agents = {agent(), agent(AgentSetup{.bin = "x"})};
             k.contributes.agents[1].id = id("b");
         },
         {{p("agents.0"), "a gateway handler needs entrypoints.gateway"},
          {p("agents.1"), "a gateway handler needs entrypoints.gateway"}}},
        {"versions", with_setup([](AgentSetup& s) { s.min_version = "1.2"; }),
         {{p("agents.0.setup.minVersion"), "must be a semantic version"}}},
        {"a lone v", with_setup([](AgentSetup& s) { s.min_version = "v"; }),
         {{p("agents.0.setup.minVersion"), "must be a semantic version"}}},
        {"17 version arguments, one of 257 bytes",
         [&](Kestrafin& k) {
             // The two faults, too many arguments here and one of 257 bytes in the next agent,
             // share a message and are reported on the list. The argument of 256 passes.
             with_setup([](AgentSetup& s) { s.version_args = Strings(17, ""); })(k);
             with_setup([](AgentSetup& s) { s.version_args = Strings{repeat("a", 256), repeat("a", 257)}; })(k);
             k.contributes.agents[1].id = id("b");
         },
         {{p("agents.0.setup.versionArgs"), "at most 16 arguments of 256 characters"},
          {p("agents.1.setup.versionArgs"), "at most 16 arguments of 256 characters"}}},
        {"9 installers: each checked, then the count",
         with_setup([](AgentSetup& s) {
             // Installers go the other way round from hooks: the faults at indexes 2, 7 and 8 come
             // first and the count of 9 against 8 last.
             std::vector<AgentInstaller> nine(9, AgentInstaller{"npm", "npm i"});
             nine[2].tool = "/usr/bin/npm";
             nine[7].command = "";
             nine[8].command = repeat("a", 1025);
             s.installers = nine;
         }),
         {{p("agents.0.setup.installers.2.tool"), program},
          {p("agents.0.setup.installers.7.command"), "must be 1-1024 characters"},
          {p("agents.0.setup.installers.8.command"), "must be 1-1024 characters"},
          {p("agents.0.setup.installers"), "at most 8 entries"}}},
        {"rows in order",
         with_setup([&](AgentSetup& s) {
             s.bin = repeat("a", 65);
             s.version_args = Strings(17, "");
             s.min_version = "latest";
             // A command of exactly 1024 characters, the longest allowed, so the expected list
             // goes from the minimum version straight to uninstall with nothing for installers.
             s.installers = std::vector<AgentInstaller>{{"brew", repeat("a", 1024)}};
             s.uninstall = AgentShellCommand{""};
             s.login = AgentLogin{.command = {}};
         }),
         {{p("agents.0.setup.bin"), program},
          {p("agents.0.setup.versionArgs"), "at most 16 arguments of 256 characters"},
          {p("agents.0.setup.minVersion"), "must be a semantic version"},
          {p("agents.0.setup.uninstall.command"), "must be 1-1024 characters"},
          {p("agents.0.setup.login.command"), "must be 1-32 arguments of 1-256 characters"}}},
        {"login arguments",
         with_setup([](AgentSetup& s) { s.login = AgentLogin{.command = {"acme", ""}}; }),
         {{p("agents.0.setup.login.command"), "must be 1-32 arguments of 1-256 characters"}}},
    });
    auto k = schema2_base();
    k.contributes.agents = {{.id = id("a"), .label = "A", .icon = "./icons/./a.png"}};
    EXPECT_EQ(judge_schema2(k), Issues{});
    EXPECT_EQ(k.contributes.agents[0].icon, "icons/a.png");
}

// Five kinds run on the gateway, and using one without a platforms.gateway list is an issue on the
// kind, not on its entries.
TEST(ValidateSchema2, GatewayPlatformsForGatewayKinds) {
    auto every_kind = [](Kestrafin& k) {
        // Only the platform list goes; the gateway entry point stays, so no entry-point issues mix
        // in.
        k.platforms.gateway.reset();
        k.contributes.hooks = {hook("stream")};
        k.contributes.mcp_servers = {{.id = id("m"), .title = "M", .url = "https://mcp.acme.com"}};
        k.contributes.skills = {{.id = id("s"), .path = "s.md"}};
        k.contributes.subagents = {{.id = id("u"), .title = "U", .path = "u.md"}};
        k.contributes.agents = {agent()};
    };
    run_schema2({
        {"no gateway list", every_kind,
         {{p("hooks"), "needs platforms.gateway"},
          {p("mcpServers"), "needs platforms.gateway"},
          {p("skills"), "needs platforms.gateway"},
          {p("subagents"), "needs platforms.gateway"},
          {p("agents"), "needs platforms.gateway"}}},
        {"an empty gateway list counts as one",
         [&](Kestrafin& k) {
             every_kind(k);
             // The rule asks whether the list is present, not whether it holds anything, so an
             // empty one satisfies it.
             k.platforms.gateway = std::vector<GatewayPlatform>{};
         },
         {}},
    });
}

// Covers both sorts of connection. For API keys the main rule is that a bearer key goes in the
// authorization header, in either case of letters; for OAuth it is that a direct exchange must
// state pkce as true.
TEST(ValidateSchema2, Connections) {
    auto with = [](Connection c) { return [c](Kestrafin& k) { k.contributes.connections.push_back(c); }; };
    auto key = [](std::string header, std::optional<ApiKeyScheme> scheme) {
        auto c = api_key(std::move(header));
        c.scheme = scheme;
        return c;
    };
    // Hands a valid OAuth connection to the edit and returns the result, so a row shows only the
    // fields it changes.
    auto edited = [](std::function<void(OAuth2Connection&)> f) {
        auto c = oauth();
        f(c);
        return c;
    };
    // Thirty-three hosts against a limit of 32. They are all alike, and no issue about repeats is
    // expected; only index 5, with capitals, is reported besides the count.
    Strings hosts(33, "api.acme.com");
    hosts[5] = "API.acme.com";
    const std::string scopes = "at most 64 scopes of 1-256 characters";
    run_schema2({
        {"bearer in Authorization", with(key("Authorization", ApiKeyScheme::bearer)), {}},
        {"bearer elsewhere", with(key("X-Api-Key", ApiKeyScheme::bearer)),
         {{p("connections.0.scheme"), "a bearer key is sent in the authorization header"}}},
        {"any header name without a scheme", with(key("X-Api-Key", std::nullopt)), {}},
        {"header names",
         [&](Kestrafin& k) {
             // Underscore, empty and 65 letters are refused; 64 letters, the last one, pass.
             k.contributes.connections = {key("X_Key", std::nullopt), key("", std::nullopt), key(repeat("a", 65), std::nullopt),
                                          key(repeat("a", 64), std::nullopt)};
             // All four come from one builder and share an id, so they are renumbered. The bound
             // of 4 has to follow the list above.
             for (std::size_t i = 0; i < 4; ++i) std::get<ApiKeyConnection>(k.contributes.connections[i]).id = id("k" + std::to_string(i));
         },
         {{p("connections.0.header"), "must be an HTTP header name"},
          {p("connections.1.header"), "must be an HTTP header name"},
          {p("connections.2.header"), "must be an HTTP header name"}}},
        {"33 hosts, each checked; title and setup URL",
         [&](Kestrafin& k) {
             auto c = api_key("X-Key");
             c.title = "";
             c.hosts = hosts;
             c.setup_url = "https://acme.com/keys";
             k.contributes.connections = {c};
         },
         {{p("connections.0.title"), TITLE},
          {p("connections.0.hosts"), "must list 1-32 hosts"},
          {p("connections.0.hosts.5"), "must be a lowercase host name"}}},
        {"no hosts, a plain setup URL",
         [&](Kestrafin& k) {
             auto c = api_key("X-Key");
             // An empty host list breaks the lower bound, and the plain http setup URL after it is
             // still checked.
             c.hosts = {};
             c.setup_url = "http://acme.com/keys";
             k.contributes.connections = {c};
         },
         {{p("connections.0.hosts"), "must list 1-32 hosts"}, {p("connections.0.setupUrl"), "must be an https URL"}}},
        {"OAuth rows in order",
         with(edited([](OAuth2Connection& c) {
             c.authorize_url = "http://acme.com/a";
             // The three URLs fail in different ways: plain http above, no scheme here, and
             // capitals in the host below.
             c.token_url = "acme.com/t";
             c.device_authorization_url = "https://ACME.com/d";
             c.client_id = repeat("a", 257);
             c.scopes = Strings{""};
             // The exchange is left at its default, and leaving pkce out then brings the same
             // issue as an explicit direct exchange with pkce set to false.
             c.pkce.reset();
         })),
         {{p("connections.0.authorizeUrl"), "must be an https URL"},
          {p("connections.0.tokenUrl"), "must be an https URL"},
          {p("connections.0.deviceAuthorizationUrl"), "must be an https URL"},
          {p("connections.0.clientId"), "must be 1-256 characters"},
          {p("connections.0.scopes"), scopes},
          {p("connections.0.pkce"), "a direct exchange is a public client: it needs pkce: true"}}},
        {"edges that pass",
         with(edited([](OAuth2Connection& c) {
             c.client_id = repeat("a", 256);
             // Both limits at once, 64 scopes of 256 characters each. They are identical, so
             // repeated scopes are not refused either.
             c.scopes = Strings(64, repeat("s", 256));
             c.device_authorization_url = "https://acme.com/device";
         })),
         {}},
        {"65 scopes", with(edited([](OAuth2Connection& c) { c.scopes = Strings(65, "read"); })),
         {{p("connections.0.scopes"), scopes}}},
        {"a scope of 257 bytes", with(edited([](OAuth2Connection& c) { c.scopes = Strings{"read", repeat("s", 257)}; })),
         {{p("connections.0.scopes"), scopes}}},
        {"bearer in a lowercase authorization header", with(key("authorization", ApiKeyScheme::bearer)), {}},
        {"an empty client id", with(edited([](OAuth2Connection& c) { c.client_id = ""; })),
         {{p("connections.0.clientId"), "must be 1-256 characters"}}},
        {"a direct exchange with pkce false",
         with(edited([](OAuth2Connection& c) {
             c.exchange = Exchange::direct;
             c.pkce = false;
         })),
         {{p("connections.0.pkce"), "a direct exchange is a public client: it needs pkce: true"}}},
        {"the other exchange needs no pkce",
         with(edited([](OAuth2Connection& c) {
             // With this exchange pkce may be missing, so the rule depends on the exchange and not
             // on OAuth as such.
             c.exchange = Exchange::vantorel;
             c.pkce.reset();
         })),
         {}},
    });
}

// A scheme has one owner over all context items, much like a fence language over all renderers,
// and a repeat is reported on the list where it comes up again.
TEST(ValidateSchema2, ContextItemsShareOneSchemeSet) {
    const std::string reserved = "must be a lowercase URI scheme the host doesn't reserve";
    run_schema2({
        {"reserved and malformed schemes",
         [](Kestrafin& k) {
             // Ten schemes against a limit of 8, so the count comes first. Only "a+b.c-d" at index
             // 4 passes. A single letter, a capital, 33 letters and a leading digit are refused
             // with the same message as reserved names such as "https" and "ipc", so the message
             // alone does not tell the two reasons apart.
             k.contributes.context_items = {item({"https", "kf-plugin", "kestrafin", "n", "a+b.c-d", "kf", "ipc", "Notes",
                                                  repeat("a", 33), "1ab"})};
         },
         {{p("contextItems.0.schemes"), "must list 1-8 schemes"},
          {p("contextItems.0.schemes.0"), reserved},
          {p("contextItems.0.schemes.1"), reserved},
          {p("contextItems.0.schemes.2"), reserved},
          {p("contextItems.0.schemes.3"), reserved},
          {p("contextItems.0.schemes.5"), reserved},
          {p("contextItems.0.schemes.6"), reserved},
          {p("contextItems.0.schemes.7"), reserved},
          {p("contextItems.0.schemes.8"), reserved},
          {p("contextItems.0.schemes.9"), reserved}}},
        {"notes owned twice, across items and within one",
         [](Kestrafin& k) {
             k.contributes.context_items = {item({"notes"}), item({"todo", "notes", "todo"})};
             k.contributes.context_items[1].id = id("j");
         },
         {{p("contextItems.1.schemes"), "'notes' is owned twice"}, {p("contextItems.1.schemes"), "'todo' is owned twice"}}},
        {"rows in order",
         [](Kestrafin& k) {
             auto i = item({});
             i.title = "";
             // The first link is valid and the second is not https, so only index 1 is reported.
             i.links = Strings{"https://acme.com/n/*", "ftp://acme.com"};
             i.handler = Realm::device;
             k.contributes.context_items = {i};
         },
         {{p("contextItems.0.title"), TITLE},
          {p("contextItems.0.schemes"), "must list 1-8 schemes"},
          {p("contextItems.0.links.1"), "must be a canonical https URL pattern"},
          {p("contextItems.0.handler"), "must be client or gateway"}}},
        {"an empty link list; a gateway handler without its entry",
         [](Kestrafin& k) {
             k.entrypoints.gateway.reset();
             auto i = item({"notes"});
             // Links may be left out, but a list that is given needs at least one pattern, so this
             // differs from not setting the field.
             i.links = Strings{};
             i.handler = Realm::gateway;
             k.contributes.context_items = {i};
         },
         {{p("contextItems.0.links"), "must list 1-16 patterns"},
          {p("contextItems.0.handler"), "a gateway handler needs entrypoints.gateway"}}},
    });
}

// Four kinds that run in the client need a platforms.client list at schema 2 and not at schema 1.
TEST(ValidateSchema2, ClientPlatformsOnlyAtSchemaTwo) {
    // Each entry is valid by itself, so the missing list is the only cause of the issues at schema
    // 2, and the schema 1 case can expect none.
    auto client_kinds = [](Kestrafin& k) {
        k.platforms.client.reset();
        k.contributes.views = {{.id = id("v"), .title = "V", .presentation = Presentation::native}};
        k.contributes.renderers = {{.id = id("r"), .content_types = {"text/x-r"}, .entry = "r.js"}};
        k.contributes.fence_renderers = {fence({"dot"})};
        k.contributes.link_handlers = {{.id = id("l"), .title = "L", .patterns = {"https://acme.com/*"}}};
    };
    run_schema2({
        {"schema 2 without a client list", client_kinds,
         {{p("views"), "needs platforms.client"},
          {p("renderers"), "needs platforms.client"},
          {p("fenceRenderers"), "needs platforms.client"},
          {p("linkHandlers"), "needs platforms.client"}}},
        {"schema 1",
         [&](Kestrafin& k) {
             client_kinds(k);
             // The same contributions with only the version lowered, which pins the difference on
             // the schema.
             k.schema_version = 1;
         },
         {}},
    });
}

// Spoils one entry of nearly every kind in a single manifest to fix the order of the steps as a
// whole. A step moved in the validator shows up here even if the tables above still pass.
TEST(ValidateSchema2, IssuesFollowTheSteps) {
    auto k = schema2_base();
    // Brings in the five gateway platform issues. They come as a block after the agents and before
    // the connections, not next to the kinds they name.
    k.platforms.gateway.reset();
    auto& c = k.contributes;
    // The kinds are filled in the reverse of the order they are reported in, so the result can't
    // come from the order of assignment.
    c.events = {{.id = id("e"), .description = ""}};
    c.context_items = {item({"http"})};
    c.connections = {api_key("X Key")};
    c.agents = {{.id = id("a"), .label = ""}};
    c.subagents = {{.id = id("u"), .title = "U", .path = "/u.md"}};
    c.skills = {{.id = id("s"), .title = "", .path = "s.md"}};
    c.mcp_servers = {mcp()};
    // Breaks two rules, the capital in the name and the missing handler, so this one entry
    // accounts for two of the issues below.
    c.slash_commands = {slash("X", SlashKind::prompt)};
    c.uri_handler = UriHandler{Realm::device};
    c.link_handlers = {{.id = id("l"), .title = "L", .patterns = {}}};
    c.viewers = {viewer({})};
    c.fence_renderers = {fence({"A"})};
    c.hooks = {hook("nope")};
    c.renderers = {{.id = id("r"), .content_types = {}, .entry = "r.js"}};
    // The whole list is compared, so a new check that any of these entries fails needs its issue
    // added at the right place here.
    EXPECT_EQ(judge_schema2(k), (Issues{
                            {p("renderers.0.contentTypes"), "must list 1-32 content types"},
                            {p("hooks.0.hook"), "unknown hook"},
                            {p("fenceRenderers.0.languages.0"), "must be a lowercase fence language"},
                            {p("viewers.0.match"), "must name extensions or mimeTypes"},
                            {p("linkHandlers.0.patterns"), "must list 1-16 patterns"},
                            {p("uriHandler.handler"), "must be client or gateway"},
                            {p("slashCommands.0.name"), "must be a lowercase word"},
                            {p("slashCommands.0.handler"), "a prompt slash command needs a handler"},
                            {p("mcpServers.0"), "needs exactly one of command or url"},
                            {p("skills.0.title"), TITLE},
                            {p("subagents.0.path"), bad_path_message("/u.md")},
                            {p("agents.0.label"), TITLE},
                            {p("hooks"), "needs platforms.gateway"},
                            {p("mcpServers"), "needs platforms.gateway"},
                            {p("skills"), "needs platforms.gateway"},
                            {p("subagents"), "needs platforms.gateway"},
                            {p("agents"), "needs platforms.gateway"},
                            {p("connections.0.header"), "must be an HTTP header name"},
                            {p("contextItems.0.schemes.0"), "must be a lowercase URI scheme the host doesn't reserve"},
                            {p("events.0.description"), "must be 1-500 characters"},
                        }));
}

} // namespace
