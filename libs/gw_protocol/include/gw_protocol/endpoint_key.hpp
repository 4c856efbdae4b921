// Endpoint public keys of the peer-to-peer endpoint: their text forms (64 lower-case
// hex digits, or unpadded base32) and the check that 32 bytes are an Ed25519 point.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace gw_protocol {

using EndpointKey = std::array<std::uint8_t, 32>;

// Hashing for unordered containers keyed by endpoint keys. The keys are curve points
// chosen by their owners, so the hash is for spreading only, never for trust.
struct EndpointKeyHash {
    std::size_t operator()(const EndpointKey& key) const noexcept {
        std::size_t h;
        std::memcpy(&h, key.data(), sizeof h);
        return h;
    }
};

// Whether the 32 bytes are the compressed form of a point on the Ed25519 curve (the
// y coordinate, bit 255 the sign of x, decompresses). Small-order points and
// non-canonical y encodings decompress too and count as valid.
[[nodiscard]] bool is_ed25519_point(const EndpointKey& key);

// Parses a key text: exactly 64 characters are lower-case hex; any other length is
// unpadded base32 (letters in either case) that must give 32 bytes. Fails with the
// parser's description of the fault.
[[nodiscard]] std::expected<EndpointKey, std::string> parse_endpoint_key(std::string_view text);

// The key's text form: 64 lower-case hex digits.
[[nodiscard]] std::string endpoint_key_text(const EndpointKey& key);

} // namespace gw_protocol
