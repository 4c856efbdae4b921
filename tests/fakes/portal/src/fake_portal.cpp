// A fake desktop portal for tests: owns org.freedesktop.portal.Desktop on the session bus
// named by DBUS_SESSION_BUS_ADDRESS and serves org.freedesktop.portal.Settings at
// /org/freedesktop/portal/desktop.
//
// Read(s namespace, s key) answers as the first argument (or a later "read" line) says:
//   u:<n>       a variant holding a variant holding the uint32 n (the portal's own shape)
//   single:<n>  one variant level around the uint32 n
//   string:<t>  a variant holding a variant holding the string t
//   error       the error org.freedesktop.portal.Error.NotFound
//   silent      no answer at all
// It prints "ready", then "Read <namespace> <key>" for every Read it receives.
// Lines on its standard input:
//   read <mode>                          changes the answer of later Reads
//   changed <namespace> <key> u <n>      signals SettingChanged with a variant holding uint32 n
//   changed <namespace> <key> s <text>   signals SettingChanged with a variant holding a string
// Each signal is acknowledged with "sent". It ends when its standard input closes.
#include <dbus/dbus.h>
#include <fake_session_bus/service.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* k_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.Settings";

std::string g_mode = "u:0";

void append_u32_variant(DBusMessageIter* it, dbus_uint32_t value) {
    DBusMessageIter v;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "u", &v);
    dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT32, &value);
    dbus_message_iter_close_container(it, &v);
}

void append_string_variant(DBusMessageIter* it, const char* text) {
    DBusMessageIter v;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &v);
    dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &text);
    dbus_message_iter_close_container(it, &v);
}

void on_read(DBusConnection* c, DBusMessage* m) {
    const char* ns = nullptr;
    const char* key = nullptr;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID)) {
        DBusMessage* r = dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "Read takes two strings");
        dbus_connection_send(c, r, nullptr);
        dbus_message_unref(r);
        return;
    }
    std::cout << "Read " << ns << " " << key << std::endl;
    if (g_mode == "silent") return;
    if (g_mode == "error") {
        DBusMessage* r = dbus_message_new_error(m, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
        dbus_connection_send(c, r, nullptr);
        dbus_message_unref(r);
        return;
    }
    DBusMessage* r = dbus_message_new_method_return(m);
    DBusMessageIter it;
    dbus_message_iter_init_append(r, &it);
    const auto colon = g_mode.find(':');
    const std::string kind = g_mode.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : g_mode.substr(colon + 1);
    if (kind == "single") {
        append_u32_variant(&it, static_cast<dbus_uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
    } else {
        DBusMessageIter outer;
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "v", &outer);
        if (kind == "string") append_string_variant(&outer, value.c_str());
        else append_u32_variant(&outer, static_cast<dbus_uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
        dbus_message_iter_close_container(&it, &outer);
    }
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
    dbus_connection_flush(c);
}

DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void*) {
    if (dbus_message_is_method_call(m, k_interface, "Read")) {
        on_read(c, m);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void act(DBusConnection* c, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "read") {
        in >> g_mode;
        return;
    }
    if (verb != "changed") return;
    std::string ns, key, type, value;
    in >> ns >> key >> type;
    std::getline(in >> std::ws, value);
    DBusMessage* s = dbus_message_new_signal(k_path, k_interface, "SettingChanged");
    DBusMessageIter it;
    dbus_message_iter_init_append(s, &it);
    const char* n = ns.c_str();
    const char* k = key.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &n);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &k);
    if (type == "s") append_string_variant(&it, value.c_str());
    else append_u32_variant(&it, static_cast<dbus_uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
    dbus_connection_send(c, s, nullptr);
    dbus_message_unref(s);
    dbus_connection_flush(c);
    std::cout << "sent" << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_mode = argv[1];
    DBusConnection* c = fake_session_bus::connect_service("fake_portal");
    if (!c) return 2;
    DBusObjectPathVTable vtable{nullptr, on_message, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_object_path(c, k_path, &vtable, nullptr);
    if (dbus_bus_request_name(c, k_name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::cerr << "fake_portal: cannot own " << k_name << "\n";
        return 2;
    }
    std::cout << "ready" << std::endl;
    fake_session_bus::serve(c, [c](const std::string& line) { act(c, line); });
    return 0;
}
