// The backend configuration commands on the IPC dispatcher. `backend_config_set` finds
// its peers among the managed states under these interface types: the shell manages the
// `AccountManager` also as a `backend::AccountSignOut` and the `GatewayManager` also as
// a `backend::P2pRedial`. A build without one of them skips that step.
#pragma once

#include "backend/commands.hpp"

#include <dispatch/command_dispatch.hpp>

namespace backend {

kestrafin::CommandOutcome backend_config_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> backend_config_set_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace backend
