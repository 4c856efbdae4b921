// MCP servers, skills, subagents and context keys: array forms that pass over an optional
// row to reach a required one, and Skill against Subagent differing in `title` alone.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::first;
using read_cases::Refusal;
using read_cases::value;

// The fields in order are id, title, command, url and scope. The two optional ones sit before the
// required scope, so an array has to fill both places, with null if need be, to reach it.
TEST(ManifestMcpServers, ReadsAndRefuses) {
    EXPECT_EQ(first(read_mcp_servers, R"({"id": "m", "title": "M", "scope": "session", "command": ["node", "s.js"]})"),
              (McpServer{.id = "m", .title = "M", .command = Strings{"node", "s.js"}, .scope = McpScope::session}));
    EXPECT_EQ(first(read_mcp_servers, R"({"id": "m", "title": "M", "scope": {"workspace": null}, "url": "https://x"})"),
              (McpServer{.id = "m", .title = "M", .url = "https://x", .scope = McpScope::workspace}));
    // Both or neither of `command` and `url` is the validation's business.
    EXPECT_EQ(first(read_mcp_servers, R"(["m", "M", null, null, "workspace"])"),
              (McpServer{.id = "m", .title = "M", .scope = McpScope::workspace}));
    // An empty command list is kept as a list that is present, unlike the null in the case before,
    // which leaves the command unset.
    EXPECT_EQ(first(read_mcp_servers, R"(["m", "M", [], "u", "workspace"])"),
              (McpServer{.id = "m", .title = "M", .command = Strings{}, .url = "u", .scope = McpScope::workspace}));
    EXPECT_EQ(value(read_mcp_servers, "[]"), std::optional{std::vector<McpServer>{}});
    // `["m", "M"]` reports length 4, not 2: command and url at positions 2 and 3 are passed over,
    // and the scope at position 4 is the first required element missing. With only `["m"]` the
    // title at position 1 stops the read. "host" is refused because this scope takes just
    // `workspace` and `session`, unlike the scopes of context providers.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"(["m"])", "invalid type: string \"m\", expected struct McpServer"},
        {"[[]]", "invalid length 0, expected struct McpServer with 5 elements"},
        {R"([["m"]])", "invalid length 1, expected struct McpServer with 5 elements"},
        {R"([["m", "M"]])", "invalid length 4, expected struct McpServer with 5 elements"},
        {R"([["m", "M", null, null]])", "invalid length 4, expected struct McpServer with 5 elements"},
        {R"([["m", "M", null, null, "session", 1]])", "invalid length 6, expected fewer elements in array"},
        // Elements that are there are read before the length is judged.
        {R"([["m", "M", "node"]])", "invalid type: string \"node\", expected a sequence"},
        {R"([{"id": "m", "title": "M", "scope": "session", "command": [1]}])", "invalid type: integer `1`, expected a string"},
        {R"([{"id": "m", "title": "M"}])", "missing field `scope`"},
        {R"([{"id": "m", "title": "M", "scope": null}])", "invalid type: null, expected string or map"},
        {R"([{"id": "m", "title": "M", "scope": "host"}])", "unknown variant `host`, expected `workspace` or `session`"},
        {R"([{"id": "m", "title": "M", "scope": "session", "args": []}])",
         "unknown field `args`, expected one of `id`, `title`, `command`, `url`, `scope`"},
    };
    read_cases::expect_refusals(read_mcp_servers, cases);
}

// A missing title and a null one must both equal `s`, whose title is unset. In the array form the
// null cannot be dropped, since the path is found by its position.
TEST(ManifestSkills, TitleIsOptional) {
    Skill s{.id = "s", .path = "skills/s"};
    EXPECT_EQ(first(read_skills, R"({"id": "s", "path": "skills/s"})"), s);
    EXPECT_EQ(first(read_skills, R"({"id": "s", "title": null, "path": "skills/s"})"), s);
    EXPECT_EQ(first(read_skills, R"(["s", null, "skills/s"])"), s);
    EXPECT_EQ(first(read_skills, R"(["s", "S", "skills/s"])"), (Skill{.id = "s", .title = "S", .path = "skills/s"}));
    // `["s"]` reports 2 because the optional title at position 1 is passed over and the path at
    // position 2 is what is missing. The length message names three elements although one of them
    // may be null.
    const Refusal cases[] = {
        {R"([{"id": "s"}])", "missing field `path`"},
        {"[[]]", "invalid length 0, expected struct Skill with 3 elements"},
        {R"([["s"]])", "invalid length 2, expected struct Skill with 3 elements"},
        // The second of two elements is the title, never the path.
        {R"([["s", "skills/s"]])", "invalid length 2, expected struct Skill with 3 elements"},
        {R"([["s", "S", "p", "x"]])", "invalid length 4, expected fewer elements in array"},
        {R"([{"id": "s", "path": "p", "name": "n"}])", "unknown field `name`, expected one of `id`, `title`, `path`"},
        {"[1]", "invalid type: integer `1`, expected struct Skill"},
        {"null", "invalid type: null, expected a sequence"},
    };
    read_cases::expect_refusals(read_skills, cases);
}

