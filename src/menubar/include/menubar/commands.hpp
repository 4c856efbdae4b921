// The menu bar commands. On this platform no window labelled "menubar" exists:
// `menubar_set` stores the snapshot and passes it to the labels "menubar" and "gadget",
// `menubar_snapshot` returns it, and the window commands check their arguments and change
// nothing.
#pragma once

#include <dispatch/command_dispatch.hpp>

namespace menubar {

inline constexpr std::string_view snapshot_event = "menubar-snapshot";

kestrafin::CommandOutcome menubar_set(kestrafin::CommandCall& call);
kestrafin::CommandOutcome menubar_snapshot(kestrafin::CommandCall& call);
kestrafin::CommandOutcome menubar_resize(kestrafin::CommandCall& call);
kestrafin::CommandOutcome menubar_open_chat(kestrafin::CommandCall& call);
// The one handler of `menubar_hide` and `menubar_open_app`.
kestrafin::CommandOutcome menubar_hide(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace menubar
