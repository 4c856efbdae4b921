// Stepping over UTF-8 by scalar values, and the White_Space property.
#include "core/unicode.hpp"

#include "core/utf8.hpp"

namespace core::unicode {

// The lead byte's marker bits are masked off and six bits are added for each following byte: C3 A9
// gives 3 << 6 | 0x29 = U+00E9. Any other width yields the replacement character and a step of one
// byte, so a caller that advances by the width still moves on.
Scalar scalar_at(std::string_view s) {
    std::size_t width = utf8::sequence_width(s);
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (width) {
    case 1: return {b(0), 1};
    case 2: return {char32_t((b(0) & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    case 3: return {char32_t((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    case 4: return {char32_t((b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
    default: return {U'\uFFFD', 1};
    }
}

// The upper bound U+200A leaves out the zero width space U+200B, which does not have the property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace core::unicode
