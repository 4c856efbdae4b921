// A fake desktop notification service for tests: owns org.freedesktop.Notifications on the
// session bus named by DBUS_SESSION_BUS_ADDRESS and answers Notify (increasing ids, or the
// id it replaces), CloseNotification (then signals NotificationClosed with reason 3),
// GetCapabilities (FAKE_NOTIFICATIONS_CAPS, comma-separated; "body" when unset) and
// GetServerInformation. It prints "ready", then one JSON line per call it received:
// Notify as {"app_name", "replaces_id", "app_icon", "summary", "body", "actions",
// "hints", "expire_timeout"}, CloseNotification as {"close": id}.
// Lines on its standard input act as the user would: "invoke <id> <action key>" signals
// ActionInvoked and then NotificationClosed (reason 2); "expire <id>" signals
// NotificationClosed (reason 1). It ends when its standard input closes.
#include <dbus/dbus.h>
#include <fake_session_bus/service.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Plays the notification daemon for a test, driven from two sides. main connects, registers the
// object path, claims the bus name and then passes control to the serve loop. Bus calls reach
// on_message, which replies and logs them, while input lines reach act, which emits the signals a
// user's action would cause. Both sides meet in signal_closed and the set of open ids.
constexpr const char* k_name = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";
constexpr const char* k_interface = "org.freedesktop.Notifications";

// Starts at 1 because 0 in replaces_id means that nothing is replaced.
dbus_uint32_t g_next_id = 1;
// Filled by on_notify and emptied by signal_closed; on_close consults it so that a notification
// already closed is not signalled again.
std::set<dbus_uint32_t> g_open;

void reply_error(DBusConnection* c, DBusMessage* m, const char* text) {
    DBusMessage* r = dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, text);
    // Sending queues the message with a reference of its own, so ours can be dropped straight
    // away.
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
}

// Forgets the id before signalling. Erasing an id that is not in the set does nothing, and the
// signal is still sent.
void signal_closed(DBusConnection* c, dbus_uint32_t id, dbus_uint32_t reason) {
    g_open.erase(id);
    DBusMessage* s = dbus_message_new_signal(k_path, k_interface, "NotificationClosed");
    dbus_message_append_args(s, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason, DBUS_TYPE_INVALID);
    dbus_connection_send(c, s, nullptr);
    dbus_message_unref(s);
    // Writes the queue out now, as a signal caused by an input line has no bus call around it to
    // push it along.
    dbus_connection_flush(c);
}

void signal_action(DBusConnection* c, dbus_uint32_t id, const std::string& key) {
    DBusMessage* s = dbus_message_new_signal(k_path, k_interface, "ActionInvoked");
    // libdbus takes the address of the char pointer, not the pointer itself, hence the named
    // variable.
    const char* k = key.c_str();
    dbus_message_append_args(s, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &k, DBUS_TYPE_INVALID);
    dbus_connection_send(c, s, nullptr);
    dbus_message_unref(s);
    dbus_connection_flush(c);
}

// Notify(s app_name, u replaces_id, s app_icon, s summary, s body, as actions, a{sv} hints, i timeout)
void on_notify(DBusConnection* c, DBusMessage* m) {
    // Checked once up front so that the code below can read the arguments in a fixed order without
    // testing their types. A mismatch gets an error reply and prints nothing.
    if (std::strcmp(dbus_message_get_signature(m), "susssasa{sv}i") != 0) return reply_error(c, m, "bad signature");
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    // Reads the string under the iterator and steps past it, so the calls must stay in the order
    // of the signature.
    auto next_string = [&] {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&it, &s);
        dbus_message_iter_next(&it);
        return std::string(s ? s : "");
    };
    // The ordered type prints keys as they were inserted, giving tests a stable line to compare.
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
    // Past the last element the type is no longer a string, which ends the loop; an empty array
    // stays [].
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&sub, &s);
        actions.push_back(s);
        dbus_message_iter_next(&sub);
    }
    dbus_message_iter_next(&it);
    call["actions"] = actions;
    // Hints by name; a string or boolean value is shown as it is, anything else as null.
    nlohmann::ordered_json hints = nlohmann::ordered_json::object();
    dbus_message_iter_recurse(&it, &sub);
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant;
        // Two levels are opened: the dictionary entry for its key, then the variant for the value
        // inside it.
        dbus_message_iter_recurse(&sub, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
            const char* v = nullptr;
            dbus_message_iter_get_basic(&variant, &v);
            hints[key] = v;
        } else if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
            // D-Bus booleans are read into a 32-bit integer; the cast below makes the JSON show
            // true or false instead of 1 or 0.
            dbus_bool_t v = FALSE;
            dbus_message_iter_get_basic(&variant, &v);
            hints[key] = static_cast<bool>(v);
        } else {
            hints[key] = nullptr;
        }
        dbus_message_iter_next(&sub);
    }
    dbus_message_iter_next(&it);
    call["hints"] = hints;
    dbus_int32_t timeout = 0;
    dbus_message_iter_get_basic(&it, &timeout);
    call["expire_timeout"] = timeout;

    // With nothing replaced, successive calls get 1, 2, 3. A call replacing 5 is answered with 5
    // and leaves the counter alone.
    dbus_uint32_t id = replaces ? replaces : g_next_id++;
    g_open.insert(id);
    DBusMessage* r = dbus_message_new_method_return(m);
    dbus_message_append_args(r, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
    // endl flushes, so a test reading through a pipe gets the line without waiting for a full
    // buffer.
    std::cout << call.dump() << std::endl;
}

