// What the account asks of the gateway link through the managed GatewayManager: the
// "system.status" of the daemon on this computer, and the redial of peer-to-peer machines.
#pragma once

#include "account/account_manager.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>

namespace account::detail {

// The result of "system.status" {} sent to the machine "local" under the gateway's own
// deadline; nothing on any failure.
asio::awaitable<std::optional<nlohmann::json>> local_system_status(App app);

// Wakes the peer-to-peer machines that wait to dial again.
asio::awaitable<void> redial_p2p(App app);

} // namespace account::detail
