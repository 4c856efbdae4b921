// The broker's entry for every request of device code, and the methods served so far.
#include "platform/device_host/broker.hpp"

#include <core/json_read.hpp>

#include <array>

namespace device_host {

namespace {

PluginCallError refuse(PluginCallErrorCode kind, bool retryable, std::string message) {
    return PluginCallError::make(kind, retryable, std::move(message));
}

PluginCallError invalid_params(const core::json::Error& error) {
    return refuse(PluginCallErrorCode::InvalidArgument, false, "invalid params: " + error.text());
}

constexpr std::array<std::string_view, 4> CLIENT_WORKER_PREFIXES = {"sessions.", "vcs.", "resources.", "workspaces."};

host::Answer register_handler(DevicePeer& peer, const Json& params) {
    auto record = broker::parse<broker::RegisterParams>(params);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto registered = peer.register_handler(record->id); !registered)
        return std::unexpected(std::move(registered.error()));
    return Json::object();
}

} // namespace

namespace broker {

template <>
std::expected<RegisterParams, PluginCallError> parse<RegisterParams>(const Json& params) {
    static const Json empty = Json::object();
    RegisterParams out;
    auto status = core::json::read_record(params.is_null() ? empty : params, "RegisterParams",
                                          {core::json::required("id", out.id)});
    if (!status) return std::unexpected(invalid_params(status.error()));
    return out;
}

} // namespace broker

asio::awaitable<host::Answer> handle_with(std::shared_ptr<DevicePeer> peer, std::string method, Json params,
                                          std::optional<std::string> invocation) {
    if (peer->turned_off())
        co_return std::unexpected(refuse(PluginCallErrorCode::PermissionDenied, false, peer->plugin_id() + " was turned off"));
    // The invocation travels in the request's meta; a copy in the params is dropped unread.
    if (params.is_object()) params.erase("invocationId");
    auto caller = peer->caller(invocation);
    if (!caller) co_return std::unexpected(std::move(caller.error()));

    if (method == "commands.register") co_return register_handler(*peer, params);

    for (auto prefix : CLIENT_WORKER_PREFIXES) {
        if (method.starts_with(prefix))
            co_return std::unexpected(refuse(PluginCallErrorCode::Unsupported, false,
                                             method + " isn't served to device code: call it from the plugin's client worker"));
    }
    co_return std::unexpected(refuse(PluginCallErrorCode::Unsupported, false, method + " is not a device host method"));
}

} // namespace device_host
