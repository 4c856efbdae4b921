// A D-Bus message from the fuzzer's bytes: the wire form libdbus reads off a connection
// (dbus_message_demarshal), so that a target sees exactly what a peer on the bus may send.
#pragma once

#include <dbus/dbus.h>

#include <string>
#include <string_view>
#include <utility>

namespace kf_fuzz {

class DbusMessage {
public:
    explicit DbusMessage(DBusMessage* m = nullptr) : m_message(m) {}
    DbusMessage(DbusMessage&& other) noexcept : m_message(std::exchange(other.m_message, nullptr)) {}
    DbusMessage& operator=(DbusMessage&&) = delete;
    ~DbusMessage() {
        if (m_message) dbus_message_unref(m_message);
    }
    DBusMessage* get() const { return m_message; }
    explicit operator bool() const { return m_message != nullptr; }

    // The message of `bytes`; empty when libdbus refuses them.
    static DbusMessage read(std::string_view bytes) {
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* m = dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), &error);
        dbus_error_free(&error);
        return DbusMessage(m);
    }

    // The message written in the wire form and read back.
    DbusMessage again() const {
        char* bytes = nullptr;
        int length = 0;
        if (!dbus_message_marshal(m_message, &bytes, &length)) return DbusMessage();
        DbusMessage out = read(std::string_view(bytes, static_cast<std::size_t>(length)));
        dbus_free(bytes);
        return out;
    }

private:
    DBusMessage* m_message;
};

} // namespace kf_fuzz
