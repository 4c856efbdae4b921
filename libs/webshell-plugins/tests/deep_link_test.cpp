// The deep-link service: which command lines carry a link, the settings' schemes, and
// the current link after a hand-over.
#include "webshell_plugins/deep_link.hpp"

#include <gtest/gtest.h>

namespace {

using webshell::plugins::deep_link::link_of;
using webshell::plugins::deep_link::read_schemes;
using webshell::plugins::deep_link::Service;

// Shared by the tests both as input and as the expected result of read_schemes, so a change here
// must be matched in the literals below.
const std::vector<std::string> schemes{"kestrafin"};

// A link counts only when argv is exactly the program and one argument. A second link or a leading
// "--" yields nothing instead of a pick among the arguments.
TEST(DeepLinkLaunchArgument, OnlyOneArgumentThatIsALinkOfTheScheme) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> link;
    };
    const std::vector<Case> cases{
        {{"/usr/bin/kestrafin", "kestrafin://plugin/acme/x?y=1"}, "kestrafin://plugin/acme/x?y=1"},
        {{"/usr/bin/kestrafin", "KESTRAFIN://plugin/acme"}, "kestrafin://plugin/acme"},
        {{"/usr/bin/kestrafin"}, std::nullopt},
        {{}, std::nullopt},
        {{"/usr/bin/kestrafin", "--verbose"}, std::nullopt},
        {{"/usr/bin/kestrafin", "https://example.com/"}, std::nullopt},
        {{"/usr/bin/kestrafin", "kestrafin-other://x"}, std::nullopt},
        {{"/usr/bin/kestrafin", "plugin/acme"}, std::nullopt},
        {{"/usr/bin/kestrafin", "kestrafin://plugin/a", "kestrafin://plugin/b"}, std::nullopt},
        {{"/usr/bin/kestrafin", "--", "kestrafin://plugin/a"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // All cases share one expectation, so the joined argv tells which of them failed.
        std::string shown;
        for (const auto& a : c.argv) shown += a + " ";
        EXPECT_EQ(link_of(c.argv, schemes), c.link) << shown;
    }
}

TEST(DeepLinkSettings, ReadsTheDesktopSchemes) {
    // "Kestrafin" is expected back in lower case, and once only, although the mobile part names
    // the scheme too.
    auto read = read_schemes(nlohmann::json::parse(
        R"({"desktop": {"schemes": ["Kestrafin"]}, "mobile": [{"appLink": false, "scheme": ["kestrafin"]}]})"));
    // Stops the test here on an error, since dereferencing an expected without a value is
    // undefined.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, schemes);
    // Null settings mean no schemes, not an error.
    EXPECT_EQ(read_schemes(nullptr).value(), std::vector<std::string>{});
    // A bare string is not taken as a list of one.
    EXPECT_EQ(read_schemes(nlohmann::json::parse(R"({"desktop": {"schemes": "kestrafin"}})")).error(),
              "deep-link settings: `desktop.schemes` must be a list");
    EXPECT_EQ(read_schemes(nlohmann::json::parse(R"({"desktop": {"schemes": [1]}})")).error(),
              "deep-link settings: every scheme must be a non-empty text");
}

TEST(DeepLinkService, LaunchLinkIsTheCurrentLink) {
    Service with_link(schemes, {"kestrafin", "kestrafin://plugin/acme/open"});
    EXPECT_EQ(with_link.current(), std::optional<std::vector<std::string>>({"kestrafin://plugin/acme/open"}));
    Service without(schemes, {"kestrafin", "--flag"});
    EXPECT_EQ(without.current(), std::nullopt);
}

// Launches without a link keep "first"; the next link replaces it, so the list still holds one
// entry.
TEST(DeepLinkService, HandOverReplacesTheCurrentLinkOnlyForALink) {
    Service service(schemes, {"kestrafin", "kestrafin://plugin/first"});
    service.hand_over({"kestrafin", "not a link"});
    service.hand_over({"kestrafin"});
    EXPECT_EQ(service.current(), std::optional<std::vector<std::string>>({"kestrafin://plugin/first"}));
    service.hand_over({"kestrafin", "kestrafin://plugin/second"});
    EXPECT_EQ(service.current(), std::optional<std::vector<std::string>>({"kestrafin://plugin/second"}));
}

TEST(DeepLinkPlugin, HasGetCurrent) {
    auto plugin = webshell::plugins::deep_link::plugin();
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(plugin->name(), "deep-link");
    EXPECT_EQ(plugin->commands().count("get_current"), 1u);
}

} // namespace
