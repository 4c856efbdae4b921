/*
 * Turns path messages into signed bytes and back. Encoding writes a fixed head (magic, kind,
 * sender, receiver, nonce), a body that depends on the kind, and a signature over all of it.
 * Reading goes the other way in two stages: the layout is parsed strictly, then the signature is
 * checked against the sender key found in the message. Both directions share the address field
 * format and the signed prefix, so a change to either must be made on both sides.
 */
#include "p2p/path_message.hpp"

#include "p2p/address_probe.hpp"

#include <algorithm>
#include <string_view>

namespace p2p::path_message {
namespace {

// Put before the signed bytes but never sent, so a signature the same key made for another purpose
// does not pass as one for a path message.
constexpr std::string_view k_context = "kestrafin-path/1";
constexpr std::size_t k_signature = 64;

// Writes a family byte (4 or 6), the port high byte first, then the address. Port 4660 (0x1234)
// becomes 0x12, 0x34. Without an endpoint the field stays all zero.
void put_address(std::vector<std::uint8_t>& out, const std::optional<asio::ip::udp::endpoint>& endpoint) {
    std::array<std::uint8_t, k_address_size> raw{};
    if (endpoint) {
        const auto ep = address_probe::canonical(*endpoint);
        raw[1] = static_cast<std::uint8_t>(ep.port() >> 8);
        raw[2] = static_cast<std::uint8_t>(ep.port() & 0xff);
        if (ep.address().is_v4()) {
            raw[0] = 4;
            const auto b = ep.address().to_v4().to_bytes();
            std::copy(b.begin(), b.end(), raw.begin() + 3);
        } else {
            raw[0] = 6;
            const auto b = ep.address().to_v6().to_bytes();
            std::copy(b.begin(), b.end(), raw.begin() + 3);
        }
    }
    out.insert(out.end(), raw.begin(), raw.end());
}

// An address field; nothing (not an error) for the all-zero field of a message through
// the relay.
std::optional<std::optional<asio::ip::udp::endpoint>> get_address(std::span<const std::uint8_t> raw) {
    const bool zero = std::all_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0; });
    // The outer optional says whether the field is well formed, the inner one whether it holds an
    // address.
    if (zero) return std::optional<asio::ip::udp::endpoint>{};
    const std::uint16_t port = static_cast<std::uint16_t>((raw[1] << 8) | raw[2]);
    asio::ip::address address;
    if (raw[0] == 4) {
        // An IPv4 address fills bytes 3 to 6; the rest must be zero, so that it has just one
        // encoding.
        if (!std::all_of(raw.begin() + 7, raw.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(raw.begin() + 3, 4, b.begin());
        address = asio::ip::address_v4(b);
    } else if (raw[0] == 6) {
        asio::ip::address_v6::bytes_type b{};
        std::copy_n(raw.begin() + 3, 16, b.begin());
        const asio::ip::address_v6 v6(b);
        // IPv4 has its own family byte, so the mapped form is refused as a second spelling.
        if (v6.is_v4_mapped()) return std::nullopt;
        address = v6;
    } else {
        return std::nullopt;
    }
    asio::ip::udp::endpoint ep(address, port);
    if (!usable_candidate(ep)) return std::nullopt;
    return std::optional<asio::ip::udp::endpoint>{ep};
}

std::vector<std::uint8_t> signed_part(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out(k_context.begin(), k_context.end());
    out.push_back(0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

bool has_magic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= k_magic.size() && std::equal(k_magic.begin(), k_magic.end(), bytes.begin());
}

bool usable_candidate(const asio::ip::udp::endpoint& endpoint) {
    const auto ep = address_probe::canonical(endpoint);
    const auto& a = ep.address();
    if (ep.port() == 0 || a.is_unspecified() || a.is_multicast()) return false;
    if (a.is_v4()) return a.to_v4() != asio::ip::address_v4::broadcast();
    const auto b = a.to_v6().to_bytes();
    // The IPv6 discard-only prefix, 100::/64: packets sent there go nowhere.
    const bool discard = b[0] == 0x01 && std::all_of(b.begin() + 1, b.begin() + 8, [](std::uint8_t x) { return x == 0; });
    return !discard;
}

std::vector<std::uint8_t> encode(const Message& message, const SecretKey& key) {
    std::vector<std::uint8_t> out(k_magic.begin(), k_magic.end());
    out.push_back(static_cast<std::uint8_t>(message.kind));
    out.insert(out.end(), message.sender.begin(), message.sender.end());
    out.insert(out.end(), message.receiver.begin(), message.receiver.end());
    out.insert(out.end(), message.nonce.begin(), message.nonce.end());
    switch (message.kind) {
    case Kind::candidates: {
        // Candidates beyond the limit are dropped silently, so the order of the list decides which
        // are sent.
        const std::size_t count = std::min(message.candidates.size(), k_max_candidates);
        out.push_back(message.answer_wanted ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(count));
        for (std::size_t i = 0; i < count; ++i) put_address(out, message.candidates[i]);
        break;
    }
    case Kind::probe:
        put_address(out, message.destination);
        break;
    case Kind::answer:
        put_address(out, message.observed);
        break;
    }
    // Must come after the whole body is written, since the signature covers every byte before it.
    const auto signature = key.sign(signed_part(out));
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

// Checks the layout only; who sent the message is not proven until `open` has verified the
// signature.
std::optional<Message> decode(std::span<const std::uint8_t> bytes) {
    // Keeps the fixed offsets and the subtraction for the body below within the buffer.
    if (bytes.size() < k_head_size + k_signature || !has_magic(bytes)) return std::nullopt;
    Message m;
    const std::uint8_t kind = bytes[4];
    if (kind < 1 || kind > 3) return std::nullopt;
    m.kind = static_cast<Kind>(kind);
    std::copy_n(bytes.begin() + 5, 32, m.sender.begin());
    std::copy_n(bytes.begin() + 37, 32, m.receiver.begin());
    std::copy_n(bytes.begin() + 69, 16, m.nonce.begin());
    auto body = bytes.subspan(k_head_size, bytes.size() - k_head_size - k_signature);
    if (m.kind == Kind::candidates) {
        if (body.size() < 2 || body[0] > 1) return std::nullopt;
        m.answer_wanted = body[0] == 1;
        const std::size_t count = body[1];
        // The length must match exactly: two candidates need 2 + 2 * k_address_size bytes, and
        // trailing bytes are refused.
        if (count > k_max_candidates || body.size() != 2 + count * k_address_size) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) {
            auto address = get_address(body.subspan(2 + i * k_address_size, k_address_size));
            // One empty or unusable entry rejects the whole message, whereas a probe or answer may
            // leave its address empty.
            if (!address || !*address) return std::nullopt;
            m.candidates.push_back(**address);
        }
        return m;
    }
    if (body.size() != k_address_size) return std::nullopt;
    auto address = get_address(body);
    if (!address) return std::nullopt;
    // None: through the relay.
    if (m.kind == Kind::probe) {
        m.destination = *address;
    } else {
        m.observed = *address;
    }
    return m;
}

// Success proves that the sender's key signed these bytes; comparing the receiver and the nonce is
// left to the caller.
std::optional<Message> open(std::span<const std::uint8_t> bytes) {
    auto m = decode(bytes);
    if (!m) return std::nullopt;
    Signature signature{};
    std::copy_n(bytes.end() - k_signature, k_signature, signature.begin());
    const auto signed_bytes = signed_part(bytes.first(bytes.size() - k_signature));
    if (!verify_signature(m->sender, signed_bytes, signature)) return std::nullopt;
    return m;
}

} // namespace p2p::path_message
