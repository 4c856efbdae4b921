/*
 * Checks how UTF-8 input is judged one sequence at a time and over whole buffers. inspect looks at
 * the sequence at the front of its input, while is_valid, first_fault and lossy go through all of
 * it. Those three are run on the same table and have to agree: a buffer is valid exactly when it
 * has no first fault, and lossy puts a replacement character where a fault was found.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Utf8, InspectsWellFormedAndBrokenSequences) {
    struct Case {
        std::string_view bytes;
        // Length of a complete, well-formed sequence, or 0 when the front of the input is not one.
        std::size_t width;
        // For a broken sequence, how many leading bytes could still have begun a valid one: E2 82
        // 41 gives 2, and a byte that cannot lead at all gives 0.
        std::size_t valid_prefix;
        // Separates input that merely ended too early from input that is wrong: E2 82 and E2 82 41
        // both have a prefix of 2, but more bytes could complete only the first.
        bool truncated;
    };
    const Case cases[] = {
        {"a", 1, 0, false},
        {"\xC3\xA9", 2, 0, false},
        {"\xE2\x82\xAC", 3, 0, false},
        {"\xF0\x9F\x98\x80", 4, 0, false},
        {"\xF4\x8F\xBF\xBF", 4, 0, false},    // U+10FFFF
        {"\xC0\x80", 0, 0, false},            // overlong lead
        {"\x80", 0, 0, false},                // lone continuation
        {"\xFF", 0, 0, false},
        {"\xE0\x80\x80", 0, 1, false},        // overlong three-byte form
        {"\xED\xA0\x80", 0, 1, false},        // surrogate
        {"\xF4\x90\x80\x80", 0, 1, false},    // above U+10FFFF
        {"\xE2\x82\x41", 0, 2, false},        // third byte not a continuation
        {"\xE2\x82", 0, 2, true},             // input ends inside the sequence
        {"\xF0\x9F\x98", 0, 3, true},
    };
    for (const auto& c : cases) {
        auto seq = core::utf8::inspect(c.bytes);
        EXPECT_EQ(seq.width, c.width) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(seq.valid_prefix, c.valid_prefix) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(seq.truncated, c.truncated) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(Utf8, WholeRunsFaultsAndLossyDecoding) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        // Offset of the first fault and its length in bytes; the length is absent when the input
        // ends inside a sequence, as in "ok" followed by E2 82, where the offset is 2.
        std::optional<core::utf8::Fault> fault;
        std::string lossy;
    };
    // 1 << 20 is 1,048,576 bytes, so the fault appended to it below sits at exactly that offset.
    const std::string long_ascii(1 << 20, 'a');
    // One literal is split after \xFF because a hex escape swallows every hex digit that follows
    // it, and "b" is such a digit.
    const std::vector<Case> cases = {
        {"", std::nullopt, ""},
        {"plain \xF0\x9F\x98\x80 \xE2\x82\xAC", std::nullopt, "plain \xF0\x9F\x98\x80 \xE2\x82\xAC"},
        {"a\xFF" "b", core::utf8::Fault{1, 1}, "a" + r + "b"},
        {"\xE2\x82\x41", core::utf8::Fault{0, 2}, r + "A"},
        {"ok\xE2\x82", core::utf8::Fault{2, std::nullopt}, "ok" + r},
        {"\xED\xA0\x80", core::utf8::Fault{0, 1}, r + r + r},
        // The vector path over a long run, and a fault at its very end.
        {long_ascii, std::nullopt, long_ascii},
        {long_ascii + "\xC0", core::utf8::Fault{long_ascii.size(), 1}, long_ascii + r},
    };
    for (const auto& c : cases) {
        // Cut to 16 bytes so that a failure on the long inputs does not print a megabyte.
        const auto shown = testing::PrintToString(c.bytes.substr(0, 16));
        EXPECT_EQ(core::utf8::is_valid(c.bytes), !c.fault.has_value()) << shown;
        EXPECT_EQ(core::utf8::first_fault(c.bytes), c.fault) << shown;
        EXPECT_EQ(core::utf8::lossy(c.bytes), c.lossy) << shown;
    }
}

} // namespace

namespace {

// Decoding goes on directly after the rejected prefix, so the byte that broke a sequence is read
// afresh: in E2 82 41 the first two bytes become one replacement and 41 still comes out as "A".
TEST(Utf8, LossyReplacesEachMaximalInvalidSequenceOnce) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82\x41", "\xEF\xBF\xBD" "A"},       // a cut three-byte form is one replacement
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},            // input ends inside a sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: lead, then two stray bytes
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::utf8::lossy(c.bytes), c.text) << testing::PrintToString(std::string(c.bytes));
}

} // namespace
