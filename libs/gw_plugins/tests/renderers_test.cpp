// Renderers and event subscriptions: a renderer's array form past its optional schema
// range, trust, and the scope and durability of a subscription.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::first;
using read_cases::Refusal;
using read_cases::value;

TEST(ManifestRenderers, ReadsObjectAndArrayForms) {
    // The schema range, trust and platforms stay unset here, so the three texts below must leave
    // them without a value.
    Renderer r{.id = "r", .content_types = {"text/x-a"}, .entry = "r.js"};
    EXPECT_EQ(first(read_renderers, R"({"id": "r", "contentTypes": ["text/x-a"], "entry": "r.js"})"), r);
    // The null holds the place of the optional schema range. Without it "r.js" would be read as
    // the range and `entry` would be missing. Trust and platforms come after the last required
    // element, so the array may simply end before them.
    EXPECT_EQ(first(read_renderers, R"(["r", ["text/x-a"], null, "r.js"])"), r);
    // A null for an optional key reads the same as leaving the key out.
    EXPECT_EQ(first(read_renderers, R"({"id": "r", "contentTypes": ["text/x-a"], "entry": "r.js", "trust": null})"), r);
    // All six positions are filled here, so each optional field must come back set. The content
    // type list is required but may be empty.
    auto full = first(read_renderers, R"(["r", [], "^1", "r.js", {"bundled": null}, ["x"]])");
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->content_types.empty());
    EXPECT_EQ(full->schema_range, std::optional<std::string>{"^1"});
    EXPECT_EQ(full->trust, std::optional{Trust::bundled});
    EXPECT_EQ(full->platforms, std::optional{Strings{"x"}});
    EXPECT_EQ(value(read_renderers, "[]"), std::optional{std::vector<Renderer>{}});
}

// Each text breaks one rule in a whole list, and the message must match to the letter, including
// how the offending value is quoted.
TEST(ManifestRenderers, Refusals) {
    // The number in a too-short message is the position of the first required element that is
    // absent, not the array's length. `["r", []]` has two elements but reports 3: the schema range
    // at position 2 is optional and passed over, and `entry` at position 3 stops the read. Adding
    // the null gives the same 3, while `["r"]` stops at position 1. Null is refused for
    // `contentTypes` and `entry`, which are required.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"(["r"])", "invalid type: string \"r\", expected struct Renderer"},
        {"[true]", "invalid type: boolean `true`, expected struct Renderer"},
        {"[null]", "invalid type: null, expected struct Renderer"},
        {"[[]]", "invalid length 0, expected struct Renderer with 6 elements"},
        {R"([["r"]])", "invalid length 1, expected struct Renderer with 6 elements"},
        {R"([["r", []]])", "invalid length 3, expected struct Renderer with 6 elements"},
        {R"([["r", [], null]])", "invalid length 3, expected struct Renderer with 6 elements"},
        {R"([["r", [], null, "e", null, null, 1]])", "invalid length 7, expected fewer elements in array"},
        {R"([{"id": "r", "contentTypes": null, "entry": "e"}])", "invalid type: null, expected a sequence"},
        {R"([{"id": "r", "contentTypes": [], "entry": null}])", "invalid type: null, expected a string"},
        {R"([{"id": "r", "contentTypes": [], "entry": "e", "trust": "full"}])",
         "unknown variant `full`, expected `bundled`"},
        {R"([{"id": "r", "entry": "e"}])", "missing field `contentTypes`"},
        {R"([{"id": "r", "contentTypes": [], "entry": "e", "kind": 1}])",
         "unknown field `kind`, expected one of `id`, `contentTypes`, `schemaRange`, `entry`, `trust`, `platforms`"},
    };
    read_cases::expect_refusals(read_renderers, cases);
}

// The subscription has four required fields and no optional one, so its array form needs exactly
// four elements. Durability is written once as a map to null and once as a plain string, and both
// must give the same record.
TEST(ManifestEventSubscriptions, ReadsAndRefuses) {
    EventSubscription e{.id = "s", .event = "e", .scope = Scope::workspace, .durability = Durability::persistent};
    EXPECT_EQ(first(read_event_subscriptions,
                    R"({"id": "s", "event": "e", "scope": "workspace", "durability": {"persistent": null}})"),
              e);
    EXPECT_EQ(first(read_event_subscriptions, R"(["s", "e", "workspace", "persistent"])"), e);
    // Variant names are matched by case, so "Workspace" is unknown although "workspace" reads.
    // Null is no variant either and fails on its type, before names are compared. In the
    // three-element array the missing durability is at position 3, which is the number reported.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {"[1]", "invalid type: integer `1`, expected struct EventSubscription"},
        {R"([["s", "e", "host"]])", "invalid length 3, expected struct EventSubscription with 4 elements"},
        {R"([["s", "e", "host", "ephemeral", 1]])", "invalid length 5, expected fewer elements in array"},
        {R"([{"id": "s", "event": "e", "scope": null, "durability": "ephemeral"}])",
         "invalid type: null, expected string or map"},
        {R"([{"id": "s", "event": "e", "scope": "Workspace", "durability": "ephemeral"}])",
         "unknown variant `Workspace`, expected one of `host`, `workspace`, `session`"},
        {R"([{"id": "s", "event": "e", "scope": "host", "durability": "forever"}])",
         "unknown variant `forever`, expected `ephemeral` or `persistent`"},
        {R"([{"id": "s", "event": "e", "scope": "host", "durability": null}])",
         "invalid type: null, expected string or map"},
        {R"([{"id": "s", "event": "e", "scope": "host"}])", "missing field `durability`"},
        {R"([{"id": "s", "event": null, "scope": "host", "durability": "ephemeral"}])",
         "invalid type: null, expected a string"},
        {R"([{"id": "s", "event": "e", "scope": "host", "durability": "ephemeral", "x": 1}])",
         "unknown field `x`, expected one of `id`, `event`, `scope`, `durability`"},
        // An unknown key beats the missing `durability` found only after every entry.
        {R"([{"id": "s", "x": 1}])", "unknown field `x`, expected one of `id`, `event`, `scope`, `durability`"},
    };
    read_cases::expect_refusals(read_event_subscriptions, cases);
}

} // namespace
