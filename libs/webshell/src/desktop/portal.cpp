// The colour-scheme follower: the desktop portal's "color-scheme" setting read through
// libdbus, and its change signal followed on a thread of its own.
#include "loop_shared.hpp"

#include "webshell/desktop/portal.hpp"

#include "core/log.hpp"

#include <dbus/dbus.h>

#include <cstring>
#include <thread>

namespace webshell::portal {

namespace {

// Name, path and interface go into the Read call; the path and the interface also filter incoming
// signals in from_portal and on_message. k_match spells the same values out again, so a change
// here has to be made there too.
constexpr const char* k_destination = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.Settings";
// These views are made from literals, so data() is NUL-terminated; theme() relies on that when it
// hands them to libdbus as C strings.
constexpr std::string_view k_namespace = "org.freedesktop.appearance";
constexpr std::string_view k_key = "color-scheme";
// Only the portal's own signals: the bus delivers those of the name's current owner, and
// the handler checks the sender of every signal it is given (a signal sent straight to
// this connection passes no match rule).
constexpr const char* k_match = "type='signal',sender='org.freedesktop.portal.Desktop',"
                                "path='/org/freedesktop/portal/desktop',"
                                "interface='org.freedesktop.portal.Settings',member='SettingChanged'";

// The texts go into the result first, because dbus_error_free releases libdbus's strings. An error
// that was never set has null fields, which become DBUS_ERROR_FAILED and an empty message.
DbusError take(DBusError& e) {
    DbusError out{e.name ? e.name : DBUS_ERROR_FAILED, e.message ? e.message : ""};
    dbus_error_free(&e);
    return out;
}

DbusError mismatch(std::string_view what) {
    return {DBUS_ERROR_FAILED, std::string(what)};
}

// Reads a "u" out of a "v" iterator; nothing when the variant holds something else.
std::optional<std::uint32_t> variant_u32(DBusMessageIter* variant) {
    // Recursing is allowed only on a container and get_basic only on a basic type, so each step
    // checks the type before it goes on.
    if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_VARIANT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(variant, &inner);
    if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_UINT32) return std::nullopt;
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&inner, &value);
    return value;
}

// ---- the theme channel -----------------------------------------------------------------------

using ThemeChannel = desktop::MainChannel<Theme>;

// What the signal handler needs. receive_theme_changed allocates it and follow deletes it.
struct Follower {
    DBusConnection* connection = nullptr;
    ThemeChannel::Sender themes;
};

// Whether the message comes from the current owner of the portal's name.
bool from_portal(DBusConnection* connection, DBusMessage* message) {
    // Both strings belong to the message and are not freed here. A missing sender or path, or
    // another path, is refused before the round trip to the bus.
    const char* sender = dbus_message_get_sender(message);
    const char* path = dbus_message_get_path(message);
    if (!sender || !path || std::strcmp(path, k_path) != 0) return false;
    // A signal carries its sender's unique name, such as :1.42, not the well-known one, so the bus
    // is asked who owns the portal's name now and the two unique names are compared.
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (!call) return false;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &k_destination, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    const int timeout_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout).count());
    // Blocks for at most the read timeout. An error reply, for example when nobody owns the name,
    // also comes back as null, and the signal is then not accepted.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, timeout_ms, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (!reply) return false;
    const char* owner = nullptr;
    // owner points into reply, so the comparison must be finished before the unref below.
    const bool same = dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) && owner &&
                      std::strcmp(owner, sender) == 0;
    dbus_message_unref(reply);
    return same;
}

// Called by libdbus on the follower thread while follow dispatches. The cheap checks on member and
// arguments come before from_portal, which costs a bus call.
DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* data) {
    if (!dbus_message_is_signal(message, k_interface, "SettingChanged")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    auto* follower = static_cast<Follower*>(data);
    auto value = color_scheme_changed(message);
    if (!value) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (!from_portal(connection, message)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (auto sent = follower->themes.send(theme_of(*value)); !sent)
        core::log::warn(window::log_target, "Failed to send theme change via channel: " + sent.error());
    // Other handlers may want the signal too.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void follow(Follower* follower) {
    const int wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(dispatch_wait).count());
    // Each turn waits up to wait_ms for traffic and dispatches what has arrived. The call returns
    // false once the disconnect has been processed, which is the only way out of the loop.
    while (dbus_connection_read_write_dispatch(follower->connection, wait_ms)) {
    }
    // The connection is closed (the bus went away): the follower ends.
    core::log::warn(window::log_target, "D-Bus message processing error: the connection to the session bus was closed");
    // A private connection must be closed explicitly before its last reference goes.
    dbus_connection_close(follower->connection);
    // Only this thread dispatches the connection, so once the filter is off nothing calls
    // the handler again and its data can go (with the theme channel's sender).
    dbus_connection_remove_filter(follower->connection, on_message, follower);
    dbus_connection_unref(follower->connection);
    delete follower;
}

} // namespace

