// The one enumeration rule over every type's names: the unknown-variant message of each
// type in its own order, the name matched before the value under a single key, the
// required readers refusing null and the optional ones giving none.
#include "gw_plugins/enums.hpp"
#include "gw_plugins/section.hpp"

#include "read_cases.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::parsed;
using read_cases::Refusal;
using test_support::HasValue;

template <class E, class Resolve>
std::string unknown(Resolve resolve) {
    // The null pointer stands for a bare name with no value under it, so the name alone decides
    // the result.
    auto r = resolve("nope", nullptr);
    // If a resolver ever accepted `nope`, the text `<read>` would match none of the expected
    // messages, and the test would fail readably instead of asking a good result for its error.
    return r ? "<read>" : r.error().message;
}

TEST(ManifestEnums, EveryResolverListsItsOwnNamesInDeclarationOrder) {
    // The wording depends on how many names a type has: three or more are listed after "one of",
    // two are joined by "or", and a single one stands alone, as for `more`, `bundled` and
    // `terminal`. Adding a second or third name to a type therefore changes the sentence and not
    // only the list.
    EXPECT_EQ(unknown<Scope>(read_scope), "unknown variant `nope`, expected one of `host`, `workspace`, `session`");
    EXPECT_EQ(unknown<ClientPlatform>(read_client_platform),
              "unknown variant `nope`, expected one of `macos`, `windows`, `linux`, `ios`, `android`, `web`, `desktop`, "
              "`mobile`");
    // The gateway's four names are the first four of the device's six. The two windows names
    // belong to devices alone, so the lists have to stay separate.
    EXPECT_EQ(unknown<GatewayPlatform>(read_gateway_platform),
              "unknown variant `nope`, expected one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`");
    EXPECT_EQ(unknown<DevicePlatform>(read_device_platform),
              "unknown variant `nope`, expected one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`, "
              "`windows-x64`, `windows-arm64`");
    EXPECT_EQ(unknown<ThemeMode>(read_theme_mode), "unknown variant `nope`, expected `light` or `dark`");
    EXPECT_EQ(unknown<ThemeContrast>(read_theme_contrast), "unknown variant `nope`, expected `more`");
    EXPECT_EQ(unknown<SettingScope>(read_setting_scope),
              "unknown variant `nope`, expected one of `device`, `host`, `workspace`");
    EXPECT_EQ(unknown<SettingType>(read_setting_type),
              "unknown variant `nope`, expected one of `boolean`, `number`, `string`");
    EXPECT_EQ(unknown<ViewRole>(read_view_role),
              "unknown variant `nope`, expected one of `navigation`, `conversation`, `composer`, `auxiliary`");
    // View contexts begin with `global` where scopes begin with `host`. The other two names are
    // the same, so a mix-up of the two types would show only in the first name.
    EXPECT_EQ(unknown<ViewContext>(read_view_context),
              "unknown variant `nope`, expected one of `global`, `workspace`, `session`");
    EXPECT_EQ(unknown<Presentation>(read_presentation),
              "unknown variant `nope`, expected one of `native`, `webview`, `component`");
    EXPECT_EQ(unknown<ViewLoad>(read_view_load), "unknown variant `nope`, expected `lazy` or `eager`");
    EXPECT_EQ(unknown<Trust>(read_trust), "unknown variant `nope`, expected `bundled`");
    EXPECT_EQ(unknown<Durability>(read_durability), "unknown variant `nope`, expected `ephemeral` or `persistent`");
    EXPECT_EQ(unknown<SideEffect>(read_side_effect),
              "unknown variant `nope`, expected one of `none`, `read`, `write`, `external`");
    EXPECT_EQ(unknown<HookRead>(read_hook_read),
              "unknown variant `nope`, expected one of `prompt`, `toolInput`, `toolOutput`, `transcript`, `usage`");
    EXPECT_EQ(unknown<FenceWhen>(read_fence_when), "unknown variant `nope`, expected `final` or `live`");
    EXPECT_EQ(unknown<SlashKind>(read_slash_kind), "unknown variant `nope`, expected `prompt` or `command`");
    EXPECT_EQ(unknown<McpScope>(read_mcp_scope), "unknown variant `nope`, expected `workspace` or `session`");
    // The same three words as for the setting type, but with `string` before `number`.
    EXPECT_EQ(unknown<ContextKeyType>(read_context_key_type),
              "unknown variant `nope`, expected one of `boolean`, `string`, `number`");
    EXPECT_EQ(unknown<LoginMode>(read_login_mode), "unknown variant `nope`, expected `terminal`");
    // These two readers take a parsed value instead of a name and a pointer, so the bad name is
    // passed as JSON text, with its quotes inside the raw literal.
    EXPECT_EQ(failure(read_realm, R"("nope")"), "unknown variant `nope`, expected one of `client`, `gateway`, `device`");
    EXPECT_EQ(failure(read_location, R"("nope")"),
              "unknown variant `nope`, expected one of `left`, `main`, `right`, `bottom`");
}

