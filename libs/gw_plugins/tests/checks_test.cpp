/*
 * Runs the text checks of the manifest, and its version and range parsing, against tables of
 * accepted and refused texts. The plain yes-or-no checks share one loop, while extension ids,
 * package paths and versions are compared with the parsed or normalized result. Length limits are
 * tested on both sides of the boundary with generated runs of letters. The range tests parse a
 * range first and then ask it about versions, so they depend on both steps.
 */
#include "gw_plugins/checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Verdict {
    std::string text;
    bool pass;
};

// Takes a plain function pointer, so a check must have exactly this signature to use the table.
// PrintToString quotes the text and escapes control bytes, which keeps a failing case readable.
void expect_all(bool (*check)(std::string_view), const std::vector<Verdict>& cases) {
    for (const auto& c : cases) EXPECT_EQ(check(c.text), c.pass) << testing::PrintToString(c.text);
}

// The letter is allowed wherever these tests use it, so the length alone decides the outcome.
std::string labels(std::size_t bytes) { return std::string(bytes, 'a'); }

// A name needs at least two labels of at most 63 bytes, and 253 bytes in all with the dots:
// 63+1+63+1+63+1+61 = 253. With a last label of 62 each label still fits, but the total of 254 is
// refused. Dotted numbers pass as ordinary labels.
TEST(Checks, HostNames) {
    expect_all(manifest::is_hostname, {
        {"a.b", true}, {"1.2.3.4", true}, {"10.0.0.1", true}, {"xn--d1a.example-1.com", true},
        {labels(63) + ".com", true}, {labels(64) + ".com", false},
        {labels(63) + "." + labels(63) + "." + labels(63) + "." + labels(61), true},   // 253 bytes
        {labels(63) + "." + labels(63) + "." + labels(63) + "." + labels(62), false},  // 254 bytes
        {"localhost", false}, {"example.com.", false}, {"-a.com", false}, {"a-.com", false},
        {"Example.com", false}, {"a..b", false}, {"", false}, {"caf\xC3\xA9.com", false}, {"a_b.com", false},
    });
}

// Each part between dots starts with a lowercase letter or a digit; capitals may only follow, so
// `a.bC` passes and `a.B` does not.
TEST(Checks, LocalIds) {
    expect_all(manifest::is_local_id, {
        {"refresh", true}, {"view.openAll-2", true}, {"9a", true}, {"a.B", false}, {"a.bC", true},
        {"Refresh", false}, {"a..b", false}, {".a", false}, {"a.", false}, {"", false}, {"-a", false},
        {"a_b", false}, {"\xC3\xA9", false},
    });
}

// Up to 32 bytes may follow the leading dot, and the first of them can be neither a dot nor a
// hyphen. Later dots are fine, as in `.tar.gz`.
TEST(Checks, Extensions) {
    expect_all(manifest::is_extension, {
        {".md", true}, {".tar.gz", true}, {".d-ts_1", true}, {"." + labels(32), true}, {"." + labels(33), false},
        {".", false}, {".Md", false}, {"md", false}, {"..md", false}, {".m d", false}, {".-a", false},
    });
}

TEST(Checks, HttpsUrls) {
    expect_all(manifest::is_https_url, {
        {"https://api.example.com:8443/v1?x=1#f", true}, {"https://api.example.com:", true},
        {"https://a.b", true}, {"https://a.b?q", true}, {"https://a.b#f", true}, {"https://a.b:99999/", true},
        {"https://user@api.example.com/", false}, {"https://api.example.com:123456", false},
        {"https://api.example.com:8a/", false}, {"HTTPS://api.example.com", false}, {"http://api.example.com", false},
        {"https://localhost", false}, {"https://[::1]/", false}, {"https://a.b/x y", false}, {"https://a.b/\tx", false},
        {"https://a.b/\xC2\xA0", false}, {"https://a.b/\xC2\x85", false}, {"https://", false},
        {"https://a.b/" + labels(2048 - 12), true}, {"https://a.b/" + labels(2049 - 12), false},
    });
}

// The star stands only for a whole subtype, never for the type, and parameters after a semicolon
// are refused. The subtype may have 127 bytes.
TEST(Checks, MimeTypes) {
    expect_all(manifest::is_mime_type, {
        {"text/plain", true}, {"image/svg+xml", true}, {"application/vnd.api+json", true}, {"image/*", true},
        {"text/" + labels(127), true}, {"text/" + labels(128), false},
        {"*/*", false}, {"Text/plain", false}, {"text/", false}, {"text/plain; charset=utf-8", false},
        {"x-1/y", false}, {"text/plain/x", false}, {"text", false}, {"/plain", false}, {"text/+x", false},
    });
}

