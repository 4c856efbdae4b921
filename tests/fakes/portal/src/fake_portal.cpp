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
// Each signal is acknowledged with "sent".
//
// It also serves org.freedesktop.portal.FileChooser: every OpenFile prints one JSON line
// {"call": "OpenFile", "title", "multiple", "filters": [[name, [pattern...]]...], "handle"}
// and answers with the request handle; the Response on that handle follows at once with the
// answer a "pick" line set ({"response": 0, "uris": [...]}; 1 is a cancel), or, without
// one, waits for a "respond" line with such an answer. Closing a request (Close on the
// request's object, or GTK 3's FileChooser.Close with the handle) prints {"call": "Close",
// "handle"}. Lines:
//   pick <json>      the answer of the next OpenFile
//   respond <json>   answers the OpenFile that waits
// It ends when its standard input closes.
#include <dbus/dbus.h>
#include <fake_session_bus/service.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char* k_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_chooser = "org.freedesktop.portal.FileChooser";
constexpr const char* k_request = "org.freedesktop.portal.Request";
constexpr const char* k_request_root = "/org/freedesktop/portal/desktop/request";

using Json = nlohmann::json;

std::optional<Json> g_next_pick;
// The OpenFile that waits for a "respond" line: its caller and handle.
std::string g_waiting_caller;
std::string g_waiting_handle;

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

// The value of a variant holding a boolean or a string; a(sa(us)) filters as a list.
Json read_variant(DBusMessageIter* variant) {
    DBusMessageIter v;
    dbus_message_iter_recurse(variant, &v);
    switch (dbus_message_iter_get_arg_type(&v)) {
    case DBUS_TYPE_BOOLEAN: {
        dbus_bool_t b = false;
        dbus_message_iter_get_basic(&v, &b);
        return Json(static_cast<bool>(b));
    }
    case DBUS_TYPE_STRING: {
        const char* t = nullptr;
        dbus_message_iter_get_basic(&v, &t);
        return Json(t ? t : "");
    }
    case DBUS_TYPE_ARRAY: {
        Json list = Json::array();
        DBusMessageIter filters;
        dbus_message_iter_recurse(&v, &filters);
        while (dbus_message_iter_get_arg_type(&filters) == DBUS_TYPE_STRUCT) {
            DBusMessageIter filter;
            dbus_message_iter_recurse(&filters, &filter);
            const char* name = nullptr;
            if (dbus_message_iter_get_arg_type(&filter) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&filter, &name);
            dbus_message_iter_next(&filter);
            Json patterns = Json::array();
            if (dbus_message_iter_get_arg_type(&filter) == DBUS_TYPE_ARRAY) {
                DBusMessageIter rules;
                dbus_message_iter_recurse(&filter, &rules);
                while (dbus_message_iter_get_arg_type(&rules) == DBUS_TYPE_STRUCT) {
                    DBusMessageIter rule;
                    dbus_message_iter_recurse(&rules, &rule);
                    dbus_message_iter_next(&rule);
                    const char* pattern = nullptr;
                    if (dbus_message_iter_get_arg_type(&rule) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&rule, &pattern);
                    patterns.push_back(pattern ? pattern : "");
                    dbus_message_iter_next(&rules);
                }
            }
            list.push_back(Json::array({name ? name : "", patterns}));
            dbus_message_iter_next(&filters);
        }
        return list;
    }
    default:
        return Json();
    }
}

// Signals Response on the request handle to its caller.
void respond(DBusConnection* c, const std::string& caller, const std::string& handle, const Json& answer) {
    DBusMessage* s = dbus_message_new_signal(handle.c_str(), k_request, "Response");
    dbus_message_set_destination(s, caller.c_str());
    DBusMessageIter it, results, entry, variant, uris;
    dbus_message_iter_init_append(s, &it);
    dbus_uint32_t response = answer.value("response", 0u);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &response);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &results);
    // The results always carry "uris", empty for a cancel, as the desktop's portal sends
    // them (GTK 3 reads the member without checking that it is there).
    {
        const char* key = "uris";
        dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
        dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &uris);
        for (const auto& uri : answer.value("uris", Json::array())) {
            std::string text = uri.get<std::string>();
            const char* t = text.c_str();
            dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &t);
        }
        dbus_message_iter_close_container(&variant, &uris);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&results, &entry);
    }
    dbus_message_iter_close_container(&it, &results);
    dbus_connection_send(c, s, nullptr);
    dbus_message_unref(s);
    dbus_connection_flush(c);
}

