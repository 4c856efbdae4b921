// The contributes record: its 26 keys read by their own readers in byte order, the unknown
// key listing all of them in table order, absent and empty alike except for the URI
// handler, and the array form of up to 26 rows.
#include "gw_plugins/contributes.hpp"

#include "read_cases.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::parsed;
using read_cases::Refusal;
using read_cases::value;
using test_support::HasValue;

// The order here is also the row order of the array form: `menus` is 2nd, `uriHandler` 17th and
// `events` 26th. A key that is added or moved changes this list, the special rows in `rows` and
// the counts 26 and 27 used below.
constexpr const char* all_keys =
    "`commands`, `menus`, `keybindings`, `views`, `themes`, `settings`, `contextProviders`, `draftFilters`, "
    "`renderers`, `eventSubscriptions`, `jobs`, `tools`, `hooks`, `fenceRenderers`, `viewers`, `linkHandlers`, "
    "`uriHandler`, `slashCommands`, `mcpServers`, `skills`, `subagents`, `agents`, `connections`, `contextItems`, "
    "`contextKeys`, `events`";

std::string unknown(const char* key) { return std::string("unknown field `") + key + "`, expected one of " + all_keys; }

// An array form of `n` elements, each an empty array except that row 2 (menus) is `{}`
// and row 17 (uriHandler) is null.
std::string rows(int n) {
    std::string out = "[";
    for (int i = 1; i <= n; ++i) {
        if (i > 1) out += ", ";
        // `rows(3)` gives `[[], {}, []]`. Row 2 has to be a map because the menus reader refuses a
        // sequence, and row 17 has to be null because an empty array there is refused with
        // "invalid length 0".
        out += i == 2 ? "{}" : i == 17 ? "null" : "[]";
    }
    return out + "]";
}

TEST(ManifestContributes, EmptyFormsAndDefaults) {
    EXPECT_THAT(read_contributes(parsed("{}")), HasValue(Contributes{}));
    EXPECT_THAT(read_contributes(parsed("[]")), HasValue(Contributes{}));
    // Only this key may be null. The refusals below show `commands` and `menus` rejecting it.
    EXPECT_THAT(read_contributes(parsed(R"({"uriHandler": null})")), HasValue(Contributes{}));
    // Absent and empty are the same afterwards.
    EXPECT_THAT(read_contributes(parsed(R"({"commands": [], "menus": {}, "events": []})")), HasValue(Contributes{}));
    // The array may stop early: 17 rows end at `uriHandler`, and the nine keys after it keep their
    // defaults.
    EXPECT_THAT(read_contributes(parsed(rows(17))), HasValue(Contributes{}));
    EXPECT_THAT(read_contributes(parsed(rows(26))), HasValue(Contributes{}));

    Contributes declared;
    declared.uri_handler = UriHandler{Realm::gateway};
    EXPECT_THAT(read_contributes(parsed(R"({"uriHandler": {"handler": "gateway"}})")), HasValue(declared));

    Contributes located;
    // Indexing creates the key, so a location with no items still counts as content and differs
    // from a default record.
    located.menus["x"] = {};
    EXPECT_THAT(read_contributes(parsed(R"({"menus": {"x": []}})")), HasValue(located));
}

TEST(ManifestContributes, HandsEachKeyToItsReader) {
    const char* command = R"([{"id": "a.run", "title": "Run", "handler": "client"}])";
    auto by_key = value(read_contributes, std::string(R"({"commands": )") + command + "}");
    auto by_row = value(read_contributes, std::string("[") + command + "]");
    // Both results are dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(by_key && by_row);
    EXPECT_EQ(*by_key, *by_row);
    EXPECT_EQ(by_key->commands, *read_commands(parsed(command)));

    // The keys are deliberately mixed in order and in form: agents and events are maps, while
    // skills and context keys are arrays read by position. The null in the skill's second place
    // becomes an absent title.
    auto wide = value(read_contributes, R"({"agents": [{"id": "a", "label": "A"}], "events": [{"id": "e", "schema": {}}],
        "skills": [["s", null, "s.md"]], "contextKeys": [["k", "string"]], "mcpServers": [],
        "connections": [{"kind": "apiKey", "id": "c", "title": "C", "header": "X-Key", "hosts": []}]})");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->agents.size(), 1u);
    EXPECT_EQ(wide->events.size(), 1u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(wide->skills, (std::vector<Skill>{{.id = "s", .title = std::nullopt, .path = "s.md"}}));
    EXPECT_EQ(wide->context_keys.front().type, ContextKeyType::string);
    EXPECT_EQ(wide->connections.size(), 1u);
}

TEST(ManifestContributes, Refusals) {
    const std::string too_long = rows(27);
    // Drops the closing bracket of the 17 rows and appends one more null, so the null lands on row
    // 18, `slashCommands`, which has no null form.
    const std::string bad_row_18 = rows(17).substr(0, rows(17).size() - 1) + ", null]";
    // The first 11 characters of `rows(27)` are `[[], {}, []`, so the cut swaps row 3 for 5 and
    // leaves 27 rows. Both the row and the length are then wrong, and the row's fault must win.
    const std::string long_bad = "[[], {}, 5" + rows(27).substr(11);
    // These strings are named locals because the table takes their `c_str()` pointers, which stay
    // valid only while the strings live.
    const std::string capital = unknown("Commands"), singular = unknown("command"), first = unknown("aaa");
    // For the byte order cases, `aaa` sorts before `commands` and `zzz` after it, so the first is
    // reported as unknown while the second is hidden by the fault in `commands`. Likewise `agents`
    // and `uriHandler` both come before `views`.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected struct Contributes"},
        {R"("commands")", "invalid type: string \"commands\", expected struct Contributes"},
        {R"({"commands": null})", "invalid type: null, expected a sequence"},
        {R"({"menus": null})", "invalid type: null, expected a map"},
        {R"({"menus": [{"command": "a"}]})", "invalid type: sequence, expected a map"},
        {R"({"menus": {"x": null}})", "invalid type: null, expected a sequence"},
        {R"({"uriHandler": []})", "invalid length 0, expected struct UriHandler with 1 element"},
        {R"({"uriHandler": [[]]})", "invalid type: sequence, expected string or map"},
        {R"({"events": {}})", "invalid type: map, expected a sequence"},
        // Keys are matched whole and case-sensitively.
        {R"({"Commands": []})", capital.c_str()},
        {R"({"command": []})", singular.c_str()},
        // Byte order decides which of two faults is reported.
        {R"({"commands": 1, "zzz": 1})", "invalid type: integer `1`, expected a sequence"},
        {R"({"commands": 1, "aaa": 1})", first.c_str()},
        {R"({"views": [1], "agents": [2]})", "invalid type: integer `2`, expected struct Agent"},
        {R"({"views": [1], "uriHandler": 2})", "invalid type: integer `2`, expected struct UriHandler"},
        // Array form: row 18 refuses null; more than 26 rows fail after the 26 were read.
        {bad_row_18.c_str(), "invalid type: null, expected a sequence"},
        {too_long.c_str(), "invalid length 27, expected fewer elements in array"},
        {long_bad.c_str(), "invalid type: integer `5`, expected a sequence"},
        {"[null]", "invalid type: null, expected a sequence"},
        {"[[], null]", "invalid type: null, expected a map"},
    };
    read_cases::expect_refusals(read_contributes, cases);
}

} // namespace
