// Link handlers, the URI handler and slash commands: `uriHandler` null as none before the
// record while its `handler` null fails in the realm reader, and a slash command's
// optional handler.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::first;
using read_cases::parsed;
using read_cases::Refusal;
using read_cases::value;
using test_support::HasValue;

TEST(ManifestLinkHandlers, ReadsAndRefuses) {
    // `platforms` is not set, so it stays none, which is what both short forms below must give.
    LinkHandler l{.id = "l", .title = "L", .patterns = {}};
    // `first` is given the text of one record, while the refusal table gives whole lists. That is
    // why the table's inputs carry one more pair of brackets.
    EXPECT_EQ(first(read_link_handlers, R"({"id": "l", "title": "L", "patterns": []})"), l);
    // The array form may leave out the optional fourth element but not `patterns`: three elements
    // are read, and two are refused below with "invalid length 2".
    EXPECT_EQ(first(read_link_handlers, R"(["l", "L", []])"), l);
    auto full = first(read_link_handlers, R"(["l", "L", ["https://a/*", "https://a/*"], ["os/2"]])");
    ASSERT_TRUE(full);
    // Repeated patterns are kept as written.
    EXPECT_EQ(full->patterns, (Strings{"https://a/*", "https://a/*"}));
    // Platforms are plain strings here, not one of the platform enumerations, so a name such as
    // `os/2` is read without complaint.
    EXPECT_EQ(full->platforms, std::optional{Strings{"os/2"}});
    // `["l"]` is a list whose one element is a string, hence the complaint about the struct and
    // not about a length. With only `id` given, two keys are missing and `title` is the one
    // reported. With `pattern`, the unknown key is reported although `patterns` is missing too.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"(["l"])", "invalid type: string \"l\", expected struct LinkHandler"},
        {R"([["l", "L"]])", "invalid length 2, expected struct LinkHandler with 4 elements"},
        {R"([["l", "L", [], null, 1]])", "invalid length 5, expected fewer elements in array"},
        {R"([{"id": "l", "title": "L", "patterns": "x"}])", "invalid type: string \"x\", expected a sequence"},
        {R"([{"id": "l", "title": "L", "patterns": [], "platforms": [1]}])", "invalid type: integer `1`, expected a string"},
        {R"([{"id": "l"}])", "missing field `title`"},
        {R"([{"id": "l", "title": "L", "pattern": []}])",
         "unknown field `pattern`, expected one of `id`, `title`, `patterns`, `platforms`"},
    };
    read_cases::expect_refusals(read_link_handlers, cases);
}

TEST(ManifestUriHandler, NullIsNoneBeforeTheRecord) {
    // Null as a whole means that there is no handler. Once a record is present its `handler` is
    // required, so `{}` and a null inside it are both errors in the table below.
    EXPECT_THAT(read_uri_handler(parsed("null")), HasValue(std::optional<UriHandler>{}));
    EXPECT_THAT(read_uri_handler(parsed(R"({"handler": "device"})")), HasValue(std::optional{UriHandler{Realm::device}}));
    // The realm keeps its single-key form inside the record.
    EXPECT_THAT(read_uri_handler(parsed(R"({"handler": {"gateway": null}})")),
                HasValue(std::optional{UriHandler{Realm::gateway}}));
    EXPECT_THAT(read_uri_handler(parsed(R"(["client"])")), HasValue(std::optional{UriHandler{Realm::client}}));
    // `["client", "device"]` has a good first element, so the surplus one is reported as length 2.
    // With `web` in first place the realm's fault is reported instead.
    const Refusal cases[] = {
        {"{}", "missing field `handler`"},
        {R"({"handler": null})", "invalid type: null, expected string or map"},
        {R"({"handler": "web"})", "unknown variant `web`, expected one of `client`, `gateway`, `device`"},
        {R"({"handler": "client", "scheme": "x"})", "unknown field `scheme`, expected `handler`"},
        {"[]", "invalid length 0, expected struct UriHandler with 1 element"},
        {R"(["client", "device"])", "invalid length 2, expected fewer elements in array"},
        // The first element is read before the length is judged.
        {R"(["web", "device"])", "unknown variant `web`, expected one of `client`, `gateway`, `device`"},
        {R"([null])", "invalid type: null, expected string or map"},
        {R"("client")", "invalid type: string \"client\", expected struct UriHandler"},
        {"true", "invalid type: boolean `true`, expected struct UriHandler"},
    };
    read_cases::expect_refusals(read_uri_handler, cases);
}

