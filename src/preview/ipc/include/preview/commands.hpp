// The preview pane commands on the IPC dispatcher. On the async runtime: preview_open,
// preview_show, preview_hide, preview_park_all and preview_capture; on the main thread, inside the
// dispatcher: preview_close, preview_pick, preview_navigate and preview_set_bounds. Failures reply as
// their bare text (a JSON string); texts of the shell pass unchanged.
#pragma once

#include "dispatch/command_dispatch.hpp"

#include <asio/awaitable.hpp>

namespace preview {

inline constexpr std::string_view not_open_text = "The preview isn't open";
inline constexpr std::string_view unknown_action_prefix = "unknown preview action ";

asio::awaitable<kestrafin::CommandOutcome> preview_open_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> preview_show_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> preview_hide_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> preview_park_all_command(kestrafin::CommandCall& call);
// A PNG of what the session's page shows, its longer side at most capture_limit; fails with
// "The preview isn't open", the snapshot's text or the image steps' text.
asio::awaitable<kestrafin::CommandOutcome> preview_capture(kestrafin::CommandCall& call);
kestrafin::CommandOutcome preview_close_command(kestrafin::CommandCall& call);
// Switches the element picker of the session's page on (it takes `picking` and the
// keyboard focus) or off; fails with "The preview isn't open" or the shell's text.
kestrafin::CommandOutcome preview_pick(kestrafin::CommandCall& call);
kestrafin::CommandOutcome preview_navigate_command(kestrafin::CommandCall& call);
kestrafin::CommandOutcome preview_set_bounds_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace preview
