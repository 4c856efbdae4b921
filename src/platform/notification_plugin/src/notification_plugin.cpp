// The notification plugin: its page script, the readers of its arguments, its command
// bodies, and the client of the desktop's notification service over libdbus, which runs
// every bus call and receives the service's signals on one thread of its own.
#include "platform/notification_plugin/notification_plugin.hpp"

#include "platform/single_instance/single_instance.hpp"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>

namespace platform::notification_plugin {
namespace {

// The page side: a notification object in place of the page's own that forwards to the
// plugin's commands. `__TEMPLATE_windows__` tells it whether it runs on Windows; elsewhere a
// page whose permission is still "default" asks the plugin whether it is granted.
constexpr std::string_view k_script_template = R"JS((function () {
  "use strict";
  const windows = __TEMPLATE_windows__;
  // The shell's IPC transport: a POST to the ipc: scheme naming the command key; the
  // "KF-Reply" header tells a result ("ok") from a rejection.
  const invoke = async (command, args) => {
    const response = await fetch("ipc://localhost/" + encodeURIComponent("plugin:notification|" + command), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args || {}),
    });
    const text = await response.text();
    const value = text ? JSON.parse(text) : null;
    if (response.headers.get("KF-Reply") !== "ok") throw value;
    return value;
  };
  let permission = "default";
  class Notification {
    constructor(title, options) {
      const o = Object.assign({}, options || {});
      this.title = String(title);
      this.body = o.body;
      this.icon = o.icon;
      invoke("notify", { options: { title: this.title, body: o.body, icon: o.icon } }).catch(() => {});
    }
    static get permission() { return permission; }
    static requestPermission(callback) {
      return invoke("request_permission").then((answer) => {
        permission = answer;
        if (typeof callback === "function") callback(answer);
        return answer;
      });
    }
    close() {}
  }
  if (!windows && permission === "default") {
    invoke("is_permission_granted").then((granted) => {
      if (granted) permission = "granted";
    }).catch(() => {});
  }
  Object.defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true });
})();
)JS";

// Turns a page's JSON arguments into calls on the desktop's notification service, and the
// service's signals into events for the page's listeners. A body such as show reads its arguments
// and calls Notifications, which looks up ids and action types under State::mutex and then hands
// the bus work to the bus thread through on_bus. The libdbus connection is used on that thread
// only, in run() and the jobs it takes. The mutex must not be held while waiting in on_bus,
// because run() needs it to fetch the job. Signals arrive in on_signal, which drops closed
// notifications from the table and emits invoked actions.
constexpr std::string_view k_granted = "granted";

// Ties a DBusError to a scope: libdbus wants it initialised before a call and freed after it.
// text() copies the message, so the result stays valid once the guard is gone.
struct ErrorGuard {
    DBusError error;
    ErrorGuard() { dbus_error_init(&error); }
    ~ErrorGuard() { dbus_error_free(&error); }
    std::string text() const { return dbus_error_is_set(&error) && error.message ? error.message : "unknown error"; }
};

using Text = std::expected<std::optional<std::string>, std::string>;

// Has three outcomes: an error for a value of the wrong type, an empty optional for an absent or
// null key, and the string itself. Callers therefore test the expected first and the optional
// second.
Text optional_string(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(std::string("notification option `") + key + "` must be a string");
    return std::optional<std::string>(it->get<std::string>());
}

// A whole number that fits `T`, as an id of the page.
template <class T>
std::optional<T> whole_number(const nlohmann::json& v) {
    // The unsigned case must come first, because is_number_integer is also true for unsigned
    // values and reading a huge one as int64 would change it. For a 32-bit T, 2147483647 passes
    // and 2147483648 gives nullopt.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
        return std::nullopt;
    }
    // Reached by negative numbers, and by integers stored as signed. A value such as -5 passes for
    // a 32-bit T; a floating-point 7.0 is neither kind and falls through to nullopt.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    }
    return std::nullopt;
}

// The list under `key` of an arguments object.
std::expected<const nlohmann::json*, std::string> list_arg(const nlohmann::json& args, const char* key) {
    // The object test comes first so that at() below is only used on an object that has the key.
    if (!args.is_object() || !args.contains(key)) return std::unexpected(std::string("`") + key + "` is missing");
    const nlohmann::json& list = args.at(key);
    if (!list.is_array()) return std::unexpected(std::string("`") + key + "` must be a list");
    // Points into `args` and copies nothing, so the arguments object must outlive the use of the
    // list.
    return &list;
}

