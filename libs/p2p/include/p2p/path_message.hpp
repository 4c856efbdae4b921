// The messages two endpoints exchange to find a direct UDP path between them (see
// RELAY-PROTOCOL.md, section 7): their candidate addresses (through the relay), and
// probes and answers (on the candidate addresses, and through the relay to keep that
// path checked). Each is signed with its sender's Ed25519 key and names its receiver, so
// only the pinned peer can make a path count; a probe and its answer also name the path
// they are sent on, so neither can be replayed on another. Pure encoders and parsers.
#pragma once

#include "p2p/secret_key.hpp"

#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace p2p::path_message {

// The first byte has QUIC's fixed bit clear: no QUIC packet starts the same way.
constexpr std::array<std::uint8_t, 4> k_magic{0x00, 'K', 'F', 'P'};
constexpr std::size_t k_max_candidates = 16;
constexpr std::size_t k_address_size = 19;  // family, port, 16 address bytes
constexpr std::size_t k_head_size = 4 + 1 + 32 + 32 + 16;
// A probe and its answer have the same size: an answer never amplifies.
constexpr std::size_t k_probe_size = k_head_size + k_address_size + 64;

enum class Kind : std::uint8_t {
    candidates = 1,  // the sender's addresses; `answer_wanted` asks for the receiver's
    probe = 2,       // `destination`: the address it is sent to (none through the relay)
    answer = 3,      // `observed`: the address the probe came from (none through the relay)
};

using Nonce = std::array<std::uint8_t, 16>;

struct Message {
    Kind kind = Kind::probe;
    gw_protocol::EndpointKey sender{};
    gw_protocol::EndpointKey receiver{};
    Nonce nonce{};
    bool answer_wanted = false;                       // candidates
    std::vector<asio::ip::udp::endpoint> candidates;  // candidates, at most k_max_candidates
    std::optional<asio::ip::udp::endpoint> destination;  // probe
    std::optional<asio::ip::udp::endpoint> observed;  // answer
};

// Whether `bytes` starts with the magic (a path message, maybe broken).
[[nodiscard]] bool has_magic(std::span<const std::uint8_t> bytes);

// The message, signed with `key` (whose public key must be `message.sender`). Candidates
// past k_max_candidates are left out.
[[nodiscard]] std::vector<std::uint8_t> encode(const Message& message, const SecretKey& key);

// The message's fields, without checking the signature: nothing for anything malformed
// (wrong size for its kind, unknown kind, too many candidates, a bad address).
[[nodiscard]] std::optional<Message> decode(std::span<const std::uint8_t> bytes);

// The message when it is well formed and signed by the sender it names.
[[nodiscard]] std::optional<Message> open(std::span<const std::uint8_t> bytes);

// Whether an address can be a peer's candidate: a port, and neither unspecified,
// multicast, broadcast nor in 100::/64 (kept for the connection's own path labels).
[[nodiscard]] bool usable_candidate(const asio::ip::udp::endpoint& endpoint);

} // namespace p2p::path_message
