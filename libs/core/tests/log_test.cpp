/*
 * Checks logging from configuration to output. Directive text is parsed into a Filter, which then
 * answers whether a level is enabled for a target, while the line formatter and the quoting helper
 * are tested directly on fixed input. Capture is tested by logging a real record and finding it
 * again. The environment tests change variables of the whole process and unset them before they
 * end, so they must not overlap with other code that reads the same variables.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::log::Filter;
using core::log::Level;

TEST(LogFilter, DefaultIsInfoWithOnlyErrorsFromP2p) {
    Filter f = Filter::default_filter();
    EXPECT_TRUE(f.enabled(Level::info, "backend"));
    EXPECT_FALSE(f.enabled(Level::debug, "backend"));
    EXPECT_FALSE(f.enabled(Level::info, "p2p"));
    // A directive for p2p also covers the targets below it, so p2p::relay is held to errors as
    // well.
    EXPECT_FALSE(f.enabled(Level::warn, "p2p::relay"));
    EXPECT_TRUE(f.enabled(Level::error, "p2p"));
}

TEST(LogFilter, ParsesBareLevelsAndTargetDirectives) {
    struct Case {
        const char* text;
        Level level;
        const char* target;
        bool enabled;
    };
    // The most specific matching target decides: with gateway=error and gateway::conn=trace,
    // gateway::conn logs at trace while gateway::manager refuses warn. Without a bare level, as in
    // "gateway=debug", targets that match nothing are off. Level names ignore case, and a space
    // after a comma is allowed.
    const Case cases[] = {
        {"debug", Level::debug, "anything", true},
        {"debug", Level::trace, "anything", false},
        {"warn,gateway=trace", Level::trace, "gateway::conn", true},
        {"warn,gateway=trace", Level::info, "history", false},
        {"gateway=debug", Level::info, "gateway", true},
        {"gateway=debug", Level::info, "history", false},
        {"info, gateway::conn=off", Level::error, "gateway::conn", false},
        {"INFO", Level::info, "x", true},
        {"info,gateway=error,gateway::conn=trace", Level::trace, "gateway::conn", true},
        {"info,gateway=error,gateway::conn=trace", Level::warn, "gateway::manager", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.text);
        // ASSERT and not EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(f.has_value()) << c.text;
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
    }
}

TEST(LogFilter, RefusesInvalidDirectives) {
    // One bad part refuses the whole text: "info,gateway=loud" fails although info alone would
    // parse.
    for (const char* text : {"", "  ", "verbose", "info,gateway=loud", "info,=debug", "a b=info"}) {
        EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
    }
}

TEST(LogFilter, OneInvalidDirectiveMeansTheWholeDefault) {
    // The final 1 overwrites a value inherited from the shell that runs the tests.
    setenv("KESTRAFIN_LOG", "trace,gateway=bogus", 1);
    Filter f = core::log::filter_from_env();
    unsetenv("KESTRAFIN_LOG");
    // The valid trace part is dropped together with the bogus one. The quiet p2p target below
    // shows that the fallback is the full default filter and not just a bare info level.
    EXPECT_FALSE(f.enabled(Level::trace, "history"));
    EXPECT_TRUE(f.enabled(Level::info, "history"));
    EXPECT_FALSE(f.enabled(Level::info, "p2p"));
}

TEST(LogColour, NoColorMustBeNonEmptyToTurnColoursOff) {
    setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(core::log::options_from_env().colour);
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(core::log::options_from_env().colour);
    // Needed for the last check, which covers the variable being absent, and it keeps the value
    // from leaking into later tests.
    unsetenv("NO_COLOR");
    EXPECT_TRUE(core::log::options_from_env().colour);
}

TEST(LogLine, PlainLayoutHasTimeLevelTargetMessageAndFields) {
    // The last argument is microseconds since the Unix epoch: 1765000000 seconds give
    // 2025-12-06T05:46:40, and the remaining 123456 become the fraction.
    std::string line = core::log::format_line(Level::warn, "backend", "ignoring the site origin",
                                              {{"err", "not \"https\""}, {"attempt", 3}, {"ok", false}}, false,
                                              1'765'000'000'123'456);
    // The level is right-aligned to five columns, hence two spaces before WARN. Text values are
    // quoted and escaped, while numbers and booleans stand bare.
    EXPECT_EQ(line, "2025-12-06T05:46:40.123456Z  WARN backend: ignoring the site origin err=\"not \\\"https\\\"\" "
                    "attempt=3 ok=false");
    std::string coloured =
        core::log::format_line(Level::info, "t", "m", {}, true, 0);
    // Looks only for the start of an escape sequence, so the choice of colours can change without
    // breaking the test.
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(LogLine, OptionalTextFieldsShowTheirDebugForm) {
    // optional_text already supplies the quotes and escapes inside Some(...), so the field is
    // bare. An ordinary text field would be quoted a second time.
    std::string line = core::log::format_line(
        Level::info, "t", "m",
        {core::log::Field::bare("daemon", core::log::optional_text(std::string("0.4\"1\n"))),
         core::log::Field::bare("bundled", core::log::optional_text(std::nullopt))},
        false, 0);
    EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  INFO t: m daemon=Some(\"0.4\\\"1\\n\") bundled=None");
}

// A quoted text escapes quotes, backslashes and every control character, the C1 controls
// U+0080 to U+009F included, and leaves the rest as it is.
TEST(LogQuoted, EscapesEveryControlCharacter) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain é", "\"plain é\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\u0080x\u009f\u00a0", "\"\\u{80}x\\u{9f}\u00a0\""},
    };
    for (const auto& c : cases) EXPECT_EQ(core::log::quoted(c.text), c.quoted) << c.text;
}

TEST(LogCapture, SeesRecordsWithFields) {
    // Has to exist before the record is logged.
    core::log::Capture capture;
    core::log::info("test", "hello", {{"k", "v"}});
    auto found = capture.find("hello");
    // Stops the test before found[0] is read from an empty list.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].field("k"), "v");
    EXPECT_EQ(found[0].target, "test");
}

} // namespace
