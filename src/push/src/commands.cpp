// The push and notification command bodies: arguments and states as the dispatcher reads
// them, the plugin's calls on the blocking pool, and PushError as the rejection.
#include "push/commands.hpp"

#include <backend/backend.hpp>
#include <core/result.hpp>
#include <core/runtime.hpp>
#include <core/spawn_caught.hpp>
#include <replies/command_result_body.hpp>

#include <stdexcept>

namespace push {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// The conversion to plain json sorts the keys by name; "message" comes before "unsupported" in
// both forms, so the page sees one order.
kestrafin::Rejection reject(const PushError& error) { return kestrafin::Rejection{nlohmann::json(error_json(error))}; }

// Runs `ask` with the managed push handle on the blocking pool. The handle is fetched
// there; a missing handle or a throwing call is a failed plugin call.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F, const KestrafinPush&>, PushError>> plugin_call(
    const CommandCall& call, F ask) {
    using R = std::invoke_result_t<F, const KestrafinPush&>;
    // Copied out of the call, so the job holds its own copy and does not reach through `call` from
    // the pool's thread.
    auto states = call.app().states;
    auto job = [states, ask = std::move(ask)]() -> R {
        // An app without states and states without the handle both end as a null pointer and take
        // the same path below. The shared_ptr keeps the handle alive while `ask` runs.
        std::shared_ptr<KestrafinPush> plugin = states ? states->try_get<KestrafinPush>() : nullptr;
        // The throw does not leave the pool: it comes back as the error of `done`, and the page
        // gets "the plugin call failed: the push plugin's state is not managed".
        if (!plugin) throw std::runtime_error("the push plugin's state is not managed");
        return ask(*plugin);
    };
    auto done = co_await core::runtime::spawn_blocking_caught(std::move(job), "unknown exception");
    // R may itself be an expected, as with register_device. The outer error then means that the
    // call failed, the inner one that the plugin refused, and the caller has to check both.
    if (done) co_return std::move(*done);
    co_return std::unexpected(PushError::task_failed(done.error()));
}

// Success carries no value, so the page's call resolves with null.
CommandOutcome reply(std::expected<void, PushError> done) {
    if (!done) return std::unexpected(reject(done.error()));
    return kestrafin::reply_null();
}

// `extras` decides for the sound and the chat alone; the title and the body are required in either
// form.
std::expected<NotificationOptions, core::json::Error> read_options(const core::json::Value& value,
                                                                   core::json::Presence extras) {
    NotificationOptions o;
    auto sound = [](const core::json::Value& v) { return core::json::read<std::optional<std::string>>(v); };
    auto chat = [](const core::json::Value& v) { return core::json::read<std::optional<PushTap>>(v); };
    // The entries write straight into `o`, so it has to be declared first. Their order is also the
    // order of the array form: title, body, sound, chat.
    const core::json::Field fields[] = {
        core::json::required("title", o.title),
        core::json::required("body", o.body),
        {"sound", extras, core::json::detail::store(o.sound, sound)},
        {"chat", extras, core::json::detail::store(o.chat, chat)},
    };
    auto read = core::json::read_record(value, "NotificationOptions", fields, core::json::UnknownKeys::ignore);
    // A failure can come after some members were stored; the half-filled `o` is dropped with it.
    if (!read) return std::unexpected(std::move(read).error());
    return o;
}

} // namespace

// In the array form every one of the four values must be there; in the object form the
// sound and the chat may be left out.
core::json::Result<NotificationOptions> read_json(const core::json::Value& value, core::json::Tag<NotificationOptions>) {
    // {"title":"t","body":"b"} is read with both extras empty, while ["t","b",null] fails with
    // "invalid length 3": in an array a missing sound or chat has to be written as null.
    return read_options(value, value.is_array() ? core::json::Presence::required : core::json::Presence::optional);
}

// Two layers of failure are unpacked in turn: first the call on the pool, then the plugin's own
// answer. Only the second can set `unsupported`.
asio::awaitable<CommandOutcome> push_register_device_command(CommandCall& call) {
    auto ask = [](const KestrafinPush& plugin) { return plugin.register_device(); };
    auto registered = co_await plugin_call(call, ask);
    if (!registered) co_return std::unexpected(reject(registered.error()));
    if (!*registered) co_return std::unexpected(reject(PushError::of(registered->error())));
    // The first star opens the pool's expected, the second the plugin's; both were checked above.
    co_return kestrafin::reply_result(kestrafin::command_result_body(**registered));
}

// Taking the tap has no refusal of its own, so a failed pool call is the one error here. An empty
// optional is a success and is written as null.
asio::awaitable<CommandOutcome> push_take_launch_tap_command(CommandCall& call) {
    auto ask = [](const KestrafinPush& plugin) { return plugin.take_launch_tap(); };
    auto tap = co_await plugin_call(call, ask);
    if (!tap) co_return std::unexpected(reject(tap.error()));
    co_return kestrafin::reply_result(kestrafin::command_result_body(*tap));
}

