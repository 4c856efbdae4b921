// The peer-to-peer endpoint: QUIC connections to and from other endpoints, named by
// their ids, over the datagram layer (relays) and direct UDP paths where they exist. TLS 1.3 pins each side to its
// Ed25519 key: a client accepts only the id it dialled, a server learns the client's.
//
// `Endpoint` and `Connection` are interfaces: the real implementation runs QUIC on the
// datagram layer; `p2p::testing::FakeEndpoint` scripts them for callers' tests.
#pragma once

#include "p2p/datagrams.hpp"
#include "p2p/error.hpp"
#include "p2p/relay_datagrams.hpp"
#include "p2p/secret_key.hpp"
#include "p2p/stream.hpp"

#include <asio/awaitable.hpp>

#include <atomic>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

// Why a connection ended.
struct CloseReason {
    enum class Kind : std::uint8_t {
        local,         // this side closed it
        remote,        // the peer closed it
        idle_timeout,  // nothing arrived for the idle timeout
        transport,     // a protocol, TLS or path failure
    };
    Kind kind = Kind::transport;
    std::uint64_t code = 0;  // the application's code (local, remote)
    std::string reason;      // the close's reason text (local, remote), else the detail
    // "closed here with code <c>: <reason>", "closed by the peer with code <c>: <reason>",
    // "timed out after <n> s without an answer", "connection failed: <detail>"
    std::string text;

    bool operator==(const CloseReason&) const = default;
};

class Connection {
public:
    virtual ~Connection() = default;

    // The peer's endpoint id (pinned when dialled, learned when accepted).
    [[nodiscard]] virtual const gw_protocol::EndpointKey& remote_id() const = 0;
    // The application protocol the two sides agreed on.
    [[nodiscard]] virtual const std::string& alpn() const = 0;
    // Nothing while the connection is alive; then why it ended. Never waits.
    [[nodiscard]] virtual std::optional<CloseReason> close_reason() const = 0;
    // The path the connection's packets take now: "relay", or "direct <address>" with the
    // peer's address as "ip:port" ("[ip]:port" for IPv6). For logs and tests. Never waits.
    [[nodiscard]] virtual std::string path() const = 0;
    // Closes with an application error code and reason; streams fail at once.
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
    // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
    // Fails with the close reason's text once the connection is closed.
    [[nodiscard]] virtual asio::awaitable<std::expected<BiStream, Error>> open_bi() = 0;
    // Waits for the peer's next bidirectional stream. A connection this endpoint accepted
    // keeps the peer's streams for it from the start; one it dialled only once this has
    // been called, and refuses (resets) the peer's streams before that. Streams waiting
    // to be taken hold the peer's stream credit, so at most `max_streams` wait.
    [[nodiscard]] virtual asio::awaitable<std::expected<BiStream, Error>> accept_bi() = 0;
};

// A connection handle, shared by every task that uses it; two handles are the same
// connection when they point at the same object.
using ConnectionHandle = std::shared_ptr<Connection>;

class Endpoint {
public:
    virtual ~Endpoint() = default;

    [[nodiscard]] virtual const gw_protocol::EndpointKey& id() const = 0;
    virtual void insert_relay(const RelayNode& relay) = 0;
    virtual void network_change() = 0;
    // Whether the home relay has admitted this endpoint. Never waits.
    [[nodiscard]] virtual bool is_online() const = 0;

    // Dials `peer` offering `primary_alpn` then `additional_alpns`, in that order.
    // Completes when the handshake is confirmed; fails with a text (wrong key, no common
    // protocol, the peer's refusal, a timeout).
    [[nodiscard]] virtual asio::awaitable<std::expected<ConnectionHandle, Error>> connect(
        PeerAddress peer, std::string primary_alpn, std::vector<std::string> additional_alpns) = 0;
    // Waits for the next incoming connection; only an endpoint bound with incoming
    // protocols receives any.
    [[nodiscard]] virtual asio::awaitable<std::expected<ConnectionHandle, Error>> accept() = 0;
};

using EndpointHandle = std::shared_ptr<Endpoint>;

