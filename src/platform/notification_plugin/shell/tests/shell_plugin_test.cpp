// The "notification" shell plugin validates with the sixteen commands its permissions grant and its page
// script.
#include "platform/notification_plugin/shell.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NotificationShellPlugin, HasItsCommandsAndScript) {
    auto plugin = platform::notification_plugin::shell_plugin("Kestrafin");
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(plugin->name(), "notification");
    std::vector<std::string> names;
    for (auto& [name, command] : plugin->commands()) names.push_back(name);
    // Every command the permission data grants the main webview has a body.
    EXPECT_EQ(names, (std::vector<std::string>{"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                                               "get_active", "get_pending", "is_permission_granted", "list_channels",
                                               "notify", "permission_state", "register_action_types", "register_listener",
                                               "remove_active", "request_permission", "show"}));
    ASSERT_EQ(plugin->scripts().size(), 1u);
    EXPECT_EQ(plugin->scripts()[0], platform::notification_plugin::page_script());
}

} // namespace
