// The history commands on the IPC dispatcher: history_status, history_set_enabled,
// history_read, history_search, history_clear and history_forget. Each body runs on the
// async runtime and does its file or index work as one blocking job; failures reply as
// JSON strings, and a job that breaks down replies with the runtime's text for it.
#pragma once

#include "dispatch/command_dispatch.hpp"

#include <asio/awaitable.hpp>

namespace history {

asio::awaitable<kestrafin::CommandOutcome> history_status_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> history_set_enabled_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> history_read_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> history_search_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> history_clear_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> history_forget_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace history
