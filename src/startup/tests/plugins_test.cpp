// The program's own shell plugins come in their order and validate; the deep-link
// service takes the configured schemes and the launch link of the command line.
#include "startup/plugins.hpp"

#include <gtest/gtest.h>

namespace {

// Builds the program's plugin list and its deep-link service from hand-made inputs, and compares
// names, hooks, links and error texts. The plugin list needs both a link service and an authority,
// so the first test supplies the two before it calls `own_plugins`. The service tests start from
// parsed settings and a command line, and read the result back through `current()`.
TEST(ShellPlugins, OwnPluginsInTheirOrder) {
    startup::PluginInputs inputs;
    inputs.links = std::make_shared<deep_link::LinkService>(std::vector<std::string>{"kestrafin"});
    auto authority = authority::CommandAuthority::from_generated();
    ASSERT_TRUE(authority.has_value());
    inputs.authority = std::make_shared<const authority::CommandAuthority>(std::move(*authority));
    auto plugins = startup::own_plugins(inputs);
    ASSERT_TRUE(plugins.has_value()) << plugins.error().message;
    std::vector<std::string> names;
    for (const auto& plugin : *plugins) names.push_back(plugin.name());
    EXPECT_EQ(names, (std::vector<std::string>{"updater", "process", "opener", "deep-link", "kestrafin-push",
                                               "kestrafin-insets", "preview-pick", "perf-probe", "visual-frames"}));
    // The indexes below follow the name list above: 4 is "kestrafin-push", 5 "kestrafin-insets"
    // and 8 "visual-frames". A plugin added or moved ahead of them shifts these numbers too.
    const auto& push = (*plugins)[4];
    EXPECT_TRUE(push.commands().empty());
    EXPECT_TRUE(static_cast<bool>(push.setup()));
    EXPECT_TRUE((*plugins)[5].commands().empty());
    EXPECT_TRUE((*plugins)[8].commands().empty());
    EXPECT_TRUE(static_cast<bool>((*plugins)[8].on_webview_created()));
}

// The inputs lack the authority as well, yet the error names the link service, so this also pins
// which missing input is reported.
TEST(ShellPlugins, TheDeepLinkPluginNeedsItsService) {
    startup::PluginInputs inputs;
    auto plugins = startup::own_plugins(inputs);
    ASSERT_FALSE(plugins.has_value());
    EXPECT_EQ(plugins.error().message, "the deep-link plugin needs the deep-link service");
}

TEST(LinkService, SchemesFromTheSettingsAndTheLaunchLink) {
    webshell::PluginSettings settings;
    settings.emplace("deep-link", nlohmann::json::parse(R"({"desktop": {"schemes": ["kestrafin"]}})"));
    auto with_link = startup::link_service(settings, {"/usr/bin/kestrafin", "kestrafin://plugin/acme/x"});
    ASSERT_TRUE(with_link.has_value());
    auto current = (*with_link)->current();
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].href(), "kestrafin://plugin/acme/x");
    struct Case {
        std::vector<std::string> argv;
    };
    // Command lines that must give no launch link: no argument, a flag, a scheme that is not
    // configured, and two links at once, although each of those has the right scheme.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"/usr/bin/kestrafin"},
             {"/usr/bin/kestrafin", "--flag"},
             {"/usr/bin/kestrafin", "https://example.com/"},
             {"/usr/bin/kestrafin", "kestrafin://plugin/a", "kestrafin://plugin/b"}}) {
        auto service = startup::link_service(settings, argv);
        ASSERT_TRUE(service.has_value());
        EXPECT_TRUE((*service)->current().empty()) << argv.back();
    }
    // A single string in place of the list is an error and is not taken as one scheme. The command
    // line is empty, so the settings alone cause it.
    settings["deep-link"] = nlohmann::json::parse(R"({"desktop": {"schemes": "kestrafin"}})");
    EXPECT_EQ(startup::link_service(settings, {}).error().message, "deep-link settings: `desktop.schemes` must be a list");
}

} // namespace
