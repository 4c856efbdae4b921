// Jobs, tools and hooks: array forms with an optional row before a required one, schemas
// taken whole, the side effect and what a hook reads.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::first;
using read_cases::parsed;
using read_cases::Refusal;
using read_cases::value;

// Positions are `id`, `title`, `inputSchemaVersion`, `checkpointSchemaVersion`; the optional title
// comes before the required version.
TEST(ManifestJobs, ReadsObjectAndArrayForms) {
    Job j{.id = "a", .input_schema_version = 3};
    EXPECT_EQ(first(read_jobs, R"({"id": "a", "inputSchemaVersion": 3})"), j);
    // The null keeps the title's place. With `["a", 3]` the 3 would stand at the title's index
    // instead of the version's.
    EXPECT_EQ(first(read_jobs, R"(["a", null, 3])"), j);
    // Both ends of the unsigned 32-bit range are read. A version of 0 is accepted at this stage;
    // the check of contributions is what refuses it, with "schema versions start at 1".
    EXPECT_EQ(first(read_jobs, R"(["a", "A", 0, 4294967295])"),
              (Job{.id = "a", .title = "A", .input_schema_version = 0, .checkpoint_schema_version = 4294967295u}));
    EXPECT_EQ(value(read_jobs, "[]"), std::optional{std::vector<Job>{}});
}

// `["a"]` and `["a", null]` both report 2, the index of the missing `inputSchemaVersion`, since
// the optional title at index 1 is passed over.
TEST(ManifestJobs, Refusals) {
    // A whole number outside the range is an invalid value: 4294967296 is one above the maximum,
    // -1 one below the minimum. `1.0` and "1" are an invalid type instead, even though they denote
    // 1. In the last row the unknown `x` is reported ahead of the missing version.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {"[5]", "invalid type: integer `5`, expected struct Job"},
        {"[[]]", "invalid length 0, expected struct Job with 4 elements"},
        {R"([["a"]])", "invalid length 2, expected struct Job with 4 elements"},
        {R"([["a", null]])", "invalid length 2, expected struct Job with 4 elements"},
        {R"([["a", null, 3, null, 1]])", "invalid length 5, expected fewer elements in array"},
        {R"([{"id": "a", "inputSchemaVersion": null}])", "invalid type: null, expected u32"},
        {R"([{"id": "a", "inputSchemaVersion": 4294967296}])", "invalid value: integer `4294967296`, expected u32"},
        {R"([{"id": "a", "inputSchemaVersion": -1}])", "invalid value: integer `-1`, expected u32"},
        {R"([{"id": "a", "inputSchemaVersion": 1.0}])", "invalid type: floating point `1.0`, expected u32"},
        {R"([{"id": "a", "inputSchemaVersion": "1"}])", "invalid type: string \"1\", expected u32"},
        {R"([{"id": "a"}])", "missing field `inputSchemaVersion`"},
        {R"([{"inputSchemaVersion": 1}])", "missing field `id`"},
        {R"([{"id": "a", "inputSchemaVersion": 1, "x": 1}])",
         "unknown field `x`, expected one of `id`, `title`, `inputSchemaVersion`, `checkpointSchemaVersion`"},
        {R"([{"id": "a", "x": 1}])",
         "unknown field `x`, expected one of `id`, `title`, `inputSchemaVersion`, `checkpointSchemaVersion`"},
    };
    read_cases::expect_refusals(read_jobs, cases);
}

// The schema is kept as a JSON object and not interpreted by the reader, so its nested content
// must come back equal to the same text parsed on its own.
TEST(ManifestTools, SchemasAreTakenWhole) {
    auto t = first(read_tools, R"({"id": "t", "description": "d", "inputSchema": {"type": "object",
        "properties": {"n": {"type": "number", "minimum": -1.5}}, "required": ["n"]}, "sideEffect": "write"})");
    ASSERT_TRUE(t);
    // Counts the top-level keys only: `type`, `properties` and `required`.
    EXPECT_EQ(t->input_schema.size(), 3u);
    EXPECT_EQ(t->input_schema.at("properties"), parsed(R"({"n": {"type": "number", "minimum": -1.5}})"));
    EXPECT_EQ(t->side_effect, SideEffect::write);
    EXPECT_FALSE(t->output_schema.has_value());
    // The schema is left at its default, an empty object, which is what `{}` reads as. The array
    // and the object spelling below must both match it.
    Tool minimal{.id = "t", .description = "d", .side_effect = SideEffect::read};
    EXPECT_EQ(first(read_tools, R"(["t", "d", {}, null, "read"])"), minimal);
    // A null `outputSchema` means absent, and the side effect may be a map with its name as the
    // one key and null as the value.
    EXPECT_EQ(first(read_tools, R"({"id": "t", "description": "d", "inputSchema": {}, "outputSchema": null,
        "sideEffect": {"read": null}})"),
              minimal);
    // Here the output schema is `{}` rather than null, so it is present but empty. The difference
    // has to survive reading.
    auto output = first(read_tools, R"(["t", "d", {}, {}, "none"])");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->output_schema, std::optional{JsonObject{}});
    // `none` is a named variant of a required field, not the absence of a side effect; leaving the
    // key out is refused.
    EXPECT_EQ(output->side_effect, SideEffect::none);
}

