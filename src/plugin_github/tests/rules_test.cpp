// The pure rules of the GitHub client: which paths are routes of which kind, segments and
// commit ids, rate-limit numbers, the error of a status, where a redirect may lead, and the
// error's JSON form.
#include "plugin_github/client.hpp"

#include <gtest/gtest.h>

namespace {

using namespace plugin_github;
using gw_http::Header;

// Forty lowercase hex digits, the one form a commit id may take; the route cases below vary its
// length and case.
const std::string sha(40, 'a');

// An empty result stands for both an unknown route and a malformed one, so callers can't tell them
// apart. The kind matters as much as acceptance, because the api and download commands each refuse
// the other's paths.
TEST(GithubRoute, PathsAndTheirKinds) {
    // Pairs on either side of the length limits: an owner may have 39 characters and a repository
    // name 100.
    const std::string o39(39, 'o'), o40(40, 'o'), r100(100, 'r'), r101(101, 'r');
    struct Case {
        std::string path;
        std::optional<RouteKind> kind;
    };
    const auto api = RouteKind::api;
    const auto dl = RouteKind::download;
    // Owners may end with a dash but not start with one. A release id may have 20 digits, not 21.
    // Tag names may span several segments ("v1/rc"), while a commit reference is a single one, and
    // tarballs need a full commit id, so "main" is refused. In queries, page numbers have one to
    // three digits ("007" passes, "1000" doesn't), a key may repeat, and a ref is checked segment
    // by segment, so "a//b" and "%2e%2e" fail.
    const Case cases[] = {
        {"/repos/o/r", api},
        {"/repos/o/r/", std::nullopt},
        {"/repos//r", std::nullopt},
        {"/repos/o", std::nullopt},
        {"/repos/", std::nullopt},
        {"/repo/o/r", std::nullopt},
        {"/repos/-o/r", std::nullopt},
        {"/repos/o-/r", api},
        {"/repos/" + o39 + "/r", api},
        {"/repos/" + o40 + "/r", std::nullopt},
        {"/repos/o_x/r", std::nullopt},
        {"/repos/o/" + r100, api},
        {"/repos/o/" + r101, std::nullopt},
        {"/repos/o/.", std::nullopt},
        {"/repos/o/..", std::nullopt},
        {"/repos/o/.github", api},
        {"/repos/o/r_x-y.z", api},
        {"/repos/o/r/releases", api},
        {"/repos/o/r/releases/latest", api},
        {"/repos/o/r/releases/12345678901234567890", api},
        {"/repos/o/r/releases/123456789012345678901", std::nullopt},
        {"/repos/o/r/releases/tags", std::nullopt},
        {"/repos/o/r/releases/tags/v1.0", api},
        {"/repos/o/r/releases/tags/v1/rc", api},
        {"/repos/o/r/releases/assets/7", dl},
        {"/repos/o/r/releases/assets/7/x", std::nullopt},
        {"/repos/o/r/releases/assets", std::nullopt},
        {"/repos/o/r/releases/assets/x", std::nullopt},
        {"/repos/o/r/contents", api},
        {"/repos/o/r/contents/a/manifest.json", api},
        {"/repos/o/r/contents/a b", std::nullopt},
        {"/repos/o/r/contents/a%20b", api},
        {"/repos/o/r/contents/../x", std::nullopt},
        {"/repos/o/r/commits", std::nullopt},
        {"/repos/o/r/commits/main", api},
        {"/repos/o/r/commits/main/x", std::nullopt},
        {"/repos/o/r/git/ref/tags", std::nullopt},
        {"/repos/o/r/git/ref/tags/v1", api},
        {"/repos/o/r/git/ref/heads/main", std::nullopt},
        {"/repos/o/r/git/tags/" + sha, api},
        {"/repos/o/r/git/tags/v1", std::nullopt},
        {"/repos/o/r/tarball/" + sha, dl},
        {"/repos/o/r/tarball/" + std::string(40, 'A'), std::nullopt},
        {"/repos/o/r/tarball/" + std::string(39, 'a'), std::nullopt},
        {"/repos/o/r/tarball/main", std::nullopt},
        {"/repos/o/r/zipball/" + sha, std::nullopt},
        {"/repos/o/r/Releases", std::nullopt},
        // queries
        {"/repos/o/r/contents/x?ref=main", api},
        {"/repos/o/r/contents/x?ref=refs/heads/main", api},
        {"/repos/o/r/releases?page=2&per_page=100", api},
        {"/repos/o/r/releases?page=1&page=2", api},
        {"/repos/o/r/releases?page=0&per_page=007", api},
        {"/repos/o/r/releases?per_page=1000", std::nullopt},
        {"/repos/o/r/releases?page=", std::nullopt},
        {"/repos/o/r/releases?page", std::nullopt},
        {"/repos/o/r/releases?", std::nullopt},
        {"/repos/o/r/contents/x?ref=main/", std::nullopt},
        {"/repos/o/r/contents/x?ref=a//b", std::nullopt},
        {"/repos/o/r/contents/x?ref=", std::nullopt},
        {"/repos/o/r/contents/x?sha=main", std::nullopt},
        {"/repos/o/r/contents/x?=main", std::nullopt},
        {"/repos/o/r/releases?page=1&", std::nullopt},
        {"/repos/o/r/releases?page=1&&page=2", std::nullopt},
        {"/repos/o/r/releases/assets/7?page=1", dl},
        {"/repos/o/r/releases/assets/7?x=1", std::nullopt},
        {"/repos/o/r/contents/x?ref=%2e%2e", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(route(c.path), c.kind) << c.path;
}

// A segment is judged by what its escapes decode to, since a server may decode them: "%2e." counts
// as "..", and an encoded slash, backslash or NUL is refused. Three dots name nothing special and
// pass, encoded or not.
TEST(GithubRoute, SegmentsRefuseEscapesThatLeaveTheRepository) {
    struct Case {
        std::string segment;
        bool ok;
    };
    // The length limit is 255. A raw blank is refused although "%20" is accepted.
    const Case cases[] = {
        {"a", true},          {"v1.0.0+build@x_y-z", true}, {"", false},
        {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
        {".", false},         {"..", false},                {"...", true},
        {"a b", false},       {"a/b", false},               {"a~b", false},
        {"%20", true},        {"a%20b", true},              {"%2e", false},
        {"%2E", false},       {"%2e%2e", false},            {"%2E%2e", false},
        {".%2e", false},      {"%2e.", false},              {"%2e%2e%2e", true},
        {"%2f", false},       {"a%2Fb", false},             {"%5c", false},
        {"a%5Cb", false},     {"%00", false},               {"x%00", false},
        {"%25", true},
    };
    for (const auto& c : cases) EXPECT_EQ(segment_ok(c.segment), c.ok) << c.segment;
    // The refusals each break one rule: an uppercase digit, 41 characters, 39 characters, and a
    // 40-character text ending in a non-hex letter.
    EXPECT_TRUE(is_sha("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_FALSE(is_sha("0123456789ABCDEF0123456789abcdef01234567"));
    EXPECT_FALSE(is_sha(std::string(41, 'a')));
    EXPECT_FALSE(is_sha(std::string(39, 'a')));
    EXPECT_FALSE(is_sha(std::string(39, 'a') + "g"));
}

// Blanks and tabs around the number and a single leading plus are tolerated; anything else that
// isn't a plain decimal gives no value.
TEST(GithubHeaders, Unsigned64BitNumbers) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> number;
    };
    // 18446744073709551615 is the largest 64-bit value. One more must give nothing, not wrap round
    // to 0, which would read as an exhausted limit or an expired reset.
    const Case cases[] = {
        {"42", 42},
        {"  42 ", 42},
        {"\t42\t", 42},
        {"+42", 42},
        {"4 2", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"1.5", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"4\x80", std::nullopt},
    };
    // The header is stored as "X-Count" and looked up as "x-count", so every case also relies on
    // names matching without regard to case.
    for (const auto& c : cases)
        EXPECT_EQ(header_u64({Header{"X-Count", c.value}}, "x-count"), c.number) << c.value;
    EXPECT_EQ(header_u64({}, "x-count"), std::nullopt);
    // When a header repeats, the first one counts.
    EXPECT_EQ(header_u64({Header{"x-count", "1"}, Header{"x-count", "2"}}, "X-COUNT"), 1u);
}

// The current time is an argument, so waits derived from a reset time are exact here and don't
// depend on the clock.
TEST(GithubHttpError, StatusCodesAndWaits) {
    const std::uint64_t now = 1'700'000'000;
    struct Case {
        int status;
        std::vector<Header> headers;
        Code code;
        std::string message;
        std::optional<std::uint64_t> retry;
    };
    // Works in signed numbers so that a reset in the past can be written: -30 gives 1699999970,
    // and 90 gives 1700000090.
    const auto reset_in = [&](std::int64_t d) { return std::to_string(static_cast<std::int64_t>(now) + d); };
    // A 403 is a rate limit only with zero remaining or a retry-after; with 12 remaining it is a
    // plain http error without a wait. A 429 needs neither. Retry-after wins over the reset time
    // (3, not 90), and a reset 30 seconds ago gives 0 where an unsigned subtraction would give a
    // huge wait. A 404 keeps its retry-after, but a 500 ignores the reset time.
    const Case cases[] = {
        {401, {}, Code::unauthorized, "GitHub refused the saved token", std::nullopt},
        {404, {}, Code::not_found, "Not found on GitHub", std::nullopt},
        {404, {{"retry-after", "5"}}, Code::not_found, "Not found on GitHub", 5},
        {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset_in(90)}}, Code::rate_limited,
         "GitHub's rate limit was reached", 90},
        {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset_in(-30)}}, Code::rate_limited,
         "GitHub's rate limit was reached", 0},
        {403, {{"x-ratelimit-remaining", "0"}}, Code::rate_limited, "GitHub's rate limit was reached", std::nullopt},
        {403, {{"retry-after", "3"}, {"x-ratelimit-reset", reset_in(90)}}, Code::rate_limited,
         "GitHub's rate limit was reached", 3},
        {403, {{"x-ratelimit-remaining", "12"}, {"x-ratelimit-reset", reset_in(90)}}, Code::http, "GitHub answered 403",
         std::nullopt},
        {429, {{"x-ratelimit-reset", reset_in(10)}}, Code::rate_limited, "GitHub's rate limit was reached", 10},
        {500, {}, Code::http, "GitHub answered 500", std::nullopt},
        {500, {{"x-ratelimit-reset", reset_in(10)}}, Code::http, "GitHub answered 500", std::nullopt},
    };
    for (const auto& c : cases) {
        GithubError e = http_error(c.status, c.headers, now);
        EXPECT_EQ(e.code, c.code) << c.status;
        EXPECT_EQ(e.message, c.message);
        // The status is kept beside the code, because 403 and 429 can both become rate_limited.
        EXPECT_EQ(e.status, static_cast<std::uint16_t>(c.status));
        EXPECT_EQ(e.retry_after_s, c.retry) << c.status << " " << c.message;
    }
}

