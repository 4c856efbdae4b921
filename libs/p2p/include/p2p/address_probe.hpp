// The relay's address probe (RELAY-PROTOCOL.md, section 6): an endpoint asks a relay over
// UDP which address and port its packets come from, and learns the address a NAT in
// front of it maps its socket to. Pure encoders and parsers; the socket work is elsewhere.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace p2p::address_probe {

// A request and its answer are both exactly this long, so an answer is never larger than
// what asked for it.
constexpr std::size_t k_size = 40;
// Every message starts with these bytes; the first has QUIC's fixed bit clear, so no QUIC
// packet starts the same way.
constexpr std::array<std::uint8_t, 4> k_magic{0x00, 'K', 'F', 'A'};
constexpr std::uint8_t k_request = 1;
constexpr std::uint8_t k_answer = 2;

using TransactionId = std::array<std::uint8_t, 16>;
using Message = std::array<std::uint8_t, k_size>;

struct Answer {
    TransactionId id{};
    asio::ip::udp::endpoint observed;
};

// Whether `bytes` starts with the magic (a probe message of either kind, maybe broken).
[[nodiscard]] bool has_magic(std::span<const std::uint8_t> bytes);

[[nodiscard]] Message encode_request(const TransactionId& id);
// The request's transaction id; nothing for anything but a well-formed request.
[[nodiscard]] std::optional<TransactionId> parse_request(std::span<const std::uint8_t> bytes);

// The answer naming `observed` (an IPv4-mapped IPv6 address is written as IPv4).
[[nodiscard]] Message encode_answer(const TransactionId& id, const asio::ip::udp::endpoint& observed);
// Nothing for anything but a well-formed answer: wrong size, magic or kind, an unknown
// family, port 0, an unspecified or multicast address, or non-zero padding.
[[nodiscard]] std::optional<Answer> parse_answer(std::span<const std::uint8_t> bytes);

// The address as IPv4 when it is IPv4-mapped IPv6, else unchanged.
[[nodiscard]] asio::ip::udp::endpoint canonical(const asio::ip::udp::endpoint& endpoint);

} // namespace p2p::address_probe
