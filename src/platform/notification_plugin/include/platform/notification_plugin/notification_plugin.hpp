// The shell's notification plugin "notification": the page-side script that puts a
// notification object forwarding to the plugin's commands in place of the page's own,
// the plugin's sixteen commands, and the desktop's notification service
// (org.freedesktop.Notifications on the session bus) behind them.
//
// What the desktop service offers (showing, replacing and closing notifications, action
// buttons when it has the "actions" capability, and the signals for an invoked action and
// a closed notification) the commands build on; what it has no notion of (scheduled
// notifications, notification channels) they refuse with a text that says so.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

struct DBusMessage;

namespace platform::notification_plugin {

inline constexpr std::string_view k_plugin_name = "notification";
inline constexpr std::string_view k_bus_name = "org.freedesktop.Notifications";
inline constexpr std::string_view k_object_path = "/org/freedesktop/Notifications";
inline constexpr std::string_view k_interface = "org.freedesktop.Notifications";

// The refusals of what the desktop service cannot do.
inline constexpr std::string_view k_no_schedule = "this desktop's notification service cannot schedule notifications";
inline constexpr std::string_view k_no_channels = "notification channels are not supported on this desktop";
inline constexpr std::string_view k_no_actions = "this desktop's notification service shows no actions";

// The events a page may listen for: an action of a notification was invoked (the
// notification itself clicked is the action "default"), and a notification was shown.
inline constexpr std::string_view k_action_event = "actionPerformed";
inline constexpr std::string_view k_shown_event = "notification";

// The page script with "__TEMPLATE_windows__" replaced by "false" (this is not Windows).
std::string page_script();

// One notification as the page asks for it.
struct Notification {
    std::optional<std::int32_t> id;  // the page's number for it; none: the plugin picks one
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    std::optional<std::string> sound;  // a sound name of the desktop's theme
    bool silent = false;
    std::optional<std::string> action_type_id;  // a type given to register_action_types
    std::optional<nlohmann::json> extra;        // kept and handed back as it came
    bool operator==(const Notification&) const = default;
};

// Reads a notification's options object: "title" (string, required), "body", "icon",
// "sound" and "actionTypeId" (strings), "id" (a 32-bit integer), "silent" (boolean),
// "extra" (any value); null counts as absent and other keys are ignored. A "schedule"
// is refused (k_no_schedule). Fails with a text naming the bad key.
[[nodiscard]] std::expected<Notification, std::string> read_notification(const nlohmann::json& options);

// The JSON form the page gets back (get_active, events): "id" and "title", then "body",
// "icon", "sound", "actionTypeId" and "extra" when set, and "silent".
nlohmann::ordered_json notification_json(const Notification& notification);

struct Action {
    std::string id;
    std::string title;
    bool operator==(const Action&) const = default;
};

struct ActionType {
    std::string id;
    std::vector<Action> actions;
    bool operator==(const ActionType&) const = default;
};

// Reads the "types" list of register_action_types: objects with "id" (string) and
// "actions" (a list of objects with "id" and "title", strings).
[[nodiscard]] std::expected<std::vector<ActionType>, std::string> read_action_types(const nlohmann::json& args);

struct Timing {
    std::chrono::milliseconds call{5000};  // the service's answer to one call
    std::chrono::milliseconds poll{20};    // how long the bus thread waits for traffic
};

// The readers of what the notification service sends back, each over one message.
namespace service {

// GetCapabilities' reply: its array of strings; nothing when the reply holds anything else.
std::vector<std::string> capabilities(DBusMessage* reply);

// Notify's reply: its uint32 id; else "the notification service answered oddly: " and
// libdbus's reason.
std::expected<std::uint32_t, std::string> notify_id(DBusMessage* reply);

// The service's two signals: NotificationClosed (uint32 id, uint32 reason) and
// ActionInvoked (uint32 id, string action key); Unreadable is one of them whose arguments
// are not those; monostate any other message.
struct Closed {
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
};
struct Invoked {
    std::uint32_t id = 0;
    std::string action;
};
struct Unreadable {};
using Signal = std::variant<std::monostate, Unreadable, Closed, Invoked>;
Signal signal(DBusMessage* message);

} // namespace service

// The desktop's notification service on the session bus: one connection, opened on first
// use and again after it dropped, served by a thread of its own that also receives the
// service's signals. Safe from any thread; the calls block for at most the call limit.
class Notifications {
public:
    // `address`: the session bus; none reads it from the environment.
    explicit Notifications(std::string app_name, std::optional<std::string> address = std::nullopt, Timing timing = {});
    ~Notifications();
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // Shows a notification (replacing the one with the same id while it is shown); returns
    // its id. Fails without a bus or service, for an unknown action type, and for action
    // buttons the service cannot show.
    [[nodiscard]] std::expected<std::int32_t, std::string> show(const Notification& notification);
    // Closes the shown notifications with these ids; ids that are not shown are skipped.
    [[nodiscard]] std::expected<void, std::string> remove_active(const std::vector<std::int32_t>& ids);
    // The notifications this program shows that the service has not closed, by id.
    std::vector<Notification> active() const;

    void register_action_types(std::vector<ActionType> types);

    // A page's listener: gets each event's payload. Returns its id.
    using Listener = std::function<void(const nlohmann::ordered_json& payload)>;
    [[nodiscard]] std::expected<std::uint32_t, std::string> listen(std::string_view event, Listener listener);

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// The command bodies over a call's arguments object; each gives the reply value or the
// failure text.
namespace commands {
using Reply = std::expected<nlohmann::json, std::string>;

Reply notify(Notifications& n, const nlohmann::json& args);   // {"options"}: null
Reply show(Notifications& n, const nlohmann::json& args);     // {"options"}: the id
Reply batch(Notifications& n, const nlohmann::json& args);    // {"notifications": [options]}: the ids
Reply cancel(const nlohmann::json& args);                     // {"notifications": [ids]}: null
Reply get_pending();                                          // []
Reply get_active(const Notifications& n);                     // [notification]
Reply remove_active(Notifications& n, const nlohmann::json& args);  // {"notifications": [ids or {"id"}]}
Reply register_action_types(Notifications& n, const nlohmann::json& args);  // {"types"}: null
// {"event", "handler"}: the listener's id; `listener` is what the handler channel receives.
Reply register_listener(Notifications& n, const nlohmann::json& args, Notifications::Listener listener);
Reply check_permissions();      // {"display": "granted"}
Reply permission_state();       // "granted"
Reply request_permission();     // "granted"
Reply is_permission_granted();  // true
Reply create_channel();         // k_no_channels
Reply delete_channel();         // k_no_channels
Reply list_channels();          // k_no_channels
} // namespace commands

} // namespace platform::notification_plugin
