// Keybindings, themes and settings: the array forms' positions past optional rows, the
// enumerations of a theme and a setting, and the Scalar and EnumValue unions keeping the
// number's representation.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::first;
using read_cases::Refusal;
using read_cases::value;

// Tail of the unknown-field message. The last check of the refusals appends it to a prefix, while
// the table there spells the same list out in full.
constexpr const char* keybinding_keys = "one of `command`, `key`, `mac`, `win`, `linux`, `when`";

// An object is read by key name, an array by position: `command`, `key`, `mac`, `win`, `linux`,
// `when`. Both forms must end in an equal Keybinding, and an array may stop early once the two
// required strings are there.
TEST(ManifestKeybindings, ReadsObjectAndArrayForms) {
    // Only the required fields are set, so the three spellings that follow pass only if the other
    // four come out empty.
    Keybinding minimal{.command = "c", .key = "ctrl+k"};
    EXPECT_EQ(first(read_keybindings, R"({"command": "c", "key": "ctrl+k"})"), minimal);
    EXPECT_EQ(first(read_keybindings, R"(["c", "ctrl+k"])"), minimal);
    // A null under an optional key counts as the key being left out; under a required key it is
    // refused, as the table of refusals shows for `key`.
    EXPECT_EQ(first(read_keybindings, R"({"command": "c", "key": "ctrl+k", "when": null})"), minimal);
    // The null holds the place of `win`. Without it "alt+k" would move to index 3 and be read as
    // the Windows key, and "editorFocus" as the Linux one.
    EXPECT_EQ(first(read_keybindings, R"(["c", "k", "cmd+k", null, "alt+k", "editorFocus"])"),
              (Keybinding{.command = "c", .key = "k", .mac = "cmd+k", .linux = "alt+k", .when = "editorFocus"}));
    // An empty list is a successful read of no keybindings, unlike `null`, which is refused.
    EXPECT_EQ(value(read_keybindings, "[]"), std::optional{std::vector<Keybinding>{}});
}

// The outermost array is the list itself, so `["c"]` fails because a string stands where a
// keybinding should, and only `[["c"]]` reaches the array form. Too short and too long arrays get
// different messages: one element stops at the missing `key`, index 1, while seven elements exceed
// the six fields.
TEST(ManifestKeybindings, Refusals) {
    // Key names are case sensitive (`Mac` is unknown), and an unknown name is reported even when a
    // required key is missing too: the row with `keys` has no `key`, yet the message is about
    // `keys`.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {"{}", "invalid type: map, expected a sequence"},
        {R"(["c"])", "invalid type: string \"c\", expected struct Keybinding"},
        {"[[]]", "invalid length 0, expected struct Keybinding with 6 elements"},
        {R"([["c"]])", "invalid length 1, expected struct Keybinding with 6 elements"},
        {R"([["c", "k", null, null, null, null, null]])", "invalid length 7, expected fewer elements in array"},
        {R"([{"command": "c", "key": null}])", "invalid type: null, expected a string"},
        {R"([{"command": "c", "key": "k", "Mac": "x"}])", "unknown field `Mac`, expected one of `command`, `key`, `mac`, "
                                                          "`win`, `linux`, `when`"},
        {R"([{"command": "c", "keys": "k"}])", "unknown field `keys`, expected one of `command`, `key`, `mac`, `win`, "
                                               "`linux`, `when`"},
        {R"([{"key": "k"}])", "missing field `command`"},
        {R"([{"command": "c"}])", "missing field `key`"},
    };
    read_cases::expect_refusals(read_keybindings, cases);
    // The object lacks both required keys as well, so this also pins that the unknown name is
    // reported ahead of `missing field`.
    EXPECT_EQ(failure(read_keybindings, R"([{"x": 1}])"), std::string("unknown field `x`, expected ") + keybinding_keys);
}