// `what` begins the error text: with "an action" and key "id" it reads "an action needs a string
// `id`". Null is refused here, unlike in optional_string.
std::expected<std::string, std::string> string_field(const nlohmann::json& o, const char* key, std::string_view what) {
    if (!o.is_object() || !o.contains(key) || !o.at(key).is_string())
        return std::unexpected(std::string(what) + " needs a string `" + key + "`");
    return o.at(key).get<std::string>();
}

} // namespace

std::string page_script() {
    std::string script(k_script_template);
    const std::string placeholder = "__TEMPLATE_windows__";
    // Each search starts from the beginning again. That ends because the inserted "false" does not
    // contain the placeholder, so each round leaves one fewer.
    for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder))
        script.replace(at, placeholder.size(), "false");
    return script;
}

std::expected<Notification, std::string> read_notification(const nlohmann::json& options) {
    if (!options.is_object()) return std::unexpected(std::string("notification options must be an object"));
    // Checked before the title, so a scheduled notification gets this refusal even when other
    // options are bad as well.
    if (auto it = options.find("schedule"); it != options.end() && !it->is_null())
        return std::unexpected(std::string(k_no_schedule));
    Notification n;
    auto title = optional_string(options, "title");
    if (!title) return std::unexpected(title.error());
    // optional_string treats an absent title as fine, so the requirement is enforced here. An
    // empty string counts as present.
    if (!*title) return std::unexpected(std::string("notification option `title` is missing"));
    n.title = std::move(**title);
    // Pairs each key with the member it fills, so one loop gives these options the same type check
    // and the same handling of null.
    std::pair<const char*, std::optional<std::string>*> texts[] = {
        {"body", &n.body}, {"icon", &n.icon}, {"sound", &n.sound}, {"actionTypeId", &n.action_type_id}};
    for (auto& [key, slot] : texts) {
        auto v = optional_string(options, key);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
        n.id = whole_number<std::int32_t>(*it);
        // n.id is empty here only when the value was present but did not fit, since an absent or
        // null id skips this block. Without the error, such an id would look like a request for
        // the plugin to pick one.
        if (!n.id) return std::unexpected(std::string("notification option `id` must be a 32-bit integer"));
    }
    if (auto it = options.find("silent"); it != options.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(std::string("notification option `silent` must be a boolean"));
        n.silent = it->get<bool>();
    }
    if (auto it = options.find("extra"); it != options.end() && !it->is_null()) n.extra = *it;
    return n;
}

nlohmann::ordered_json notification_json(const Notification& n) {
    nlohmann::ordered_json out;
    // show fills in the id before it stores or emits a notification, so the 0 stands only for one
    // that has not been through show.
    out["id"] = n.id.value_or(0);
    out["title"] = n.title;
    if (n.body) out["body"] = *n.body;
    if (n.icon) out["icon"] = *n.icon;
    if (n.sound) out["sound"] = *n.sound;
    if (n.action_type_id) out["actionTypeId"] = *n.action_type_id;
    if (n.extra) out["extra"] = *n.extra;
    out["silent"] = n.silent;
    return out;
}

// Stops at the first bad entry and returns its error, so the caller gets either the whole list or
// nothing to register.
std::expected<std::vector<ActionType>, std::string> read_action_types(const nlohmann::json& args) {
    auto list = list_arg(args, "types");
    if (!list) return std::unexpected(list.error());
    std::vector<ActionType> out;
    for (const auto& entry : **list) {
        ActionType type;
        auto id = string_field(entry, "id", "an action type");
        if (!id) return std::unexpected(id.error());
        type.id = std::move(*id);
        auto actions = list_arg(entry, "actions");
        // The type's id goes in front of the list error, for example "action type `mail`:
        // `actions` is missing", which tells the page which entry to look at.
        if (!actions) return std::unexpected("action type `" + type.id + "`: " + actions.error());
        for (const auto& a : **actions) {
            auto aid = string_field(a, "id", "an action");
            if (!aid) return std::unexpected(aid.error());
            auto title = string_field(a, "title", "an action");
            if (!title) return std::unexpected(title.error());
            type.actions.push_back({std::move(*aid), std::move(*title)});
        }
        out.push_back(std::move(type));
    }
    return out;
}

