// Calls each built area's registration function.
#include "commands/register_all_commands.hpp"

#include "account/commands.hpp"
#include "backend/ipc.hpp"
#include "client_request/commands.hpp"
#include "client_request/secret_commands.hpp"
#include "cloud_machines/commands.hpp"
#include "collab/collab_link.hpp"
#include "deep_link/ipc.hpp"
#include "device/commands.hpp"
#include "device_stream/device_stream_manager.hpp"
#include "dispatch/app_update_blocker.hpp"
#include "editor/commands.hpp"
#include "gadget/commands.hpp"
#include "gateway/commands.hpp"
#include "history/ipc.hpp"
#include "legacy_tokens/slack.hpp"
#include "hosts/commands.hpp"
#include "machines/commands.hpp"
#include "menubar/commands.hpp"
#include "oauth_handoff/commands.hpp"
#include "plugin_assets/commands.hpp"
#include "plugin_github/commands.hpp"
#include "ports/commands.hpp"
#include "push/commands.hpp"
#include "preview/commands.hpp"
#include "recent_screenshot/recent_screenshot.hpp"
#include "push_gw/push_gw.hpp"
#include "rollout/rollout.hpp"
#include "telemetry/commands.hpp"
#include "terminal/commands.hpp"
#include "update_report/commands.hpp"
#include "voice/voice.hpp"
#include "web_update/commands.hpp"

#include <core/result.hpp>

namespace kestrafin {

namespace {

#ifdef KF_DEVELOPMENT_BUILD
// Runs the registration function of one area after another on a single registry, in a fixed
// sequence, and returns the first error to the caller without trying the areas after it. The
// registry is the only state the calls share. Nothing here undoes earlier registrations, so after
// a failure the registry still holds what the preceding areas put into it and should not be used
// as a complete table. The build macro fixes one constant at compile time, and only the
// plugin_assets call takes it.
constexpr plugin_assets::Build this_build = plugin_assets::Build::development;
#else
// Both branches define the same name, so the code below needs no condition of its own. The test is
// whether the macro is defined, not its value: defining KF_DEVELOPMENT_BUILD as 0 still selects
// the development branch.
constexpr plugin_assets::Build this_build = plugin_assets::Build::product;
#endif

} // namespace

// Needs a registry in which none of these commands has a body yet, because a second run over the
// same registry fails on the slots already taken.
std::expected<void, std::string> register_all_commands(CommandRegistry& registry) {
    KF_TRY_VOID(register_dispatch_commands(registry));
    KF_TRY_VOID(menubar::register_commands(registry));
    KF_TRY_VOID(gadget::register_commands(registry));
    KF_TRY_VOID(backend::register_commands(registry));
    KF_TRY_VOID(rollout::register_commands(registry));
    KF_TRY_VOID(deep_link::register_commands(registry));
    KF_TRY_VOID(history::register_commands(registry));
    KF_TRY_VOID(update_report::register_commands(registry));
    KF_TRY_VOID(telemetry::register_commands(registry));
    KF_TRY_VOID(web_update::register_commands(registry));
    KF_TRY_VOID(account::register_commands(registry));
    KF_TRY_VOID(oauth_handoff::register_commands(registry));
    KF_TRY_VOID(machines::register_commands(registry));
    KF_TRY_VOID(cloud_machines::register_commands(registry));
    KF_TRY_VOID(hosts::register_commands(registry));
    KF_TRY_VOID(gateway::register_commands(registry));
    KF_TRY_VOID(editor::register_commands(registry));
    KF_TRY_VOID(terminal::register_commands(registry));
    KF_TRY_VOID(ports::register_commands(registry));
    KF_TRY_VOID(preview::register_commands(registry));
    KF_TRY_VOID(recent_screenshot::register_commands(registry));
    KF_TRY_VOID(push_gw::register_commands(registry));
    KF_TRY_VOID(push::register_commands(registry));
    KF_TRY_VOID(voice::register_commands(registry));
    KF_TRY_VOID(collab_link::register_commands(registry));
    KF_TRY_VOID(device_stream::register_commands(registry));
    KF_TRY_VOID(slack::register_commands(registry));
    KF_TRY_VOID(declared::register_commands(registry));
    KF_TRY_VOID(secrets::register_commands(registry));
    // The one area that is told which kind of build it runs in.
    KF_TRY_VOID(plugin_assets::register_commands(registry, this_build));
    KF_TRY_VOID(device::register_commands(registry));
    KF_TRY_VOID(plugin_github::register_commands(registry));
    // Reached only when no call failed; the empty braces make the success value of the expected.
    return {};
}

} // namespace kestrafin
