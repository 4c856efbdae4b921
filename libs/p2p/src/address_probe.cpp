/*
 * Writes and reads the small datagrams with which an endpoint asks a relay what address its
 * packets come from. Requests and answers have the same fixed size and share one header, built and
 * checked in one place. An answer adds the observed address, an IPv4 one always in its plain form.
 * The parsers accept only what the encoders could have written, and return nullopt for the rest.
 * No state is kept here: matching an answer to its request by id is up to the caller.
 */
#include "p2p/address_probe.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::address_probe {
namespace {

// Layout by byte: kind at 4, id 5 to 20, family 21, port 22 and 23, address 24 to 39, which makes
// 40 in all.
constexpr std::size_t k_id_at = 5;
constexpr std::size_t k_family_at = k_id_at + 16;
constexpr std::size_t k_port_at = k_family_at + 1;
constexpr std::size_t k_addr_at = k_port_at + 2;
static_assert(k_addr_at + 16 == k_size);

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Starts from all zeros; `parse_request` and the IPv4 padding check depend on the unused bytes
// staying so.
Message head(std::uint8_t kind, const TransactionId& id) {
    Message out{};
    std::copy(k_magic.begin(), k_magic.end(), out.begin());
    out[4] = kind;
    std::copy(id.begin(), id.end(), out.begin() + k_id_at);
    return out;
}

// The exact size is tested first, so the fixed offsets read here and in the parsers lie within
// `bytes`.
std::optional<TransactionId> id_of(std::span<const std::uint8_t> bytes, std::uint8_t kind) {
    if (bytes.size() != k_size || !has_magic(bytes) || bytes[4] != kind) return std::nullopt;
    TransactionId id{};
    std::copy_n(bytes.begin() + k_id_at, id.size(), id.begin());
    return id;
}

} // namespace

bool has_magic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= k_magic.size() && std::equal(k_magic.begin(), k_magic.end(), bytes.begin());
}

// A dual-stack socket reports IPv4 senders as ::ffff:a.b.c.d. Without this the same address would
// compare as two.
asio::ip::udp::endpoint canonical(const asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
    }
    return endpoint;
}

Message encode_request(const TransactionId& id) { return head(k_request, id); }

std::optional<TransactionId> parse_request(std::span<const std::uint8_t> bytes) {
    auto id = id_of(bytes, k_request);
    if (!id || !all_zero(bytes.subspan(k_family_at))) return std::nullopt;
    return id;
}

Message encode_answer(const TransactionId& id, const asio::ip::udp::endpoint& observed) {
    Message out = head(k_answer, id);
    const auto ep = canonical(observed);
    // High byte first: port 8080 is written as 0x1f, 0x90.
    out[k_port_at] = static_cast<std::uint8_t>(ep.port() >> 8);
    out[k_port_at + 1] = static_cast<std::uint8_t>(ep.port() & 0xff);
    if (ep.address().is_v4()) {
        out[k_family_at] = 4;
        const auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.begin() + k_addr_at);
    } else {
        out[k_family_at] = 6;
        const auto b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.begin() + k_addr_at);
    }
    return out;
}

std::optional<Answer> parse_answer(std::span<const std::uint8_t> bytes) {
    auto id = id_of(bytes, k_answer);
    if (!id) return std::nullopt;
    const std::uint16_t port = static_cast<std::uint16_t>((bytes[k_port_at] << 8) | bytes[k_port_at + 1]);
    if (port == 0) return std::nullopt;
    asio::ip::address address;
    const auto raw = bytes.subspan(k_addr_at, 16);
    if (bytes[k_family_at] == 4) {
        // IPv4 fills 4 of the 16 bytes; the other 12 must be zero.
        if (!all_zero(raw.subspan(4))) return std::nullopt;
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(raw.begin(), 4, b.begin());
        address = asio::ip::address_v4(b);
    } else if (bytes[k_family_at] == 6) {
        asio::ip::address_v6::bytes_type b{};
        std::copy_n(raw.begin(), 16, b.begin());
        const asio::ip::address_v6 v6(b);
        if (v6.is_v4_mapped()) return std::nullopt;  // written as IPv4 by every encoder
        address = v6;
    } else {
        return std::nullopt;
    }
    // Neither can be the source address of a real sender.
    if (address.is_unspecified() || address.is_multicast()) return std::nullopt;
    return Answer{*id, {address, port}};
}

} // namespace p2p::address_probe