// The location is resolved against the current address first and judged afterwards, so relative
// and scheme-relative forms meet the same rules as absolute ones.
TEST(GithubNextHop, OnlyGithubsHostsOverHttpsOn443) {
    // The base ends in "assets/1", so the relative location "2" replaces that last segment and
    // gives "assets/2".
    const url::Url api = *url::Url::parse("https://api.github.com/repos/o/r/releases/assets/1");
    struct Case {
        std::string location;
        std::optional<std::string> next;
    };
    // An explicit 443 is accepted and vanishes from the result as the default port. A user name or
    // a password alone is enough for refusal. Hosts must match in full, so a listed host followed
    // by another domain fails, and github.com itself is not a permitted target.
    const Case cases[] = {
        {"/repos/o/r/releases/assets/2", "https://api.github.com/repos/o/r/releases/assets/2"},
        {"2", "https://api.github.com/repos/o/r/releases/assets/2"},
        {"https://objects.githubusercontent.com/x?sig=1", "https://objects.githubusercontent.com/x?sig=1"},
        {"https://codeload.github.com:443/o/r", "https://codeload.github.com/o/r"},
        {"https://release-assets.githubusercontent.com/a", "https://release-assets.githubusercontent.com/a"},
        {"https://github-releases.githubusercontent.com/a", "https://github-releases.githubusercontent.com/a"},
        {"//objects.githubusercontent.com/y", "https://objects.githubusercontent.com/y"},
        {"http://objects.githubusercontent.com/x", std::nullopt},
        {"https://objects.githubusercontent.com:8443/x", std::nullopt},
        {"https://me@objects.githubusercontent.com/x", std::nullopt},
        {"https://:pw@objects.githubusercontent.com/x", std::nullopt},
        {"https://github.com/o/r", std::nullopt},
        {"https://objects.githubusercontent.com.evil.net/x", std::nullopt},
        {"https://evil.net/x", std::nullopt},
        {"https://[::1]/x", std::nullopt},
        {"https://exa mple/", std::nullopt},
    };
    for (const auto& c : cases) {
        auto next = next_hop(api, c.location);
        // Compares the address as text, with a refusal as an empty optional, so a single check
        // covers both outcomes.
        EXPECT_EQ(next ? std::optional<std::string>(next->href()) : std::nullopt, c.next) << c.location;
    }
}

// Unset status and wait are left out, not written as null. The wait's key is "retryAfterS", unlike
// the field's name.
TEST(GithubErrorJson, SortedKeysAndNoNulls) {
    EXPECT_EQ(GithubError({Code::invalid, "Bad path", {}, {}}).to_json().dump(),
              R"({"code":"invalid","message":"Bad path"})");
    EXPECT_EQ(GithubError({Code::rate_limited, "m", 403, 90}).to_json().dump(),
              R"({"code":"rate_limited","message":"m","retryAfterS":90,"status":403})");
    EXPECT_EQ(GithubError({Code::not_found, "m", 404, {}}).to_json().dump(),
              R"({"code":"not_found","message":"m","status":404})");
    // The two arrays pair up by index, so a new code needs its text at the same position.
    const Code all[] = {Code::invalid, Code::unauthorized, Code::not_found, Code::rate_limited,
                        Code::too_large, Code::network, Code::http};
    const char* texts[] = {"invalid", "unauthorized", "not_found", "rate_limited", "too_large", "network", "http"};
    for (std::size_t i = 0; i < std::size(all); ++i) EXPECT_EQ(text(all[i]), texts[i]);
}

} // namespace
