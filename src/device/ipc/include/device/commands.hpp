// The synchronous device commands: `device_connection` (the page reports a machine's
// connection epoch) and `device_prompt_answer` (the page answers a device prompt). Both
// reply null whatever the device side's state; only unreadable arguments are refused.
#pragma once

#include <dispatch/command_call.hpp>
#include <dispatch/command_dispatch.hpp>

#include <expected>
#include <string>

namespace device {

kestrafin::CommandOutcome device_connection(kestrafin::CommandCall& call);
kestrafin::CommandOutcome device_prompt_answer(kestrafin::CommandCall& call);

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace device
