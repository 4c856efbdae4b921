// The datagram layer over relays: one connection per relay that is needed, each admitted
// with this endpoint's key, kept alive with pings and reconnected with back-off.
#pragma once

#include "p2p/datagrams.hpp"
#include "p2p/secret_key.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace p2p {

struct RelayTiming {
    // TCP, TLS, the upgrade and admission, together.
    std::chrono::milliseconds connect_timeout{10'000};
    // A ping every this often; a relay that sends nothing for `pong_timeout` after a
    // ping counts as gone.
    std::chrono::milliseconds ping_interval{15'000};
    std::chrono::milliseconds pong_timeout{10'000};
    // Waits between attempts: doubling from the first to the last; an admission resets it.
    std::chrono::milliseconds backoff_initial{250};
    std::chrono::milliseconds backoff_max{30'000};
};

struct RelayOptions {
    // An endpoint that accepts connections keeps every relay connected; one that only
    // dials connects its home relay and the others when first needed.
    bool accept_connections = false;
    RelayTiming timing;
    // Datagrams waiting for the receiver, and bytes waiting per relay connection; what
    // does not fit is dropped.
    std::size_t receive_queue = 4096;
    std::size_t send_buffer = 2 * 1024 * 1024;
    // Peers whose proven relay the layer remembers (`confirm_route`). Past it the peer
    // confirmed longest ago is forgotten: its datagrams take the relays its address names
    // until its connection proves a relay again.
    std::size_t max_routes = 4096;
    // Tests only: DER roots trusted beside the built-in ones for https relays.
    std::vector<std::string> test_roots_der;
    // Where the relay connections run; the process-wide runtime when empty.
    asio::any_io_executor executor;
    // What owns `executor` (a context of its own), kept while any relay connection lives.
    std::shared_ptr<void> executor_owner;
};

class RelayDatagrams final : public Datagrams {
public:
    // Binds the layer: checks the relay URLs and starts connecting the home relay (every
    // relay when `accept_connections`). Does not wait for any relay. Fails with
    // "relay url `<url>` cannot be used: <reason>" for a URL that is not http or https.
    [[nodiscard]] static std::expected<std::shared_ptr<RelayDatagrams>, Error> bind(const SecretKey& key,
                                                                                    const RelayMap& relays,
                                                                                    RelayOptions options = {});
    ~RelayDatagrams() override;

    const gw_protocol::EndpointKey& id() const override;
    void insert_relay(const RelayNode& relay) override;
    void network_change() override;
    bool is_online() const override;
    std::expected<void, Error> send(const PeerAddress& to, std::span<const std::uint8_t> payload) override;
    std::expected<void, Error> send_by_address(const PeerAddress& to, std::span<const std::uint8_t> payload) override;
    void confirm_route(const gw_protocol::EndpointKey& peer, const std::shared_ptr<const url::Url>& relay,
                       RouteNote& note) override;
    // How many peers' relays the layer remembers now (at most `max_routes`); for tests and
    // diagnostics.
    [[nodiscard]] std::size_t route_count() const;
    // Until the peer's proven relay, or one of `to.relays`, has admitted this endpoint.
    asio::awaitable<void> wait_route(PeerAddress to, std::chrono::milliseconds limit) override;
    asio::awaitable<std::expected<Datagram, Error>> receive() override;
    std::optional<Datagram> try_receive() override;
    void recycle(std::vector<std::uint8_t> payload) override;
    void close() override;

    struct Impl;

private:
    explicit RelayDatagrams(std::unique_ptr<Impl> impl);
    // `send`, through the peer's proven route first or only through the relays `to` names.
    std::expected<void, Error> send_via(const PeerAddress& to, std::span<const std::uint8_t> payload, bool proven_first);
    // Whether a send to `to` would leave now or can never leave; starts the links it needs.
    bool route_settled(const PeerAddress& to);
    std::unique_ptr<Impl> m_impl;
};

} // namespace p2p