TEST(ManifestThemes, ReadsModeAndContrast) {
    // `contrast` and `family` stay empty here, so an absent key, a null key and a null array
    // element must all give this same value.
    Theme dark{.id = "t", .label = "T", .mode = ThemeMode::dark, .path = "t.json"};
    EXPECT_EQ(first(read_themes, R"({"id": "t", "label": "T", "mode": "dark", "path": "t.json"})"), dark);
    EXPECT_EQ(first(read_themes, R"({"id": "t", "label": "T", "mode": "dark", "contrast": null, "path": "t.json"})"), dark);
    // The optional `contrast` and `family` sit at indexes 3 and 4, before the required `path`, so
    // the array form has to write their nulls out to bring "t.json" to index 5.
    EXPECT_EQ(first(read_themes, R"(["t", "T", "dark", null, null, "t.json"])"), dark);
    Theme more = dark;
    more.contrast = ThemeContrast::more;
    more.family = "f";
    EXPECT_EQ(first(read_themes, R"({"id": "t", "label": "T", "mode": "dark", "contrast": "more", "family": "f",
        "path": "t.json"})"),
              more);
    // An enumeration may also be written as a map with one key, the variant's name, and a null
    // value: `{"dark": null}` equals "dark". Here the map form is used for the required and the
    // optional enumeration alike.
    EXPECT_EQ(first(read_themes, R"(["t", "T", {"dark": null}, {"more": null}, "f", "t.json"])"), more);
}

// The length in a message is the index of the first required element that is missing, not always
// the size of the array. `["t", "T"]` stops at `mode`, index 2. With "dark" present, the optional
// indexes 3 and 4 are passed over and `path` is missed at index 5, so arrays of three, four and
// five elements all report 5.
TEST(ManifestThemes, Refusals) {
    // The map form of `mode` needs exactly one key, so both the empty map and the one with two
    // keys are refused, and the value under the key must be null: `{"light": 1}` fails on the 1.
    const Refusal cases[] = {
        {"[[]]", "invalid length 0, expected struct Theme with 6 elements"},
        {R"([["t"]])", "invalid length 1, expected struct Theme with 6 elements"},
        {R"([["t", "T"]])", "invalid length 2, expected struct Theme with 6 elements"},
        // Only the whole six-element array reads: `path` is last and required.
        {R"([["t", "T", "dark"]])", "invalid length 5, expected struct Theme with 6 elements"},
        {R"([["t", "T", "dark", null]])", "invalid length 5, expected struct Theme with 6 elements"},
        {R"([["t", "T", "dark", null, null]])", "invalid length 5, expected struct Theme with 6 elements"},
        {R"([["t", "T", "dark", null, null, "p", 1]])", "invalid length 7, expected fewer elements in array"},
        {R"([{"id": "t", "label": "T", "mode": null, "path": "p"}])", "invalid type: null, expected string or map"},
        {R"([{"id": "t", "label": "T", "mode": "dark", "contrast": "less", "path": "p"}])",
         "unknown variant `less`, expected `more`"},
        {R"([{"id": "t", "label": "T", "mode": "dim", "path": "p"}])", "unknown variant `dim`, expected `light` or `dark`"},
        {R"([{"id": "t", "label": "T", "mode": {"light": null, "dark": null}, "path": "p"}])",
         "invalid value: map, expected map with a single key"},
        {R"([{"id": "t", "label": "T", "mode": {}, "path": "p"}])", "invalid value: map, expected map with a single key"},
        {R"([{"id": "t", "label": "T", "mode": {"light": 1}, "path": "p"}])", "invalid type: integer `1`, expected unit"},
        {R"([{"id": "t", "label": "T", "mode": "dark"}])", "missing field `path`"},
        {R"([{"id": "t", "path": "p"}])", "missing field `label`"},
        {R"([{"id": "t", "label": "T", "mode": "dark", "path": "p", "name": "n"}])",
         "unknown field `name`, expected one of `id`, `label`, `mode`, `contrast`, `family`, `path`"},
        {"[\"t\"]", "invalid type: string \"t\", expected struct Theme"},
    };
    read_cases::expect_refusals(read_themes, cases);
}

