// The device request broker: every request of device code passes its entry (the turned-off
// plugin, the stripped "invocationId", the caller of its invocation) and is then served by
// method name. Params are read strictly into one record per method.
#pragma once

#include "platform/device_host/peer.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace device_host {

// Serves one request of the peer's device code.
asio::awaitable<host::Answer> handle_with(std::shared_ptr<DevicePeer> peer, std::string method, Json params,
                                          std::optional<std::string> invocation);

namespace broker {

// "commands.register"
struct RegisterParams {
    std::string id;
    bool operator==(const RegisterParams&) const = default;
};

// Reads one params record from an object, or an array holding its values in key order;
// null reads as an empty object. Fails with InvalidArgument "invalid params: " and the
// reader's text.
template <class Record>
[[nodiscard]] std::expected<Record, PluginCallError> parse(const Json& params);

template <>
[[nodiscard]] std::expected<RegisterParams, PluginCallError> parse<RegisterParams>(const Json& params);

} // namespace broker

} // namespace device_host
