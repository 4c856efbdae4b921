// The nine cloud commands on the IPC dispatcher: each reads its arguments by their
// camelCase keys in order (the first bad one ends the call with the dispatcher's argument
// error), runs its operation and answers with the record's JSON or rejects with the
// cloud error object.
#pragma once

#include <dispatch/command_dispatch.hpp>

namespace cloud_machines {

asio::awaitable<kestrafin::CommandOutcome> cloud_catalog_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> cloud_machines_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> cloud_checkout_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> cloud_fulfillment_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> cloud_machine_create_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> cloud_machine_rename_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> cloud_machine_action_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> cloud_machine_remove_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> cloud_operation_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace cloud_machines