// Scalar tries a boolean, a number and a string, and a number keeps the form it was written in:
// non-negative integers are unsigned, negative ones signed, and text with a fraction is a double.
TEST(ManifestScalar, KeepsTheNumbersRepresentation) {
    EXPECT_EQ(value(read_scalar, "true"), Scalar{true});
    EXPECT_EQ(value(read_scalar, "3"), Scalar{Number{std::uint64_t{3}}});
    // Zero belongs to the unsigned side; only a negative integer gives the signed alternative.
    EXPECT_EQ(value(read_scalar, "0"), Scalar{Number{std::uint64_t{0}}});
    EXPECT_EQ(value(read_scalar, "-3"), Scalar{Number{std::int64_t{-3}}});
    EXPECT_EQ(value(read_scalar, "3.0"), Scalar{Number{3.0}});
    EXPECT_EQ(value(read_scalar, "2.5"), Scalar{Number{2.5}});
    // The largest 64-bit unsigned value fits neither a signed 64-bit integer nor, exactly, a
    // double, so it survives only if the unsigned form is kept.
    EXPECT_EQ(value(read_scalar, "18446744073709551615"), Scalar{Number{UINT64_MAX}});
    // Quoted text stays a string even when it spells a boolean or a number; nothing is converted
    // on the way.
    EXPECT_EQ(value(read_scalar, R"("true")"), Scalar{std::string("true")});
    EXPECT_EQ(value(read_scalar, R"("1")"), Scalar{std::string("1")});
    // Numerically equal values still compare unequal when their representation differs: unsigned 3
    // against double 3.0.
    EXPECT_NE(value(read_scalar, "3"), value(read_scalar, "3.0"));
    // The union reports one fixed message whatever it was given, so the text is streamed into the
    // assertion to tell which input failed.
    for (const char* text : {"null", "[]", "{}", "[true]"})
        EXPECT_EQ(failure(read_scalar, text), "data did not match any variant of untagged enum Scalar") << text;
}

TEST(ManifestScalar, EnumValueHasNoBoolean) {
    // Order and repetition are kept: the second 1 is still there as the fifth element. Each number
    // has its own representation within one list, here unsigned, signed and double.
    EXPECT_EQ(value(read_enum_values, R"([1, "a", -2, 1.5, 1])"),
              (std::optional<std::vector<EnumValue>>{{Number{std::uint64_t{1}}, std::string("a"), Number{std::int64_t{-2}},
                                                      Number{1.5}, Number{std::uint64_t{1}}}}));
    // The outer optional tells that reading succeeded, the inner one that there is no list. `null`
    // is therefore a success without a value, not a failure.
    EXPECT_EQ(value(read_enum_values, "null"), std::make_optional(std::optional<std::vector<EnumValue>>{}));
    // An empty list differs from `null`: the inner optional holds a vector with no elements.
    EXPECT_EQ(value(read_enum_values, "[]"), std::optional{std::vector<EnumValue>{}});
    // One unfit element refuses the whole list, even after a good one as in `[1, null]`. The last
    // two rows fail earlier, because the value is not a list at all.
    const Refusal cases[] = {
        {"[true]", "data did not match any variant of untagged enum EnumValue"},
        {"[1, null]", "data did not match any variant of untagged enum EnumValue"},
        {"[[1]]", "data did not match any variant of untagged enum EnumValue"},
        {R"("a")", "invalid type: string \"a\", expected a sequence"},
        {"{}", "invalid type: map, expected a sequence"},
    };
    read_cases::expect_refusals(read_enum_values, cases);
}

TEST(ManifestSettings, ReadsEveryKey) {
    auto s = first(read_settings, R"({"id": "s", "title": "S", "description": "d", "scope": "workspace",
        "type": "number", "default": 1, "enum": [1, 2], "minimum": 1, "maximum": -2.5})");
    // The checks that follow dereference the optional, so a failed read has to end the test here.
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (Setting{.id = "s",
                           .title = "S",
                           .description = "d",
                           .scope = SettingScope::workspace,
                           .type = SettingType::number,
                           .default_value = Number{std::uint64_t{1}},
                           .enum_values = std::vector<EnumValue>{Number{std::uint64_t{1}}, Number{std::uint64_t{2}}},
                           .minimum = 1.0,
                           .maximum = -2.5}));
    // A default that does not fit the type is the validation's business.
    auto mismatch = first(read_settings, R"({"id": "s", "title": "S", "scope": "host", "type": "number", "default": "abc",
        "minimum": null})");
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->default_value, Scalar{std::string("abc")});
    // A null `minimum` and an `enum` that is not mentioned both leave their optional empty.
    EXPECT_FALSE(mismatch->minimum.has_value());
    EXPECT_FALSE(mismatch->enum_values.has_value());
}

