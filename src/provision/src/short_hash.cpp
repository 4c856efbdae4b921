// FNV-1a over the UTF-8 bytes, cut to eight hex digits.
#include "provision/short_hash.hpp"

#include <cstdint>
#include <cstdio>

namespace provision {

std::string short_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(digits, 8);
}

} // namespace provision
