// Remote URL patterns: parsing into components and the test against page URLs.
#include "authority/url_pattern.hpp"

#include <gtest/gtest.h>

namespace authority {
namespace {

// Checks RemoteUrlPattern from both ends. Parsing splits a pattern into components and fills those
// the text leaves out with "*", testing holds a page URL against the components, and text that is
// no pattern comes back as an invalid_pattern error. The tests share no state; each parses its own
// patterns.
TEST(RemoteUrlPattern, ParsesHostAndPortAndWidensTheRest) {
    auto p = RemoteUrlPattern::parse("http://localhost:*");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text(), "http://localhost:*");
    EXPECT_EQ(p->protocol(), "http");
    EXPECT_EQ(p->hostname(), "localhost");
    EXPECT_EQ(p->port(), "*");
    EXPECT_EQ(p->pathname(), "*");
    EXPECT_EQ(p->search(), "*");
    EXPECT_EQ(p->hash(), "*");
    EXPECT_EQ(p->username(), "*");
    EXPECT_EQ(p->password(), "*");
    // A lone trailing "/" counts as no path, so pathname stays "*" and the pattern still covers
    // all pages of the host.
    auto slash = RemoteUrlPattern::parse("http://127.0.0.1:*/");
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->hostname(), "127.0.0.1");
    EXPECT_EQ(slash->pathname(), "*");
}

TEST(RemoteUrlPattern, TestsPageUrlsByComponent) {
    auto localhost = *RemoteUrlPattern::parse("http://localhost:*");
    auto loopback = *RemoteUrlPattern::parse("http://127.0.0.1:*");
    struct Case {
        const char* url;
        bool localhost;
        bool loopback;
    };
    const Case cases[] = {
        {"http://localhost:8123/", true, false},
        {"http://localhost:8123/app/page?q=1#frag", true, false},
        {"http://LOCALHOST:5173/", true, false},
        {"http://localhost/", true, false},  // default port: empty component
        {"http://user:pw@localhost:1/", true, false},
        {"http://127.0.0.1:3000/x", false, true},
        {"http://127.0.0.1/", false, true},
        {"https://localhost:8123/", false, false},
        {"http://[::1]:8123/", false, false},
        {"http://localhost.example.com:80/", false, false},
        {"http://example.com/", false, false},
        {"kf-plugin://localhost/x", false, false},
        {"not a url", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localhost.test(c.url), c.localhost) << c.url;
        EXPECT_EQ(loopback.test(c.url), c.loopback) << c.url;
    }
}

TEST(RemoteUrlPattern, RefusesTextItCannotRead) {
    // Covers a missing scheme or host, an unclosed bracket, a port that is neither digits nor "*",
    // and group syntax.
    for (const char* text : {"", "localhost", "://x", "http://", "http://[::1", "http://localhost:(\\d+)",
                             "http://localhost:abc", "http://{a}.com"}) {
        auto p = RemoteUrlPattern::parse(text);
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error().kind, AuthorityError::Kind::invalid_pattern);
        EXPECT_TRUE(p.error().message.starts_with("invalid URL pattern `")) << p.error().message;
    }
}

} // namespace
} // namespace authority
