// The character classes from the generated tables and the item text rules.
#include "history_index/text.hpp"

#include <gtest/gtest.h>

namespace history_index {
namespace {

// Parses one item from JSON as the index does. value() takes the parse as successful, so only
// well-formed JSON belongs in these cases. The reader works on a view: the text must live as long
// as the call, which a temporary string in the same expression does.
Item item_of(std::string_view json) {
    core::json::TextReader r(json);
    return read_item(r).value();
}

// The count and the list work together. The list names 16 characters; the other nine of the 25 are
// U+2001 to U+2009, between two listed ends. A table with one character too many fails the count
// even when every listed one passes.
TEST(CharacterClasses, WhiteSpaceIsExactlyTheUnicodeSet) {
    std::size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c);
    EXPECT_EQ(count, 25u);
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                       U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    // Near misses: U+200B comes right after the last space of the U+2000 run, and U+180E, U+FEFF
    // and U+001C are blank or invisible without having the White_Space property.
    for (char32_t c : {U'\u200B', U'\u180E', U'\uFEFF', U'\u001C', U'a'}) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(CharacterClasses, AlphanumericMeansLettersAndNumbers) {
    // Numbers go beyond decimal digits: superscript two and a Roman numeral count, as does a digit
    // outside the 16-bit range. U+0345 is a combining mark that Unicode lists as alphabetic, so it
    // passes, while the plain combining accent U+0301 below does not.
    for (char32_t c : {U'a', U'Z', U'0', U'\u00E9', U'\u0436', U'\u65E5', U'\u0663', U'\u00B2', U'\u2167', U'\U0001D7CE', U'\u0345'})
        EXPECT_TRUE(is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {U'-', U'_', U' ', U'"', U'\u2026', U'\U0001F600', U'\u0301'})
        EXPECT_FALSE(is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);
}

// Leading white space goes first, blank lines included, then the text runs to the first line feed.
// A carriage return is dropped only as part of that break, and blanks before the break stay. The
// \x01 marker is removed before the 200 characters are counted: a, 199 b's and no c.
TEST(ItemText, FirstLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  \n\t\nfirst\r\nsecond", "first"},
        {"no break\r", "no break\r"},
        {"trailing  \nx", "trailing  "},
        {"\u3000ideographic space first", "ideographic space first"},
        {std::string(250, 'a'), std::string(200, 'a')},
        {"a\x01" + std::string(199, 'b') + "cd", "a" + std::string(199, 'b')},
        {std::string(201, '\xc3') , ""},  // not UTF-8 at all: each byte a character of its own
        {"", ""},
        {" \t ", ""},
    };
    // Fills in the expected text of the seventh case, found by its position, so a case inserted
    // above it must move this index too. Of 201 stray bytes, 200 remain.
    cases[6].out = std::string(200, '\xc3');
    for (const auto& c : cases) EXPECT_EQ(first_line(c.in), c.out) << c.in;
    // 200 characters, not bytes.
    std::string wide;
    // Each é takes two bytes: 210 of them are 420 bytes, and the cut after 200 characters leaves
    // 400.
    for (int i = 0; i < 210; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(first_line(wide).size(), 400u);
}

// Here the limit is in bytes and a cut never splits a character: with limit 2, a and half an é
// become just a. Unlike in first_line, markers use up the limit: the four bytes a, \x01, b, \x02
// give ab. The literals are split after each marker because \x01b would be read as one hex escape.
TEST(ItemText, Cap) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"", 5, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a\xc3\xa9", 2, "a"},               // the limit falls on the second byte of é
        {"\xf0\x9f\x98\x80", 2, ""},         // one four-byte character
        {"a\x01" "b\x02" "c", 4, "ab"},      // the limit counts the markers, then they go
        {"a\x01" "b\x02" "c", 100, "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(cap(c.in, c.limit), c.out) << c.in << " " << c.limit;
}

TEST(ItemText, ContentPieces) {
    EXPECT_EQ(item_text(item_of(R"({"content":[{"type":"text","text":"hello"},{"type":"image","text":"no"},
        {"type":"file_reference","path":"/a/b"},{"type":"issue_reference","key":"K-1"}]})")),
              "hello\n/a/b");
    EXPECT_EQ(item_text(item_of(R"({"content":[{"type":"issue_reference","key":"K-1","title":"Crash"},
        {"type":"chat_reference","title":"Other"},{"type":"slack_reference","title":"Thread"},{"type":"text"}]})")),
              "K-1 Crash\nOther\nThread");
    EXPECT_EQ(item_text(item_of(R"({"type":"user_message"})")), "");
    EXPECT_EQ(item_text(item_of(R"({"content":[{"type":"text","text":"a\u0001b\u0002"}]})")), "ab");
}

