// Glob matching over labels and URLs.
#include "authority/glob.hpp"

#include <gtest/gtest.h>

namespace authority {
namespace {

// Runs label and URL patterns through the glob parser and matcher, one row per expectation, and
// checks that malformed character classes fail to parse.
struct Case {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(GlobPattern, MatchesWholeTextCaseSensitively) {
    // A star may match nothing and also crosses `/`, while `?` needs exactly one character. The
    // last row has no `b` to find, so a matcher that retried every star in turn would take
    // exponentially long.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"preview-*", "preview-1", true},
        {"preview-*", "preview-", true},
        {"preview-*", "Preview-1", false},
        {"preview-*", "preview", false},
        {"https://*", "https://example.com/a?b#c", true},
        {"https://*", "HTTPS://example.com", false},
        {"http://localhost:*", "http://localhost:8123/x", true},
        {"http://localhost:*", "http://localhost/x", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"[ab]x", "bx", true},
        {"[!ab]x", "bx", false},
        {"[a-c]*", "c", true},
        {"*.js", "a/b.js", true},
        {"a**b", "axyb", true},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases) {
        auto p = GlobPattern::parse(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

// The first class is never closed, and the second has a range whose start comes after its end.
TEST(GlobPattern, RefusesBrokenClasses) {
    EXPECT_FALSE(GlobPattern::parse("[abc"));
    EXPECT_FALSE(GlobPattern::parse("[z-a]"));
}

} // namespace
} // namespace authority
