// The terminal commands on the IPC dispatcher: `terminal_open`, `terminal_write`,
// `terminal_resize`, `terminal_close` and `terminal_end`, each failing with its bare
// message as a JSON string.
#pragma once

#include "terminal/terminal_manager.hpp"

#include <dispatch/command_dispatch.hpp>

#include <expected>
#include <memory>
#include <string>

namespace terminal {

// The page's channel as a terminal's output.
[[nodiscard]] std::shared_ptr<OutputChannel> channel_output(kestrafin::Channel channel);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace terminal
