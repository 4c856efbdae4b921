// The desktop's colour scheme through the XDG desktop portal's settings interface on the
// session bus: a one-shot read, and a follower of its change signal for the whole run.
#pragma once

#include "webshell/config.hpp"
#include "webshell/desktop/window.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

struct DBusMessage;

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

// The reply to Settings.Read of the color-scheme: a variant holding a variant holding a
// uint32, read as theme_of; anything else fails with "the color-scheme reply is not a
// variant holding a variant holding a uint32".
std::expected<Theme, DbusError> theme_of_reply(DBusMessage* reply);

// A SettingChanged signal's arguments (string namespace, string key, variant value): the
// new color-scheme value when they are "org.freedesktop.appearance", "color-scheme" and a
// variant holding a uint32; nothing for any other setting or shape. Who sent it is the
// caller's to check.
std::optional<std::uint32_t> color_scheme_changed(DBusMessage* signal);

// Reads the scheme now, on a connection of its own, waiting at most 5 seconds.
std::expected<Theme, DbusError> theme();

// Follows the scheme's change signal on a thread of its own; every change reaches the GTK
// main thread (the calling thread's thread-default context) and is posted there as a
// set-theme request to the reserved id. Call once, on the GTK main thread.
std::expected<void, DbusError> receive_theme_changed(window::RequestSender sender);

} // namespace webshell::portal
