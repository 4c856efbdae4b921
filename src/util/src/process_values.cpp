// The instance id and the activity epoch, each built once under its own guard.
#include "util/process_values.hpp"

#include "util/util.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace gateway::app_instance {

const std::string& INSTANCE() {
    static const std::string id = [] {
        // Safe to call repeatedly; only its random source is used here, which works
        // even when the call reports that the library was initialised already.
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, crypto_shorthash_KEYBYTES> key{};
        randombytes_buf(key.data(), key.size());
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        unsigned __int128 wide = static_cast<unsigned __int128>(nanos < 0 ? 0 : nanos);
        std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        std::array<unsigned char, sizeof(wide) + sizeof(pid)> input{};
        std::memcpy(input.data(), &wide, sizeof(wide));
        std::memcpy(input.data() + sizeof(wide), &pid, sizeof(pid));
        std::array<unsigned char, crypto_shorthash_BYTES> hash{};
        crypto_shorthash(hash.data(), input.data(), input.size(), key.data());
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | hash[static_cast<std::size_t>(i)];
        std::array<std::uint8_t, 8> be{};
        for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
        return "app-" + util::hex(std::span<const std::uint8_t>(be));
    }();
    return id;
}

} // namespace gateway::app_instance

namespace gateway::activity_epoch {

std::chrono::steady_clock::time_point EPOCH() {
    static const auto epoch = std::chrono::steady_clock::now();
    return epoch;
}

} // namespace gateway::activity_epoch
