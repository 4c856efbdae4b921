// The shell's notification plugin "notification": its commands ("notify",
// "request_permission", "is_permission_granted"), the page-side script that puts a
// notification object forwarding to them in place of the page's own, and the desktop's
// notification service (org.freedesktop.Notifications on the session bus) behind it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::notification_plugin {

inline constexpr std::string_view k_plugin_name = "notification";
inline constexpr std::string_view k_bus_name = "org.freedesktop.Notifications";
inline constexpr std::string_view k_object_path = "/org/freedesktop/Notifications";
inline constexpr std::string_view k_interface = "org.freedesktop.Notifications";

// The page script with "__TEMPLATE_windows__" replaced by "false" (this is not Windows).
std::string page_script();

// One notification as the page asks for it.
struct Notification {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
};

// Reads the "options" object of the "notify" command: "title" (string, required), "body"
// and "icon" (strings, optional). Fails with a text naming the bad key.
[[nodiscard]] std::expected<Notification, std::string> read_notification(const nlohmann::json& options);

struct Timing {
    std::chrono::milliseconds call{5000};  // the service's answer to one Notify
};

// The desktop's notification service on the session bus.
class Notifier {
public:
    // `address`: the session bus; none reads it from the environment.
    explicit Notifier(std::string app_name, std::optional<std::string> address = std::nullopt, Timing timing = {});

    // Shows the notification; returns the service's id for it, or why it could not. Blocks
    // for at most the call limit.
    [[nodiscard]] std::expected<std::uint32_t, std::string> notify(const Notification& notification) const;

private:
    std::string m_app_name;
    std::optional<std::string> m_address;
    Timing m_timing;
};

// Command bodies. "notify" with the arguments object {"options": {...}}.
[[nodiscard]] std::expected<void, std::string> notify(const Notifier& notifier, const nlohmann::json& args);
// Desktop notifications need no permission on this system.
std::string request_permission();  // "granted"
bool is_permission_granted();      // true

} // namespace platform::notification_plugin
