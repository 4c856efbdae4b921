// The page's error reports: stack lines into frames and the event built from them.
#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

namespace telemetry {
namespace {

using nlohmann::json;

// Pins how a page's error becomes an event in two stages: report_error_lines turns stack text into
// frames, and detail::report_event puts type, message, handled flag and those frames into JSON.
// The parser is tested alone first, line by line and then at its limits on name length and line
// count. The event tests then cover the reversed frame order and what happens to an empty type, a
// long one and a stack that yields no frames.
TEST(ReportErrorLines, StackLineTable) {
    // Line and column are the last two colon-separated parts, so "a:b:10:5" keeps "a:b" as the
    // source, and the function ends at the last " (", which gives "g (x". A leading plus is
    // accepted, a minus is not. 18446744073709551615 is the largest 64-bit value; one more drops
    // the frame instead of wrapping or being capped.
    const std::pair<std::string_view, std::optional<Frame>> cases[] = {
        {"at render (main:10:5)", Frame{"render", "main", 10, 5}},
        {"render@main:10:5", Frame{"render", "main", 10, 5}},
        {"at main:10:5", Frame{std::nullopt, "main", 10, 5}},
        {"@main:10:5", Frame{std::nullopt, "main", 10, 5}},
        {"at f (main:10:5)))", Frame{"f", "main", 10, 5}},
        {"at f (a:b:10:5)", Frame{"f", "a:b", 10, 5}},
        {"at f (main:+10:5)", Frame{"f", "main", 10, 5}},
        {"  \tat g (x (y):1:2)\r", Frame{"g (x", "y)", 1, 2}},
        {"at :1:2", Frame{std::nullopt, "", 1, 2}},
        {"at f (main:18446744073709551615:0)", Frame{"f", "main", 18446744073709551615ull, 0}},
        {"at f (main:18446744073709551616:0)", std::nullopt},
        {"at f (main:10)", std::nullopt},
        {"at f (main:-1:5)", std::nullopt},
        {"at f (main:+:5)", std::nullopt},
        {"at f (main::5)", std::nullopt},
        {"at f (main:1x:5)", std::nullopt},
        {"Error: boom", std::nullopt},
    };
    for (auto [line, expected] : cases) {
        const std::vector<Frame> frames = report_error_lines(line);
        if (expected) {
            ASSERT_EQ(frames.size(), 1u) << line;
            EXPECT_EQ(frames[0], *expected) << line;
        } else {
            EXPECT_TRUE(frames.empty()) << line;
        }
    }
}

TEST(ReportErrorLines, FunctionCutTo120Characters) {
    // Ten characters over the limit, so the cut shows; the frame itself is kept.
    const std::string name(130, 'f');
    const auto frames = report_error_lines("at " + name + " (m:1:2)");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].function, std::string(120, 'f'));
}

TEST(ReportErrorLines, OnlyTheFirst50LinesAreLookedAt) {
    std::string stack;
    for (int i = 1; i <= 60; ++i) stack += (i == 55 ? "at f (m:1:2)" : "noise") + std::string("\n");
    EXPECT_TRUE(report_error_lines(stack).empty());
    std::string within;
    for (int i = 1; i <= 60; ++i) within += (i == 50 ? "at f (m:1:2)" : "noise") + std::string("\r\n");
    EXPECT_EQ(report_error_lines(within).size(), 1u);
}

TEST(ReportEvent, ExceptionFramesInnermostLast) {
    const json event = detail::report_event("TypeError", "x is undefined",
                                            "TypeError: x\n    at inner (app/src/a.js:1:2)\n    at outer (app/src/b.js:3:4)",
                                            false);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["platform"], "javascript");
    EXPECT_EQ(event["tags"], json({{"surface", "webview"}}));
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "TypeError");
    EXPECT_EQ(exception["value"], "x is undefined");
    EXPECT_EQ(exception["mechanism"], json({{"type", "webview"}, {"handled", false}}));
    const json& frames = exception["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["function"], "outer");
    // Compared as a whole object, so a key added to or missing from a frame fails here.
    EXPECT_EQ(frames[1], json({{"function", "inner"}, {"filename", "app/src/a.js"}, {"lineno", 1}, {"colno", 2}, {"in_app", true}}));
}

TEST(ReportEvent, TypeAndStackEdges) {
    EXPECT_EQ(detail::report_event("", "m", std::nullopt, true)["exception"]["values"][0]["type"], "Error");
    // A type of 100 characters is cut to 80.
    EXPECT_EQ(detail::report_event(std::string(100, 'N'), "m", std::nullopt, true)["exception"]["values"][0]["type"],
              std::string(80, 'N'));
    // Without a stack, and with one that has no frames, the key is left out rather than set to an
    // empty list.
    EXPECT_FALSE(detail::report_event("E", "m", std::nullopt, true)["exception"]["values"][0].contains("stacktrace"));
    EXPECT_FALSE(detail::report_event("E", "m", "no frames here", true)["exception"]["values"][0].contains("stacktrace"));
}

} // namespace
} // namespace telemetry
