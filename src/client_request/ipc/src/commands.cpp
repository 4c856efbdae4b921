// Argument reading and replies of the synchronous declared-connection commands.
#include "client_request/commands.hpp"

#include <util/util.hpp>

#include <core/result.hpp>

namespace declared {

namespace {

// Turns the declared-connection commands into dispatcher bodies that read their arguments, call
// the operation and wrap its outcome. Each factory returns a closure holding the flow table or a
// source function, and a store or services object is made afresh for a call once its arguments
// have been read. Argument failures go back as the dispatcher's own error, while operation
// failures go through the `Result` overload of `reply` and become a rejection with an object
// value. Successful values are dumped from `ordered_json`, so their keys keep the order in which
// the operation inserted them.
kestrafin::CommandOutcome reply(const nlohmann::ordered_json& value) { return kestrafin::JsonBody{value.dump()}; }

kestrafin::CommandOutcome reply(const Result<nlohmann::ordered_json>& result) {
    // The error is an `ordered_json` and the rejection is given a plain `json`, which are
    // different types, so the object crosses over as text. Plain `json` sorts its keys, which
    // leaves "code" before "message".
    if (!result) return std::unexpected(kestrafin::Rejection{nlohmann::json::parse(result.error().to_json().dump())});
    return reply(*result);
}

} // namespace

// The closure keeps a reference, so `flows` must outlive the returned body; registration passes
// the process-wide table.
kestrafin::SyncBody poll_command(Flows& flows) {
    return [&flows](kestrafin::CommandCall& call) -> kestrafin::CommandOutcome {
        auto state = call.arg<std::string>("state");
        if (!state) return std::unexpected(state.error());
        return reply(declared_connection_poll(flows, *state));
    };
}

kestrafin::SyncBody status_command(StoreSource source) {
    return [source = std::move(source)](kestrafin::CommandCall& call) -> kestrafin::CommandOutcome {
        auto plugin = call.arg<std::string>("plugin");
        if (!plugin) return std::unexpected(plugin.error());
        auto spec = call.arg<ConnectionSpec>("spec");
        if (!spec) return std::unexpected(spec.error());
        // `Store` keeps only a reference to its protector, so whatever the source builds it over
        // must outlive this call.
        Store store = source();
        return reply(declared_connection_status(store, *plugin, *spec, util::now_ms()));
    };
}

kestrafin::SyncBody set_key_command(StoreSource source) {
    return [source = std::move(source)](kestrafin::CommandCall& call) -> kestrafin::CommandOutcome {
        auto plugin = call.arg<std::string>("plugin");
        if (!plugin) return std::unexpected(plugin.error());
        auto spec = call.arg<ConnectionSpec>("spec");
        if (!spec) return std::unexpected(spec.error());
        auto key = call.arg<std::string>("key");
        if (!key) return std::unexpected(key.error());
        Store store = source();
        return reply(declared_connection_set_key(store, *plugin, *spec, *key, util::now_ms()));
    };
}

kestrafin::SyncBody disconnect_command(StoreSource source) {
    return [source = std::move(source)](kestrafin::CommandCall& call) -> kestrafin::CommandOutcome {
        auto plugin = call.arg<std::string>("plugin");
        if (!plugin) return std::unexpected(plugin.error());
        auto spec = call.arg<ConnectionSpec>("spec");
        if (!spec) return std::unexpected(spec.error());
        Store store = source();
        return reply(declared_connection_disconnect(store, *plugin, *spec));
    };
}

kestrafin::AsyncBody request_command(ServicesSource source) {
    // A coroutine lambda does not copy its captures into its frame: `source` is read from the
    // closure and `call` through a reference, so both must stay alive until the coroutine ends.
    return [source = std::move(source)](kestrafin::CommandCall& call) -> asio::awaitable<kestrafin::CommandOutcome> {
        auto plugin = call.arg<std::string>("plugin");
        if (!plugin) co_return std::unexpected(plugin.error());
        auto spec = call.arg<ConnectionSpec>("spec");
        if (!spec) co_return std::unexpected(spec.error());
        auto params = call.arg<RequestParams>("request");
        if (!params) co_return std::unexpected(params.error());
        // `request` takes no plugin id and expects a spec that already passed `checked`, so
        // ownership has to be settled here, before any services are made. The error is rewrapped
        // because `checked` returns a `Result<void>`, which `reply` does not take.
        if (auto ok = checked(*plugin, *spec); !ok) co_return reply(Result<nlohmann::ordered_json>(std::unexpected(ok.error())));
        auto result = co_await request(source(), std::move(*spec), std::move(*params));
        co_return reply(std::move(result));
    };
}

kestrafin::AsyncBody begin_command(ServicesSource source) {
    return [source = std::move(source)](kestrafin::CommandCall& call) -> asio::awaitable<kestrafin::CommandOutcome> {
        auto plugin = call.arg<std::string>("plugin");
        if (!plugin) co_return std::unexpected(plugin.error());
        auto spec = call.arg<ConnectionSpec>("spec");
        if (!spec) co_return std::unexpected(spec.error());
        // Unlike `request`, `begin` is handed the plugin id and checks the spec itself, so there
        // is no `checked` call before it.
        auto result = co_await begin(source(), std::move(*plugin), std::move(*spec));
        co_return reply(std::move(result));
    };
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_sync(CommandId::declared_connection_poll, poll_command(flows())));
    // `program_store` and `program_services` are passed as functions, not called, so registering
    // builds no store; `flows()` above is called at once because its body captures the table
    // itself.
    KF_TRY_VOID(registry.add_sync(CommandId::declared_connection_status, status_command(program_store)));
    KF_TRY_VOID(registry.add_sync(CommandId::declared_connection_set_key, set_key_command(program_store)));
    KF_TRY_VOID(registry.add_sync(CommandId::declared_connection_disconnect, disconnect_command(program_store)));
    KF_TRY_VOID(registry.add_async(CommandId::declared_connection_request, request_command(program_services)));
    KF_TRY_VOID(registry.add_async(CommandId::declared_connection_begin, begin_command(program_services)));
    return {};
}

} // namespace declared
