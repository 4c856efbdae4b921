// The picker plugin validates, under its permission name, with its one command.
#include "preview/picker_plugin.hpp"

#include <gtest/gtest.h>

TEST(PickerPlugin, ValidatesWithItsOneCommand) {
    auto plugin = preview::picker_plugin();
    ASSERT_TRUE(plugin.has_value()) << plugin.error().message;
    EXPECT_EQ(plugin->name(), "preview-pick");
    ASSERT_EQ(plugin->commands().size(), 1u);
    EXPECT_EQ(plugin->commands().begin()->first, "picked");
}