TEST(ManifestTools, Refusals) {
    // Three elements already report 4, because the optional `outputSchema` at index 3 is passed
    // over and `sideEffect` at index 4 is missed. Schemas must be maps, so an array, a null input
    // schema and a string are all refused. Letter case counts for variants and keys alike: `Write`
    // and `InputSchema` are both unknown.
    const Refusal cases[] = {
        {"[[]]", "invalid length 0, expected struct Tool with 5 elements"},
        {R"([["t"]])", "invalid length 1, expected struct Tool with 5 elements"},
        {R"([["t", "d"]])", "invalid length 2, expected struct Tool with 5 elements"},
        {R"([["t", "d", {}]])", "invalid length 4, expected struct Tool with 5 elements"},
        {R"([["t", "d", {}, null]])", "invalid length 4, expected struct Tool with 5 elements"},
        {R"([["t", "d", {}, null, "read", 1]])", "invalid length 6, expected fewer elements in array"},
        {R"([{"id": "t", "description": "d", "inputSchema": [], "sideEffect": "read"}])",
         "invalid type: sequence, expected a map"},
        {R"([{"id": "t", "description": "d", "inputSchema": null, "sideEffect": "read"}])",
         "invalid type: null, expected a map"},
        {R"([{"id": "t", "description": "d", "inputSchema": {}, "outputSchema": "x", "sideEffect": "read"}])",
         "invalid type: string \"x\", expected a map"},
        {R"([{"id": "t", "description": "d", "inputSchema": {}, "sideEffect": {"write": 1}}])",
         "invalid type: integer `1`, expected unit"},
        {R"([{"id": "t", "description": "d", "inputSchema": {}, "sideEffect": {}}])",
         "invalid value: map, expected map with a single key"},
        {R"([{"id": "t", "description": "d", "inputSchema": {}, "sideEffect": "Write"}])",
         "unknown variant `Write`, expected one of `none`, `read`, `write`, `external`"},
        {R"([{"id": "t", "description": "d", "inputSchema": {}, "sideEffect": null}])",
         "invalid type: null, expected string or map"},
        {R"([{"id": "t", "description": "d", "inputSchema": {}}])", "missing field `sideEffect`"},
        {R"([{"id": "t", "description": null, "inputSchema": {}, "sideEffect": "read"}])",
         "invalid type: null, expected a string"},
        {R"([{"id": "t", "description": "d", "InputSchema": {}, "sideEffect": "read"}])",
         "unknown field `InputSchema`, expected one of `id`, `description`, `inputSchema`, `outputSchema`, `sideEffect`"},
        {"[\"t\"]", "invalid type: string \"t\", expected struct Tool"},
    };
    read_cases::expect_refusals(read_tools, cases);
}

// Positions are `id`, `hook`, `policy`, `reads`, `platforms`, with the two required strings first,
// so `["h", "..."]` is complete.
TEST(ManifestHooks, ReadsAndRefuses) {
    // Reading takes the hook's name as free text and compares it with no list.
    Hook h{.id = "h", .hook = "any text at all"};
    EXPECT_EQ(first(read_hooks, R"({"id": "h", "hook": "any text at all"})"), h);
    EXPECT_EQ(first(read_hooks, R"(["h", "any text at all"])"), h);
    // Repeated `reads` entries are kept as written, and the platform "haiku" passes: platforms are
    // plain strings at this stage, whereas `reads` is limited to its named variants.
    auto full = first(read_hooks, R"(["h", "x", false, ["prompt", "prompt"], ["haiku"]])");
    ASSERT_TRUE(full);
    // `policy` is an optional boolean, so a written `false` must stay distinct from an absent one;
    // testing only its truth would confuse them.
    EXPECT_EQ(full->policy, std::optional{false});
    EXPECT_EQ(full->reads, (std::optional{std::vector{HookRead::prompt, HookRead::prompt}}));
    EXPECT_EQ(full->platforms, std::optional{Strings{"haiku"}});
    auto empty = first(read_hooks, R"({"id": "h", "hook": "x", "reads": [], "policy": null})");
    ASSERT_TRUE(empty);
    // An empty `reads` list stays a present, empty list, while the null `policy` next to it
    // becomes absent.
    EXPECT_EQ(empty->reads, std::optional{std::vector<HookRead>{}});
    EXPECT_FALSE(empty->policy.has_value());
    // Elements inside `reads` follow the rules of enumerations: null is no variant, a map must
    // have a single key, and names match exactly, so `tool_input` is not `toolInput`.
    const Refusal cases[] = {
        {"[[]]", "invalid length 0, expected struct Hook with 5 elements"},
        {R"([["h"]])", "invalid length 1, expected struct Hook with 5 elements"},
        {R"([["h", "x", null, null, null, null]])", "invalid length 6, expected fewer elements in array"},
        {R"([{"id": "h", "hook": null}])", "invalid type: null, expected a string"},
        {R"([{"id": "h"}])", "missing field `hook`"},
        {R"([{"id": "h", "hook": "x", "policy": "yes"}])", "invalid type: string \"yes\", expected a boolean"},
        {R"([{"id": "h", "hook": "x", "reads": "prompt"}])", "invalid type: string \"prompt\", expected a sequence"},
        {R"([{"id": "h", "hook": "x", "reads": [null]}])", "invalid type: null, expected string or map"},
        {R"([{"id": "h", "hook": "x", "reads": [{"usage": null, "prompt": null}]}])",
         "invalid value: map, expected map with a single key"},
        {R"([{"id": "h", "hook": "x", "reads": ["tool_input"]}])",
         "unknown variant `tool_input`, expected one of `prompt`, `toolInput`, `toolOutput`, `transcript`, `usage`"},
        {R"([{"id": "h", "hook": "x", "platforms": [3]}])", "invalid type: integer `3`, expected a string"},
        {R"([{"id": "h", "hook": "x", "when": "y"}])",
         "unknown field `when`, expected one of `id`, `hook`, `policy`, `reads`, `platforms`"},
        {"null", "invalid type: null, expected a sequence"},
    };
    read_cases::expect_refusals(read_hooks, cases);
}

} // namespace