TEST(ManifestEnums, SettingTypeAndContextKeyTypeKeepTheirOwnOrder) {
    // Both types know the words `number` and `string` but at swapped positions, so sharing one
    // name table between them would turn one into the other without any error.
    EXPECT_EQ(read_setting_type("number", nullptr), SettingType::number);
    EXPECT_EQ(read_setting_type("string", nullptr), SettingType::string);
    EXPECT_EQ(read_context_key_type("number", nullptr), ContextKeyType::number);
    EXPECT_EQ(read_context_key_type("string", nullptr), ContextKeyType::string);
    // Counting from 0, `number` is 1 in boolean, number, string and 2 in boolean, string, number.
    // These lines pin the enumerators to the same order as the names in the messages.
    EXPECT_EQ(static_cast<int>(SettingType::number), 1);
    EXPECT_EQ(static_cast<int>(ContextKeyType::number), 2);
    // The enumerator's type selects the spelling table, so each type must find its own word
    // despite the different positions.
    EXPECT_EQ(text(SettingType::number), "number");
    EXPECT_EQ(text(ContextKeyType::string), "string");
}

TEST(ManifestEnums, TextsAreTheManifestSpellings) {
    // The text is the spelling used in the manifest, not the enumerator's: `tool_input` becomes
    // `toolInput` in camel case, while platforms take hyphens.
    EXPECT_EQ(text(HookRead::tool_input), "toolInput");
    EXPECT_EQ(text(GatewayPlatform::linux_arm64), "linux-arm64");
    EXPECT_EQ(text(DevicePlatform::windows_arm64), "windows-arm64");
    EXPECT_EQ(text(SideEffect::none), "none");
    EXPECT_EQ(text(Location::main), "main");
    EXPECT_EQ(text(Exchange::vantorel), "vantorel");
}

TEST(ManifestEnums, ResolverMatchesTheNameBeforeTheValueUnderIt) {
    // The resolver takes a pointer to the value under the key, so the parsed values are kept in
    // locals that outlive the calls.
    const auto one = parsed("1");
    const auto null = parsed("null");
    const auto empty = parsed("{}");
    EXPECT_EQ(read_scope("session", nullptr), Scope::session);
    // A pointer to a JSON null is not the same as a null pointer: it stands for the form
    // `{"session": null}`. Both are accepted and give the same result.
    EXPECT_EQ(read_scope("session", &null), Scope::session);
    // Name and value are both wrong here, and only the name is reported. The next line has a good
    // name, so the value's fault comes through.
    EXPECT_EQ(read_scope("nope", &one).error().message,
              "unknown variant `nope`, expected one of `host`, `workspace`, `session`");
    EXPECT_EQ(read_scope("host", &one).error().message, "invalid type: integer `1`, expected unit");
    // Directly read values take only null under the key.
    EXPECT_EQ(read_login_mode("terminal", &empty).error().message, "invalid type: map, expected unit");
    // Whole, byte for byte.
    EXPECT_EQ(read_scope("Host", nullptr).error().message,
              "unknown variant `Host`, expected one of `host`, `workspace`, `session`");
    // The trailing space is kept in the message, which shows that names are not trimmed before
    // matching.
    EXPECT_EQ(read_scope("host ", nullptr).error().message,
              "unknown variant `host `, expected one of `host`, `workspace`, `session`");
}

