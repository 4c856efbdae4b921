// The synchronous declared-connection commands on the IPC dispatcher:
// `declared_connection_poll` ("state"), `declared_connection_status` and
// `declared_connection_disconnect` ("plugin", "spec") and `declared_connection_set_key`
// ("plugin", "spec", "key"). A failure of an operation reaches the page as its
// {"code", "message"} object.
#pragma once

#include "client_request/declared.hpp"

#include <dispatch/command_dispatch.hpp>

#include <functional>

namespace declared {

// Where a command finds its connection store; the program's is `program_store`.
using StoreSource = std::function<Store()>;

kestrafin::SyncBody poll_command(Flows& flows);
kestrafin::SyncBody status_command(StoreSource store);
kestrafin::SyncBody set_key_command(StoreSource store);
kestrafin::SyncBody disconnect_command(StoreSource store);

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace declared