// Positions are `id`, `title`, `description`, `scope`, `type`, `default`, `enum`, `minimum`,
// `maximum`. The last required one is `default` at index 5, so six elements are the shortest array
// that reads.
TEST(ManifestSettings, ArrayFormPassesOverTheOptionalDescription) {
    Setting six{.id = "s", .title = "S", .scope = SettingScope::device, .type = SettingType::boolean, .default_value = false};
    EXPECT_EQ(first(read_settings, R"(["s", "S", null, "device", "boolean", false])"), six);
    // Writing the three trailing optionals as nulls gives the same setting as leaving them off.
    EXPECT_EQ(first(read_settings, R"(["s", "S", null, "device", "boolean", false, null, null, null])"), six);
    // `["s", "S"]` reports 3 although it has two elements: the optional `description` at index 2
    // is passed over and `scope` at index 3 is the first one missed. Adding the null changes
    // nothing, and from there on each further element moves the number by one.
    const Refusal cases[] = {
        {"[[]]", "invalid length 0, expected struct Setting with 9 elements"},
        {R"([["s"]])", "invalid length 1, expected struct Setting with 9 elements"},
        {R"([["s", "S"]])", "invalid length 3, expected struct Setting with 9 elements"},
        {R"([["s", "S", null]])", "invalid length 3, expected struct Setting with 9 elements"},
        {R"([["s", "S", null, "device"]])", "invalid length 4, expected struct Setting with 9 elements"},
        {R"([["s", "S", null, "device", "boolean"]])", "invalid length 5, expected struct Setting with 9 elements"},
        {R"([["s", "S", null, "device", "boolean", false, null, null, null, 0]])",
         "invalid length 10, expected fewer elements in array"},
    };
    read_cases::expect_refusals(read_settings, cases);
}

TEST(ManifestSettings, Refusals) {
    // Numbers are not taken from other types: the string "1" is refused for `minimum` and `true`
    // for `maximum`. A null `scope` or `type` is refused as the wrong type, while an absent one is
    // a missing field.
    const Refusal cases[] = {
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "number"}])", "missing field `default`"},
        {R"([{"id": "s", "title": "S", "type": "number"}])", "missing field `scope`"},
        {R"([{"id": "s", "title": "S", "scope": "host", "default": 1}])", "missing field `type`"},
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "number", "default": null}])",
         "data did not match any variant of untagged enum Scalar"},
        // `default` sorts before `type`, so the union's failure wins over the unknown name.
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "integer", "default": null}])",
         "data did not match any variant of untagged enum Scalar"},
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "integer", "default": 1}])",
         "unknown variant `integer`, expected one of `boolean`, `number`, `string`"},
        {R"([{"id": "s", "title": "S", "scope": "global", "type": "number", "default": 1}])",
         "unknown variant `global`, expected one of `device`, `host`, `workspace`"},
        {R"([{"id": "s", "title": "S", "scope": null, "type": "number", "default": 1}])",
         "invalid type: null, expected string or map"},
        {R"([{"id": "s", "title": "S", "scope": "host", "type": null, "default": 1}])",
         "invalid type: null, expected string or map"},
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "number", "default": 1, "minimum": "1"}])",
         "invalid type: string \"1\", expected f64"},
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "number", "default": 1, "maximum": true}])",
         "invalid type: boolean `true`, expected f64"},
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "number", "default": 1, "enum": "a"}])",
         "invalid type: string \"a\", expected a sequence"},
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "number", "default": 1, "enum": [true]}])",
         "data did not match any variant of untagged enum EnumValue"},
        {R"([{"id": "s", "title": "S", "scope": "host", "type": "number", "default": 1, "step": 1}])",
         "unknown field `step`, expected one of `id`, `title`, `description`, `scope`, `type`, `default`, `enum`, "
         "`minimum`, `maximum`"},
        {"[5]", "invalid type: integer `5`, expected struct Setting"},
        {"null", "invalid type: null, expected a sequence"},
    };
    read_cases::expect_refusals(read_settings, cases);
}

} // namespace
