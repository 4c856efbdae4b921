// The outbound request policy over tables: hosts, paths (with the quoted part of a
// rejected one), URLs and their query, request headers, and reply header names.
#include "gw_oauth/policy.hpp"

#include <gtest/gtest.h>

namespace {

namespace policy = gw_oauth::policy;

// Only the requested name is lower-cased. "B.Example" finds "b.example", but "Caps.example"
// becomes "caps.example" and misses the declared "Caps.example", so hosts have to be declared in
// lower case to be reachable by name.
TEST(PolicyHost, MatchesLowerCasedAgainstDeclaredHostsAsWritten) {
    const std::vector<std::string> declared{"a.example", "b.example", "Caps.example"};
    EXPECT_EQ(policy::check_host(declared, std::string("B.Example")), "b.example");
    // A request that names no host gets the first declared one, so the order of the declaration
    // matters.
    EXPECT_EQ(policy::check_host(declared, std::nullopt), "a.example");
    EXPECT_EQ(policy::check_host(declared, std::string("Caps.example")),
              std::unexpected(std::string("caps.example is not a host this connection declares")));
    EXPECT_EQ(policy::check_host(declared, std::string("evil.example")),
              std::unexpected(std::string("evil.example is not a host this connection declares")));
    // With nothing declared there is no default to fall back on, and the error says so instead of
    // naming a host.
    EXPECT_EQ(policy::check_host({}, std::nullopt), std::unexpected(std::string("the connection declares no host")));
}

TEST(PolicyPath, PassesPlainPathsAndRefusesTheRest) {
    // These are near misses of the refused forms: `/%2e%2ex` decodes to "..x" and "..c" only
    // starts with dots, so neither is a parent segment. A trailing slash, an encoded blank and
    // non-ASCII letters are fine.
    for (std::string ok : {"/", "/api/items/", "/a%20b", "/api/v1/items", "/%2e%2ex", "/a.b/..c", "/é"}) {
        EXPECT_TRUE(policy::check_path(ok).has_value()) << ok;
    }
    // The limit is 2048 bytes with the leading slash: 1 + 2047 passes, and the refused list has
    // the path of 1 + 2048.
    const std::string longest = "/" + std::string(2047, 'a');
    EXPECT_TRUE(policy::check_path(longest).has_value());
    // Dot segments are refused however their dots are encoded, and so are encoded slashes and
    // backslashes, which a server might decode into new segments. Blanks and controls count beyond
    // ASCII too: U+00A0, U+2028, U+3000 and U+0085. The row with a zero byte passes its length, 4,
    // since the literal would otherwise end after "/a".
    const std::string refused[] = {
        "",          "api/items", "/api//items", "//",       "/api/../x", "/api/%2E%2E/x", "/api/.%2e/x", "/./x",
        "/a%2Fb",    "/a%2fb",    "/a%5Cb",      "/a%5cb",   "/a?b=1",    "/a#b",          "/a b",        "/a\tb",
        "/a\xc2\xa0" "b", "/a\xe2\x80\xa8" "b", "/a\xe3\x80\x80" "b", "/a\\b", std::string("/a\0b", 4), "/a\x7f" "b",
        "/a\xc2\x85" "b", "/" + std::string(2048, 'a'), "/x/.", "/x/..",
    };
    for (const std::string& bad : refused) {
        auto got = policy::check_path(bad);
        ASSERT_FALSE(got.has_value()) << bad;
        // The message quotes no more than 80 characters, so the very long path would not match
        // this simple form. Its refusal is still checked above.
        if (bad.size() < 80) EXPECT_EQ(got.error(), "`" + bad + "` is not an allowed request path");
    }
}

TEST(PolicyPath, QuotesAtMostEightyCharacters) {
    // 101 characters in all; the blank at the end is what gets the path refused. The "é" takes two
    // bytes and lies inside the quoted part, so counting bytes would give another result.
    const std::string path = "/" + std::string(60, 'a') + "é" + std::string(38, 'b') + " ";
    auto got = policy::check_path(path);
    ASSERT_FALSE(got.has_value());
    // 1 + 60 + 1 + 18 = 80 characters. A count by bytes would leave only 17 b's.
    EXPECT_EQ(got.error(), "`/" + std::string(60, 'a') + "é" + std::string(18, 'b') + "` is not an allowed request path");
}

TEST(PolicyUrl, JoinsOriginPathAndQuery) {
    // Slashes at the end of the origin are dropped, so the path's own slash is the only one left.
    EXPECT_EQ(policy::request_url("https://api.example//", "/x", {}), "https://api.example/x");
    // Path and query are encoded differently: the path's `%20` is not encoded a second time and
    // its "é" becomes `%C3%A9`, while a blank in the query becomes "+".
    EXPECT_EQ(policy::request_url("https://api.example", "/a%20b/é", {{"q", "a b"}, {"k&", "="}}),
              "https://api.example/a%20b/%C3%A9?q=a+b&k%26=%3D");
    // A pair with empty name and value is still written, as a lone "=".
    EXPECT_EQ(policy::request_url("https://localhost:8443", "/", {{"", ""}}), "https://localhost:8443/?=");
    // Exactly at the limit; the pair pushed below makes 65. Repeated names are allowed and each
    // counts.
    policy::Pairs many(64, {"k", "v"});
    EXPECT_TRUE(policy::request_url("https://api.example", "/", many).has_value());
    many.push_back({"k", "v"});
    EXPECT_EQ(policy::request_url("https://api.example", "/", many),
              std::unexpected(std::string("at most 64 query parameters")));
    // The origin and path are checked once joined, so a blank in the host is reported with the
    // same text.
    EXPECT_EQ(policy::request_url("https://bad host", "/x", {}),
              std::unexpected(std::string("the request path doesn't make a URL")));
}

// The second argument names the header that carries the connection's key, if there is one. Names
// come back in lower case and in the order given, with their values untouched.
TEST(PolicyHeaders, KeepsPluginHeadersLowerCasedAndRefusesTheHostsOwn) {
    auto kept = policy::check_request_headers({{"X-Custom", "V a l"}, {"Accept", "application/json"}}, std::nullopt);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, (policy::Pairs{{"x-custom", "V a l"}, {"accept", "application/json"}}));
    EXPECT_EQ(policy::check_request_headers({}, std::nullopt), policy::Pairs{});

