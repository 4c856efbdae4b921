// The "notification" shell plugin validates with its three commands and its page script.
#include "platform/notification_plugin/shell.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NotificationShellPlugin, HasItsCommandsAndScript) {
    auto plugin = platform::notification_plugin::shell_plugin("Kestrafin");
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(plugin->name(), "notification");
    std::vector<std::string> names;
    for (auto& [name, command] : plugin->commands()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"is_permission_granted", "notify", "request_permission"}));
    ASSERT_EQ(plugin->scripts().size(), 1u);
    EXPECT_EQ(plugin->scripts()[0], platform::notification_plugin::page_script());
}

} // namespace
