// The manifest section: whole package.json files read from disk (the five required keys
// with every default, every key of every record, and the same written in array forms),
// then per record a table of texts with their results or failures, including which of two
// faults is reported.
#include "gw_plugins/section.hpp"

#include "read_cases.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::parsed;
using read_cases::Refusal;
using read_cases::value;
using test_support::HasValue;

namespace json = core::json;

// package.json from the test data, parsed as the package store parses it, and the value
// under "kestrafin" read.
ReadResult<Kestrafin> read_fixture(const char* name) {
    // Binary mode hands the parser the bytes as they are on disk, without newline translation on
    // platforms that do it.
    std::ifstream in(std::filesystem::path(KF_GW_PLUGINS_DATA) / name, std::ios::binary);
    // Only EXPECT works here: the ASSERT macros return without a value, which a function with a
    // result type cannot do. The read therefore carries on after a failed open, with no text
    // inserted.
    EXPECT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    auto package = json::parse(text.str());
    EXPECT_TRUE(package.has_value()) << name;
    // The parse error is passed on as the result, so the caller's `HasValue` check stops the test,
    // and `package` is not dereferenced without a value.
    if (!package) return std::unexpected(package.error());
    // Only the value under this key goes to the reader, so the other keys of package.json play no
    // part in the result.
    return read_section((*package)["kestrafin"]);
}

// The members stand without their braces so that `section_with` can append more. Entrypoints and
// the other optional keys are left out, which lets a test add just the one it is about.
constexpr const char* required_five =
    R"("schemaVersion": 1, "id": "p", "engines": {"api": "^3"}, "platforms": {}, "contributes": {})";

// `more` must be one or more members without braces, because a comma is put before it. `"apps":
// null` gives an object of six members. The addition comes last in the text, so a required key
// given again in `more` is the later of the two.
std::string section_with(const std::string& more) { return std::string("{") + required_five + ", " + more + "}"; }

// Absent lists, maps and records come back empty, while the companion protocol, storage version
// and metadata come back as nullopt. The two kinds of default are kept apart because an empty
// metadata map is also a legal value.
TEST(ManifestSection, RequiredKeysOnlyTakeEveryDefault) {
    auto section = read_fixture("minimal.package.json");
    ASSERT_THAT(section, HasValue());
    EXPECT_EQ(section->schema_version, 1u);
    EXPECT_EQ(section->id, "demo.minimal");
    EXPECT_EQ(section->engines, Engines{"^3"});
    EXPECT_EQ(section->entrypoints, Entrypoints{});
    EXPECT_EQ(section->platforms, Platforms{});
    EXPECT_EQ(section->permissions, ComponentLists{});
    EXPECT_EQ(section->activation_events, ComponentLists{});
    EXPECT_EQ(section->contributes, Contributes{});
    EXPECT_TRUE(section->extension_dependencies.empty());
    EXPECT_TRUE(section->optional_dependencies.empty());
    EXPECT_EQ(section->companion_protocol, std::nullopt);
    EXPECT_EQ(section->storage_version, std::nullopt);
    EXPECT_TRUE(section->provides.empty());
    EXPECT_TRUE(section->consumes.empty());
    EXPECT_TRUE(section->programs.empty());
    EXPECT_TRUE(section->apps.empty());
    EXPECT_EQ(section->metadata, std::nullopt);
}