// The steps run in order: take the first line, drop the shell prefix with its opening quotes, then
// drop a leading cd up to &&. So a && on the second line is not seen, and the result there is cd
// /repo. A closing quote stays, a cd without && is kept, and a cd inside another command's
// argument is left alone.
TEST(ItemText, ShortensCommands) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/bin/zsh -lc 'cd /repo && make test'", "make test'"},
        {"cd /repo && cargo build", "cargo build"},
        {"cd /repo", "cd /repo"},
        {"bash -lc \"\"ls -la", "ls -la"},
        {"sh -c cd x && y", "y"},
        {"/bin/bash -lc 'cd /repo\nfoo && bar'", "cd /repo"},
        {"  git status\nmore", "git status"},
        {"zsh -lc cd", "cd"},
        {"echo 'cd x && y'", "echo 'cd x && y'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_command(c.in), c.out) << c.in;
}

// An empty text and nullopt differ: a message or tool call without content still gives a row with
// its kind, while an error, search, file change or command without its field gives none. For
// tools, path wins over url and task_label over query; for files, a non-empty paths list wins over
// path.
TEST(ItemText, ItemRule) {
    struct Case {
        std::string item;
        std::optional<ItemText> out;
    } cases[] = {
        {R"({"type":"user_message","content":[{"type":"text","text":"hi"}]})", ItemText{"user", "hi"}},
        {R"({"type":"agent_message","content":[{"type":"text","text":"done"}]})", ItemText{"agent", "done"}},
        {R"({"type":"user_message"})", ItemText{"user", ""}},
        {R"({"type":"error","message":"boom"})", ItemText{"error", "boom"}},
        {R"({"type":"error"})", std::nullopt},
        {R"({"type":"tool_call","name":"read","presentation":{"path":"/x","url":"http://u"}})", ItemText{"tool", "read /x"}},
        {R"({"type":"tool_call","presentation":{"path":"/x","url":"http://u"}})", ItemText{"tool", "/x"}},
        {R"({"type":"tool_call","presentation":{"task_label":"Plan\nmore","query":"q"}})", ItemText{"tool", "Plan"}},
        {R"({"type":"tool_call"})", ItemText{"tool", ""}},
        {R"({"type":"web_search","query":"sqlite fts5"})", ItemText{"tool", "sqlite fts5"}},
        {R"({"type":"web_search"})", std::nullopt},
        {R"({"type":"file_change","paths":[],"path":"/one"})", ItemText{"file", "/one"}},
        {R"({"type":"file_change","paths":["/a","/b"],"path":"/one"})", ItemText{"file", "/a /b"}},
        {R"({"type":"file_change","paths":[]})", std::nullopt},
        {R"({"type":"command_exec","command":"/bin/zsh -lc 'cd /r && ls'"})", ItemText{"command", "ls'"}},
        {R"({"type":"command_exec"})", std::nullopt},
        {R"({"type":"reasoning","content":[{"type":"text","text":"x"}]})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(item_rule(item_of(c.item)), c.out) << c.item;
    // The long texts are cut at their limits.
    std::string long_text(40000, 'x');
    // 40000 ASCII characters exceed both limits, so the sizes show the limit itself: 32768 bytes
    // for a message, 2048 for an error.
    EXPECT_EQ(item_rule(item_of(R"({"type":"user_message","content":[{"type":"text","text":")" + long_text + "\"}]}"))->text.size(), 32768u);
    EXPECT_EQ(item_rule(item_of(R"({"type":"error","message":")" + long_text + "\"}"))->text.size(), 2048u);
}

TEST(ItemText, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("\u00A0 a b \u3000\n"), "a b");
    EXPECT_EQ(trim_white_space(" \u2028 "), "");
    // Ends in ASCII blanks after other characters, and bytes that are not UTF-8.
    const std::pair<std::string_view, std::string_view> endings[] = {
        {"ab\t\r\n\v\f ", "ab"},        {"a\u3000 \n", "a"},      {"a\u00e9 ", "a\u00e9"},
        {"a\xC3 ", "a\xC3"},              {"\xE2\x80 x\n", "\xE2\x80 x"}, {"x\u0085\t", "x"},
        {"\t\n", ""},                     {"a\u00A0b", "a\u00A0b"}};
    // Trimming goes on through a mix of ASCII and wider blanks, so a, U+3000, space, line feed
    // leaves a. Incomplete sequences such as \xE2\x80 are not white space and stay as they are.
    for (auto [text, trimmed] : endings) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

} // namespace
} // namespace history_index
