// The machine-list commands on the IPC dispatcher: `account_machines`,
// `account_machine_approve`, `account_machine_remove`, `account_link_host` and the
// peer-to-peer connect command `gw_connect_p2p`, and the reader of the page's
// machine list argument that the port-forward and editor commands take.
#pragma once

#include "machines/book.hpp"

#include <dispatch/command_call.hpp>
#include <dispatch/command_dispatch.hpp>

#include <expected>
#include <string>
#include <vector>

namespace machines {

// The argument "machines": a list of {"host_id", "name"} objects or two-string arrays;
// the first bad element rejects the call with the dispatcher's argument text.
[[nodiscard]] std::expected<std::vector<NetMachine>, kestrafin::Rejection> read_net_machines_arg(
    const kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace machines