// ---- the bus thread ---------------------------------------------------------------------

struct Notifications::State {
    // This and the next three fields are set before the bus thread starts and not changed while it
    // runs, so they are read without the mutex.
    std::string app_name;
    std::optional<std::string> address;
    Timing timing;
    // An eventfd that run() polls next to the bus socket, so that a posted job or a stop request
    // ends its sleep.
    int wake_fd = -1;

    std::mutex mutex;  // guards everything below it
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    struct Shown {
        std::uint32_t service_id = 0;
        Notification notification;
    };
    // Keyed by the page's id, while the service knows the notification by service_id. Calls to the
    // service and its signals use the latter, so both are kept together.
    std::map<std::int32_t, Shown> active;
    // Where the search for a free id starts when the page gives none; show skips ids that are in
    // `active`.
    std::int32_t next_id = 1;
    std::map<std::string, ActionType, std::less<>> action_types;
    struct ListenerEntry {
        std::uint32_t id;
        std::string event;
        Listener fn;
    };
    std::vector<ListenerEntry> listeners;
    std::uint32_t next_listener = 1;

    // Bus thread only.
    DBusConnection* conn = nullptr;
    // Asked for once per connection in connect() and emptied in disconnect(), so notify can check
    // for action buttons without another call.
    std::vector<std::string> capabilities;
    std::string service_owner;  // the unique name that answered, whose signals count

    // The job is queued before the wake-up is written, so a woken bus thread finds it. The eventfd
    // keeps its count, so a write made while the thread is not yet in poll makes that poll return
    // at once.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }

    // Runs `f` on the bus thread with a live connection and waits for its outcome.
    template <class T>
    std::expected<T, std::string> on_bus(std::function<std::expected<T, std::string>(DBusConnection*)> f) {
        // Shared between the waiting caller and the job: after a timeout the caller is gone, and a
        // job that finishes late still needs a promise to set.
        auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
        auto done = promise->get_future();
        post([this, promise, f = std::move(f)] {
            // Checked in each job, so a connection lost since the last call is opened again before
            // `f` runs.
            if (auto opened = connect(); !opened) {
                promise->set_value(std::unexpected(opened.error()));
                return;
            }
            promise->set_value(f(conn));
        });
        // With the default limit of 5000 ms this waits up to 6 seconds; the extra second lets
        // libdbus's own timeout report its reason first. Must not be reached from the bus thread,
        // which would be waiting for a job that only it can run.
        if (done.wait_for(timing.call + std::chrono::seconds(1)) != std::future_status::ready)
            return std::unexpected(std::string("the notification service did not answer in time"));
        return done.get();
    }

