// Context providers and draft filters: every key required, the scope list with repeats,
// and array forms that need every element.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::first;
using read_cases::Refusal;
using read_cases::value;

// `first` puts each element in brackets, reads the list and hands back its one element. The object
// and the array text are compared with the same `p`, so both forms must fill the same fields, the
// array by position: id, title, handler, scopes.
TEST(ManifestContextProviders, ReadsObjectAndArrayForms) {
    ContextProvider p{.id = "p", .title = "P", .handler = Realm::client, .scopes = {Scope::workspace}};
    EXPECT_EQ(first(read_context_providers, R"({"id": "p", "title": "P", "handler": "client", "scopes": ["workspace"]})"),
              p);
    EXPECT_EQ(first(read_context_providers, R"(["p", "P", "client", ["workspace"]])"), p);
    // An enum value may also be written as a map of its name to null, so `{"gateway": null}` reads
    // as `Realm::gateway`. The scope list holds one of each spelling, and both entries must stay:
    // repeats are neither merged nor refused.
    auto repeats = first(read_context_providers,
                         R"({"id": "p", "title": "P", "handler": {"gateway": null}, "scopes": ["workspace", {"workspace": null}]})");
    ASSERT_TRUE(repeats);
    EXPECT_EQ(repeats->handler, Realm::gateway);
    EXPECT_EQ(repeats->scopes, (std::vector{Scope::workspace, Scope::workspace}));
    // An empty scope list satisfies the required key; leaving the key out is refused in the next
    // test.
    auto empty = first(read_context_providers, R"({"id": "p", "title": "P", "handler": "device", "scopes": []})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->scopes.empty());
}

// These texts are whole lists, since `expect_refusals` hands them to the reader as they stand. It
// compares the exact message and also expects line and column to be 0.
TEST(ManifestContextProviders, Refusals) {
    // Too few and too many elements fail differently: three of four names the struct and its size,
    // while five only says that fewer were expected. With both `title` and `handler` absent, the
    // message names `title`, the earlier in field order.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {"{}", "invalid type: map, expected a sequence"},
        {"[7]", "invalid type: integer `7`, expected struct ContextProvider"},
        {R"([["p", "P", "client"]])", "invalid length 3, expected struct ContextProvider with 4 elements"},
        {R"([["p", "P", "client", [], 1]])", "invalid length 5, expected fewer elements in array"},
        {R"([{"id": "p", "title": "P", "handler": "client"}])", "missing field `scopes`"},
        {R"([{"id": "p", "scopes": []}])", "missing field `title`"},
        {R"([{"id": "p", "title": "P", "handler": "client", "scopes": null}])", "invalid type: null, expected a sequence"},
        {R"([{"id": "p", "title": "P", "handler": "client", "scopes": [null]}])",
         "invalid type: null, expected string or map"},
        {R"([{"id": "p", "title": "P", "handler": "client", "scopes": ["Workspace"]}])",
         "unknown variant `Workspace`, expected one of `host`, `workspace`, `session`"},
        {R"([{"id": "p", "title": "P", "handler": "client", "scopes": [{"host": 1}]}])",
         "invalid type: integer `1`, expected unit"},
        {R"([{"id": "p", "title": "P", "handler": ["client"], "scopes": []}])",
         "invalid type: sequence, expected string or map"},
        {R"([{"id": "p", "title": "P", "handler": "server", "scopes": []}])",
         "unknown variant `server`, expected one of `client`, `gateway`, `device`"},
        {R"([{"id": "p", "title": "P", "handler": "client", "scopes": [], "when": "x"}])",
         "unknown field `when`, expected one of `id`, `title`, `handler`, `scopes`"},
        // `handler` sorts before `id`: its fault wins over the later one.
        {R"([{"id": 1, "title": "P", "handler": "server", "scopes": []}])",
         "unknown variant `server`, expected one of `client`, `gateway`, `device`"},
    };
    read_cases::expect_refusals(read_context_providers, cases);
}

TEST(ManifestDraftFilters, ReadsAndRefuses) {
    DraftFilter f{.id = "f", .title = "F"};
    EXPECT_EQ(first(read_draft_filters, R"({"id": "f", "title": "F"})"), f);
    EXPECT_EQ(first(read_draft_filters, R"(["f", "F"])"), f);
    // An empty list has no element for `first` to return, so `value` reads it. The expected
    // optional holds an empty vector, which differs from the nullopt of a failed read.
    EXPECT_EQ(value(read_draft_filters, "[]"), std::optional{std::vector<DraftFilter>{}});
    // With two known names the unknown-key message joins them by "or" instead of "one of". An
    // empty object lacks both keys and reports `id`, the first.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {"{}", "invalid type: map, expected a sequence"},
        {"[7]", "invalid type: integer `7`, expected struct DraftFilter"},
        {R"([{"id": "f", "title": "F", "when": "x"}])", "unknown field `when`, expected `id` or `title`"},
        {R"([["f"]])", "invalid length 1, expected struct DraftFilter with 2 elements"},
        {R"([["f", "F", "x"]])", "invalid length 3, expected fewer elements in array"},
        {R"([["f", null]])", "invalid type: null, expected a string"},
        {R"([{}])", "missing field `id`"},
        {R"([{"id": "f"}])", "missing field `title`"},
    };
    read_cases::expect_refusals(read_draft_filters, cases);
}

} // namespace
