// The datagram layer under the peer-to-peer endpoint: unreliable datagrams of up to 1,452
// bytes to and from other endpoints, named by their ids. Today they travel through
// relays (`RelayDatagrams`); a direct UDP path can join behind this interface without
// touching its callers.
#pragma once

#include "p2p/error.hpp"

#include <gw_protocol/endpoint_key.hpp>
#include <gw_protocol/pairing.hpp>
#include <url/url.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace p2p {

// One relay of a relay map. Per-relay settings of other relay systems (the port of a QUIC
// address-discovery service) are accepted and not used.
struct RelayNode {
    url::Url url;
    std::optional<std::uint16_t> quic_port;
};
using RelayMap = std::vector<RelayNode>;

// The peer address a datagram goes to: the peer's id and the relays it can be reached
// through, in its order of preference.
using PeerAddress = gw_protocol::PeerAddress;

struct Datagram {
    gw_protocol::EndpointKey source{};
    std::shared_ptr<const url::Url> relay;  // the relay that carried it
    std::vector<std::uint8_t> payload;
    // When this endpoint got it off the wire (steady clock); unset when the layer does not
    // say, and then it counts as received when it is handed over.
    std::chrono::steady_clock::time_point received{};
};

class Datagrams {
public:
    virtual ~Datagrams() = default;

    // This endpoint's id.
    [[nodiscard]] virtual const gw_protocol::EndpointKey& id() const = 0;

    // Adds a relay; a relay that is already known (same URL) changes nothing.
    virtual void insert_relay(const RelayNode& relay) = 0;
    // The machine's network changed: every relay connection is replaced at once.
    virtual void network_change() = 0;
    // Whether the home relay (the first of the map, else the first inserted) has admitted
    // this endpoint. Never waits.
    [[nodiscard]] virtual bool is_online() const = 0;

    // Hands a datagram towards `to` without waiting. It goes through the relay the peer's
    // latest proven datagram came by (see `confirm_route`), else the first of `to.relays`
    // that has admitted us; a relay it needs is connected on first use. A datagram that
    // cannot go now is dropped (the layer is unreliable). Fails when it can never go as
    // things stand: a datagram over 1,452 bytes, a peer with no relay, every relay of the
    // peer refusing or failing ("relay <url> did not admit this device: <reason>",
    // "relay <url> is unreachable: ..."), or a closed layer.
    [[nodiscard]] virtual std::expected<void, Error> send(const PeerAddress& to,
                                                          std::span<const std::uint8_t> payload) = 0;

    // As `send`, but only through the relays `to` names, whatever route the peer has
    // proven: for a connection whose handshake has not proven the peer yet, whose packets
    // go the way its address says (a dial: the target's relays; an incoming connection:
    // the relay its packets come by). A layer without relays sends as `send` does.
    [[nodiscard]] virtual std::expected<void, Error> send_by_address(const PeerAddress& to,
                                                                     std::span<const std::uint8_t> payload) {
        return send(to, payload);
    }

    // What the caller last confirmed for one peer (`confirm_route`), kept by the layer.
    struct RouteNote {
        const void* relay = nullptr;
        std::uint64_t generation = 0;
    };
    // The peer's route is proven: a datagram from `peer` that came through `relay` (the
    // received datagram's `relay`) was accepted by a connection whose handshake verified
    // the peer's key. Datagrams to the peer go through that relay from now on. A relay's
    // word alone (the sender a `receive` names) never moves a peer's route: a relay could
    // otherwise take over the route to any peer and drop what goes there. `note` lets a
    // call that changes nothing cost no lock; a layer without relays ignores the call.
    virtual void confirm_route(const gw_protocol::EndpointKey& peer, const std::shared_ptr<const url::Url>& relay,
                               RouteNote& note) {
        (void)peer;
        (void)relay;
        (void)note;
    }

    // Waits, at most `limit`, until a datagram to `to` would leave at once instead of
    // being dropped, connecting what it needs (a relay of the peer's, on first use). Ends
    // early when it never can (a peer with no relay, every relay of the peer failing, a
    // closed layer): the send then says why. A connection's first packets wait for it,
    // since a packet dropped here counts as congestion to the sender. A layer that sends
    // at once, or drops only under load, has nothing to wait for. The layer must outlive
    // the wait.
    [[nodiscard]] virtual asio::awaitable<void> wait_route(PeerAddress to, std::chrono::milliseconds limit) {
        (void)to;
        (void)limit;
        co_return;
    }

    // Waits for the next datagram for this endpoint. Datagrams that arrive while the
    // receiver's queue is full are dropped. Fails with `closed` once the layer is closed.
    // One receiver at a time.
    [[nodiscard]] virtual asio::awaitable<std::expected<Datagram, Error>> receive() = 0;
    // The next datagram if one is waiting now, without waiting; lets a receiver take a
    // burst in one turn.
    [[nodiscard]] virtual std::optional<Datagram> try_receive() { return std::nullopt; }
    // Gives a received datagram's payload memory back, for the layer to fill with a later
    // one instead of allocating; a layer that keeps none lets it go.
    virtual void recycle(std::vector<std::uint8_t> payload) { (void)payload; }

    // Closes every relay connection; later sends and receives fail with `closed`.
    virtual void close() = 0;
};

} // namespace p2p