// The expected values mirror full.package.json. A change to that file needs the same change here
// and in full-arrays.package.json, which the next test compares with it.
TEST(ManifestSection, EveryKeyOfEveryRecord) {
    auto section = read_fixture("full.package.json");
    ASSERT_THAT(section, HasValue());
    const Kestrafin& k = *section;
    EXPECT_EQ(k.schema_version, 2u);
    EXPECT_EQ(k.id, "demo.full");
    EXPECT_EQ(k.engines, Engines{"^3.1"});
    EXPECT_EQ(k.entrypoints,
              (Entrypoints{.client = "dist/ui.js",
                           .gateway = GatewayEntry{NativeEntry{
                               {{GatewayPlatform::macos_arm64, "bin/gw-mac"}, {GatewayPlatform::linux_x64, "bin/gw-linux"}}}},
                           .device = DeviceEntry{NativeDeviceEntry{
                               {{DevicePlatform::linux_arm64, "bin/d"}, {DevicePlatform::windows_arm64, "bin/d.exe"}}}}}));
    // These are vectors, so the order in the file counts: gateway lists linux before macos and
    // must come back that way.
    EXPECT_EQ(k.platforms, (Platforms{.client = std::vector{ClientPlatform::desktop, ClientPlatform::web},
                                      .gateway = std::vector{GatewayPlatform::linux_x64, GatewayPlatform::macos_arm64},
                                      .device = std::vector{DevicePlatform::windows_x64}}));
    // "fs.read" is there twice on purpose: permission lists keep repeats. In the activation events
    // below, the middle list is empty while its neighbours are filled.
    EXPECT_EQ(k.permissions, (ComponentLists{{"clipboard.write"}, {"fs.read", "fs.read"}, {"device.clipboard.read"}}));
    EXPECT_EQ(k.activation_events, (ComponentLists{{"onStartup"}, {}, {"onDevice"}}));
    EXPECT_EQ(k.extension_dependencies, (StringMap{{"demo.base", "^1"}}));
    EXPECT_EQ(k.optional_dependencies, (StringMap{{"demo.extra", ">=2"}}));
    EXPECT_EQ(k.companion_protocol, (CompanionProtocol{"demo.proto", "^1"}));
    EXPECT_EQ(k.storage_version, 3u);
    EXPECT_EQ(k.provides, (StringMap{{"demo.search", "1"}}));
    EXPECT_EQ(k.consumes, (StringMap{{"other.search", "^1"}}));
    EXPECT_EQ(k.programs, (std::vector<Program>{{"git", "history"}}));
    EXPECT_EQ(k.apps, (std::vector<DeviceApp>{{"viewer", "open files", "Viewer.app", "viewer.exe", "viewer"}}));
    // A metadata number keeps the kind it was read as: -4 is signed, 2 is unsigned and 1.5 is a
    // double. The empty list under "none" reads as an empty string list.
    EXPECT_EQ(k.metadata, (Metadata{{"beta", true},
                                    {"below", Number{std::int64_t{-4}}},
                                    {"count", Number{std::uint64_t{2}}},
                                    {"name", std::string("demo")},
                                    {"none", Strings{}},
                                    {"ratio", Number{1.5}},
                                    {"tags", Strings{"a", "b"}}}));

    // Every contribution kind holds what its own reader gives for the file's value.
    const Contributes& c = k.contributes;
    // The file gives each of these kinds one entry, so a key whose value did not reach its list
    // shows up here as size 0. A new kind of contribution needs an entry in both full fixtures and
    // a place in this list. Connections and menus hold two entries and are checked separately
    // below.
    for (std::size_t size : {c.commands.size(), c.keybindings.size(), c.views.size(), c.themes.size(), c.settings.size(),
                             c.context_providers.size(), c.draft_filters.size(), c.renderers.size(),
                             c.event_subscriptions.size(), c.jobs.size(), c.tools.size(), c.hooks.size(),
                             c.fence_renderers.size(), c.viewers.size(), c.link_handlers.size(), c.slash_commands.size(),
                             c.mcp_servers.size(), c.skills.size(), c.subagents.size(), c.agents.size(),
                             c.context_items.size(), c.context_keys.size(), c.events.size()})
        EXPECT_EQ(size, 1u);
    EXPECT_EQ(c.connections.size(), 2u);
    EXPECT_EQ(c.menus.size(), 2u);
    // Menus are keyed by their place, and `at` throws when the key is absent, which fails the
    // test. The order of -3 shows that negative positions are accepted.
    EXPECT_EQ(c.menus.at("editor/title"),
              (std::vector<MenuItem>{{.command = "demo.run", .when = "true", .group = "1_run", .order = -3}}));
    EXPECT_EQ(c.uri_handler, UriHandler{Realm::client});
    EXPECT_EQ(c.commands.front().handler, Realm::gateway);
    EXPECT_EQ(c.views.front().minimum_size, (Size{320, 200}));
    EXPECT_EQ(c.views.front().platforms, std::optional{Strings{"desktop"}});
    // 4294967295 is the largest 32-bit unsigned value, so this checks that the upper end of the
    // range reads unchanged.
    EXPECT_EQ(c.jobs.front().checkpoint_schema_version, 4294967295u);
    // The setup is optional and is dereferenced on the next line, so the test has to stop here
    // when it is absent.
    ASSERT_TRUE(c.agents.front().setup);
    EXPECT_EQ(c.agents.front().setup->login, (AgentLogin{LoginMode::terminal, {"demo", "login"}}));
    // `std::get` throws if the connection holds another kind, so these two lines check the order
    // of the list as well: OAuth2 first, API key last.
    EXPECT_EQ(std::get<OAuth2Connection>(c.connections.front()).exchange, Exchange::vantorel);
    EXPECT_EQ(std::get<ApiKeyConnection>(c.connections.back()).scheme, ApiKeyScheme::bearer);
}