    // The limit counts entries, not distinct names: 32 copies of one name pass and the 33rd fails.
    policy::Pairs many(32, {"x-a", "1"});
    EXPECT_TRUE(policy::check_request_headers(many, std::nullopt).has_value());
    many.push_back({"x-a", "1"});
    EXPECT_EQ(policy::check_request_headers(many, std::nullopt), std::unexpected(std::string("at most 32 headers")));

    struct Case {
        policy::Pair header;
        // The key's header name as the connection spells it; nullopt when no header is set aside
        // for a key.
        std::optional<std::string> key_header;
        std::string error;
    };
    // A malformed name is quoted as it was given, a well-formed one in lower case. `x-api-key` is
    // refused only because this row reserves "X-Api-Key", matched without regard to case; the
    // check after the loop lets the same header through when nothing is reserved. Line breaks and
    // zero bytes in a value are refused, since they could end the header early.
    const Case cases[] = {
        {{std::string(65, 'a'), "v"}, std::nullopt, "`" + std::string(65, 'a') + "` is not a header name"},
        {{"X Custom", "v"}, std::nullopt, "`X Custom` is not a header name"},
        {{"X:Custom", "v"}, std::nullopt, "`X:Custom` is not a header name"},
        {{"", "v"}, std::nullopt, "`` is not a header name"},
        {{"Sec-Fetch-Mode", "v"}, std::nullopt, "the `sec-fetch-mode` header is set by the host, not the plugin"},
        {{"Proxy-Connection", "v"}, std::nullopt, "the `proxy-connection` header is set by the host, not the plugin"},
        {{"Cookie", "v"}, std::nullopt, "the `cookie` header is set by the host, not the plugin"},
        {{"TE", "v"}, std::nullopt, "the `te` header is set by the host, not the plugin"},
        {{"Authorization", "v"}, std::nullopt, "the `authorization` header is set by the host, not the plugin"},
        {{"content-length", "1"}, std::nullopt, "the `content-length` header is set by the host, not the plugin"},
        {{"x-api-key", "v"}, "X-Api-Key", "the `x-api-key` header is set by the host, not the plugin"},
        {{"X-Custom", "a\nb"}, std::nullopt, "the `x-custom` header's value is not allowed"},
        {{"X-Custom", "a\rb"}, std::nullopt, "the `x-custom` header's value is not allowed"},
        {{"X-Custom", std::string("a\0b", 3)}, std::nullopt, "the `x-custom` header's value is not allowed"},
        {{"X-Custom", std::string(8193, 'v')}, std::nullopt, "the `x-custom` header's value is not allowed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy::check_request_headers({c.header}, c.key_header), std::unexpected(c.error)) << c.header.first;
    }
    // The longest allowed value, 8192 bytes; the table refuses 8193.
    EXPECT_TRUE(policy::check_request_headers({{"x-custom", std::string(8192, 'v')}, {"x-api-key", "k"}}, std::nullopt)
                    .has_value());
    // The longest allowed name, 64 characters, and a name made of the punctuation that HTTP
    // permits in header names.
    EXPECT_TRUE(policy::check_request_headers({{std::string(64, 'a'), "v"}, {"a!#$%&'*+-.^_`|~z", "v"}}, "X-Other")
                    .has_value());
}

// Names match without regard to case. `x-ratelimit-` works as a prefix and even passes by itself,
// but `x-ratelimit` without the hyphen does not. Others must match in full, so "etag2" stays
// hidden.
TEST(PolicyResponseHeaders, HandsBackOnlyTheListedNames) {
    for (const char* shown : {"ETag", "X-RateLimit-Remaining", "Location", "link", "Retry-After", "content-type",
                              "Last-Modified", "x-ratelimit-"}) {
        EXPECT_TRUE(policy::response_header_allowed(shown)) << shown;
    }
    for (const char* hidden : {"Set-Cookie", "Content-Length", "Cache-Control", "", "x-ratelimit", "etag2", "X-Other"}) {
        EXPECT_FALSE(policy::response_header_allowed(hidden)) << hidden;
    }
}

} // namespace
