// Context items and declared events.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::first;
using read_cases::parsed;
using read_cases::Refusal;
using read_cases::value;

// An item reads both as an object and as an array in field order: id, title, schemes, handler,
// links, search. The last two may be null or left off the end, so arrays of four and six elements
// give the same item. Three elements are too few because the handler is required, and a seventh is
// refused as well.
TEST(ManifestContextItems, ReadsAndRefuses) {
    ContextItem c{.id = "c", .title = "C", .schemes = {"issue"}, .handler = Realm::gateway};
    EXPECT_EQ(first(read_context_items, R"({"id": "c", "title": "C", "schemes": ["issue"], "handler": "gateway"})"), c);
    EXPECT_EQ(first(read_context_items, R"(["c", "C", ["issue"], "gateway"])"), c);
    EXPECT_EQ(first(read_context_items, R"(["c", "C", ["issue"], "gateway", null, null])"), c);
    // The handler also reads from a map whose key is the realm and whose value is null.
    auto full = first(read_context_items, R"(["c", "C", [], {"device": null}, [], false])");
    ASSERT_TRUE(full);
    // An empty list and a false are kept as given values, not folded into the unset optional that
    // null leaves.
    EXPECT_EQ(full->links, std::optional{Strings{}});
    EXPECT_EQ(full->search, std::optional{false});
    EXPECT_EQ(value(read_context_items, "[]"), std::optional{std::vector<ContextItem>{}});
    const Refusal cases[] = {
        {"{}", "invalid type: map, expected a sequence"},
        {R"(["c"])", "invalid type: string \"c\", expected struct ContextItem"},
        {R"([["c", "C", []]])", "invalid length 3, expected struct ContextItem with 6 elements"},
        {R"([["c", "C", [], "client", null, null, 1]])", "invalid length 7, expected fewer elements in array"},
        {R"([{"id": "c", "title": "C", "schemes": [], "handler": "client", "search": "true"}])",
         "invalid type: string \"true\", expected a boolean"},
        {R"([{"id": "c", "title": "C", "schemes": [], "handler": null}])", "invalid type: null, expected string or map"},
        {R"([{"id": "c", "title": "C", "schemes": []}])", "missing field `handler`"},
        {R"([{"id": "c", "title": "C", "schemes": [], "handler": "client", "x": 1}])",
         "unknown field `x`, expected one of `id`, `title`, `schemes`, `handler`, `links`, `search`"},
    };
    read_cases::expect_refusals(read_context_items, cases);
}

// In the array form the schema is the third element, so an event without a description must hold
// its place with null. The one-element array reports length 2, not 1: the optional description is
// passed over as absent, and reading stops at the schema.
TEST(ManifestEvents, SchemaComesLastAndIsRequired) {
    EXPECT_EQ(first(read_events, R"({"id": "e", "schema": {}})"), (Event{.id = "e"}));
    EXPECT_EQ(first(read_events, R"(["e", null, {}])"), (Event{.id = "e"}));
    auto full = first(read_events, R"({"id": "e", "description": "d", "schema": {"type": "object", "n": [1, 2.5]}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->description, std::optional<std::string>{"d"});
    // The schema is kept as plain JSON, so nested values can be looked up and compared with parsed
    // text.
    EXPECT_EQ(full->schema.at("n"), parsed("[1, 2.5]"));
    const Refusal cases[] = {
        {"{}", "invalid type: map, expected a sequence"},
        {"[[]]", "invalid length 0, expected struct Event with 3 elements"},
        {R"([["e"]])", "invalid length 2, expected struct Event with 3 elements"},
        {R"([["e", "d"]])", "invalid length 2, expected struct Event with 3 elements"},
        {R"([["e", "d", {}, 1]])", "invalid length 4, expected fewer elements in array"},
        {R"([{"id": "e", "schema": []}])", "invalid type: sequence, expected a map"},
        {R"([{"id": "e", "schema": null}])", "invalid type: null, expected a map"},
        {R"([{"id": "e"}])", "missing field `schema`"},
        {R"([{"id": "e", "schema": {}, "x": 1}])", "unknown field `x`, expected one of `id`, `description`, `schema`"},
    };
    read_cases::expect_refusals(read_events, cases);
}

} // namespace
