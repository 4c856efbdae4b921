// The address rules in one table: letter case, the short IPv4 and long IPv6 forms, no
// scheme, https, user info, other hosts, ".localhost" and the development server's origin.
#include "preview/address.hpp"

#include <gtest/gtest.h>

namespace preview {
namespace {

// The app as most cases see it: its own scheme "kf" and a development server on port 1420 of
// localhost.
const OwnOrigins shipped = own_origins("kf", std::string("http://localhost:1420/"));

// Exactly one of `opens` and `error` is meaningful in a row; the loop chooses its checks by
// whether `opens` is set.
TEST(PreviewAddress, CheckedAcceptsLoopbackHttpAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<std::string> opens;  // the accepted address, or
        std::string error;                 // the failure text
    };
    // Accepted addresses are compared in normalised form: blanks trimmed, host in lower case,
    // 127.1 written out as 127.0.0.1. The "Not a URL" text, by contrast, repeats the input with
    // its blanks. "localhost:3000" does parse, with "localhost" as its scheme, and so gets the
    // other refusal.
    const Case cases[] = {
        {"http://localhost:3000/", "http://localhost:3000/", ""},
        {"  http://localhost:3000/a?b#c \n", "http://localhost:3000/a?b#c", ""},
        {"http://LOCALHOST:5173", "http://localhost:5173/", ""},
        {"http://127.1:8080/", "http://127.0.0.1:8080/", ""},
        {"http://[0:0:0:0:0:0:0:1]:9000/", "http://[::1]:9000/", ""},
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420/", ""},  // the dev server's port on another host
        {"http://localhost/", "http://localhost/", ""},
        {"", std::nullopt, "Not a URL: "},
        {"  not a url ", std::nullopt, "Not a URL:   not a url "},
        {"localhost:3000", std::nullopt, "Preview opens localhost addresses only"},
        {"https://localhost:3000/", std::nullopt, "Preview opens localhost addresses only"},
        {"http://user@localhost:3000/", std::nullopt, "Preview opens localhost addresses only"},
        {"http://:pw@localhost:3000/", std::nullopt, "Preview opens localhost addresses only"},
        {"http://0.0.0.0:3000/", std::nullopt, "Preview opens localhost addresses only"},
        {"http://192.168.1.20:3000/", std::nullopt, "Preview opens localhost addresses only"},
        {"http://example.com/", std::nullopt, "Preview opens localhost addresses only"},
        {"http://app.localhost:3000/", std::nullopt, "Preview opens localhost addresses only"},
        {"file:///etc/passwd", std::nullopt, "Preview opens localhost addresses only"},
        {"http://localhost:1420/", std::nullopt, "That address is this app's own dev server"},
        {"http://LocalHost:1420/index.html", std::nullopt, "That address is this app's own dev server"},
    };
    for (const auto& c : cases) {
        // ASSERT and not EXPECT guards the kind of result, because the next line reads the value
        // or the error and must not do so on the wrong one.
        auto got = checked(c.text, shipped);
        if (c.opens) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
            EXPECT_EQ(got->href(), *c.opens) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

// The two flags are separate answers, not opposites: about:blank is neither a permitted target nor
// an address of the app. No row has both set.
TEST(PreviewAddress, NavigationRulesAndOwnOrigins) {
    struct Case {
        std::string address;
        bool may_navigate;
        bool app_origin;
    };
    const Case cases[] = {
        {"https://example.com/docs", true, false},
        {"http://example.com/", true, false},
        {"http://localhost:3000/", true, false},
        {"http://127.0.0.1:1420/", true, false},
        {"http://localhost:1420/", false, true},
        {"http://localhost:1420/deep/page?q", false, true},
        {"https://localhost:1420/", true, false},  // another scheme: another origin
        {"http://app.localhost/", false, true},
        {"https://a.b.LOCALHOST:8443/", false, true},
        {"kf://localhost/index.html", false, true},
        {"about:blank", false, false},
        {"data:text/html,hi", false, false},
        {"file:///tmp/x.html", false, false},
        {"blob:http://localhost:3000/0b9c", false, false},
        {"javascript:alert(1)", false, false},
    };
    for (const auto& c : cases) {
        auto parsed = url::Url::parse(c.address);
        ASSERT_TRUE(parsed.has_value()) << c.address;
        EXPECT_EQ(may_navigate(*parsed, shipped), c.may_navigate) << c.address;
        // The text overload must agree with the parsed one on each row; the check after the loop
        // covers what only the text overload can meet, a target that does not parse.
        EXPECT_EQ(may_navigate(c.address, shipped), c.may_navigate) << c.address;
        EXPECT_EQ(app_origin(*parsed, shipped), c.app_origin) << c.address;
    }
    EXPECT_FALSE(may_navigate("not a url", shipped));
}

TEST(PreviewAddress, DefaultPortsCountInOrigins) {
    auto own = own_origins("kf", std::string("http://localhost/"));
    ASSERT_EQ(own.origins.size(), 1u);
    EXPECT_TRUE(app_origin(*url::Url::parse("http://localhost:80/x"), own));
    EXPECT_FALSE(app_origin(*url::Url::parse("http://localhost:8080/x"), own));
}

// A missing development server and one whose address does not parse both give an empty list, not a
// failure.
TEST(PreviewAddress, OwnOriginsAreEmptyWithoutADevServer) {
    EXPECT_TRUE(own_origins("kf", std::nullopt).origins.empty());
    EXPECT_TRUE(own_origins("kf", std::string("not a url")).origins.empty());
    auto own = own_origins("kf", std::nullopt);
    // Port 1420 is refused in the first test only because of the configured server; without one it
    // opens like any other loopback port.
    EXPECT_TRUE(checked("http://localhost:1420/", own).has_value());
}

} // namespace
} // namespace preview