    // Copies the matching listeners under the lock and calls them without it, so a listener may
    // itself call something that takes the mutex, such as active(). Action events run on the bus
    // thread and shown events on the thread that called show.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) {
        std::vector<Listener> targets;
        {
            std::lock_guard lock(mutex);
            for (const auto& l : listeners)
                if (l.event == event) targets.push_back(l.fn);
        }
        for (const auto& fn : targets) fn(payload);
    }

    std::expected<void, std::string> connect() {
        // The usual path when the bus is up: the connection, its filter and the cached
        // capabilities are kept as they are.
        if (conn && dbus_connection_get_is_connected(conn)) return {};
        // Releases a connection that has dropped, along with the capabilities and owner name
        // learnt through it. Does nothing on first use.
        disconnect();
        std::string bus;
        if (address) {
            bus = *address;
        } else {
            auto resolved = single_instance::session_bus_address(single_instance::BusEnvironment::from_process());
            if (!resolved) return std::unexpected(resolved.error());
            bus = *resolved;
        }
        ErrorGuard err;
        // A private connection is not shared with other libdbus users in the process, so its owner
        // may close it, and has to before the last unref.
        DBusConnection* c = dbus_connection_open_private(bus.c_str(), &err.error);
        if (!c) return std::unexpected("no session bus: " + err.text());
        // With this on, libdbus would end the whole process when the bus goes away; here the loss
        // only leads to a reconnect at the next job.
        dbus_connection_set_exit_on_disconnect(c, FALSE);
        // The connection was opened by address, so it must say hello to the bus itself before the
        // bus will route its messages. On failure it is released here, because `conn` is not set
        // yet and disconnect() would not see it.
        if (!dbus_bus_register(c, &err.error)) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
            return std::unexpected("no session bus: " + err.text());
        }
        conn = c;
        // Added before any method call, so signals have a handler from the start. The filter holds
        // a bare pointer to this State, which stays valid because run() disconnects before it
        // returns and the thread holds a share of the State.
        dbus_connection_add_filter(conn, &State::on_signal, this, nullptr);
        const std::string rule = "type='signal',sender='" + std::string(k_bus_name) + "',interface='" +
                                 std::string(k_interface) + "',path='" + std::string(k_object_path) + "'";
        // Broadcast signals reach only connections that ask for them. With a null error libdbus
        // sends the request without waiting for the bus to answer.
        dbus_bus_add_match(conn, rule.c_str(), nullptr);
        // Comes last because the query goes out on `conn`, which must be set and registered by
        // then.
        capabilities = query_capabilities();
        return {};
    }

    // Safe to repeat: a null `conn` returns at once. Clearing service_owner makes on_signal ignore
    // signals until the next Notify reply names the owner again.
    void disconnect() {
        if (!conn) return;
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
        capabilities.clear();
        service_owner.clear();
    }

    // A failure gives an empty list and not an error, so connecting still succeeds; plain
    // notifications work, and notify refuses only those with action buttons.
    std::vector<std::string> query_capabilities() {
        std::vector<std::string> out;
        DBusMessage* call = method("GetCapabilities");
        if (!call) return out;
        ErrorGuard err;
        DBusMessage* reply =
            dbus_connection_send_with_reply_and_block(conn, call, static_cast<int>(timing.call.count()), &err.error);
        dbus_message_unref(call);
        if (!reply) return out;
        out = service::capabilities(reply);
        dbus_message_unref(reply);
        return out;
    }

    static DBusMessage* method(const char* name) {
        // Copied into strings because libdbus takes null-terminated C strings, which a string_view
        // does not promise.
        std::string bus(k_bus_name), path(k_object_path), interface(k_interface);
        return dbus_message_new_method_call(bus.c_str(), path.c_str(), interface.c_str(), name);
    }

    // Notify on the bus thread: the service's id for the notification.
    std::expected<std::uint32_t, std::string> notify(const Notification& n, std::uint32_t replaces,
                                                     const std::vector<Action>& actions) {
        // Refused before anything is sent, so a page that asked for buttons does not get a
        // notification without them.
        if (!actions.empty() && std::ranges::find(capabilities, "actions") == capabilities.end())
            return std::unexpected(std::string(k_no_actions));
        DBusMessage* call = method("Notify");
        if (!call) return std::unexpected(std::string("out of memory"));
        const char* app = app_name.c_str();
        // Notify has a fixed list of arguments, so an absent icon or body is sent as an empty
        // string and not left out.
        const char* icon = n.icon ? n.icon->c_str() : "";
        const char* summary = n.title.c_str();
        const char* body = n.body ? n.body->c_str() : "";
        // In the desktop notification protocol -1 leaves the display time to the service.
        dbus_int32_t expire = -1;
        DBusMessageIter it, sub;
        dbus_message_iter_init_append(call, &it);
        // The order of the appends is the signature of Notify: application name, replaced id,
        // icon, summary, body, actions, hints, expiry. Each append can fail for lack of memory,
        // and `ok` then skips the remaining ones.
        bool ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app) &&
                  dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces) &&
                  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon) &&
                  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &summary) &&
                  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &body);
        // Opened even when there are no actions, since the argument itself is required and an
        // empty array means no buttons.
        ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &sub);
        // The protocol wants one flat array of key and label in turn: actions {open, Open} and
        // {later, Later} become "open", "Open", "later", "Later". The key is what comes back in
        // ActionInvoked.
        for (const auto& a : actions) {
            const char* key = a.id.c_str();
            const char* label = a.title.c_str();
            ok = ok && dbus_message_iter_append_basic(&sub, DBUS_TYPE_STRING, &key) &&
                 dbus_message_iter_append_basic(&sub, DBUS_TYPE_STRING, &label);
        }
        ok = ok && dbus_message_iter_close_container(&it, &sub);
        ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &sub);
        // Adds one key and variant pair to the open hints array. `signature` must describe the
        // same type as `type`, and the containers are closed from the inside out, as libdbus
        // requires.
        auto hint = [&](const char* key, int type, const void* value, const char* signature) {
            DBusMessageIter entry, variant;
            return dbus_message_iter_open_container(&sub, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
                   dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
                   dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant) &&
                   dbus_message_iter_append_basic(&variant, type, value) &&
                   dbus_message_iter_close_container(&entry, &variant) && dbus_message_iter_close_container(&sub, &entry);
        };
        if (n.sound) {
            const char* sound = n.sound->c_str();
            ok = ok && hint("sound-name", DBUS_TYPE_STRING, &sound, "s");
        }
        if (n.silent) {
            // libdbus reads a boolean through a dbus_bool_t, which is wider than a C++ bool, so a
            // bool's address must not be passed instead.
            dbus_bool_t yes = TRUE;
            ok = ok && hint("suppress-sound", DBUS_TYPE_BOOLEAN, &yes, "b");
        }
        ok = ok && dbus_message_iter_close_container(&it, &sub);
        ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expire);
        if (!ok) {
            dbus_message_unref(call);
            return std::unexpected(std::string("out of memory"));
        }
        ErrorGuard err;
        DBusMessage* reply =
            dbus_connection_send_with_reply_and_block(conn, call, static_cast<int>(timing.call.count()), &err.error);
        // The caller's reference to the message is released whether or not a reply came; libdbus
        // does not take it over.
        dbus_message_unref(call);
        if (!reply) return std::unexpected("the notification service did not answer: " + err.text());
        auto id = service::notify_id(reply);
        // The sender is the unique name of the connection that answered. It is copied before the
        // reply is released, because the pointer belongs to the message, and set anew at each
        // Notify, so a restarted service is followed.
        if (const char* sender = dbus_message_get_sender(reply)) service_owner = sender;
        dbus_message_unref(reply);
        return id;
    }

    // Takes the service's id, not the page's. The reply carries nothing that is used; getting one
    // at all is the success, since libdbus turns an error reply into null with the reason in
    // `err`.
    std::expected<void, std::string> close_notification(std::uint32_t service_id) {
        DBusMessage* call = method("CloseNotification");
        if (!call) return std::unexpected(std::string("out of memory"));
        dbus_message_append_args(call, DBUS_TYPE_UINT32, &service_id, DBUS_TYPE_INVALID);
        ErrorGuard err;
        DBusMessage* reply =
            dbus_connection_send_with_reply_and_block(conn, call, static_cast<int>(timing.call.count()), &err.error);
        dbus_message_unref(call);
        if (!reply) return std::unexpected("the notification service did not answer: " + err.text());
        dbus_message_unref(reply);
        return {};
    }

    // The page's notification of a service id, taken out of the table when `remove`.
    std::optional<Notification> find_shown(std::uint32_t service_id, bool remove) {
        std::lock_guard lock(mutex);
        // A search through the values, because the table is keyed by the page's id and a signal
        // brings only the service's.
        for (auto it = active.begin(); it != active.end(); ++it) {
            if (it->second.service_id != service_id) continue;
            // Copied before the erase and returned by value, so the caller can use it after the
            // lock is gone.
            Notification n = it->second.notification;
            if (remove) active.erase(it);
            return n;
        }
        return std::nullopt;
    }

    // The service's signals: only those from the name's owner that answered our calls.
    static DBusHandlerResult on_signal(DBusConnection*, DBusMessage* message, void* data) {
        auto* self = static_cast<State*>(data);
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const char* sender = dbus_message_get_sender(message);
        // Signals carry the sender's unique name, so they are compared with the owner noted by
        // notify and not with the well-known bus name. Before the first Notify reply the owner is
        // empty and signals are passed over.
        if (!sender || self->service_owner.empty() || self->service_owner != sender)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        auto signal = service::signal(message);
        if (std::holds_alternative<std::monostate>(signal)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // The reason for closing is not looked at: expired, dismissed or closed by a call, the
        // entry goes. After remove_active it is already gone and nothing is found.
        if (auto* closed = std::get_if<service::Closed>(&signal)) self->find_shown(closed->id, true);
        if (auto* invoked = std::get_if<service::Invoked>(&signal)) {
            // The entry stays in the table after an action; a NotificationClosed signal or
            // remove_active takes it out. An id that is not in the table, such as another
            // program's notification, raises no event.
            if (auto n = self->find_shown(invoked->id, false)) {
                nlohmann::ordered_json payload;
                payload["actionId"] = invoked->action;
                payload["notification"] = notification_json(*n);
                self->emit(k_action_event, payload);
            }
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // The bus thread: runs the posted calls, dispatches what the connection received, and
    // sleeps until either more calls or more traffic arrive.
    void run() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex);
                // Tested before jobs are taken, so once a stop is asked for no further batch is
                // started.
                if (stopping) break;
                // Takes the whole queue at once and frees the mutex before running it, so callers
                // can post while a job waits for the service.
                batch.swap(jobs);
            }
            for (auto& job : batch) job();
            if (conn) {
                // Needed before sleeping: a blocking call in a job may have read signals off the
                // socket into libdbus's queue, and poll would not wake for data that is already
                // read.
                while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
                }
            }
            int fd = -1;
            // Asked for on each pass, because a job may have opened a connection or replaced it
            // with a new one.
            if (conn && !dbus_connection_get_unix_fd(conn, &fd)) fd = -1;
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
            // Sleeps without a limit, since both sources of work have a descriptor. Without a
            // connection only the first entry, the eventfd, is watched.
            int rc = ::poll(fds, fd >= 0 ? 2 : 1, -1);
            if (rc < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                // One read returns the counter and sets it to zero, so several posts cost a single
                // wake-up. Left unread, it would make each following poll return at once.
                std::uint64_t count = 0;
                (void)!::read(wake_fd, &count, sizeof count);
            }
            if (fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Reads what has arrived without blocking; the dispatch on the next pass delivers
                // it. A false result means the connection is lost, and it is released so that poll
                // stops watching its descriptor.
                if (!dbus_connection_read_write(conn, 0)) disconnect();
            }
        }
        // Done on the bus thread itself, so the connection is closed by the same thread that used
        // it.
        disconnect();
    }
};

