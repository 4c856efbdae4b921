// The peer-to-peer connect command `gw_connect_p2p`: works out how to reach a paired or
// account machine (refreshing the account's list once when it is unknown while signed
// in), makes sure the service admits this client's dial, hands the target (through SSH
// first when the machine was installed over SSH) to the GatewayManager and, for a paired
// machine, starts linking it to the account. It returns once the target is handed over.
#pragma once

#include <account/account_manager.hpp>
#include <gateway/error.hpp>
#include <gateway/gateway_manager.hpp>
#include <machines/refresh.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace gateway {

inline constexpr std::string_view not_paired_text =
    "this machine isn't paired on this device or in your account's machines; pair it again, or sign in to the "
    "account it is linked to";

// `gateway::gw_connect_p2p`. Every failure is a transport error with the machine book's
// text or the not-paired text; registration, connection and linking never fail it.
// Writes no store.
asio::awaitable<std::expected<void, GatewayError>> gw_connect_p2p(account::App app,
                                                                  std::shared_ptr<GatewayManager> manager,
                                                                  std::string host_id, machines::Timing timing = {});

} // namespace gateway
