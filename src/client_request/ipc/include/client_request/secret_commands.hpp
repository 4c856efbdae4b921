// The plugin secret commands on the IPC dispatcher, over the program's secret store:
// `plugin_secret_list` ("plugin") → the names in byte order, `plugin_secret_store`
// ("plugin", "name", "value") → null, `plugin_secret_delete` ("plugin", "name") → whether
// it existed, `plugin_secret_forget` ("plugin") → null whatever happens. No command ever
// replies with a value. A store failure reaches the page as its {"code", "message"} object.
#pragma once

#include <dispatch/command_dispatch.hpp>

#include <expected>
#include <string>

namespace secrets {

asio::awaitable<kestrafin::CommandOutcome> list_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> store_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> delete_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> forget_command(kestrafin::CommandCall& call);

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace secrets
