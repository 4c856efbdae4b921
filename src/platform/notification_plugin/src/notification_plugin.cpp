// The notification plugin: its page script, its command bodies and the client of the
// desktop's notification service over libdbus.
#include "platform/notification_plugin/notification_plugin.hpp"

#include "platform/single_instance/single_instance.hpp"

#include <dbus/dbus.h>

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

struct ErrorGuard {
    DBusError error;
    ErrorGuard() { dbus_error_init(&error); }
    ~ErrorGuard() { dbus_error_free(&error); }
    std::string text() const { return dbus_error_is_set(&error) && error.message ? error.message : "unknown error"; }
};

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(std::string("notification option `") + key + "` must be a string");
    return std::optional<std::string>(it->get<std::string>());
}

} // namespace

std::string page_script() {
    std::string script(k_script_template);
    const std::string placeholder = "__TEMPLATE_windows__";
    for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder))
        script.replace(at, placeholder.size(), "false");
    return script;
}

std::expected<Notification, std::string> read_notification(const nlohmann::json& options) {
    if (!options.is_object()) return std::unexpected(std::string("notification options must be an object"));
    auto title = optional_string(options, "title");
    if (!title) return std::unexpected(title.error());
    if (!*title) return std::unexpected(std::string("notification option `title` is missing"));
    auto body = optional_string(options, "body");
    if (!body) return std::unexpected(body.error());
    auto icon = optional_string(options, "icon");
    if (!icon) return std::unexpected(icon.error());
    return Notification{std::move(**title), std::move(*body), std::move(*icon)};
}

Notifier::Notifier(std::string app_name, std::optional<std::string> address, Timing timing)
    : m_app_name(std::move(app_name)), m_address(std::move(address)), m_timing(timing) {}

std::expected<std::uint32_t, std::string> Notifier::notify(const Notification& n) const {
    std::string address;
    if (m_address) {
        address = *m_address;
    } else {
        auto resolved = single_instance::session_bus_address(single_instance::BusEnvironment::from_process());
        if (!resolved) return std::unexpected(resolved.error());
        address = *resolved;
    }
    dbus_threads_init_default();
    ErrorGuard err;
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &err.error);
    if (!c) return std::unexpected("no session bus: " + err.text());
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    auto finish = [c](auto result) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return result;
    };
    using Result = std::expected<std::uint32_t, std::string>;
    if (!dbus_bus_register(c, &err.error)) return finish(Result(std::unexpected("no session bus: " + err.text())));

    std::string bus(k_bus_name), path(k_object_path), interface(k_interface);
    DBusMessage* call = dbus_message_new_method_call(bus.c_str(), path.c_str(), interface.c_str(), "Notify");
    if (!call) return finish(Result(std::unexpected(std::string("out of memory"))));
    const char* app = m_app_name.c_str();
    dbus_uint32_t replaces = 0;
    const char* icon = n.icon ? n.icon->c_str() : "";
    const char* summary = n.title.c_str();
    const char* body = n.body ? n.body->c_str() : "";
    dbus_int32_t expire = -1;
    DBusMessageIter it, sub;
    dbus_message_iter_init_append(call, &it);
    bool ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app) &&
              dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces) &&
              dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon) &&
              dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &summary) &&
              dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &body);
    ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &sub) &&
         dbus_message_iter_close_container(&it, &sub);
    ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &sub) &&
         dbus_message_iter_close_container(&it, &sub);
    ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expire);
    if (!ok) {
        dbus_message_unref(call);
        return finish(Result(std::unexpected(std::string("out of memory"))));
    }
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(c, call, static_cast<int>(m_timing.call.count()), &err.error);
    dbus_message_unref(call);
    if (!reply) return finish(Result(std::unexpected("the notification service did not answer: " + err.text())));
    dbus_uint32_t id = 0;
    bool read = dbus_message_get_args(reply, &err.error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!read) return finish(Result(std::unexpected("the notification service answered oddly: " + err.text())));
    return finish(Result(id));
}

std::expected<void, std::string> notify(const Notifier& notifier, const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("options"))
        return std::unexpected(std::string("notification options are missing"));
    auto notification = read_notification(args.at("options"));
    if (!notification) return std::unexpected(notification.error());
    auto shown = notifier.notify(*notification);
    if (!shown) return std::unexpected(shown.error());
    return {};
}

std::string request_permission() { return "granted"; }

bool is_permission_granted() { return true; }

} // namespace platform::notification_plugin
