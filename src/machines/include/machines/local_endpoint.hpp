// This computer's daemon's peer-to-peer endpoint, as the machine list shows it.
#pragma once

#include <account/account_manager.hpp>
#include <gw_protocol/endpoint_key.hpp>

#include <asio/awaitable.hpp>

#include <optional>

namespace machines {

// The endpoint the daemon "local" listens on ("p2p_endpoint_id" of "system.status"),
// else the "endpoint_id" of its "account.status" answer; nothing when neither names a
// valid key or a request fails.
asio::awaitable<std::optional<gw_protocol::EndpointKey>> local_endpoint_id(account::App app);

} // namespace machines
