// Hexadecimal text and wall-clock milliseconds.
#include "util/util.hpp"

namespace util {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // For 0xAB, b >> 4 is 10 and b & 0xF is 11, which gives "ab".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string hex(std::string_view bytes) {
    // Viewing the characters as unsigned bytes keeps values from 0x80 up from becoming negative
    // indexes into digits.
    return hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    // Must come before the casts to unsigned, which would turn a negative count into a huge
    // number.
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

} // namespace util