// The array file is compared with the object file, not with literals, so the equality covers every
// field at once. The test before it pins what those values are; this one would pass if both forms
// were misread alike.
TEST(ManifestSection, ArrayFormsReadEqual) {
    auto objects = read_fixture("full.package.json");
    auto arrays = read_fixture("full-arrays.package.json");
    ASSERT_THAT(objects, HasValue());
    ASSERT_THAT(arrays, HasValue());
    EXPECT_EQ(*arrays, *objects);
}

// `section_with` appends its text, so "id" appears first as "p" and then as "later". For the
// storage version the later null has to win over the 1: it clears the value and is not skipped.
TEST(ManifestSection, ARepeatedKeyReadsItsLaterValue) {
    auto section = value(read_section, section_with(R"("id": "later", "storageVersion": 1, "storageVersion": null)"));
    ASSERT_TRUE(section);
    EXPECT_EQ(section->id, "later");
    EXPECT_EQ(section->storage_version, std::nullopt);
}

// Null is accepted for the three optional values and means the same as leaving them out. Other
// keys with defaults, such as `programs` and `entrypoints`, take an empty value here but refuse
// null in the next test.
TEST(ManifestSection, NullAndDefaults) {
    auto section = value(read_section, section_with(R"("storageVersion": null, "companionProtocol": null, "metadata": null,
        "entrypoints": {}, "programs": [], "apps": [])"));
    ASSERT_TRUE(section);
    EXPECT_EQ(section->storage_version, std::nullopt);
    EXPECT_EQ(section->companion_protocol, std::nullopt);
    EXPECT_EQ(section->metadata, std::nullopt);
    EXPECT_EQ(section->entrypoints, Entrypoints{});
    // An empty object gives metadata that is present and empty, which differs from the nullopt
    // that null gives.
    auto empty_metadata = value(read_section, section_with(R"("metadata": {})"));
    ASSERT_TRUE(empty_metadata);
    EXPECT_EQ(empty_metadata->metadata, Metadata{});
    // From 8 elements on the array form holds every required key.
    auto short_array = value(read_section, R"([1, "p", ["^3"], {}, [], [], [], {}])");
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->engines, Engines{"^3"});
    EXPECT_EQ(short_array->entrypoints, Entrypoints{});
}

