// Commands and menus: the Command and MenuItem tables, none against empty, the realm of
// `handler`, `arguments` kept unchanged, `order` as a signed 64-bit integer, the array
// forms' positions and the menus map of lists.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::parsed;
using read_cases::Refusal;
using read_cases::value;

// Feeds a single element's text through read_cases::first with read_commands, so a test can write
// one command without the list around it. The result is an optional, so each caller asserts it
// before dereferencing it.
std::optional<Command> one_command(std::string_view element) { return read_cases::first(read_commands, element); }

TEST(ManifestCommands, ReadsTheThreeRequiredKeysWithEveryOptionalOneNone) {
    auto c = one_command(R"({"id": "a.run", "title": "Run", "handler": "gateway"})");
    ASSERT_TRUE(c);
    // The initializer names three members and leaves the others at their defaults, so this one
    // comparison also covers keys such as `category` and `icon`, which get no check of their own
    // below.
    EXPECT_EQ(*c, (Command{.id = "a.run", .title = "Run", .handler = Realm::gateway}));
    EXPECT_FALSE(c->platforms.has_value());
    EXPECT_FALSE(c->remote_callable.has_value());
    EXPECT_FALSE(c->arguments.has_value());
}

// Gives every key a value, with `handler` in its map form: the realm's name is the single key and
// its value is null. The plain string form is covered by the test above.
TEST(ManifestCommands, ReadsEveryKey) {
    auto c = one_command(R"({"id": "i", "title": "t", "category": "c", "icon": "x.svg", "handler": {"device": null},
        "arguments": {"n": [1, {"deep": null}], "s": "v", "f": 2.5}, "enablement": "a && b", "slash": "/run",
        "remoteCallable": false, "platforms": ["linux", "amiga"]})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->handler, Realm::device);
    // Asserted rather than expected, because the lines after it dereference the optional.
    ASSERT_TRUE(c->arguments);
    EXPECT_EQ(c->arguments->size(), 3u);
    // Compared with the same text parsed on its own, so a null nested inside an argument has to
    // survive as a null. Only a null standing for a whole optional key becomes none.
    EXPECT_EQ(c->arguments->at("n"), parsed(R"([1, {"deep": null}])"));
    EXPECT_TRUE(c->arguments->at("f").is_number_float());
    // Compared with an engaged optional: `false` is a given answer and must not collapse into
    // none, which a plain truth test could not tell apart.
    EXPECT_EQ(c->remote_callable, std::optional{false});
    // "amiga" comes through unchanged: this reader takes platform names as plain strings and does
    // not hold them against a list of known ones.
    EXPECT_EQ(c->platforms, (std::optional<Strings>{{"linux", "amiga"}}));
    EXPECT_EQ(c->enablement, std::optional<std::string>{"a && b"});
}

