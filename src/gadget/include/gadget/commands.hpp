// The gadget commands. On this platform no window labelled "gadget" exists:
// `gadget_action` passes the action to the main window, and the window commands check
// their arguments and change nothing.
#pragma once

#include <dispatch/command_dispatch.hpp>

namespace gadget {

inline constexpr std::string_view action_event = "gadget-action";

kestrafin::CommandOutcome gadget_action(kestrafin::CommandCall& call);
kestrafin::CommandOutcome gadget_resize(kestrafin::CommandCall& call);
kestrafin::CommandOutcome gadget_set_visible(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace gadget