// Each text is paired with the failure at the same index in a second table, so an entry added to
// or taken from one needs the same change in the other.
TEST(ManifestSection, Refusals) {
    // The message names the keys in table order, which is also the order of the array form. Adding
    // a key changes this text and the element count of 17 in the length messages below.
    const std::string every_key =
        "unknown field `aaa`, expected one of `schemaVersion`, `id`, `engines`, `entrypoints`, `platforms`, "
        "`permissions`, `activationEvents`, `contributes`, `extensionDependencies`, `optionalDependencies`, "
        "`companionProtocol`, `storageVersion`, `provides`, `consumes`, `programs`, `apps`, `metadata`";
    // Entries are read in byte order of their keys, so in `{"zzz": 1, "id": 5}` the bad id is
    // reported, but with "aaa" the unknown key comes first. By the same order `apps` fails before
    // `contributes`, although it is written after it. Missing keys are looked for only when every
    // entry has read, which is why the null under `commands` wins over the absent `schemaVersion`.
    const std::string texts[] = {
        section_with(R"("storageVersion": -1)"),
        R"({"schemaVersion": "2", "id": "p", "engines": {"api": "^3"}, "platforms": {}, "contributes": {}})",
        R"({"schemaVersion": null, "id": "p", "engines": {"api": "^3"}, "platforms": {}, "contributes": {}})",
        section_with(R"("programs": null)"),
        section_with(R"("apps": null)"),
        section_with(R"("extensionDependencies": {"a": 1})"),
        section_with(R"("provides": null)"),
        section_with(R"("entrypoints": null)"),
        section_with(R"("permissions": null)"),
        R"({"schemaVersion": 1, "id": "p", "engines": {}, "platforms": {}, "contributes": {}})",
        R"({"schemaVersion": 1, "id": "p", "engines": {"api": "^3", "x": 1}, "platforms": {}, "contributes": {}})",
        R"({"schemaVersion": 1, "id": "p", "engines": null, "platforms": {}, "contributes": {}})",
        R"({"schemaVersion": 1, "id": "p", "engines": {"api": "^3"}, "platforms": null, "contributes": {}})",
        R"({"schemaVersion": 1, "id": "p", "engines": {"api": "^3"}, "platforms": {}, "contributes": null})",
        // Which fault wins: entries in byte order, missing keys afterwards in table order.
        R"({"zzz": 1, "id": 5})",
        R"({"aaa": 1, "id": 5})",
        R"({"schemaVersion": 1, "id": "p", "platforms": {}})",
        R"({"id": "p", "platforms": {}, "contributes": {"commands": null}})",
        R"({"contributes": {"commands": null}, "apps": [1]})",
        "{}",
        "[]",
        R"([1, "p"])",
        R"([1, "p", ["^3"]])",
        R"([1, "p", ["^3"], {}])",
        R"([1, "p", ["^3"], {}, {}, {}, {}])",
        R"([1, "p", ["^3"], {}, {}, {}, {}, {}, {}, {}, null, null, {}, {}, [], [], null, null])",
        // The elements are read before the length is judged.
        R"([1, "p", ["^3"], null])",
        "null",
        R"("kestrafin")",
    };
    // A too-short array reports the position of the first required element it lacks. `[1, "p",
    // ["^3"]]` has three elements but gives 4: entrypoints at position 3 is optional and passed
    // over, and platforms at 4 is required. With entrypoints present the answer is still 4, and
    // seven elements give 7, the position of `contributes`.
    const char* failures[] = {
        "invalid value: integer `-1`, expected u32",
        "invalid type: string \"2\", expected u32",
        "invalid type: null, expected u32",
        "invalid type: null, expected a sequence",
        "invalid type: null, expected a sequence",
        "invalid type: integer `1`, expected a string",
        "invalid type: null, expected a map",
        "invalid type: null, expected struct Entrypoints",
        "invalid type: null, expected struct ComponentLists",
        "missing field `api`",
        "unknown field `x`, expected `api`",
        "invalid type: null, expected struct Engines",
        "invalid type: null, expected struct Platforms",
        "invalid type: null, expected struct Contributes",
        "invalid type: integer `5`, expected a string",
        every_key.c_str(),
        "missing field `engines`",
        "invalid type: null, expected a sequence",
        "invalid type: integer `1`, expected struct DeviceApp",
        "missing field `schemaVersion`",
        "invalid length 0, expected struct Kestrafin with 17 elements",
        "invalid length 2, expected struct Kestrafin with 17 elements",
        "invalid length 4, expected struct Kestrafin with 17 elements",
        "invalid length 4, expected struct Kestrafin with 17 elements",
        "invalid length 7, expected struct Kestrafin with 17 elements",
        "invalid length 18, expected fewer elements in array",
        "invalid type: null, expected struct Entrypoints",
        "invalid type: null, expected struct Kestrafin",
        "invalid type: string \"kestrafin\", expected struct Kestrafin",
    };
    // This stops the build when the tables differ in length. It cannot see two entries swapped, so
    // keep the order in step by hand.
    static_assert(std::size(texts) == std::size(failures));
    for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(failure(read_section, texts[i]), failures[i]) << texts[i];
}