TEST(ManifestCommands, EmptyArgumentsAndPlatformsAreEmptyNotNone) {
    auto c = one_command(R"({"id": "i", "title": "t", "handler": "client", "arguments": {}, "platforms": []})");
    ASSERT_TRUE(c);
    // An engaged optional holding an empty object is unequal to an empty optional, so this fails
    // if `{}` is ever folded into none. The same holds for the empty list of platforms.
    EXPECT_EQ(c->arguments, std::optional{JsonObject{}});
    EXPECT_EQ(c->platforms, std::optional{Strings{}});
    // An explicit null under these optional keys reads the same as leaving the key out, hence the
    // comparison with a record that has only the three required members.
    auto nulls = one_command(
        R"({"id": "i", "title": "t", "handler": "client", "arguments": null, "platforms": null, "remoteCallable": null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, (Command{.id = "i", .title = "t", .handler = Realm::client}));
}

TEST(ManifestCommands, ArrayFormReadsRowsInTableOrder) {
    // Positions run id, title, category, icon, handler, arguments, enablement, slash,
    // remoteCallable, platforms. The handler sits at index 4, so two nulls must hold the places of
    // category and icon, while everything after the handler is optional and may be left off.
    auto c = one_command(R"(["i", "t", null, null, "client"])");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (Command{.id = "i", .title = "t", .handler = Realm::client}));
    // All ten positions filled: "device" at index 4, `true` at 8 for remoteCallable and the
    // platforms list at 9. Moving a row in the table would shift these values onto the wrong
    // members.
    auto full = one_command(R"(["i", "t", "c", "x", "device", {"a": 1}, "e", "/s", true, ["web"]])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->category, std::optional<std::string>{"c"});
    EXPECT_EQ(full->remote_callable, std::optional{true});
    EXPECT_EQ(full->platforms, std::optional{Strings{"web"}});
}

TEST(ManifestCommands, Refusals) {
    // Each text is the whole list, so an array-form command has two pairs of brackets. `[["i"]]`
    // stops before title at index 1 and reports length 1. `[["i", "t"]]` has two elements but
    // reports 4, because category and icon at 2 and 3 may be missing and handler at 4 is the first
    // row that may not. Eleven elements fill all ten rows and leave one over, which gives the
    // separate surplus message with length 11.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {"{}", "invalid type: map, expected a sequence"},
        {"[7]", "invalid type: integer `7`, expected struct Command"},
        {R"(["a.run"])", "invalid type: string \"a.run\", expected struct Command"},
        // Array forms: the first required row not reached, not the array's length.
        {"[[]]", "invalid length 0, expected struct Command with 10 elements"},
        {R"([["i"]])", "invalid length 1, expected struct Command with 10 elements"},
        {R"([["i", "t"]])", "invalid length 4, expected struct Command with 10 elements"},
        {R"([["i", "t", null]])", "invalid length 4, expected struct Command with 10 elements"},
        {R"([["i", "t", null, null]])", "invalid length 4, expected struct Command with 10 elements"},
        {R"([["i", "t", null, null, "client", null, null, null, null, null, 1]])",
         "invalid length 11, expected fewer elements in array"},
        {R"([[null, "t", null, null, "client"]])", "invalid type: null, expected a string"},
        {R"([["i", "t", null, null, null]])", "invalid type: null, expected string or map"},
        // Object form.
        {R"([{"id": null, "title": "t", "handler": "client"}])", "invalid type: null, expected a string"},
        {R"([{"id": "i", "title": "t", "handler": null}])", "invalid type: null, expected string or map"},
        {R"([{"id": "i", "title": "t", "handler": "Device"}])",
         "unknown variant `Device`, expected one of `client`, `gateway`, `device`"},
        {R"([{"id": "i", "title": "t", "handler": {"device": 1}}])", "invalid type: integer `1`, expected unit"},
        {R"([{"id": "i", "title": "t", "handler": "client", "slash": true}])",
         "invalid type: boolean `true`, expected a string"},
        {R"([{"id": "i", "title": "t", "handler": "client", "remoteCallable": 1}])",
         "invalid type: integer `1`, expected a boolean"},
        {R"([{"id": "i", "title": "t", "handler": "client", "platforms": ["linux", 3]}])",
         "invalid type: integer `3`, expected a string"},
        {R"([{"id": "i", "title": "t", "handler": "client", "platforms": "linux"}])",
         "invalid type: string \"linux\", expected a sequence"},
        {R"([{"id": "i", "title": "t", "handler": "client", "arguments": []}])", "invalid type: sequence, expected a map"},
        {R"([{"id": "i", "title": "t", "handler": "client", "Id": "x"}])",
         "unknown field `Id`, expected one of `id`, `title`, `category`, `icon`, `handler`, `arguments`, `enablement`, "
         "`slash`, `remoteCallable`, `platforms`"},
        // Missing keys in table order, only after every entry.
        {R"([{"id": "i"}])", "missing field `title`"},
        {R"([{"title": "t", "handler": "client"}])", "missing field `id`"},
        {R"([{"id": "i", "title": "t"}])", "missing field `handler`"},
        {R"([{"id": "i", "zzz": 1}])",
         "unknown field `zzz`, expected one of `id`, `title`, `category`, `icon`, `handler`, `arguments`, `enablement`, "
         "`slash`, `remoteCallable`, `platforms`"},
        // Keys in byte order: `handler` sorts before `zzz`, `id` after `aaa`.
        {R"([{"zzz": 1, "handler": 5}])", "invalid type: integer `5`, expected string or map"},
        {R"([{"id": 5, "aaa": 1}])",
         "unknown field `aaa`, expected one of `id`, `title`, `category`, `icon`, `handler`, `arguments`, `enablement`, "
         "`slash`, `remoteCallable`, `platforms`"},
        // The first failing element ends the list.
        {R"([{"id": "i", "title": "t", "handler": "client"}, {"id": 1}, 7])", "invalid type: integer `1`, expected a string"},
    };
    // The list reader itself is passed, not one_command, since cases such as `null` and `{}` are
    // about the outer value.
    read_cases::expect_refusals(read_commands, cases);
}

