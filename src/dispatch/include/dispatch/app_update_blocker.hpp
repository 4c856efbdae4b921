// `app_update_blocker`: whether something holds up an update of the program. Nothing can
// on this platform, so it always replies null.
#pragma once

#include "dispatch/command_dispatch.hpp"

namespace kestrafin {

CommandOutcome app_update_blocker(CommandCall& call);

// Registers the dispatcher's own command bodies.
[[nodiscard]] std::expected<void, std::string> register_dispatch_commands(CommandRegistry& registry);

} // namespace kestrafin
