// The program's side of the shell's IPC bridge: the access check of the command
// authority, the handler that hands application commands to command_dispatch, and the
// application services (events, managed states) that command bodies reach.
#pragma once

#include "authority/command_authority.hpp"
#include "dispatch/command_dispatch.hpp"
#include "webshell/app.hpp"
#include "webshell/asset_protocol.hpp"
#include "webshell/ipc.hpp"

#include <memory>

namespace kestrafin {

// The command authority as the shell's access check. The caller's origin is classified
// against the shell's asset origin; what the check keeps goes with the call as
// std::vector<authority::ResolvedCommand>.
std::shared_ptr<const webshell::AccessCheck> authority_access_check(
    std::shared_ptr<const authority::CommandAuthority> authority);

// Events and managed states of the application, for command bodies.
AppServices app_services(const webshell::AppHandle& app);

// The shell's handler of application commands: builds the dispatcher's call (payload,
// headers, caller, kept entries, reply sink, channels of the calling webview) and runs
// command_dispatch. Main thread.
webshell::InvokeHandler dispatch_handler(std::shared_ptr<const Dispatcher> dispatcher);

} // namespace kestrafin
