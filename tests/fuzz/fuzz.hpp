// What every fuzz target shares: the libFuzzer entry point's declaration and a check of a
// property that aborts with its message, so that libFuzzer keeps the input as a crash and
// the replay test fails naming the file.
#pragma once

// Every fuzz target is compiled with Asio's aligned allocation fixed (kf_asio): without it
// the targets that use Asio's recycling allocator stop at their first input under
// AddressSanitizer (cmake/asio-allocation.cmake), and the replays, which run without it,
// would never tell.
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC) || ASIO_HAS_STD_ALIGNED_ALLOC != 1
#error "fuzz targets are compiled with ASIO_HAS_STD_ALIGNED_ALLOC=1 (KF_ASIO_DEFINITIONS, cmake/kf.cmake)"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kf_fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes bytes off the front of the input to steer a target (chunk sizes, limits, choices).
class Steer {
public:
    Steer(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::uint8_t byte() {
        if (m_size == 0) return 0;
        --m_size;
        return *m_data++;
    }
    // A number from 0 to 65535 from two bytes.
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::string_view rest() const { return text_of(m_data, m_size); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

} // namespace kf_fuzz

#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) ::kf_fuzz::property_failed(#cond, __FILE__, __LINE__);                     \
    } while (0)
