// Host overrides: which URLs are sent elsewhere and which stay exactly as written.
#include "gw_oauth/hosts.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HostRewrite, ReplacesTheOriginOfAnOverriddenHostOnly) {
    const gw_oauth::hosts::Overrides map{{"id.example", "http://127.0.0.1:4000"}, {"[::1]", "http://127.0.0.1:5"}};
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"https://id.example/oauth/token?x=1", "http://127.0.0.1:4000/oauth/token?x=1"},
        {"HTTPS://ID.EXAMPLE/A%20b#f", "http://127.0.0.1:4000/A%20b#f"},
        {"https://id.example:443/t", "https://id.example:443/t"},  // the text does not begin with the origin
        {"https://id.example:8443/t", "http://127.0.0.1:4000/t"},
        {"https://user@id.example/t", "https://user@id.example/t"},
        {"https://other.example/t", "https://other.example/t"},
        {"http://[::1]:9/t", "http://127.0.0.1:5/t"},
        {"not a url", "not a url"},
        {"mailto:x@id.example", "mailto:x@id.example"},
    };
    // The URL is streamed so that a failure names its row.
    for (const Case& c : cases) EXPECT_EQ(gw_oauth::hosts::rewrite(c.url, map), c.expected) << c.url;
    // An empty map leaves even a host overridden above as written.
    EXPECT_EQ(gw_oauth::hosts::rewrite("https://id.example/t", {}), "https://id.example/t");
}

} // namespace
