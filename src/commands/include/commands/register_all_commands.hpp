// The one place where every area's command bodies are registered. An area adds one line
// to register_all_commands when its commands are built; commands of areas not yet built
// answer "<name> is not available in this build". It belongs to the program's top (with
// src/lib.cpp and src/startup), the only layer that includes every area; the dispatcher
// below knows none of them.
#pragma once

#include "dispatch/command_dispatch.hpp"

namespace kestrafin {

// Fills the registry with the bodies of every built area. Fails with the first
// registration error (a body on the wrong road, a command registered twice): a start-up
// fault.
[[nodiscard]] std::expected<void, std::string> register_all_commands(CommandRegistry& registry);

} // namespace kestrafin
