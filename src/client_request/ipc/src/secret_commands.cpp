// Argument reading and replies of the plugin secret commands; the store work runs on the
// blocking pool, one task per call.
#include "client_request/secret_commands.hpp"

#include "client_request/secrets.hpp"

#include <core/result.hpp>

namespace secrets {

namespace {

using kestrafin::CommandOutcome;

// Runs the plugin secret commands: each coroutine reads its string arguments, awaits the matching
// `plugin_secret_*` task and turns the result into a reply. `reply` sends an error as a {"code",
// "message"} rejection, passing it through text because the error is an `ordered_json` and the
// rejection takes a plain `json`. A void result has no value to pass on, so it is answered with
// null in a branch chosen at compile time. Arguments are read one after another, and the first bad
// one ends the command before any store work starts.
template <class T>
CommandOutcome reply(const Result<T>& result) {
    if (!result) return std::unexpected(kestrafin::Rejection{nlohmann::json::parse(result.error().to_json().dump())});
    if constexpr (std::is_void_v<T>) {
        return kestrafin::reply_null();
    } else {
        return kestrafin::reply_json(*result);
    }
}

} // namespace

asio::awaitable<CommandOutcome> list_command(kestrafin::CommandCall& call) {
    auto plugin = call.arg<std::string>("plugin");
    if (!plugin) co_return std::unexpected(plugin.error());
    auto result = co_await plugin_secret_list(std::move(*plugin));
    co_return reply(std::move(result));
}

asio::awaitable<CommandOutcome> store_command(kestrafin::CommandCall& call) {
    auto plugin = call.arg<std::string>("plugin");
    if (!plugin) co_return std::unexpected(plugin.error());
    auto name = call.arg<std::string>("name");
    if (!name) co_return std::unexpected(name.error());
    auto value = call.arg<std::string>("value");
    if (!value) co_return std::unexpected(value.error());
    // The strings are moved into by-value parameters, so the task owns them while this coroutine
    // is suspended.
    auto result = co_await plugin_secret_store(std::move(*plugin), std::move(*name), std::move(*value));
    co_return reply(std::move(result));
}

asio::awaitable<CommandOutcome> delete_command(kestrafin::CommandCall& call) {
    auto plugin = call.arg<std::string>("plugin");
    if (!plugin) co_return std::unexpected(plugin.error());
    auto name = call.arg<std::string>("name");
    if (!name) co_return std::unexpected(name.error());
    // The "name" argument is passed as the `reference` parameter. A secret that did not exist
    // comes back as false in a normal reply, not as a rejection.
    auto result = co_await plugin_secret_delete(std::move(*plugin), std::move(*name));
    co_return reply(std::move(result));
}

asio::awaitable<CommandOutcome> forget_command(kestrafin::CommandCall& call) {
    auto plugin = call.arg<std::string>("plugin");
    if (!plugin) co_return std::unexpected(plugin.error());
    // The task returns nothing, so a failure to delete cannot show in the reply; only a bad
    // "plugin" argument is rejected.
    co_await plugin_secret_forget(std::move(*plugin));
    co_return kestrafin::reply_null();
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    // These commands are plain functions tied to the program's store, so they are registered
    // directly, without a source to swap in.
    KF_TRY_VOID(registry.add_async(CommandId::plugin_secret_list, list_command));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_secret_store, store_command));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_secret_delete, delete_command));
    KF_TRY_VOID(registry.add_async(CommandId::plugin_secret_forget, forget_command));
    return {};
}

} // namespace secrets
