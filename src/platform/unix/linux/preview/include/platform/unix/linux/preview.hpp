// Parking a preview page: on GTK a move outside the window's visible area, size and
// visibility kept, so the page goes on running and can still be driven and captured.
#pragma once

#include "webshell/app.hpp"

#include <expected>
#include <string>

namespace platform::unix::linux::preview {

// Where a parked page sits, in logical pixels of the window's content area.
inline constexpr double park_x = -20000;
inline constexpr double park_y = 0;

// With `park` set, moves the webview to the park position; with it clear, nothing. Main
// thread; fails with the shell's text.
[[nodiscard]] std::expected<void, std::string> park(const webshell::Webview& webview, bool park);

} // namespace platform::unix::linux::preview
