// The backend configuration commands on the IPC dispatcher. `backend_config_set` finds
// its peers among the managed states under these interface types: the account's sign-out
// for a change of site as a `backend::SiteChangeSignOut` (bound to the command's
// application handle, or else a plain `backend::AccountSignOut`) and the `GatewayManager`
// also as a `backend::P2pRedial`. A build without one of them skips that step.
#pragma once

#include "backend/commands.hpp"

#include <dispatch/command_dispatch.hpp>

namespace backend {

// The account's sign-out for a change of site, given the application handle of the
// command that changes the site (its events reach every page); reports no failure.
class SiteChangeSignOut {
public:
    virtual ~SiteChangeSignOut() = default;
    virtual asio::awaitable<void> sign_out_for_new_site(std::shared_ptr<const kestrafin::AppServices> app) = 0;
};

kestrafin::CommandOutcome backend_config_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> backend_config_set_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace backend
