// The browser agent's shared pieces: the readers of page answers, the origin check and
// the "preview-agent" payload, as tables of the cases that matter.
#include "preview/agent/answers.hpp"

#include "../fake_shell.hpp"

#include "core/runtime.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace preview::agent {
namespace {

// The code and message a refused answer must carry. The error's data has no field here because the
// loop expects it to be null for each failing row.
struct Failure {
    std::int64_t code;
    std::string message;
};

// `depth` arrays, each opened with `open`.
std::string nested(std::size_t depth, const std::string& open) {
    // Only the openers take the caller's spelling; the closers are always bare brackets. So
    // nested(2, "[ ") gives "[ [ ]]", which is valid JSON but not compact, and a rewrite shows up
    // as the lost blanks.
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    return out + std::string(depth, ']');
}

// Three outcomes are told apart: a JSON string yields its contents, other readable JSON is written
// back compact, and text that doesn't parse comes back as it was. Broken JSON such as {"a": is
// therefore a success here; refusing it is left to answer.
TEST(AgentDecode, UnwrapsStringsRewritesOtherJsonAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    // The two nested rows pin the depth limit from both sides: 127 levels lose the blanks after
    // each bracket, 128 keep them. With plain "[" openers both rows would look the same whether or
    // not the text was rewritten.
    const Case cases[] = {
        {R"("abc")", "abc"},
        {"42", "42"},
        {R"({ "b" : 1 ,  "a" : [ 1, 2 ] })", R"({"b":1,"a":[1,2]})"},  // compact, keys in the page's order
        {R"("{\"ok\":{\"done\":true}}")", R"({"ok":{"done":true}})"},
        {"null", "null"},
        {"not json", "not json"},
        {R"({"a":)", R"({"a":)"},
        {R"("")", ""},
        {" \"x\" ", "x"},
        {nested(127, "[ "), nested(127, "[")},  // rewritten compact
        {nested(128, "[ "), nested(128, "[ ")},  // deeper than any reader here takes: unchanged
        {"[\"[[[\"]", "[\"[[[\"]"},
    };
    for (const auto& c : cases) {
        auto got = decode(c.text);
        // Stops the whole test at the first refused row, since the next line dereferences the
        // result.
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.decoded) << c.text;
    }
}

TEST(AgentDecode, BlankTextIsNoAnswer) {
    // Blanks in the Unicode sense: no-break space, ideographic space, line separator.
    for (std::string text : {"", " ", "\t\r\n", "\xC2\xA0", "\xE3\x80\x80 ", "\xE2\x80\xA8"}) {
        auto got = decode(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().code, -32000);
        EXPECT_EQ(got.error().message, "The page didn't answer (a script error, or it navigated away). Take a snapshot.");
        EXPECT_TRUE(got.error().data.is_null());
    }
    // A zero-width space is no white space.
    auto zero_width = decode("\xE2\x80\x8B");
    // The character is neither blank nor JSON, so it takes the path of unreadable text and comes
    // back unchanged.
    ASSERT_TRUE(zero_width);
    EXPECT_EQ(*zero_width, "\xE2\x80\x8B");
}

TEST(AgentAnswer, ReadsOkValuesAndErrors) {
    // A row sets exactly one of value and failure. The loop branches on value and otherwise
    // dereferences failure, so a row with neither would read an empty optional. An expected JSON
    // null is written nlohmann::json(nullptr), which is a set value, unlike {}.
    struct Case {
        std::string text;
        std::optional<nlohmann::json> value;
        std::optional<Failure> failure;
    };
    // An "error" key wins over "ok", even when it is null. Readable JSON with neither key,
    // including arrays and numbers, counts as a null result. Code and message fall back
    // separately: a code of -32042.5, a quoted code, or 9223372036854775808 (one past the 64-bit
    // maximum) becomes -32000 while the message "m" is kept, and a missing or non-text message
    // leaves the code 1 in place.
    const Case cases[] = {
        {R"({"ok":{"done":true}})", nlohmann::json{{"done", true}}, {}},
        {R"({"ok":{"pending":3}})", nlohmann::json{{"pending", 3}}, {}},
        {R"({"ok":null})", nlohmann::json(nullptr), {}},
        {R"({})", nlohmann::json(nullptr), {}},
        {R"([1])", nlohmann::json(nullptr), {}},
        {R"(7)", nlohmann::json(nullptr), {}},
        {R"({"other":1})", nlohmann::json(nullptr), {}},
        {R"({"error":null,"ok":1})", {}, Failure{-32000, "the page failed"}},
        {R"({"error":"boom"})", {}, Failure{-32000, "the page failed"}},
        {R"({"error":{"code":-32042,"message":"stale ref e4: take a new browser_snapshot and use its refs"}})", {},
         Failure{-32042, "stale ref e4: take a new browser_snapshot and use its refs"}},
        {R"({"error":{"code":-32602,"message":"the page doesn't know op zap"},"ok":1})", {},
         Failure{-32602, "the page doesn't know op zap"}},
        {R"({"error":{"code":-32042.5,"message":"m"}})", {}, Failure{-32000, "m"}},
        {R"({"error":{"code":"-32042","message":"m"}})", {}, Failure{-32000, "m"}},
        {R"({"error":{"code":9223372036854775807,"message":"m"}})", {}, Failure{9223372036854775807, "m"}},
        {R"({"error":{"code":9223372036854775808,"message":"m"}})", {}, Failure{-32000, "m"}},
        {R"({"error":{"code":-9223372036854775808,"message":"m"}})", {},
         Failure{std::numeric_limits<std::int64_t>::min(), "m"}},
        {R"({"error":{"code":1}})", {}, Failure{1, "the page failed"}},
        {R"({"error":{"code":1,"message":5}})", {}, Failure{1, "the page failed"}},
        {R"({"error":{}})", {}, Failure{-32000, "the page failed"}},
        {"__missing__", {}, Failure{-32000, "the page answered something unreadable"}},
        {"", {}, Failure{-32000, "the page answered something unreadable"}},
        {R"({"ok":1} x)", {}, Failure{-32000, "the page answered something unreadable"}},
    };
    for (const auto& c : cases) {
        auto got = answer(c.text);
        if (c.value) {
            // The error is only read when the assertion fails, because the streamed operands
            // aren't evaluated otherwise; on success there is no error to read.
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().code, c.failure->code) << c.text;
            EXPECT_EQ(got.error().message, c.failure->message) << c.text;
            EXPECT_TRUE(got.error().data.is_null()) << c.text;
        }
    }
}