namespace service {

std::vector<std::string> capabilities(DBusMessage* reply) {
    std::vector<std::string> out;
    char** caps = nullptr;
    int count = 0;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &caps, &count, DBUS_TYPE_INVALID)) {
        // The names are copied because the array belongs to libdbus and is freed right after. When
        // the arguments do not match, nothing was allocated and the list stays empty.
        for (int i = 0; i < count; ++i) out.emplace_back(caps[i]);
        dbus_free_string_array(caps);
    }
    return out;
}

std::expected<std::uint32_t, std::string> notify_id(DBusMessage* reply) {
    ErrorGuard err;
    dbus_uint32_t id = 0;
    if (!dbus_message_get_args(reply, &err.error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
        return std::unexpected("the notification service answered oddly: " + err.text());
    return id;
}

Signal signal(DBusMessage* message) {
    const std::string interface(k_interface);
    dbus_uint32_t id = 0;
    // Tests interface and member name only; on_signal has checked the sender by then.
    if (dbus_message_is_signal(message, interface.c_str(), "NotificationClosed")) {
        dbus_uint32_t reason = 0;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason, DBUS_TYPE_INVALID))
            return Unreadable{};
        return Closed{id, reason};
    }
    if (dbus_message_is_signal(message, interface.c_str(), "ActionInvoked")) {
        const char* key = nullptr;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID))
            return Unreadable{};
        // `key` points into the message, so it is copied into the result, which may outlive it.
        return Invoked{id, key ? key : ""};
    }
    return std::monostate{};
}

} // namespace service

