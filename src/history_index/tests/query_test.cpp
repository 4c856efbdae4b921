// What the user types, as the FTS5 expression the search sends.
#include "history_index/search.hpp"

#include <gtest/gtest.h>

namespace history_index {
namespace {

TEST(CompileQuery, TermsSent) {
    struct Case {
        std::string text;
        std::optional<std::string> match;
    } cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"hello", R"("hello"*)"},
        {"hello ", R"("hello")"},
        {"h", std::nullopt},
        {"hi", R"("hi"*)"},
        {"hi there", R"("there"*)"},
        {"to be or not", R"("not"*)"},
        {"\"hello world\"", R"("hello world")"},
        {"\"a\"", R"("a")"},
        {"--", std::nullopt},
        {"say \"hi", R"("say" "hi")"},
        {"ab\"c", R"("ab""c"*)"},
        {"ab\"c x", R"("ab""c")"},
        {"abc\"d efg", R"("abc""d" "efg"*)"},
        {"hello --", R"("hello"*)"},
        {"\"\" \"  \"", std::nullopt},
        {"hel\u3000", R"("hel")"},
        {"\u65E5\u672C", "\"\u65E5\u672C\"*"},
        {"one two three", R"("one" "two" "three"*)"},
        {"\"quoted\" x", R"("quoted")"},
    };
    for (const auto& c : cases) EXPECT_EQ(compile_query(c.text), c.match) << c.text;
}

// FTS5 reads the expression as a C string, so a NUL never reaches it: between words it
// separates as white space does, inside a phrase it parts two words, at the end it leaves
// the last word without prefix.
TEST(CompileQuery, ANulSeparatesWords) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::optional<std::string> match;
    } cases[] = {
        {"hello\0world"s, R"("hello" "world"*)"},
        {"hello\0"s, R"("hello")"},
        {"\0\0"s, std::nullopt},
        {"\"hello\0world\""s, R"("hello world")"},
        {"say \"hi\0"s, R"("say" "hi ")"},
        {"ab\0c"s, std::nullopt},
    };
    for (const auto& c : cases) {
        auto match = compile_query(c.text);
        EXPECT_EQ(match, c.match) << c.text;
        if (match) EXPECT_EQ(match->find('\0'), std::string::npos) << c.text;
    }
}

TEST(Snippets, MarksCountUtf16Units) {
    struct Case {
        std::string marked;
        std::string text;
        std::vector<std::array<std::uint32_t, 2>> marks;
    } cases[] = {
        {"a\x01" "bc\x02" "d", "abcd", {{1, 3}}},
        {"\xf0\x9f\x98\x80\x01" "hi\x02", "\xf0\x9f\x98\x80hi", {{2, 4}}},
        {"x\x02y\x01\x02z", "xyz", {}},
        {"a\tb\nc\rd", "a b c d", {}},
        {"\x01" "a\x02 \x01" "b\x02", "a b", {{0, 1}, {2, 3}}},
        {"\xc3\xa9\x01\xe2\x80\xa6\x02", "\xc3\xa9\xe2\x80\xa6", {{1, 2}}},
    };
    for (const auto& c : cases) {
        Snippet s = unmark_snippet(c.marked);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.marks, c.marks) << c.text;
    }
}

} // namespace
} // namespace history_index
