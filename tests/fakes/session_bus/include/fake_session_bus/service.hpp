// The start and the loop shared by the fake desktop services (portal, notifications,
// Secret Service): each is a child process on a test's private session bus, told what to
// do by lines on its standard input.
#pragma once

#include <dbus/dbus.h>

#include <functional>
#include <string>

namespace fake_session_bus {

// A private connection to the bus of DBUS_SESSION_BUS_ADDRESS, registered on it; null,
// with the reason on standard error after `who`, when there is none.
[[nodiscard]] DBusConnection* connect_service(const char* who);

// Serves the bus until standard input ends or the bus goes away, handing each line of
// standard input to `on_line`; then closes and releases the connection.
void serve(DBusConnection* connection, const std::function<void(const std::string&)>& on_line);

} // namespace fake_session_bus
