// The synchronous declared-connection commands on the IPC dispatcher:
// `declared_connection_poll` ("state"), `declared_connection_status` and
// `declared_connection_disconnect` ("plugin", "spec") and `declared_connection_set_key`
// ("plugin", "spec", "key"); and the asynchronous `declared_connection_request` ("plugin",
// "spec", "request") and `declared_connection_begin` ("plugin", "spec"). A failure of an operation reaches the page as its
// {"code", "message"} object.
#pragma once

#include "client_request/declared.hpp"
#include "client_request/declared_proxy.hpp"

#include <dispatch/command_dispatch.hpp>

#include <functional>

// The request's own keys may not repeat; a name repeated inside its maps keeps its
// last value.
template <>
inline constexpr bool kestrafin::detail::refuses_repeated_top_keys<declared::RequestParams> = true;

namespace declared {

// Where a command finds its connection store; the program's is `program_store`.
using StoreSource = std::function<Store()>;

kestrafin::SyncBody poll_command(Flows& flows);
kestrafin::SyncBody status_command(StoreSource store);
kestrafin::SyncBody set_key_command(StoreSource store);
kestrafin::SyncBody disconnect_command(StoreSource store);

// Where the asynchronous commands find their services; the program's is `program_services`.
using ServicesSource = std::function<Services()>;

kestrafin::AsyncBody request_command(ServicesSource services);
kestrafin::AsyncBody begin_command(ServicesSource services);

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace declared
