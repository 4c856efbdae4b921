// The program's one peer-to-peer endpoint and the gateway dial from it.
//
// `EndpointPool` binds the endpoint the first time it is needed (a pool made from a
// secret key), or wraps one that is already bound, hands the same endpoint to every
// caller, and adds the relay URLs a caller needs that the endpoint does not have yet. It
// never binds a second endpoint and never closes the one it has.
#pragma once

#include <core/async_mutex.hpp>
#include <p2p/endpoint.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw_net {

// The gateway protocol's application protocol ids: the primary of every gateway dial,
// and the one additional id offered with it.
inline constexpr std::string_view k_gateway_alpn = "tarnwick-gw/1";
inline constexpr std::string_view k_gateway_alpn_extra = "kestrafin-gw/1";
// The relay port on which QUIC address discovery is enabled for every relay.
inline constexpr std::uint16_t k_relay_discovery_port = 7842;

class EndpointPool {
public:
    // A pool around an endpoint bound elsewhere; its relay list starts empty.
    [[nodiscard]] static std::shared_ptr<EndpointPool> around(p2p::EndpointHandle endpoint);
    // A pool that binds from `key` on first use, through `bind` (tests give a fake's).
    [[nodiscard]] static std::shared_ptr<EndpointPool> from_key(const p2p::SecretKey& key,
                                                                p2p::BindFn bind = p2p::default_bind());

    // The endpoint, bound now with `relays` when there is none yet; relays it does not
    // have yet are inserted, in the given order. Callers are served one at a time. Fails
    // with "binding the peer-to-peer endpoint: <error>" and stays empty.
    [[nodiscard]] asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> endpoint(
        std::span<const url::Url> relays);
    // Tells the bound endpoint, if any, that the network changed.
    [[nodiscard]] asio::awaitable<void> network_change();
    // The relay URLs configured through this pool so far, in the order first asked for.
    [[nodiscard]] asio::awaitable<std::vector<std::string>> relays();

private:
    struct Current {
        p2p::EndpointHandle endpoint;
        std::vector<std::string> relays;
    };
    EndpointPool() = default;

    std::optional<p2p::SecretKey> m_key;
    p2p::BindFn m_bind;
    core::AsyncMutex m_lock;
    std::optional<Current> m_current;  // guarded by m_lock
};

// Dials a gateway daemon: "tarnwick-gw/1" first, "kestrafin-gw/1" as the one additional
// id; either is accepted. No time limit of its own.
[[nodiscard]] asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> connect_gateway(
    const p2p::EndpointHandle& endpoint, p2p::PeerAddress peer);

} // namespace gw_net