struct QuicTiming {
    // A connection that hears nothing for this long is gone; keep-alives go out so a
    // quiet live connection never gets there.
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds keep_alive{10'000};
    // The round-trip guess before the first sample; relayed paths on one network are fast.
    std::chrono::milliseconds initial_rtt{10};
};

// How an endpoint finds and keeps direct UDP paths to its peers.
struct PathTiming {
    // Candidates go to the peer through the relay at once, then again this often until
    // the peer's arrive, at most `candidate_tries` times.
    std::chrono::milliseconds candidate_retry{500};
    unsigned candidate_tries = 10;
    // While no direct path is known, each candidate is probed this often for
    // `punch_time`; the next round starts `punch_pause` later.
    std::chrono::milliseconds probe_interval{200};
    std::chrono::milliseconds punch_time{5'000};
    std::chrono::milliseconds punch_pause{5'000};
    // A direct path is checked this often; `max_missed` unanswered checks in a row move
    // the connection back to the relay.
    std::chrono::milliseconds check_interval{500};
    unsigned max_missed = 4;
    // The relay path is checked this often all along.
    std::chrono::milliseconds relay_check_interval{5'000};
    // The relays' address probe: this many tries, this far apart.
    std::chrono::milliseconds address_probe_retry{500};
    unsigned address_probe_tries = 3;
    // A NAT may map the socket anew (its mapping timed out, the router restarted): the
    // relays are asked again when a direct path is lost, and an answer older than this is
    // asked again when a connection comes up and while a connection has no direct path.
    std::chrono::milliseconds address_refresh{30'000};
    // Probes and answers leaving the endpoint per second, every address together.
    unsigned max_probes_per_second = 200;
    // A probe is taken once: its nonce is remembered this long (and among the latest
    // 4,096 taken), and a probe that repeats one gets no answer.
    std::chrono::milliseconds probe_memory{20'000};
};

struct DirectOptions {
    // Whether the endpoint binds a UDP socket and looks for direct paths at all.
    bool enabled = true;
    PathTiming timing;
    // Tests: while it holds true, every packet of the endpoint's UDP socket is dropped,
    // both ways (the relay path is untouched).
    std::shared_ptr<std::atomic<bool>> test_drop;
    // Tests: when not 0, one of every this many QUIC packets for a direct path is lost on
    // its way into the socket's batch (the rest of the burst leaves as it would).
    unsigned test_lose_one_in = 0;
};

struct EndpointOptions {
    // Application protocols accepted from dialling peers; none: the endpoint only dials.
    std::vector<std::string> incoming_alpns;
    QuicTiming timing;
    RelayOptions relay;
    DirectOptions direct;
    std::size_t stream_send_buffer = 1024 * 1024;
    std::uint64_t stream_window = 1024 * 1024;
    std::uint64_t connection_window = 16 * 1024 * 1024;
    // Streams a peer may have open at once; each that closes lets another open.
    std::uint64_t max_streams = 1024;
};

// Binds an endpoint over relays (the datagram layer of `RelayDatagrams`) and, unless
// `options.direct` says otherwise, a UDP socket for direct paths (IPv6 and IPv4 where
// the machine has them). A connection starts on the relay and moves to a direct path
// once its probes are answered by the peer's key, and back when they stop.
[[nodiscard]] std::expected<EndpointHandle, Error> bind_endpoint(const SecretKey& key, const RelayMap& relays,
                                                                 EndpointOptions options = {});

// An endpoint over a datagram layer of the caller's (tests: an in-memory pipe).
[[nodiscard]] EndpointHandle endpoint_over(const SecretKey& key, std::shared_ptr<Datagrams> datagrams,
                                           EndpointOptions options = {});

// How callers bind their endpoint; tests hand them a fake's.
using BindFn = std::function<std::expected<EndpointHandle, Error>(const SecretKey& key, const RelayMap& relays,
                                                                  const std::vector<std::string>& incoming_alpns)>;
// The real bind: `bind_endpoint` with default options and the given incoming protocols.
[[nodiscard]] BindFn default_bind();

} // namespace p2p