void on_open_file(DBusConnection* c, DBusMessage* m) {
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    const char* parent = nullptr;
    const char* title = nullptr;
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&it, &parent);
    dbus_message_iter_next(&it);
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&it, &title);
    dbus_message_iter_next(&it);
    Json call{{"call", "OpenFile"}, {"title", title ? title : ""}, {"multiple", false}, {"filters", Json::array()}};
    std::string token = "t";
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        DBusMessageIter options;
        dbus_message_iter_recurse(&it, &options);
        while (dbus_message_iter_get_arg_type(&options) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&options, &entry);
            const char* key = nullptr;
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            Json value = read_variant(&entry);
            std::string k = key ? key : "";
            if (k == "multiple" || k == "filters") call[k] = value;
            if (k == "handle_token" && value.is_string()) token = value.get<std::string>();
            dbus_message_iter_next(&options);
        }
    }
    // The handle the caller expects: its unique name without ":" and with "_" for ".".
    std::string sender = dbus_message_get_sender(m) ? dbus_message_get_sender(m) : "";
    std::string mangled = sender.empty() ? sender : sender.substr(1);
    for (auto& ch : mangled)
        if (ch == '.') ch = '_';
    std::string handle = std::string(k_request_root) + "/" + mangled + "/" + token;
    call["handle"] = handle;
    std::cout << call.dump() << std::endl;

    DBusMessage* r = dbus_message_new_method_return(m);
    const char* h = handle.c_str();
    dbus_message_append_args(r, DBUS_TYPE_OBJECT_PATH, &h, DBUS_TYPE_INVALID);
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
    dbus_connection_flush(c);
    if (g_next_pick) {
        respond(c, sender, handle, *g_next_pick);
        g_next_pick.reset();
    } else {
        g_waiting_caller = sender;
        g_waiting_handle = handle;
    }
}

void closed(DBusConnection* c, DBusMessage* m, const char* handle) {
    std::cout << Json{{"call", "Close"}, {"handle", handle ? handle : ""}}.dump() << std::endl;
    if (handle && g_waiting_handle == handle) g_waiting_handle.clear();
    DBusMessage* r = dbus_message_new_method_return(m);
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
    dbus_connection_flush(c);
}

DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void*) {
    if (dbus_message_is_method_call(m, k_chooser, "Close")) {
        const char* handle = nullptr;
        dbus_message_get_args(m, nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID);
        closed(c, m, handle);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, k_interface, "Read")) {
        on_read(c, m);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, k_chooser, "OpenFile")) {
        on_open_file(c, m);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult on_request(DBusConnection* c, DBusMessage* m, void*) {
    if (!dbus_message_is_method_call(m, k_request, "Close")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    closed(c, m, dbus_message_get_path(m));
    return DBUS_HANDLER_RESULT_HANDLED;
}

void act(DBusConnection* c, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "read") {
        in >> g_mode;
        return;
    }
    if (verb == "pick" || verb == "respond") {
        std::string text;
        std::getline(in >> std::ws, text);
        Json answer = Json::parse(text, nullptr, false);
        if (verb == "pick") {
            g_next_pick = answer;
        } else if (!g_waiting_handle.empty()) {
            respond(c, g_waiting_caller, g_waiting_handle, answer);
            g_waiting_handle.clear();
        }
        std::cout << "ok" << std::endl;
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
    DBusObjectPathVTable requests{nullptr, on_request, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_fallback(c, k_request_root, &requests, nullptr);
    if (dbus_bus_request_name(c, k_name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::cerr << "fake_portal: cannot own " << k_name << "\n";
        return 2;
    }
    std::cout << "ready" << std::endl;
    fake_session_bus::serve(c, [c](const std::string& line) { act(c, line); });
    return 0;
}