// An empty optional from check_origin means the page may be used.
TEST(AgentCheckOrigin, PassesLoopbackAndNonWebPagesAndListedOrigins) {
    struct Case {
        std::optional<std::string> address;
        std::vector<std::string> origins;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"not a url", {}},
        {"about:blank", {}},
        {"data:text/html,<p>x</p>", {}},
        {"file:///tmp/x.html", {}},
        {"http://localhost:5173/app", {}},
        {"http://LOCALHOST/", {}},
        {"http://127.0.0.1:9/", {}},
        {"http://[::1]:8080/x", {}},
        {"https://example.com:8443/a?b", {"https://example.com:8443"}},
        {"https://example.com:443/a", {"https://example.com"}},
        {"http://example.com:80/", {"http://example.com"}},
        {"http://127.0.0.2:3000/", {"http://other", "http://127.0.0.2:3000"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_origin(c.address, c.origins), std::nullopt) << c.address.value_or("(none)");
}

TEST(AgentCheckOrigin, RefusesOtherOriginsWithTheOriginAndAddress) {
    struct Case {
        std::string address;
        std::vector<std::string> origins;
        std::string origin;
    };
    const Case cases[] = {
        {"https://example.com:8443/a?b", {"https://example.com"}, "https://example.com:8443"},
        {"https://example.com/a", {}, "https://example.com"},
        {"https://example.com/a", {"http://example.com"}, "https://example.com"},
        {"https://example.com/a", {"https://example.com/"}, "https://example.com"},
        {"https://Example.COM/a", {"https://Example.COM"}, "https://example.com"},
        {"http://127.0.0.2:3000/x", {"http://localhost:3000"}, "http://127.0.0.2:3000"},
        {"http://[::2]:3000/x", {}, "http://[::2]:3000"},
    };
    for (const auto& c : cases) {
        auto refused = check_origin(c.address, c.origins);
        ASSERT_TRUE(refused) << c.address;
        EXPECT_EQ(refused->code, -32041);
        EXPECT_EQ(refused->message, "the page is on " + c.origin);
        EXPECT_EQ(refused->data, (nlohmann::json{{"origin", c.origin}, {"url", c.address}}));
    }
}

// This overload takes the address from the shell instead of the caller and is asynchronous, so
// block_on runs it to its result.
TEST(AgentCheckOrigin, ReadsThePagesAddress) {
    testing::FakeShell shell;
    shell.pages["preview-s"].url = "https://example.com:8443/x";
    auto refused = core::runtime::block_on(check_origin(shell, Page{"preview-s"}, {"https://example.com"}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "the page is on https://example.com:8443");
    // A page the shell cannot report passes.
    EXPECT_EQ(core::runtime::block_on(check_origin(shell, Page{"preview-gone"}, {})), std::nullopt);
}

// The dumped text is compared, not parsed objects, so a changed key order fails the test as well
// as a key left out when its optional is empty.
TEST(AgentEvent, WritesEveryKeyInOrderWithNulls) {
    // Fields are filled by position: host, session, op, phase, url, element, error. The last three
    // are optional text, so swapping them would still compile.
    AgentEvent start{"m1", "s1", "click", "start", std::nullopt, "the OK button", std::nullopt};
    EXPECT_EQ(to_json(start).dump(),
              R"({"host_id":"m1","session_id":"s1","op":"click","phase":"start","url":null,"element":"the OK button","error":null})");
    AgentEvent failed_end{"m1", "s1", "type", "end", std::nullopt, std::nullopt, "stale ref e3: take a new browser_snapshot and use its refs"};
    EXPECT_EQ(to_json(failed_end).dump(),
              R"({"host_id":"m1","session_id":"s1","op":"type","phase":"end","url":null,"element":null,"error":"stale ref e3: take a new browser_snapshot and use its refs"})");
    AgentEvent end{"m1", "s1", "navigate", "end", "http://localhost:3000/", std::nullopt, std::nullopt};
    EXPECT_EQ(to_json(end).dump(),
              R"({"host_id":"m1","session_id":"s1","op":"navigate","phase":"end","url":"http://localhost:3000/","element":null,"error":null})");
}

TEST(AgentEvent, IsSentToMainAsPreviewAgent) {
    testing::FakeShell shell;
    emit(shell, AgentEvent{"m", "s", "page", "end", std::nullopt, std::nullopt, std::nullopt});
    // Must hold before events[0] is read, and it also shows that one emit sends a single event.
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].event, "preview-agent");
    EXPECT_EQ(shell.events[0].payload,
              R"({"host_id":"m","session_id":"s","op":"page","phase":"end","url":null,"element":null,"error":null})");
}

} // namespace
} // namespace preview::agent