// Arguments are read in this order and the first bad one ends the command with the dispatcher's
// own text rejection, not a PushError, before any request is built.
asio::awaitable<CommandOutcome> push_grant_command(CommandCall& call) {
    GrantRequest request;
    request.platform = KF_CO_TRY(call.arg<std::string>("platform"));
    request.device_token = KF_CO_TRY(call.arg<std::string>("deviceToken"));
    request.sandbox = KF_CO_TRY(call.arg<bool>("sandbox"));
    auto manager = KF_CO_TRY(call.state<account::AccountManager>("account"));
    std::string site_origin = backend::config().site_origin.value;
    // This may hold a build error; it is passed on unchecked because push_grant turns it into a
    // PushError.
    auto client = http::clients::push_grant_client();
    // Being signed out is no error here, unlike for the account commands: push_grant sends the
    // request without a bearer.
    auto bearer = manager->bearer();
    auto granted = co_await push_grant(std::move(client), std::move(site_origin), std::move(bearer), std::move(request));
    if (!granted) co_return std::unexpected(reject(granted.error()));
    co_return kestrafin::reply_result(kestrafin::command_result_body(*granted));
}

// All six arguments are read before the session is looked at, so a bad argument is reported even
// when nobody is signed in.
asio::awaitable<CommandOutcome> push_account_register_command(CommandCall& call) {
    DeviceRegistration device;
    device.device_id = KF_CO_TRY(call.arg<std::string>("deviceId"));
    device.platform = KF_CO_TRY(call.arg<std::string>("platform"));
    device.device_token = KF_CO_TRY(call.arg<std::string>("deviceToken"));
    device.sandbox = KF_CO_TRY(call.arg<bool>("sandbox"));
    device.device_pubkey = KF_CO_TRY(call.arg<std::string>("devicePubkey"));
    device.label = KF_CO_TRY(call.arg<std::string>("label"));
    auto manager = KF_CO_TRY(call.state<account::AccountManager>("account"));
    // account_register takes the manager by reference, so `manager` has to stay in this frame
    // until the await is over.
    auto result = co_await account_register(*manager, std::move(device));
    co_return reply(std::move(result));
}

asio::awaitable<CommandOutcome> push_account_unregister_command(CommandCall& call) {
    std::string device_id = KF_CO_TRY(call.arg<std::string>("deviceId"));
    auto manager = KF_CO_TRY(call.state<account::AccountManager>("account"));
    auto result = co_await account_unregister(*manager, std::move(device_id));
    co_return reply(std::move(result));
}

// This refusal is a plain string, unlike the {"message", "unsupported"} object of the push
// commands, so the page has to handle both shapes.
asio::awaitable<CommandOutcome> macos_notification_permission_command(CommandCall&) {
    co_return std::unexpected(kestrafin::reject_text(notification_refusal));
}

asio::awaitable<CommandOutcome> macos_request_notification_permission_command(CommandCall&) {
    co_return std::unexpected(kestrafin::reject_text(notification_refusal));
}

// The options are read (a bad one is the dispatcher's argument error) and dropped.
asio::awaitable<CommandOutcome> macos_send_notification_command(CommandCall& call) {
    (void)KF_CO_TRY(call.arg<NotificationOptions>("options"));
    co_return std::unexpected(kestrafin::reject_text(notification_refusal));
}

// Null is the answer for "no tap", the same value that push_take_launch_tap gives on this
// platform.
CommandOutcome notification_take_tap_command(CommandCall&) { return kestrafin::reply_null(); }

// Stops at the first command the registry does not take and returns its error; the ones added
// before it are not taken out again, so the registry is then incomplete.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::push_register_device, push_register_device_command));
    KF_TRY_VOID(registry.add_async(CommandId::push_grant, push_grant_command));
    KF_TRY_VOID(registry.add_async(CommandId::push_account_register, push_account_register_command));
    KF_TRY_VOID(registry.add_async(CommandId::push_account_unregister, push_account_unregister_command));
    KF_TRY_VOID(registry.add_async(CommandId::push_take_launch_tap, push_take_launch_tap_command));
    KF_TRY_VOID(registry.add_async(CommandId::macos_notification_permission, macos_notification_permission_command));
    KF_TRY_VOID(registry.add_async(CommandId::macos_request_notification_permission,
                                   macos_request_notification_permission_command));
    KF_TRY_VOID(registry.add_async(CommandId::macos_send_notification, macos_send_notification_command));
    // Added with add_sync because its body is a plain function that returns the outcome, not a
    // coroutine.
    KF_TRY_VOID(registry.add_sync(CommandId::notification_take_tap, notification_take_tap_command));
    return {};
}

} // namespace push