TEST(ManifestEnums, PlatformKeysResolveFromTheBareName) {
    // These functions take a name and no value, which suits platform names used as the keys of a
    // map, where the value beside the name is a path.
    EXPECT_EQ(gateway_platform_from_name("linux-x64"), GatewayPlatform::linux_x64);
    EXPECT_EQ(device_platform_from_name("windows-arm64"), DevicePlatform::windows_arm64);
    EXPECT_EQ(gateway_platform_from_name("linux-riscv64").error().message,
              "unknown variant `linux-riscv64`, expected one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`");
    // The name is valid for a device, but the gateway's resolver must still refuse it and list
    // only its own four.
    EXPECT_EQ(gateway_platform_from_name("windows-x64").error().message,
              "unknown variant `windows-x64`, expected one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`");
}

TEST(ManifestEnums, RealmReadsTheStringAndTheSingleKeyForms) {
    EXPECT_EQ(read_realm(parsed(R"("device")")), Realm::device);
    EXPECT_EQ(read_realm(parsed(R"({"client": null})")), Realm::client);
    // The map must hold exactly one key, so `{}` and a map with two valid names get the same
    // message. With one key the name is checked first: `{"nope": 1}` reports the name, and
    // `{"client": 1}` the value.
    const Refusal cases[] = {
        {R"({"client": 1})", "invalid type: integer `1`, expected unit"},
        {R"({"nope": 1})", "unknown variant `nope`, expected one of `client`, `gateway`, `device`"},
        {R"({"nope": null})", "unknown variant `nope`, expected one of `client`, `gateway`, `device`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"client": null, "device": null})", "invalid value: map, expected map with a single key"},
        {"null", "invalid type: null, expected string or map"},
        {"[\"client\"]", "invalid type: sequence, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"-1", "invalid type: integer `-1`, expected string or map"},
        {"1.5", "invalid type: floating point `1.5`, expected string or map"},
        {R"("Device")", "unknown variant `Device`, expected one of `client`, `gateway`, `device`"},
    };
    read_cases::expect_refusals(read_realm, cases);
}

TEST(ManifestEnums, RequiredValuesRefuseNullAndOptionalOnesGiveNone) {
    // A required reader has no special case for null, so null falls through to the general rule
    // and is refused like any other value that is neither string nor map.
    EXPECT_EQ(failure(scope_from_value, "null"), "invalid type: null, expected string or map");
    EXPECT_EQ(failure(theme_mode_from_value, "null"), "invalid type: null, expected string or map");
    EXPECT_EQ(failure(side_effect_from_value, "null"), "invalid type: null, expected string or map");
    EXPECT_EQ(failure(login_mode_from_value, "null"), "invalid type: null, expected string or map");
    EXPECT_EQ(failure(read_location, "null"), "invalid type: null, expected string or map");
    // These readers return an optional, and null gives a successful read that holds none. A caller
    // has to tell that apart from an error.
    EXPECT_THAT(theme_contrast_from_value(parsed("null")), HasValue(std::optional<ThemeContrast>{}));
    EXPECT_THAT(view_load_from_value(parsed("null")), HasValue(std::optional<ViewLoad>{}));
    EXPECT_THAT(trust_from_value(parsed("null")), HasValue(std::optional<Trust>{}));
    EXPECT_THAT(fence_when_from_value(parsed("null")), HasValue(std::optional<FenceWhen>{}));
    // Here the null lies under the key, so the value as a whole is a map and gives `live`, not
    // none.
    EXPECT_THAT(fence_when_from_value(parsed(R"({"live": null})")), HasValue(std::optional{FenceWhen::live}));
    // The optional readers apply the same rule once null is ruled out.
    EXPECT_EQ(failure(trust_from_value, R"({"bundled": 1})"), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(failure(fence_when_from_value, "true"), "invalid type: boolean `true`, expected string or map");
}

TEST(ManifestEnums, OptionalListsTestNullFirstButRefuseANullElement) {
    // Null and an empty list stay distinct: the first gives no list, the second a list with
    // nothing in it. Code that treats them alike would lose that difference.
    EXPECT_THAT(read_hook_reads(parsed("null")), HasValue(std::optional<std::vector<HookRead>>{}));
    EXPECT_THAT(read_hook_reads(parsed("[]")), HasValue(std::optional{std::vector<HookRead>{}}));
    // Elements may mix the string and the single-key form. Order and repeats are kept, so `prompt`
    // appears twice in the result.
    EXPECT_THAT(read_hook_reads(parsed(R"(["prompt", {"usage": null}, "prompt"])")),
                HasValue(std::optional{(std::vector{HookRead::prompt, HookRead::usage, HookRead::prompt})}));
    EXPECT_THAT(read_locations(parsed(R"(["left", "left"])")), 
                HasValue(std::optional{(std::vector{Location::left, Location::left})}));
    // Elements are read in order and the first fault ends the read: in `["left", "top", 3]` the
    // name `top` is reported and the 3 is not. The single-key form is valid for an element but not
    // in place of the list.
    const Refusal cases[] = {
        {R"(["left", null])", "invalid type: null, expected string or map"},
        {R"("left")", "invalid type: string \"left\", expected a sequence"},
        {R"({"left": null})", "invalid type: map, expected a sequence"},
        {R"(["left", "top", 3])", "unknown variant `top`, expected one of `left`, `main`, `right`, `bottom`"},
    };
    read_cases::expect_refusals(read_locations, cases);
    // Both names are valid hook reads, so the refusal comes from the number of keys alone.
    EXPECT_EQ(failure(read_hook_reads, R"([{"usage": null, "prompt": null}])"),
              "invalid value: map, expected map with a single key");
}

TEST(ManifestEnums, EdgeCasesOfTheOneRule) {
    const Refusal realm[] = {
        {R"("Client")", "unknown variant `Client`, expected one of `client`, `gateway`, `device`"},
        {R"(" client")", "unknown variant ` client`, expected one of `client`, `gateway`, `device`"},
        {R"({"gateway": true})", "invalid type: boolean `true`, expected unit"},
        {R"({"gateway": {}})", "invalid type: map, expected unit"},
        {R"({"Client": 1})", "unknown variant `Client`, expected one of `client`, `gateway`, `device`"},
        {R"({"client": 1e2})", "invalid type: floating point `100.0`, expected unit"},
        {R"({"client": "a\"\\\n\r\t\u0000\u0001\u001f"})",
         "invalid type: string \"a\\\"\\\\\\n\\r\\t\\0\\u{1}\\u{1f}\", expected unit"},
    };
    read_cases::expect_refusals(read_realm, realm);
    EXPECT_THAT(read_realm(parsed(R"({"gateway": null})")), HasValue(Realm::gateway));
    EXPECT_EQ(failure(view_role_from_value, "5"), "invalid type: integer `5`, expected string or map");
    // The value readers give the same message as the bare name resolvers, including the short form
    // for a type with a single name.
    EXPECT_EQ(failure(theme_contrast_from_value, R"("less")"), "unknown variant `less`, expected `more`");
    EXPECT_EQ(failure(slash_kind_from_value, R"("x")"), "unknown variant `x`, expected `prompt` or `command`");
}

TEST(ManifestEnums, WindowsIsADevicePlatformOnly) {
    // The list readers wrap their result in an optional, while the map reader below returns the
    // map itself, so the expected values have different shapes.
    EXPECT_THAT(read_device_platforms(parsed(R"(["windows-x64"])")),
                HasValue(std::optional{std::vector{DevicePlatform::windows_x64}}));
    EXPECT_EQ(failure(read_gateway_platforms, R"(["windows-x64"])"),
              "unknown variant `windows-x64`, expected one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`");
    EXPECT_THAT(read_device_native_map(parsed(R"({"windows-x64": "w.exe"})")),
                HasValue(std::map<DevicePlatform, std::string>{{DevicePlatform::windows_x64, "w.exe"}}));
    // The same name is refused both as a list element and as a map key, with an identical message,
    // so the two paths must agree on the gateway's names.
    EXPECT_EQ(failure(read_gateway_native_map, R"({"windows-x64": "w.exe"})"),
              "unknown variant `windows-x64`, expected one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`");
}

} // namespace
