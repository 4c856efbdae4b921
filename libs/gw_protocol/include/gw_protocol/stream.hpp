// The binary stream frame that terminals and device streams carry over a gateway
// stream: one kind byte, the payload length as 32-bit big-endian, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gw_protocol::stream {

inline constexpr std::size_t k_header_size = 5;

struct Header {
    std::uint8_t kind = 0;
    std::uint32_t length = 0;  // of the payload that follows
};

// Writes a frame's 5-byte head.
void write_header(std::span<std::uint8_t, k_header_size> out, std::uint8_t kind, std::uint32_t length);
// Reads a frame's 5-byte head.
[[nodiscard]] Header read_header(std::span<const std::uint8_t, k_header_size> in);

// One frame in a buffer of exactly 5 + payload.size() bytes. The payload must be under
// 4 GiB; a longer one is a programming error and aborts.
[[nodiscard]] std::vector<std::uint8_t> encode(std::uint8_t kind, std::span<const std::uint8_t> payload);

} // namespace gw_protocol::stream
