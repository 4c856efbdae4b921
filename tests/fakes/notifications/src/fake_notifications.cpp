// A fake desktop notification service for tests: owns org.freedesktop.Notifications on the
// session bus named by DBUS_SESSION_BUS_ADDRESS, answers Notify with increasing ids,
// GetCapabilities and GetServerInformation, and prints "ready" and then one JSON line per
// Notify call it received. It ends when its standard input closes.
#include <dbus/dbus.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

constexpr const char* k_name = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";
constexpr const char* k_interface = "org.freedesktop.Notifications";

dbus_uint32_t g_next_id = 1;

void reply_error(DBusConnection* c, DBusMessage* m, const char* text) {
    DBusMessage* r = dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, text);
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
}

// Notify(s app_name, u replaces_id, s app_icon, s summary, s body, as actions, a{sv} hints, i timeout)
void on_notify(DBusConnection* c, DBusMessage* m) {
    if (std::strcmp(dbus_message_get_signature(m), "susssasa{sv}i") != 0) return reply_error(c, m, "bad signature");
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    auto next_string = [&] {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&it, &s);
        dbus_message_iter_next(&it);
        return std::string(s ? s : "");
    };
    nlohmann::ordered_json call;
    call["app_name"] = next_string();
    dbus_uint32_t replaces = 0;
    dbus_message_iter_get_basic(&it, &replaces);
    dbus_message_iter_next(&it);
    call["replaces_id"] = replaces;
    call["app_icon"] = next_string();
    call["summary"] = next_string();
    call["body"] = next_string();
    nlohmann::json actions = nlohmann::json::array();
    DBusMessageIter sub;
    dbus_message_iter_recurse(&it, &sub);
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&sub, &s);
        actions.push_back(s);
        dbus_message_iter_next(&sub);
    }
    dbus_message_iter_next(&it);
    call["actions"] = actions;
    nlohmann::json hints = nlohmann::json::array();
    dbus_message_iter_recurse(&it, &sub);
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&sub, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        hints.push_back(key);
        dbus_message_iter_next(&sub);
    }
    dbus_message_iter_next(&it);
    call["hints"] = hints;
    dbus_int32_t timeout = 0;
    dbus_message_iter_get_basic(&it, &timeout);
    call["expire_timeout"] = timeout;

    dbus_uint32_t id = replaces ? replaces : g_next_id++;
    DBusMessage* r = dbus_message_new_method_return(m);
    dbus_message_append_args(r, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
    std::cout << call.dump() << std::endl;
}

DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void*) {
    if (dbus_message_is_method_call(m, k_interface, "Notify")) {
        on_notify(c, m);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, k_interface, "GetCapabilities")) {
        DBusMessage* r = dbus_message_new_method_return(m);
        const char* caps[] = {"body"};
        const char** p = caps;
        dbus_message_append_args(r, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &p, 1, DBUS_TYPE_INVALID);
        dbus_connection_send(c, r, nullptr);
        dbus_message_unref(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, k_interface, "GetServerInformation")) {
        DBusMessage* r = dbus_message_new_method_return(m);
        const char *name = "fake-notifications", *vendor = "kestrafin tests", *version = "1", *protocol_version = "1.2";
        dbus_message_append_args(r, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &vendor, DBUS_TYPE_STRING, &version,
                                 DBUS_TYPE_STRING, &protocol_version, DBUS_TYPE_INVALID);
        dbus_connection_send(c, r, nullptr);
        dbus_message_unref(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

} // namespace

int main() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
        std::cerr << "fake_notifications: DBUS_SESSION_BUS_ADDRESS is not set\n";
        return 2;
    }
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(address, &err);
    if (!c || !dbus_bus_register(c, &err)) {
        std::cerr << "fake_notifications: " << (err.message ? err.message : "no bus") << "\n";
        return 2;
    }
    DBusObjectPathVTable vtable{nullptr, on_message, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_object_path(c, k_path, &vtable, nullptr);
    if (dbus_bus_request_name(c, k_name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::cerr << "fake_notifications: cannot own " << k_name << "\n";
        return 2;
    }
    std::cout << "ready" << std::endl;
    while (true) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char buf[64];
            if (read(0, buf, sizeof buf) <= 0) break;
        }
        if (!dbus_connection_read_write_dispatch(c, 50)) break;
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}
