// Finding and keeping direct UDP paths to the peers an endpoint has connections with: its
// candidate addresses (interfaces and what the relays observe), the exchange of
// candidates through the relay, hole punching, and the checks that tell when a direct
// path has died. Only answers signed by the peer's key make a path count, and only probes
// for a path of this endpoint's own, each once.
//
// Runs on the endpoint's strand; the socket and the QUIC connections stay with the
// endpoint, which it reaches through `DirectIo`.
#pragma once

#include "p2p/datagrams.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/address_probe.hpp"
#include "p2p/path_message.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

namespace p2p::detail {

using UdpEndpoint = asio::ip::udp::endpoint;

struct DirectIo {
    std::function<void(const UdpEndpoint& to, std::span<const std::uint8_t> bytes)> send_udp;
    std::function<void(const gw_protocol::EndpointKey& to, std::span<const std::uint8_t> bytes)> send_relay;
    // The peer's direct path is now `direct`, or none (the relay).
    std::function<void(const gw_protocol::EndpointKey& peer, const std::optional<UdpEndpoint>& direct)> changed;
};

// The machine's interface addresses with `port`: up interfaces, no link-local IPv6;
// loopback last.
[[nodiscard]] std::vector<UdpEndpoint> interface_candidates(std::uint16_t port, bool ipv6);

class DirectPaths : public std::enable_shared_from_this<DirectPaths> {
public:
    using Clock = std::chrono::steady_clock;
    // The probes taken whose nonces are remembered at most: more than the rate limit lets
    // through while one is remembered.
    static constexpr std::size_t k_max_taken = 4096;

    DirectPaths(const SecretKey& key, PathTiming timing, asio::strand<asio::any_io_executor> strand, DirectIo io);

    // Everything below on the strand.

    // This endpoint's own candidates: interface addresses and those the relays observed.
    void set_interface_candidates(std::vector<UdpEndpoint> candidates);
    // Asks the relay at `relay` (its UDP address-probe port) for the address it sees.
    void probe_relay(const UdpEndpoint& relay);
    [[nodiscard]] std::vector<UdpEndpoint> local_candidates() const;

    // A connection with `peer` is up (counted: one call per connection) or gone.
    void add_peer(const gw_protocol::EndpointKey& peer);
    void remove_peer(const gw_protocol::EndpointKey& peer);
    [[nodiscard]] std::optional<UdpEndpoint> direct(const gw_protocol::EndpointKey& peer) const;
    // Whether `address` has answered a probe with `peer`'s key: QUIC packets of a
    // connection with `peer` are taken over UDP only from such addresses.
    [[nodiscard]] bool trusted(const gw_protocol::EndpointKey& peer, const UdpEndpoint& address) const;

    // A path message or address-probe answer from the UDP socket, or a path message
    // through the relay.
    void on_udp(const UdpEndpoint& from, std::span<const std::uint8_t> bytes);
    void on_relay(const gw_protocol::EndpointKey& source, std::span<const std::uint8_t> bytes);

    // The machine's network changed: candidates again (the caller sets the interfaces and
    // probes the relays), to every peer, and probing from the start.
    void network_change();
    void close();

private:
    struct Probe {
        path_message::Nonce nonce{};
        std::optional<UdpEndpoint> to;  // none: through the relay
        Clock::time_point sent{};
    };
    struct Candidate {
        UdpEndpoint address;
        Clock::time_point last_probe{};
        bool reflexive = false;  // learned from the peer's own probe
    };
    struct Peer {
        unsigned refs = 0;
        std::vector<Candidate> remote;
        bool heard = false;  // the peer's candidates arrived
        unsigned candidate_sends = 0;
        Clock::time_point next_candidates{};
        Clock::time_point last_answer_sent{};
        Clock::time_point punch_until{};
        Clock::time_point next_punch{};
        std::optional<UdpEndpoint> direct;
        std::vector<UdpEndpoint> validated;  // answered with the peer's key, newest last
        std::vector<UdpEndpoint> seen_as;    // where the peer's answers saw us, newest last
        unsigned missed = 0;
        bool check_pending = false;
        Clock::time_point next_check{};
        Clock::time_point next_relay_check{};
        std::vector<Probe> probes;  // outstanding, oldest first, bounded
    };
    struct AddressProbe {
        address_probe::TransactionId id{};
        UdpEndpoint relay;
        unsigned tries = 0;
        Clock::time_point asked{};  // this round of tries began
        Clock::time_point next{};
        bool answered = false;
        std::optional<UdpEndpoint> observed;  // the relay's latest answer
        Clock::time_point observed_at{};
    };

    void tick();
    void arm();
    void step(const gw_protocol::EndpointKey& id, Peer& peer, Clock::time_point now);
    void send_candidates(const gw_protocol::EndpointKey& id, Peer& peer, bool answer_wanted);
    void send_probe(const gw_protocol::EndpointKey& id, Peer& peer, const std::optional<UdpEndpoint>& to);
    void on_message(const std::optional<UdpEndpoint>& from, const path_message::Message& m);
    void found(const gw_protocol::EndpointKey& id, Peer& peer, const UdpEndpoint& address);
    void lost(const gw_protocol::EndpointKey& id, Peer& peer, Clock::time_point now);
    void ask_relays_again(Clock::time_point now, Clock::duration older_than);
    void observed(AddressProbe& probe, const UdpEndpoint& address, Clock::time_point now);
    bool take_token();
    // Whether a probe from `peer` sent to `address` was meant for this endpoint: one of its
    // interface or observed addresses, or one the peer has seen it at.
    [[nodiscard]] bool own_address(const Peer& peer, const UdpEndpoint& address) const;
    // Whether a probe with this nonce was taken within the probe memory (a replay);
    // forgets the nonces older than that first.
    bool taken_lately(const path_message::Nonce& nonce, Clock::time_point now);
    // Records a probe taken, forgetting the oldest beyond k_max_taken.
    void remember_taken(const path_message::Nonce& nonce, Clock::time_point now);
    [[nodiscard]] bool worth_opening(std::span<const std::uint8_t> bytes) const;

    SecretKey m_key;
    PathTiming m_timing;
    asio::strand<asio::any_io_executor> m_strand;
    DirectIo m_io;
    asio::steady_timer m_timer;
    bool m_armed = false;
    bool m_closed = false;
    std::vector<UdpEndpoint> m_interfaces;
    std::vector<AddressProbe> m_address_probes;
    std::unordered_map<gw_protocol::EndpointKey, Peer, gw_protocol::EndpointKeyHash> m_peers;
    double m_tokens = 0;
    Clock::time_point m_tokens_at{};
    // The nonces of the probes taken lately, oldest first, and the same as a set.
    std::deque<std::pair<path_message::Nonce, Clock::time_point>> m_taken;
    std::set<path_message::Nonce> m_taken_set;
};

} // namespace p2p::detail
