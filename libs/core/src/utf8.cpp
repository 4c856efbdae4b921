// UTF-8 sequence inspection (see the header).
#include "core/utf8.hpp"

namespace core::utf8 {

Sequence inspect(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    unsigned char b = s[0];
    if (b < 0x80) return {1, 0, false};
    // The sequence length and the allowed range of its second byte, which rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        width = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        width = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {0, 0, false};
    }
    for (std::size_t good = 1; good < width; ++good) {
        if (good >= n) return {0, good, true};
        unsigned char c = s[good];
        if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) return {0, good, false};
    }
    return {width, 0, false};
}

} // namespace core::utf8