// An unknown id still gets an empty reply and a printed line; what it does not get is the closed
// signal.
void on_close(DBusConnection* c, DBusMessage* m) {
    dbus_uint32_t id = 0;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) return reply_error(c, m, "bad args");
    DBusMessage* r = dbus_message_new_method_return(m);
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
    std::cout << nlohmann::json{{"close", id}}.dump() << std::endl;
    // Comes after the reply was queued, so the caller receives its answer before the signal.
    if (g_open.contains(id)) signal_closed(c, id, 3);
}

// The variable is read again on each call. "body,,actions" gives two entries, as empty ones are
// dropped, and a variable set to nothing gives an empty list.
std::vector<std::string> capabilities() {
    const char* env = std::getenv("FAKE_NOTIFICATIONS_CAPS");
    std::string text = env ? env : "body";
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string cap; std::getline(in, cap, ',');)
        if (!cap.empty()) out.push_back(cap);
    return out;
}

DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void*) {
    if (dbus_message_is_method_call(m, k_interface, "Notify")) {
        on_notify(c, m);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, k_interface, "CloseNotification")) {
        on_close(c, m);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, k_interface, "GetCapabilities")) {
        DBusMessage* r = dbus_message_new_method_return(m);
        auto caps = capabilities();
        std::vector<const char*> ptrs;
        // These pointers borrow from caps, so both vectors must live until the append has copied
        // the strings into the message.
        for (const auto& cap : caps) ptrs.push_back(cap.c_str());
        const char** p = ptrs.data();
        dbus_message_append_args(r, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &p, static_cast<int>(ptrs.size()), DBUS_TYPE_INVALID);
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
    // Leaves other calls to libdbus, which answers an unhandled method call with an unknown-method
    // error.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// One command line from the test.
void act(DBusConnection* c, const std::string& line) {
    // "invoke 3 default" splits into verb, id and key at white space, so a key cannot contain
    // spaces. A line with another verb is ignored.
    std::istringstream in(line);
    std::string verb;
    dbus_uint32_t id = 0;
    in >> verb >> id;
    if (verb == "invoke") {
        std::string key;
        in >> key;
        // The action goes out before the close, so a client still knows the notification when it
        // learns which button was pressed.
        signal_action(c, id, key);
        signal_closed(c, id, 2);
    } else if (verb == "expire") {
        signal_closed(c, id, 1);
    }
}

} // namespace

int main() {
    DBusConnection* c = fake_session_bus::connect_service("fake_notifications");
    if (!c) return 2;
    DBusObjectPathVTable vtable{nullptr, on_message, nullptr, nullptr, nullptr, nullptr};
    // Registered before the name is claimed, so a call arriving as soon as the name is owned finds
    // its handler.
    dbus_connection_register_object_path(c, k_path, &vtable, nullptr);
    // Without DO_NOT_QUEUE the process could wait in line behind another owner and receive no
    // calls; this way it fails at once with status 2.
    if (dbus_bus_request_name(c, k_name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::cerr << "fake_notifications: cannot own " << k_name << "\n";
        return 2;
    }
    // Printed once the name is owned, so a test that waits for this line can call the service
    // straight away.
    std::cout << "ready" << std::endl;
    fake_session_bus::serve(c, [c](const std::string& line) { act(c, line); });
    return 0;
}