TEST(ManifestMenus, ReadsLocationsInByteOrderWithTheirLists) {
    // One list mixes both forms. The array row fills command, when, group and order by position,
    // and the object row gives only command and order, so its `when` and `group` stay none.
    auto menus = value(read_menus, R"({"zeta": [], "": [{"command": "a"}], "palette": [["b", "w", "g", -5], {"command": "c",
        "order": 9223372036854775807}]})");
    ASSERT_TRUE(menus);
    // The text gives zeta, the empty name, then palette, while this is written in byte order,
    // where the empty string comes first. An empty location name is accepted as a key, and a
    // location with an empty list keeps its entry instead of being dropped.
    Menus expected{{"", {MenuItem{.command = "a"}}},
                   {"palette",
                    {MenuItem{.command = "b", .when = "w", .group = "g", .order = -5},
                     MenuItem{.command = "c", .order = INT64_MAX}}},
                   {"zeta", {}}};
    EXPECT_EQ(*menus, expected);
    EXPECT_EQ(value(read_menus, "{}"), std::optional{Menus{}});
    // Only `command` is required, so a row of one element is complete. The extra parentheses are
    // needed because the preprocessor would otherwise split the macro's arguments at the commas
    // inside the braces.
    EXPECT_EQ(value(read_menus, R"({"m": [["a"]]})"), (std::optional{Menus{{"m", {MenuItem{.command = "a"}}}}}));
    // The lowest signed 64-bit value. Together with 9223372036854775807 above, it pins both ends
    // of the range `order` can hold.
    EXPECT_EQ(value(read_menus, R"({"m": [{"command": "a", "order": -9223372036854775808}]})")->at("m")[0].order,
              std::optional<std::int64_t>{INT64_MIN});
}

TEST(ManifestMenus, Refusals) {
    // The outer value is a map here, so each item fault sits inside a location's list. An empty
    // row reports length 0 because `command` is row 0, and five elements overrun the four rows and
    // report 5. For `order`, 9223372036854775808 is one past the largest value and is an invalid
    // value, while 1.5 and even 2.0 are an invalid type: a float is not converted, however whole
    // it is.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a map"},
        {"[]", "invalid type: sequence, expected a map"},
        {R"({"m": null})", "invalid type: null, expected a sequence"},
        {R"({"m": {"command": "a"}})", "invalid type: map, expected a sequence"},
        {R"({"m": ["a"]})", "invalid type: string \"a\", expected struct MenuItem"},
        {R"({"m": [7]})", "invalid type: integer `7`, expected struct MenuItem"},
        {R"({"m": [[]]})", "invalid length 0, expected struct MenuItem with 4 elements"},
        {R"({"m": [["a", null, null, 1, 2]]})", "invalid length 5, expected fewer elements in array"},
        {R"({"m": [{"when": "x"}]})", "missing field `command`"},
        {R"({"m": [{"command": null}]})", "invalid type: null, expected a string"},
        {R"({"m": [{"Command": "a"}]})", "unknown field `Command`, expected one of `command`, `when`, `group`, `order`"},
        {R"({"m": [{"command": "a", "order": 9223372036854775808}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"m": [{"command": "a", "order": 1.5}]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"m": [{"command": "a", "order": 2.0}]})", "invalid type: floating point `2.0`, expected i64"},
        {R"({"m": [{"command": "a", "order": true}]})", "invalid type: boolean `true`, expected i64"},
        {R"({"m": [{"command": "a", "order": "1"}]})", "invalid type: string \"1\", expected i64"},
        // Locations in byte order: `a` fails before `b` is looked at.
        {R"({"b": [{"command": 1}], "a": null})", "invalid type: null, expected a sequence"},
    };
    read_cases::expect_refusals(read_menus, cases);
}

} // namespace