TEST(ManifestSlashCommands, ReadsWithTheOptionalHandler) {
    // Only these three members are required. The other five stay none, and the next three reads
    // must all give this same value.
    SlashCommand s{.name = "fix", .description = "d", .kind = SlashKind::prompt};
    EXPECT_EQ(first(read_slash_commands, R"({"name": "fix", "description": "d", "kind": "prompt"})"), s);
    // The array may end after the third element, since the rest are optional.
    EXPECT_EQ(first(read_slash_commands, R"(["fix", "d", "prompt"])"), s);
    // Writing null for an optional key has the same result as leaving it out.
    EXPECT_EQ(first(read_slash_commands, R"({"name": "fix", "description": "d", "kind": "prompt", "handler": null,
        "complete": null, "platforms": null})"),
              s);
    // Which kind needs which key is the validation's business.
    auto full = first(read_slash_commands, R"(["fix", "d", {"command": null}, {"device": null}, "a.fix", "<file>", false,
        ["web"]])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->kind, SlashKind::command);
    EXPECT_EQ(full->handler, std::optional{Realm::device});
    EXPECT_EQ(full->command, std::optional<std::string>{"a.fix"});
    EXPECT_EQ(full->argument_hint, std::optional<std::string>{"<file>"});
    // A false that was written is a value and must not be read as none.
    EXPECT_EQ(full->complete, std::optional{false});
    // An empty list succeeds with an empty vector. Null is refused as the first case below shows,
    // unlike `uriHandler`, where it means none.
    EXPECT_EQ(value(read_slash_commands, "[]"), std::optional{std::vector<SlashCommand>{}});
}

TEST(ManifestSlashCommands, Refusals) {
    // Two elements are too few because `kind` is required, yet the message counts all eight
    // fields. Nine are too many even when the optional ones are null. `kind` follows the
    // enumeration rule in full: exact case, one key only and null under that key.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"(["fix"])", "invalid type: string \"fix\", expected struct SlashCommand"},
        {R"([["fix", "d"]])", "invalid length 2, expected struct SlashCommand with 8 elements"},
        {R"([["fix", "d", "prompt", null, null, null, null, null, 1]])", "invalid length 9, expected fewer elements in array"},
        {R"([{"name": "fix", "description": "d", "kind": "Prompt"}])",
         "unknown variant `Prompt`, expected `prompt` or `command`"},
        {R"([{"name": "fix", "description": "d", "kind": {"command": 1}}])", "invalid type: integer `1`, expected unit"},
        {R"([{"name": "fix", "description": "d", "kind": {"command": null, "prompt": null}}])",
         "invalid value: map, expected map with a single key"},
        {R"([{"name": "fix", "description": "d", "kind": null}])", "invalid type: null, expected string or map"},
        {R"([{"name": "fix", "description": "d"}])", "missing field `kind`"},
        {R"([{"name": "fix", "description": "d", "kind": "prompt", "complete": "yes"}])",
         "invalid type: string \"yes\", expected a boolean"},
        {R"([{"name": "fix", "description": "d", "kind": "prompt", "handler": "web"}])",
         "unknown variant `web`, expected one of `client`, `gateway`, `device`"},
        {R"([{"name": "fix", "description": "d", "kind": "prompt", "argumentHint": 1}])",
         "invalid type: integer `1`, expected a string"},
        {R"([{"name": "fix", "description": "d", "kind": "prompt", "hint": "x"}])",
         "unknown field `hint`, expected one of `name`, `description`, `kind`, `handler`, `command`, `argumentHint`, "
         "`complete`, `platforms`"},
    };
    read_cases::expect_refusals(read_slash_commands, cases);
}

} // namespace
