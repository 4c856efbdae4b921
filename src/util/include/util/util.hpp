// Small helpers shared by every area: lowercase hexadecimal text of bytes and the
// wall-clock time in milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util {

// Two lowercase digits per byte, high half first.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

// Whole milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point time);

} // namespace util
