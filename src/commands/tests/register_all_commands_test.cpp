// The program's command table: every built area registers its bodies once.
#include "commands/register_all_commands.hpp"

#include <gtest/gtest.h>

namespace kestrafin {
namespace {

// Fills an empty registry through register_all_commands, checks a written-out list of command ids
// for bodies, then registers a second time and expects failure. The steps share one registry and
// depend on their order: the lookups need the first registration, and the final check works only
// because the slots are already full. The list is a selection made by hand, so a command outside
// it can lose its body without failing this test, and a new command is covered only once its id is
// added.
TEST(RegisterAllCommands, RegistersTheBuiltAreasOnce) {
    CommandRegistry registry;
    // Stops the test here on failure, since a partly filled registry would make the loop below
    // report many missing bodies that share one cause.
    ASSERT_TRUE(register_all_commands(registry));
    // The check inside the loop does not abort, so one run names each listed command that lacks a
    // body.
    for (CommandId id : {CommandId::app_update_blocker, CommandId::menubar_set, CommandId::menubar_snapshot,
                         CommandId::menubar_hide, CommandId::menubar_open_app, CommandId::menubar_open_chat,
                         CommandId::menubar_resize, CommandId::gadget_action, CommandId::gadget_resize,
                         CommandId::gadget_set_visible, CommandId::backend_config, CommandId::backend_config_set,
                         CommandId::update_rollout_admits, CommandId::deep_link_take, CommandId::provider_link_take,
                         CommandId::provider_icon_fetch, CommandId::cloud_catalog, CommandId::cloud_machine_action,
                         CommandId::telemetry_status, CommandId::telemetry_set, CommandId::telemetry_report_error,
                         CommandId::declared_connection_poll, CommandId::declared_connection_status,
                         CommandId::declared_connection_set_key, CommandId::declared_connection_disconnect,
                         CommandId::declared_connection_request, CommandId::declared_connection_begin,
                         CommandId::plugin_secret_list, CommandId::plugin_secret_store,
                         CommandId::plugin_secret_delete, CommandId::plugin_secret_forget,
                         CommandId::plugin_client_install, CommandId::plugin_client_install_dev,
                         CommandId::plugin_dev_load, CommandId::plugin_client_list, CommandId::plugin_machine_cached,
                         CommandId::plugin_machine_cache, CommandId::plugin_view_open, CommandId::plugin_view_close,
                         CommandId::plugin_client_theme_files, CommandId::plugin_bundled_open,
                         CommandId::device_connection, CommandId::device_prompt_answer, CommandId::device_command,
                         CommandId::device_status, CommandId::device_transfer_take, CommandId::device_trust,
                         CommandId::device_untrust, CommandId::device_set_enabled, CommandId::device_grants_clear,
                         CommandId::plugin_github_token_status, CommandId::plugin_github_token_set,
                         CommandId::plugin_github_token_clear, CommandId::plugin_github_api,
                         CommandId::plugin_github_download, CommandId::plugin_source_locks,
                         CommandId::plugin_source_lock_set})
        EXPECT_TRUE(registry.has_body(id)) << command_spec(id).name;
    // Registering again finds every slot taken.
    EXPECT_FALSE(register_all_commands(registry));
}

} // namespace
} // namespace kestrafin