// These readers are called directly on a parsed value, because engines and the companion protocol
// are single records and not lists. That leaves `first` no list to unwrap.
TEST(ManifestSectionRecords, EnginesCompanionProtocolProgramsAndApps) {
    EXPECT_THAT(read_engines(parsed(R"(["^3"])")), HasValue(Engines{"^3"}));
    // Null is a successful read that yields no protocol: the outer result has a value and the
    // optional inside it is empty.
    EXPECT_THAT(read_companion_protocol(parsed("null")), HasValue(std::optional<CompanionProtocol>{}));
    EXPECT_THAT(read_companion_protocol(parsed(R"(["p", "^1"])")), HasValue(std::optional{CompanionProtocol{"p", "^1"}}));
    // One list may mix both forms, and in the object form the order in which keys are written does
    // not matter.
    EXPECT_THAT(read_programs(parsed(R"([["git", "why"], {"why": "w", "program": "p"}])")),
                HasValue(std::vector<Program>{{"git", "why"}, {"p", "w"}}));
    // Only the first two elements are required. To give the windows name alone, a null has to fill
    // the macos position before it.
    EXPECT_THAT(read_device_apps(parsed(R"([["v", "w"], ["v", "w", null, "v.exe"]])")),
                HasValue(std::vector<DeviceApp>{{"v", "w"}, {"v", "w", std::nullopt, "v.exe"}}));
    // "zeta" sorts after "api", so the bad value of `api` is reported; "aaa" sorts before it, so
    // there the unknown key is.
    const Refusal engines[] = {
        {"[]", "invalid length 0, expected struct Engines with 1 element"},
        {R"({"zeta": 1, "api": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"aaa": 1, "api": 5})", "unknown field `aaa`, expected `api`"},
        {"null", "invalid type: null, expected struct Engines"},
    };
    read_cases::expect_refusals(read_engines, engines);
    // The first text has an unknown key and also lacks `range`. The unknown key is reported, since
    // missing keys are checked last.
    const Refusal protocols[] = {
        {R"({"id": "p", "x": 1})", "unknown field `x`, expected `id` or `range`"},
        {R"(["p"])", "invalid length 1, expected struct CompanionProtocol with 2 elements"},
        {R"({"id": "p"})", "missing field `range`"},
        {"5", "invalid type: integer `5`, expected struct CompanionProtocol"},
    };
    read_cases::expect_refusals(read_companion_protocol, protocols);
    const Refusal programs[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"(["git"])", "invalid type: string \"git\", expected struct Program"},
        {"[[]]", "invalid length 0, expected struct Program with 2 elements"},
        {R"([{"program": "git", "reason": "x"}])", "unknown field `reason`, expected `program` or `why`"},
    };
    read_cases::expect_refusals(read_programs, programs);
    const Refusal apps[] = {
        {R"([["v"]])", "invalid length 1, expected struct DeviceApp with 5 elements"},
        {R"([["v", "w", null, null, null, null]])", "invalid length 6, expected fewer elements in array"},
        {R"([{"id": "v", "why": "w", "mac": "x"}])",
         "unknown field `mac`, expected one of `id`, `why`, `macos`, `windows`, `linux`"},
        {R"([{"id": "v", "why": "w", "linux": 1}])", "invalid type: integer `1`, expected a string"},
        {"[5]", "invalid type: integer `5`, expected struct DeviceApp"},
    };
    read_cases::expect_refusals(read_device_apps, apps);
}

// The type of the JSON value picks the alternative, and nothing is converted: 2 is an unsigned
// integer, 2.0 a double and "2" stays a string.
TEST(ManifestSectionRecords, MetadataTriesBooleanNumberStringThenStrings) {
    EXPECT_THAT(read_metadata_value(parsed("true")), HasValue(MetadataValue{true}));
    EXPECT_THAT(read_metadata_value(parsed("2")), HasValue(MetadataValue{Number{std::uint64_t{2}}}));
    EXPECT_THAT(read_metadata_value(parsed("2.0")), HasValue(MetadataValue{Number{2.0}}));
    EXPECT_THAT(read_metadata_value(parsed("-2")), HasValue(MetadataValue{Number{std::int64_t{-2}}}));
    EXPECT_THAT(read_metadata_value(parsed(R"("2")")), HasValue(MetadataValue{std::string("2")}));
    EXPECT_THAT(read_metadata_value(parsed(R"(["a", "a"])")), HasValue(MetadataValue{Strings{"a", "a"}}));
    EXPECT_THAT(read_metadata_value(parsed("[]")), HasValue(MetadataValue{Strings{}}));
    EXPECT_THAT(read_metadata(parsed("null")), HasValue(std::optional<Metadata>{}));
    // A value that fits no alternative gets this one message, whatever is wrong inside it. `["a",
    // 1]` does not report its integer element, only that nothing matched.
    const char* none = "data did not match any variant of untagged enum MetadataValue";
    const Refusal values[] = {{"null", none}, {"{}", none}, {R"(["a", 1])", none}, {"[[]]", none}};
    read_cases::expect_refusals(read_metadata_value, values);
    // One bad entry fails the whole map, although `b` would read. Null is accepted in place of the
    // map but not as a value within it. Metadata has no array form, so even an empty array is
    // refused.
    const Refusal maps[] = {
        {"[]", "invalid type: sequence, expected a map"},
        {R"({"a": null, "b": true})", none},
        {"5", "invalid type: integer `5`, expected a map"},
    };
    read_cases::expect_refusals(read_metadata, maps);
}

} // namespace