Notifications::Notifications(std::string app_name, std::optional<std::string> address, Timing timing)
    : m_state(std::make_shared<State>()) {
    // Makes libdbus usable from several threads, and is called before this object starts its own.
    dbus_threads_init_default();
    m_state->app_name = std::move(app_name);
    m_state->address = std::move(address);
    m_state->timing = timing;
    // Non-blocking, so a read finding the counter at zero returns instead of stalling the bus
    // thread.
    m_state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since the fields set above are read by the thread without a lock. The lambda
    // holds its own share of the State.
    m_thread = std::thread([state = m_state] { state->run(); });
}

Notifications::~Notifications() {
    {
        // Set under the mutex that run() holds when it tests the flag, and followed by a wake-up,
        // because the thread may be asleep in poll with no time limit.
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    std::uint64_t one = 1;
    (void)!::write(m_state->wake_fd, &one, sizeof one);
    // The thread must be finished before the descriptor is closed, as it polls and reads it until
    // then.
    if (m_thread.joinable()) m_thread.join();
    ::close(m_state->wake_fd);
}

std::expected<std::int32_t, std::string> Notifications::show(const Notification& notification) {
    State& s = *m_state;
    Notification n = notification;
    // 0 tells the service to show a new notification; another value names the one to replace.
    std::uint32_t replaces = 0;
    std::vector<Action> actions;
    {
        // Covers only the look-ups and the choice of an id, and ends before on_bus.
        std::lock_guard lock(s.mutex);
        if (n.action_type_id) {
            auto type = s.action_types.find(*n.action_type_id);
            if (type == s.action_types.end()) return std::unexpected("unknown action type `" + *n.action_type_id + "`");
            actions = type->second.actions;
        }
        if (!n.id) {
            // After 2147483647 the count goes back to 1, so ids picked here are positive. With 1
            // and 2 shown and next_id at 1, the loop stops at 3, which is used, and next_id
            // becomes 4.
            auto advance = [&s] { s.next_id = s.next_id == std::numeric_limits<std::int32_t>::max() ? 1 : s.next_id + 1; };
            while (s.active.contains(s.next_id)) advance();
            n.id = s.next_id;
            advance();
        } else if (auto shown = s.active.find(*n.id); shown != s.active.end()) {
            replaces = shown->second.service_id;
        }
    }
    // The notification, the replaced id and the actions are captured by value, because the job can
    // still be running after this call has given up waiting.
    auto service_id = s.on_bus<std::uint32_t>([&s, n, replaces, actions](DBusConnection*) { return s.notify(n, replaces, actions); });
    if (!service_id) return std::unexpected(service_id.error());
    {
        std::lock_guard lock(s.mutex);
        // Replaces an older entry under the same page id, so later signals and removals go by the
        // newest service id.
        s.active[*n.id] = {*service_id, n};
    }
    // After the entry is stored, so a listener that calls active() already finds the notification.
    // The mutex is free again, as emit takes it.
    s.emit(k_shown_event, notification_json(n));
    return *n.id;
}

std::expected<void, std::string> Notifications::remove_active(const std::vector<std::int32_t>& ids) {
    State& s = *m_state;
    std::vector<std::uint32_t> service_ids;
    {
        std::lock_guard lock(s.mutex);
        for (auto id : ids) {
            auto it = s.active.find(id);
            if (it == s.active.end()) continue;
            service_ids.push_back(it->second.service_id);
            // Erased while the ids are being collected, so an id listed twice is closed once: for
            // [7, 7] the second look-up finds nothing.
            s.active.erase(it);
        }
    }
    // With nothing to close the call succeeds without opening the bus, even on a desktop that has
    // none.
    if (service_ids.empty()) return {};
    auto closed = s.on_bus<bool>([&s, service_ids](DBusConnection*) -> std::expected<bool, std::string> {
        for (auto id : service_ids)
            if (auto r = s.close_notification(id); !r) return std::unexpected(r.error());
        return true;
    });
    if (!closed) return std::unexpected(closed.error());
    return {};
}

std::vector<Notification> Notifications::active() const {
    std::lock_guard lock(m_state->mutex);
    std::vector<Notification> out;
    // Copies in the order of the map, which is ascending by page id.
    for (const auto& [id, shown] : m_state->active) out.push_back(shown.notification);
    return out;
}

void Notifications::register_action_types(std::vector<ActionType> types) {
    std::lock_guard lock(m_state->mutex);
    // A type registered again under the same id replaces the earlier one, and types not named
    // stay. std::move is only a cast here, so type.id is still whole when it is copied as the key.
    for (auto& type : types) m_state->action_types[type.id] = std::move(type);
}

std::expected<std::uint32_t, std::string> Notifications::listen(std::string_view event, Listener listener) {
    // Refused at registration, since emit compares names exactly and a misspelt event would never
    // reach its listener.
    if (event != k_action_event && event != k_shown_event)
        return std::unexpected("unknown notification event `" + std::string(event) + "`");
    std::lock_guard lock(m_state->mutex);
    std::uint32_t id = m_state->next_listener++;
    m_state->listeners.push_back({id, std::string(event), std::move(listener)});
    return id;
}

// ---- commands ---------------------------------------------------------------------------

namespace commands {

namespace {

std::expected<Notification, std::string> options_of(const nlohmann::json& args) {
    // Only `options` is looked for at this level; what it holds is checked by read_notification.
    if (!args.is_object() || !args.contains("options")) return std::unexpected(std::string("notification options are missing"));
    return read_notification(args.at("options"));
}

} // namespace

Reply notify(Notifications& n, const nlohmann::json& args) {
    // Calls the show command of this namespace and keeps only its outcome, so the two commands
    // cannot differ in what they accept; the id is dropped.
    auto shown = show(n, args);
    if (!shown) return shown;
    return nullptr;
}

Reply show(Notifications& n, const nlohmann::json& args) {
    auto notification = options_of(args);
    if (!notification) return std::unexpected(notification.error());
    auto id = n.show(*notification);
    if (!id) return std::unexpected(id.error());
    return *id;
}

Reply batch(Notifications& n, const nlohmann::json& args) {
    auto list = list_arg(args, "notifications");
    if (!list) return std::unexpected(list.error());
    // All are read before any is shown, so a bad entry shows none.
    std::vector<Notification> all;
    for (const auto& options : **list) {
        auto notification = read_notification(options);
        if (!notification) return std::unexpected(notification.error());
        all.push_back(std::move(*notification));
    }
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& notification : all) {
        auto id = n.show(notification);
        // Shown one after the other, each with its own wait for the service. The first failure
        // ends the batch, and the reply is then its text and not the ids gathered so far.
        if (!id) return std::unexpected(id.error());
        ids.push_back(*id);
    }
    return ids;
}

Reply cancel(const nlohmann::json& args) {
    auto list = list_arg(args, "notifications");
    if (!list) return std::unexpected(list.error());
    // The ids are still checked, so a page passing something else gets an error instead of a null
    // reply.
    for (const auto& id : **list)
        if (!whole_number<std::int32_t>(id)) return std::unexpected(std::string("`notifications` must hold 32-bit integer ids"));
    // Nothing is ever pending here: the desktop service shows at once or not at all.
    return nullptr;
}

Reply get_pending() { return nlohmann::json::array(); }

Reply get_active(const Notifications& n) {
    nlohmann::json out = nlohmann::json::array();
    // Converting from the ordered form gives up its key order: plain nlohmann::json keeps object
    // keys sorted.
    for (const auto& notification : n.active()) out.push_back(nlohmann::json(notification_json(notification)));
    return out;
}

Reply remove_active(Notifications& n, const nlohmann::json& args) {
    auto list = list_arg(args, "notifications");
    if (!list) return std::unexpected(list.error());
    std::vector<std::int32_t> ids;
    for (const auto& entry : **list) {
        // Accepts 7 as well as {"id": 7}, so entries from get_active can be passed back as they
        // are. An object without `id` is tried as a number itself and gives the error below.
        const nlohmann::json& id = entry.is_object() && entry.contains("id") ? entry.at("id") : entry;
        auto number = whole_number<std::int32_t>(id);
        if (!number) return std::unexpected(std::string("`notifications` must hold ids or objects with an `id`"));
        ids.push_back(*number);
    }
    auto removed = n.remove_active(ids);
    if (!removed) return std::unexpected(removed.error());
    return nullptr;
}

Reply register_action_types(Notifications& n, const nlohmann::json& args) {
    auto types = read_action_types(args);
    if (!types) return std::unexpected(types.error());
    // Reached only when the whole list was read, so a bad entry registers none of the types.
    n.register_action_types(std::move(*types));
    return nullptr;
}

Reply register_listener(Notifications& n, const nlohmann::json& args, Notifications::Listener listener) {
    // Checks only that the event is a string; listen decides whether the name is known. The
    // handler channel has been turned into `listener` by the caller.
    auto event = string_field(args, "event", "register_listener");
    if (!event) return std::unexpected(event.error());
    auto id = n.listen(*event, std::move(listener));
    if (!id) return std::unexpected(id.error());
    return *id;
}

// The desktop service has no permission step here, so the four permission commands answer with
// constants and do not touch the bus.
Reply check_permissions() { return nlohmann::json{{"display", k_granted}}; }
Reply permission_state() { return std::string(k_granted); }
Reply request_permission() { return std::string(k_granted); }
Reply is_permission_granted() { return true; }
// The std::unexpected makes this a failure: a bare string, as in permission_state, would become a
// successful reply holding that text.
Reply create_channel() { return std::unexpected(std::string(k_no_channels)); }
Reply delete_channel() { return std::unexpected(std::string(k_no_channels)); }
Reply list_channels() { return std::unexpected(std::string(k_no_channels)); }

} // namespace commands

} // namespace platform::notification_plugin
