// The hand-off commands on the IPC dispatcher: `oauth_handoff_register` (the redirect URL)
// and `oauth_handoff_take` (a `Taken`), argument "state", the managed AccountManager as
// `account`; failures reach the page as bare JSON strings.
#pragma once

#include <dispatch/command_dispatch.hpp>

#include <expected>
#include <string>

namespace oauth_handoff {

asio::awaitable<kestrafin::CommandOutcome> oauth_handoff_register_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> oauth_handoff_take_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace oauth_handoff
