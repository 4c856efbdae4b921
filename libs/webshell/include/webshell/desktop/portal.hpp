// The desktop's colour scheme through the XDG desktop portal's settings interface on the
// session bus: a one-shot read, and a follower of its change signal for the whole run.
#pragma once

#include "webshell/config.hpp"
#include "webshell/desktop/window.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace webshell::portal {

// A D-Bus error: its name and message.
struct DbusError {
    std::string name;
    std::string message;
    std::string text() const { return name + ": " + message; }
};

inline constexpr std::chrono::seconds read_timeout{5};
inline constexpr std::chrono::seconds dispatch_wait{5};

// The portal's color-scheme value: 1 is dark, everything else light.
Theme theme_of(std::uint32_t value);

// Reads the scheme now, on a connection of its own, waiting at most 5 seconds.
std::expected<Theme, DbusError> theme();

// Follows the scheme's change signal on a thread of its own; every change reaches the GTK
// main thread (the calling thread's thread-default context) and is posted there as a
// set-theme request to the reserved id. Call once, on the GTK main thread.
std::expected<void, DbusError> receive_theme_changed(window::RequestSender sender);

} // namespace webshell::portal
