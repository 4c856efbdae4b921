/*
 * Pins down how version texts are parsed and printed and how two versions are ordered. Texts go
 * through SemVer::parse, and the ordering tests dereference its result directly, so they depend on
 * the grammar that the parsing tests establish. Three comparisons are kept apart: compare and
 * precedence leave build metadata out, total also ranks it, and equality looks at every field.
 */
#include "core/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::SemVer;

// Each text goes through parse and back through to_string and must come out unchanged. The largest
// number used, 18446744073709551615, is 2^64 - 1, the top of a 64-bit unsigned field.
TEST(SemVer, ParsesVersionsAtTheEdgesOfTheGrammar) {
    struct Case {
        const char* text;
        SemVer want;
    };
    const Case cases[] = {
        {"0.1.10", {0, 1, 10, "", ""}},
        {"1.2.3-rc.1+b5", {1, 2, 3, "rc.1", "b5"}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"1.0.0-0", {1, 0, 0, "0", ""}},
        {"1.0.0-alpha-b.0a.x-y-z", {1, 0, 0, "alpha-b.0a.x-y-z", ""}},
        {"1.0.0+001.sha-5114f85", {1, 0, 0, "", "001.sha-5114f85"}},  // build ids may lead with 0
        {"1.0.0-rc+build-1", {1, 0, 0, "rc", "build-1"}},
        {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
    };
    for (const auto& c : cases) {
        auto v = SemVer::parse(c.text);
        // ASSERT rather than EXPECT, because the next lines dereference the result.
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.want) << c.text;
        EXPECT_EQ(v->to_string(), c.text);
    }
}

TEST(SemVer, RefusesWhatTheGrammarDoesNot) {
    // 18446744073709551616 is one above the 64-bit maximum and must be refused, not wrapped to 0.
    // A leading zero is refused in a numeric pre-release part ("1.2.3-01"), although build
    // metadata may have one.
    for (auto bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
                     "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "1.2.x", "1..3", "v1.2.3", " 1.2.3", "1.2.3 ",
                     "+1.2.3", "1.-2.3", "18446744073709551616.0.0", "1.99999999999999999999.0", "1.2.3-é"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(SemVer, OrdersByPrecedence) {
    // Ascending, from the standard's own example list plus the numeric cases.
    const std::vector<std::string> ascending = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.1.0",      "2.0.0",        "10.0.0",
    };
    // Compares every pair in both directions and each version with itself, taking the order of the
    // positions as the expected answer. "1.0.0-beta.2" stands before "1.0.0-beta.11", so numeric
    // parts must be compared as numbers and not as text.
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j)
            EXPECT_EQ(SemVer::compare(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[j])), i <=> j)
                << ascending[i] << " vs " << ascending[j];
}

TEST(SemVer, IgnoresBuildMetadataInPrecedenceButNotInEquality) {
    auto a = *SemVer::parse("1.0.0+a"), b = *SemVer::parse("1.0.0+b");
    // Equal in precedence does not mean interchangeable: the two versions still differ under ==.
    EXPECT_EQ(SemVer::compare(a, b), std::strong_ordering::equal);
    EXPECT_NE(a, b);
}

TEST(SemVer, ReadsStrictText) {
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(SemVer::parse("0.1.10"), (SemVer{0, 1, 10, "", ""}));
    EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
    EXPECT_EQ(SemVer::parse("1.2.3+001.x-y"), (SemVer{1, 2, 3, "", "001.x-y"}));
    EXPECT_EQ(SemVer::parse("18446744073709551615.0.0")->major, 18446744073709551615u);
    for (auto bad : {"", "1", "1.2", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.x", "1..3", "v1.2.3",
                     " 1.2.3", "1.2.3 ", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3.4", "18446744073709551616.0.0",
                     "-1.2.3", "+1.2.3"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

// Reduces the total order to -1, 0 or 1, so that the table can hold plain numbers and negate them.
// Both texts must parse, since the results are dereferenced unchecked.
int rank(const char* a, const char* b) {
    auto x = SemVer::parse(a), y = SemVer::parse(b);
    auto o = SemVer::total(*x, *y);
    return o < 0 ? -1 : o > 0 ? 1 : 0;
}

TEST(SemVer, TotalOrder) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // In the last row text order would put the nines after the longer number, because 9 sorts
    // after 1; only a comparison by numeric size gives -1, and the values no longer fit a 64-bit
    // integer.
    const Case cases[] = {
        {"1.2.0", "1.2.0-beta", 1},
        {"1.2.0-beta.2", "1.2.0-beta.10", -1},
        {"1.2.0-alpha.1", "1.2.0-alpha", 1},
        {"1.2.0-alpha", "1.2.0-alpha.beta", -1},
        {"1.2.0-alpha.1", "1.2.0-alpha.beta", -1},  // numeric below alphanumeric
        {"1.2.0-Beta", "1.2.0-alpha", -1},          // ASCII order
        {"1.2.0+10", "1.2.0+2", 1},
        {"1.2.0+build", "1.2.0", 1},
        {"1.2.0+2", "1.2.0+02", -1},                 // equal values: fewer zeros first
        {"1.2.0+2.a", "1.2.0+2", 1},
        {"1.2.0", "1.2.0", 0},
        {"2.0.0", "10.0.0", -1},
        {"1.10.0", "1.9.9", 1},
        {"1.2.10", "1.2.9", 1},
        {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", -1},  // beyond 64 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rank(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // The swapped pair must give the opposite sign, which catches a comparison that favours
        // one side: "1.2.0" against "1.2.0-beta" is 1, and the reverse is -1.
        EXPECT_EQ(rank(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
    // Precedence leaves build metadata out.
    EXPECT_EQ(SemVer::precedence(*SemVer::parse("1.2.0+10"), *SemVer::parse("1.2.0+2")), std::strong_ordering::equal);
}

} // namespace