// A star in the host must be its first label with at least two labels after it. The path is
// required, even if only a slash, and `..` is refused as a whole segment but not inside one. The
// prefix is 20 bytes, so the longest pattern accepted is 256 bytes.
TEST(Checks, LinkPatterns) {
    expect_all(manifest::is_link_pattern, {
        {"https://*.example.com/issues/*", true}, {"https://example.com/", true},
        {"https://example.com/a-b._~!$&'()*+,;=:@%/c", true}, {"https://example.com/a..b", true},
        {"https://example.com", false}, {"https://*.com/x", false}, {"https://example.com:8080/x", false},
        {"https://example.com/a?b", false}, {"https://example.com/a#b", false}, {"https://example.com/a/../b", false},
        {"https://example.com/..", false}, {"https://*/x", false}, {"https://a.*.com/x", false},
        {"https://example.com/" + labels(256 - 20), true}, {"https://example.com/" + labels(257 - 20), false},
    });
}

// Exactly one dot separates the parts, which hold at most 39 and 63 bytes. A part may not start
// with a hyphen but may end with one.
TEST(Checks, SplitsExtensionIds) {
    EXPECT_EQ(manifest::split_extension_id("acme.tools"), (manifest::ExtensionId{"acme", "tools"}));
    EXPECT_EQ(manifest::split_extension_id("9a-.b--"), (manifest::ExtensionId{"9a-", "b--"}));
    EXPECT_TRUE(manifest::split_extension_id(labels(39) + ".x"));
    EXPECT_TRUE(manifest::split_extension_id("x." + labels(63)));
    // The literals are wrapped in std::string because the braced list needs one element type, and
    // `labels` returns strings.
    for (std::string bad : {std::string("acme.tools.x"), std::string("Acme.tools"), std::string("-acme.tools"),
                            std::string(".tools"), std::string("acme."), std::string("acme"), std::string("acme.-t"),
                            std::string("ac_me.tools"), labels(40) + ".x", "x." + labels(64)})
        EXPECT_FALSE(manifest::split_extension_id(bad)) << bad;
}

// Segments of a single dot are dropped, but `..` is refused rather than resolved, even where it
// would stay inside the package, as in `a/../b`. A path with nothing left after dropping, such as
// `./.`, is refused too.
TEST(Checks, NormalizesPackagePaths) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // The explicit length 3 keeps the zero byte and what follows it in the string. `"\x1F" "b"` is
    // split because a hex escape would otherwise take the b as another digit.
    const std::vector<Case> cases = {
        {"./a/./b.js", "a/b.js"}, {"./icons/app.png", "icons/app.png"}, {"docs/read me.md", "docs/read me.md"},
        {"..a/b", "..a/b"}, {"a/b..", "a/b.."}, {"caf\xC3\xA9/x", "caf\xC3\xA9/x"}, {labels(512), labels(512)},
        {"a/../b", std::nullopt}, {"..", std::nullopt}, {"/a", std::nullopt}, {"a//b", std::nullopt},
        {"a/", std::nullopt}, {"C:/x", std::nullopt}, {"a\\b", std::nullopt}, {"https://x", std::nullopt},
        {".", std::nullopt}, {"./.", std::nullopt}, {"", std::nullopt}, {labels(513), std::nullopt},
        {std::string("a\0b", 3), std::nullopt}, {"a/\x1F" "b", std::nullopt}, {"a/\x7F", std::nullopt},
        {"a/\xC2\x9F", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest::normalize_package_path(c.text), c.want) << testing::PrintToString(c.text);
}

TEST(Checks, ReadsPackageVersions) {
    EXPECT_EQ(manifest::parse_version(" v1.2.3 "), (core::SemVer{1, 2, 3, "", ""}));
    // U+3000, a space outside ASCII, is trimmed like the others. The literal is split so that the
    // 1 does not join the hex escape.
    EXPECT_EQ(manifest::parse_version("\xE3\x80\x80" "1.0.0-rc.1\n"), (core::SemVer{1, 0, 0, "rc.1", ""}));
    for (auto bad : {"V1.2.3", "1.2", "vv1.2.3", "v 1.2.3", "", "01.0.0", "1.0.0-01"})
        EXPECT_FALSE(manifest::parse_version(bad)) << bad;
}

// ---------------------------------------------------------------------------------------

core::SemVer v(const char* text) { return *core::SemVer::parse(text); }