// Only 1 selects dark; 0, 2 and any other value give light.
Theme theme_of(std::uint32_t value) { return value == 1 ? Theme::dark : Theme::light; }

// One blocking read over a connection of its own, opened and closed within the call. The wait for
// the reply is limited by the read timeout.
std::expected<Theme, DbusError> theme() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!connection) return std::unexpected(take(error));
    // By default a bus connection ends the process when the bus goes away; this switches that off.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // Closes the connection on each return path below, early ones included.
    struct Close {
        DBusConnection* c;
        ~Close() {
            dbus_connection_close(c);
            dbus_connection_unref(c);
        }
    } close{connection};

    DBusMessage* call = dbus_message_new_method_call(k_destination, k_path, k_interface, "Read");
    if (!call) return std::unexpected(DbusError{DBUS_ERROR_NO_MEMORY, "out of memory"});
    // libdbus takes the address of a string pointer, so the pointers need variables of their own.
    const char* ns = k_namespace.data();
    const char* key = k_key.data();
    dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    const int timeout_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout).count());
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, timeout_ms, &error);
    dbus_message_unref(call);
    if (!reply) return std::unexpected(take(error));

    auto out = theme_of_reply(reply);
    dbus_message_unref(reply);
    return out;
}

std::expected<Theme, DbusError> theme_of_reply(DBusMessage* reply) {
    DBusMessageIter it;
    // The answer is wrapped twice: recursing once leaves the iterator on the inner variant, which
    // variant_u32 opens. A variant holding a variant holding 1 thus gives dark, while a single
    // layer ends in the error below.
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        DBusMessageIter outer;
        dbus_message_iter_recurse(&it, &outer);
        if (auto value = variant_u32(&outer)) return theme_of(*value);
    }
    return std::unexpected(mismatch("the color-scheme reply is not a variant holding a variant holding a uint32"));
}

// Expects namespace, key and value in that order, with a single variant around the value, unlike
// the Read reply. Any other shape, namespace or key gives nullopt, so changes of other settings
// are ignored.
std::optional<std::uint32_t> color_scheme_changed(DBusMessage* signal) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(signal, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING)
        return std::nullopt;
    const char* ns = nullptr;
    dbus_message_iter_get_basic(&it, &ns);
    if (!dbus_message_iter_next(&it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&it, &key);
    if (!dbus_message_iter_next(&it)) return std::nullopt;
    auto value = variant_u32(&it);
    if (!value) return std::nullopt;
    if (std::string_view(ns) != k_namespace || std::string_view(key) != k_key) return std::nullopt;
    return value;
}

// Sets up the whole path: the follower thread sends a Theme into the channel, and the receiver
// turns it into a request through sender. Only a failed connection or match rule is returned as an
// error; later failures are logged.
std::expected<void, DbusError> receive_theme_changed(window::RequestSender sender) {
    DBusError error;
    dbus_error_init(&error);
    // Turns on libdbus's locking before the connection is created here and handed to another
    // thread.
    dbus_threads_init_default();
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!connection) return std::unexpected(take(error));
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // Given an error to fill, the call waits for the bus's answer, so a refused rule shows up
    // here.
    dbus_bus_add_match(connection, k_match, &error);
    if (dbus_error_is_set(&error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return std::unexpected(take(error));
    }

    // The receiver is attached to the calling thread's default context, so this function has to
    // run on the thread that should get the changes.
    auto [themes, receiver] = ThemeChannel::create();
    auto* follower = new Follower{connection, std::move(themes)};  // the thread's, which deletes it at its end
    // No free function is given, because follow deletes the data itself. The filter is in place
    // before the thread starts to dispatch.
    dbus_connection_add_filter(connection, on_message, follower, nullptr);

    // The main-thread receiver: every change becomes a set-theme request to the reserved id.
    std::move(receiver).attach(g_main_context_get_thread_default(), G_PRIORITY_DEFAULT,
                               [sender = std::move(sender)](Theme&& theme) {
                                   if (auto sent = sender.send({window::reserved_id, window::req::SetTheme{theme}}); !sent) {
                                       core::log::warn(window::log_target, "Failed to send theme change request: " + sent.error());
                                       return false;
                                   }
                                   return true;
                               });
    // From here the thread owns follower and the connection; nothing joins it, so neither may be
    // touched afterwards.
    std::thread(follow, follower).detach();
    return {};
}

} // namespace webshell::portal
