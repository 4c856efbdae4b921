/*
 * Connects a fake service to the bus its environment names, then runs it on one thread: serve
 * takes turns between command lines on standard input and D-Bus messages, and closes the
 * connection that connect_service opened.
 */
#include "fake_session_bus/service.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace fake_session_bus {

DBusConnection* connect_service(const char* who) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
        std::cerr << who << ": DBUS_SESSION_BUS_ADDRESS is not set\n";
        return nullptr;
    }
    DBusError err;
    dbus_error_init(&err);
    // A private connection belongs to its caller alone, which is what allows serve to close it;
    // libdbus forbids closing a shared one.
    DBusConnection* c = dbus_connection_open_private(address, &err);
    if (!c || !dbus_bus_register(c, &err)) {
        std::cerr << who << ": " << (err.message ? err.message : "no bus") << "\n";
        dbus_error_free(&err);
        return nullptr;
    }
    return c;
}

void serve(DBusConnection* connection, const std::function<void(const std::string&)>& on_line) {
    std::string pending;
    while (true) {
        pollfd p{0, POLLIN, 0};
        // This poll does not wait; the pause is the 20 ms in the dispatch call below. Closed input
        // also wakes it, and the read of 0 bytes ends the loop.
        if (poll(&p, 1, 0) > 0) {
            char buf[256];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                on_line(line);
            }
        }
        if (!dbus_connection_read_write_dispatch(connection, 20)) break;
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

} // namespace fake_session_bus
