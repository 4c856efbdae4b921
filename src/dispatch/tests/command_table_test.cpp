// The command table: its names against the permission data, its roads, the length
// groups and exact matching.
#include "dispatch/command_table.hpp"

#include <authority/command_authority.hpp>

#include <gtest/gtest.h>

#include <set>

namespace kestrafin {
namespace {

// Holds the command table to figures and names written out here, to the authority's permission
// data, and to lookup by name. A command's place in the table must equal the numeric value of its
// CommandId, so adding, moving or removing an entry has to keep the two in step. The counts, the
// synchronous list and the name lengths below must then be brought along with it.
TEST(CommandTable, Holds147NamesOf36Synchronous) {
    EXPECT_EQ(command_count, 147u);
    std::size_t sync = 0;
    std::set<std::string_view> names;
    for (const auto& spec : command_table()) {
        if (spec.road == Road::sync) ++sync;
        // `insert` reports false for a name already in the set, so this catches duplicates.
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    }
    EXPECT_EQ(sync, 36u);
    EXPECT_EQ(command_table().size() - sync, 111u);
}

TEST(CommandTable, SynchronousCommandsAreExactlyTheseOnes) {
    const std::set<std::string_view> expected = {
        "backend_config", "update_rollout_admits", "deep_link_take", "provider_link_take", "gadget_action",
        "gadget_resize", "gadget_set_visible", "menubar_hide", "menubar_open_app", "menubar_open_chat",
        "menubar_resize", "menubar_set", "menubar_snapshot", "app_update_blocker", "gw_answer_request",
        "gw_cancel_request", "host_list", "preview_agent_stop", "preview_close", "preview_navigate", "preview_pick",
        "preview_set_bounds", "plugin_github_token_status", "plugin_source_locks", "plugin_view_close",
        "declared_connection_disconnect", "declared_connection_poll", "declared_connection_set_key",
        "declared_connection_status", "device_connection", "device_prompt_answer", "last_gateway_update_failure",
        "notification_take_tap", "telemetry_report_error", "telemetry_status", "web_update_status"};
    std::set<std::string_view> sync;
    for (const auto& spec : command_table())
        if (spec.road == Road::sync) sync.insert(spec.name);
    // Comparing whole sets fails both for a command missing from the list and for one that should
    // not be in it.
    EXPECT_EQ(sync, expected);
}

TEST(CommandTable, NamesAreTheApplicationCommandsOfTheAuthority) {
    auto authority = authority::CommandAuthority::from_generated();
    ASSERT_TRUE(authority);
    std::set<std::string> bare;
    // Keys that start with "plugin:" belong to plugins and have no entry in this table.
    for (const auto& [key, entries] : authority->allowed())
        if (!key.starts_with("plugin:")) bare.insert(key);
    std::set<std::string> names;
    for (const auto& spec : command_table()) names.insert(std::string(spec.name));
    EXPECT_EQ(names, bare);
    EXPECT_EQ(command_spec(CommandId::macos_request_notification_permission).name,
              "macos_request_notification_permission");
    EXPECT_EQ(command_spec(CommandId::perf_probe).name, "perf_probe");
    // Indexes start at 0, so 146 is the last of the 147 entries.
    EXPECT_EQ(static_cast<std::size_t>(CommandId::perf_probe), 146u);
}

TEST(CommandTable, NameLengthsFormTheirGroups) {
    std::set<std::size_t> lengths;
    for (const auto& spec : command_table()) lengths.insert(spec.name.size());
    std::set<std::size_t> expected = {29, 30, 37};
    // Every length from 9 to 27 occurs; 28 does not, so it must be answered with false below.
    for (std::size_t l = 9; l <= 27; ++l) expected.insert(l);
    EXPECT_EQ(lengths, expected);
    for (std::size_t l = 0; l < 40; ++l) EXPECT_EQ(has_names_of_length(l), expected.contains(l)) << l;
}

TEST(CommandTable, FindsEveryNameAtItsIndex) {
    for (std::size_t i = 0; i < command_count; ++i) {
        // Goes from index to name and back, which ties the table's order to the enum's values.
        auto id = find_command(command_table()[i].name);
        ASSERT_TRUE(id) << command_table()[i].name;
        EXPECT_EQ(static_cast<std::size_t>(*id), i);
    }
}

TEST(CommandTable, MatchesOnlyExactBytes) {
    // Several misses have the length of a real name, such as "gw_requesT" with 10 characters, so a
    // check of the length alone would let them through.
    for (std::string_view miss : {"gw_requesT", "GW_REQUEST", "Gw_request", "gw_request ", " gw_request", "gw_reques",
                                  "gw_requests", "", "host_lis", "plugin:window|close",
                                  "macos_request_notification_permissioN", "macos_request_notification_permission_"})
        EXPECT_FALSE(find_command(miss)) << miss;
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the trailing zero byte, giving 11 characters; as a plain C string it
    // would end before that byte and match.
    EXPECT_FALSE(find_command("gw_request\0"sv));
    EXPECT_EQ(find_command("gw_request"), CommandId::gw_request);
    EXPECT_EQ(find_command("host_list"), CommandId::host_list);
    EXPECT_EQ(find_command("ports_tag"), CommandId::ports_tag);
}

} // namespace
} // namespace kestrafin
