// The push commands on the IPC dispatcher — `push_register_device` and
// `push_take_launch_tap` (the "kestrafin-push" plugin's calls on the blocking pool),
// `push_grant` (the configured site), `push_account_register` and
// `push_account_unregister` (the session's site) — with `PushError`, the error every one
// of them rejects with; and the desktop notification commands, which refuse on this
// platform because the page posts notifications through the notification plugin.
#pragma once

#include "push/kestrafin_push.hpp"

#include <account/account_manager.hpp>
#include <dispatch/command_dispatch.hpp>
#include <http/http.hpp>

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace push {

// The error of every push command; `unsupported` only for a platform without push.
struct PushError {
    std::string message;
    bool unsupported = false;
    bool operator==(const PushError&) const = default;

    static PushError of(const PluginError& error);
    static PushError task_failed(std::string_view error);
};
// {"message", "unsupported"}: the value the page's call is rejected with.
nlohmann::ordered_json error_json(const PushError& error);

inline constexpr std::string_view sign_in_text = "Sign in to get notifications on this phone";

// ----- push_grant -----

struct GrantRequest {
    std::string platform;
    std::string device_token;
    bool sandbox = false;
};

struct Grant {
    std::string grant;
    std::uint64_t expires_at = 0;
    bool operator==(const Grant&) const = default;
};
// {"grant", "expires_at"}.
void write_json(core::json::Writer& w, const Grant& grant);

// The site's grant reply: optional members, each possibly null; others ignored. Fails
// with the reader's text when the body is no JSON object or a member has another type.
struct GrantReply {
    std::optional<std::string> grant;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::string> error;
};
[[nodiscard]] std::expected<GrantReply, std::string> parse_grant_reply(std::string_view body);

// POSTs `request` to `site_origin` + "/api/push/grant" through `client` (its build
// failure is the error), with the bearer only when `bearer` belongs to that same origin.
[[nodiscard]] asio::awaitable<std::expected<Grant, PushError>> push_grant(
    std::expected<http::clients::Shared, gw_http::Error> client, std::string site_origin,
    std::optional<account::BearerCredentials> bearer, GrantRequest request);

// ----- the account's devices -----

struct DeviceRegistration {
    std::string device_id;
    std::string platform;
    std::string device_token;
    bool sandbox = false;
    std::string device_pubkey;
    std::string label;
};

// POST and DELETE "/api/push/devices" on the session's site; signed out, sign_in_text
// and nothing sent.
[[nodiscard]] asio::awaitable<std::expected<void, PushError>> account_register(const account::AccountManager& manager,
                                                                               DeviceRegistration device);
[[nodiscard]] asio::awaitable<std::expected<void, PushError>> account_unregister(const account::AccountManager& manager,
                                                                                 std::string device_id);

// ----- desktop notifications -----

inline constexpr std::string_view notification_refusal =
    "notifications are posted through the notification plugin on this system";

// The argument of `macos_send_notification`: an object, or an array of exactly the four
// values title, body, sound, chat.
struct NotificationOptions {
    std::string title;
    std::string body;
    std::optional<std::string> sound;
    std::optional<PushTap> chat;
};
core::json::Result<NotificationOptions> read_json(const core::json::Value& value, core::json::Tag<NotificationOptions>);

// ----- commands -----

asio::awaitable<kestrafin::CommandOutcome> push_register_device_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> push_grant_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> push_account_register_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> push_account_unregister_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> push_take_launch_tap_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> macos_notification_permission_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> macos_request_notification_permission_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> macos_send_notification_command(kestrafin::CommandCall& call);
kestrafin::CommandOutcome notification_take_tap_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace push