// The versions in the tables must be complete and valid, since `v` dereferences the parse result
// unchecked.
TEST(Ranges, AdmitAndRefuseVersions) {
    struct Case {
        std::string range;
        std::vector<const char*> admitted;
        std::vector<const char*> refused;
    };
    // A caret keeps the leftmost nonzero number: `^1.2.3` stops before 2.0.0, `^0.2.3` before
    // 0.3.0 and `^0.0.3` before 0.0.4. A partial version covers all it leaves open, so `<=1.2`
    // admits 1.2.9 while `>1.2` starts at 1.3.0. An empty alternative after `||` admits any
    // release.
    const std::vector<Case> cases = {
        {">=1.0.0 <2.0.0", {"1.0.0", "1.5.0"}, {"2.0.0", "0.9.9", "1.5.0-rc.1"}},
        {"1.2.3", {"1.2.3"}, {"1.2.4", "1.2.3-rc"}},
        {"v1.2.3", {"1.2.3"}, {"1.2.4"}},
        {"vv2", {"2.0.0", "2.9.1"}, {"3.0.0"}},
        {"2", {"2.0.0", "2.5.5"}, {"1.9.9", "3.0.0"}},
        {"^1.2", {"1.2.0", "1.9.0"}, {"1.1.9", "2.0.0"}},
        {"^1.2.3", {"1.2.3", "1.99.0"}, {"1.2.2", "2.0.0"}},
        {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0", "0.2.2"}},
        {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2"}},
        {"^0", {"0.0.0", "0.9.9"}, {"1.0.0"}},
        {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.3.0", "1.2.2"}},
        {"~1.2", {"1.2.0", "1.2.9"}, {"1.3.0"}},
        {"~1", {"1.0.0", "1.9.0"}, {"2.0.0"}},
        {"1.x || >=3", {"1.4.0", "3.1.0"}, {"2.0.0"}},
        {"1.2.x", {"1.2.0", "1.2.7"}, {"1.3.0"}},
        {"1.2.X", {"1.2.7"}, {"1.3.0"}},
        {"*", {"0.0.0", "9.9.9"}, {"1.0.0-rc"}},
        {">1.2", {"1.3.0"}, {"1.2.9"}},
        {"<=1.2", {"1.2.9", "0.1.0"}, {"1.3.0"}},
        {"<1.2", {"1.1.9"}, {"1.2.0"}},
        {">= 1.0", {"1.0.0"}, {"0.9.0"}},
        {"> =1.2", {"1.2.0", "1.3.0"}, {"1.1.9"}},
        {"1.0.0 ||", {"1.0.0", "7.3.1"}, {}},
        {"^1.0.0 || ^2.0.0", {"1.1.0", "2.0.0"}, {"3.0.0"}},
        {"\xE3\x80\x80>=1.0.0\xC2\xA0<2.0.0", {"1.5.0"}, {"2.0.0"}},
        // A pre-release is admitted only by an alternative naming its own version with one.
        {">=1.2.3-rc.1 <2.0.0", {"1.2.3-rc.1", "1.2.3-rc.2", "1.2.3"}, {"1.2.4-rc.1", "1.2.3-beta"}},
        {"1.2.3-rc.1", {"1.2.3-rc.1"}, {"1.2.3-rc.2", "1.2.3"}},
        {"^1.1.0-beta || 2.x", {"1.1.0-beta.2", "1.2.0", "2.0.0"}, {"2.1.0-beta"}},
    };
    for (const auto& c : cases) {
        auto range = manifest::parse_range(c.range);
        // Ends the whole test at the first range that does not parse, because the lines below
        // dereference it.
        ASSERT_TRUE(range) << c.range;
        for (auto text : c.admitted) EXPECT_TRUE(manifest::range_admits(*range, v(text))) << c.range << " admits " << text;
        // For `>=1.2.3-rc.1 <2.0.0`, 1.2.3-beta is refused because beta sorts before rc, and
        // 1.2.4-rc.1 although it lies within the bounds.
        for (auto text : c.refused) EXPECT_FALSE(manifest::range_admits(*range, v(text))) << c.range << " refuses " << text;
    }
}

// Compares the parsed ranges themselves, so the spacing must leave no trace in the result.
TEST(Ranges, DetachedOperatorsJoinTheNextToken) {
    EXPECT_EQ(manifest::parse_range(">= 1.0"), manifest::parse_range(">=1.0"));
    EXPECT_EQ(manifest::parse_range("> =1.2"), manifest::parse_range(">=1.2"));
    EXPECT_EQ(manifest::parse_range("1.0.0 ||"), manifest::parse_range("1.0.0 || *"));
    EXPECT_EQ(manifest::parse_range("1.2.3")->front().comparators.front().op, manifest::RangeOp::exact);
}

TEST(Ranges, RefuseWhatIsNotARange) {
    // One bad alternative refuses the whole range, as in `a || 1.0.0`. A pre-release needs all
    // three numbers before it, no number may follow a wildcard, and 18446744073709551616 is 2^64,
    // one more than 64 bits can hold. Blank text is refused although an empty alternative beside
    // `||` is not.
    const std::vector<std::string> bad = {
        "1.0 - 2.0", ">= >= 1", "1.0 >=", "latest", std::string(257, '1'), "   ", "", "\xE3\x80\x80",
        ">=v1.2.0", "1.2.3.4", "01.2.3", "1.*.3", "1.2-rc", "1.x-rc", ">=*", "x.1", "=18446744073709551616",
        "1.2.3 ||| 2", "~>1.2", "1.2.3-", "^", "1,,2", "a || 1.0.0",
    };
    for (const auto& text : bad) EXPECT_FALSE(manifest::parse_range(text)) << testing::PrintToString(text);
    EXPECT_TRUE(manifest::parse_range(std::string(128, ' ') + "1.0.0" + std::string(123, ' ')));  // 256 bytes
}

} // namespace
