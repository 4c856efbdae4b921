// The "deep-link" shell plugin validates under its name and sets itself up only.
#include "deep_link/shell.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DeepLinkShellPlugin, ValidatesWithASetupHook) {
    auto plugin = deep_link::shell_plugin(std::make_shared<deep_link::LinkService>(std::vector<std::string>{"kestrafin"}));
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(plugin->name(), "deep-link");
    EXPECT_TRUE(plugin->commands().empty());
    EXPECT_TRUE(static_cast<bool>(plugin->setup()));
}

} // namespace
