// The QUIC route of the port forwarder: every stream to a machine without an SSH host is a
// bidirectional stream on the machine's one QUIC connection, dialled through the program's
// peer-to-peer endpoint and cached in the `Gateway`'s connection slot (`Gateway::connection`).
// Each stream starts with the "auth" and "net.connect" requests, written together, and
// their two answers (`Gateway::handshake`).
#pragma once

#include "gw_net/endpoint_pool.hpp"
#include "gw_net/forward_link.hpp"

#include <p2p/endpoint.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace gw_net::forward {

// A peer-to-peer connection in a `Gateway`'s connection slot.
class PeerConnection final : public QuicConnection {
public:
    explicit PeerConnection(p2p::ConnectionHandle connection) : m_connection(std::move(connection)) {}
    void close(std::uint64_t code, std::string_view reason) override { m_connection->close(code, reason); }
    const p2p::ConnectionHandle& handle() const { return m_connection; }

private:
    p2p::ConnectionHandle m_connection;
};

// The two request lines at the head of every stream, each with its line feed: "auth" (id 1)
// with the token, or for the account when there is none, and "net.connect" (id 2).
[[nodiscard]] std::string quic_request_lines(const std::optional<std::string>& token, std::uint16_t port);

// The route over the program's endpoint pool: at most two attempts, the second on a
// connection other than the first's, unless the daemon refused (then the open ends).
class PoolRoute final : public QuicRoute {
public:
    explicit PoolRoute(std::shared_ptr<EndpointPool> pool,
                       std::shared_ptr<const QuicLinkTiming> timing = std::make_shared<QuicLinkTiming>())
        : m_pool(std::move(pool)), m_timing(std::move(timing)) {}

    asio::awaitable<std::expected<Upgraded, LinkError>> open(std::shared_ptr<Gateway> gateway,
                                                            std::uint16_t port) override;

private:
    std::shared_ptr<EndpointPool> m_pool;
    std::shared_ptr<const QuicLinkTiming> m_timing;
};

} // namespace gw_net::forward