// The keys and their order are those of a skill, but the title must be a string. These cases fail
// if the two records come to share one field table.
TEST(ManifestSubagents, TitleIsRequired) {
    Subagent s{.id = "s", .title = "S", .path = "agents/s.md"};
    EXPECT_EQ(first(read_subagents, R"({"id": "s", "title": "S", "path": "agents/s.md"})"), s);
    EXPECT_EQ(first(read_subagents, R"(["s", "S", "agents/s.md"])"), s);
    // `["s"]` gives 1 here where a skill gives 2, because the title itself is now the first
    // required element missing. In `["s", "p"]` the "p" is taken as the title, so the path at
    // position 2 is absent. A null title is refused for its type and is not treated as missing.
    const Refusal cases[] = {
        {R"([{"id": "s", "path": "p"}])", "missing field `title`"},
        {R"([{"id": "s", "title": null, "path": "p"}])", "invalid type: null, expected a string"},
        {R"([["s", "p"]])", "invalid length 2, expected struct Subagent with 3 elements"},
        {R"([["s"]])", "invalid length 1, expected struct Subagent with 3 elements"},
        {R"([["s", "S", "p", "x"]])", "invalid length 4, expected fewer elements in array"},
        {R"([{"id": "s", "title": "S", "path": "p", "x": 1}])", "unknown field `x`, expected one of `id`, `title`, `path`"},
        {R"(["s"])", "invalid type: string \"s\", expected struct Subagent"},
    };
    read_cases::expect_refusals(read_subagents, cases);
}

// The description is optional and comes last, so two elements make a complete array and no null is
// needed.
TEST(ManifestContextKeys, ReadsAndRefuses) {
    EXPECT_EQ(first(read_context_keys, R"({"id": "k", "type": "number"})"),
              (ContextKey{.id = "k", .type = ContextKeyType::number}));
    EXPECT_EQ(first(read_context_keys, R"({"id": "k", "type": {"boolean": null}, "description": "d"})"),
              (ContextKey{.id = "k", .type = ContextKeyType::boolean, .description = "d"}));
    EXPECT_EQ(first(read_context_keys, R"(["k", "string"])"), (ContextKey{.id = "k", .type = ContextKeyType::string}));
    // The map form of a variant needs exactly one key, so `{}` is refused for its shape before any
    // name is looked up. `["k"]` lacks the type at position 1; the message still counts all three
    // fields, the optional description included. A description that is present must be a string.
    const Refusal cases[] = {
        {R"([{"id": "k", "type": "integer"}])", "unknown variant `integer`, expected one of `boolean`, `string`, `number`"},
        {R"([{"id": "k", "type": {}}])", "invalid value: map, expected map with a single key"},
        {R"([{"id": "k", "type": null}])", "invalid type: null, expected string or map"},
        {R"([{"id": "k"}])", "missing field `type`"},
        {R"([["k"]])", "invalid length 1, expected struct ContextKey with 3 elements"},
        {R"([["k", "string", null, 1]])", "invalid length 4, expected fewer elements in array"},
        {R"([{"id": "k", "type": "string", "default": 1}])",
         "unknown field `default`, expected one of `id`, `type`, `description`"},
        {R"([{"id": "k", "type": "string", "description": 1}])", "invalid type: integer `1`, expected a string"},
        {R"(["k"])", "invalid type: string \"k\", expected struct ContextKey"},
        {"null", "invalid type: null, expected a sequence"},
    };
    read_cases::expect_refusals(read_context_keys, cases);
}

} // namespace
