// The binary stream frame that terminals and device streams carry over a gateway
// stream: one kind byte, the payload length as 32-bit big-endian, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gw_protocol::stream {

inline constexpr std::size_t k_header_size = 5;

// One frame in a buffer of exactly 5 + payload.size() bytes. The payload must be under
// 4 GiB; a longer one is a programming error and aborts.
[[nodiscard]] std::vector<std::uint8_t> encode(std::uint8_t kind, std::span<const std::uint8_t> payload);

} // namespace gw_protocol::stream
