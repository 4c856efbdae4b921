// UTF-8 checks and trims of Unicode White_Space for values the user types or the
// environment holds.
#include "util/text.hpp"

#include <cstdint>
#include <optional>

namespace util {
namespace {

// Decodes one code point at `i`, advancing it; nullopt on a malformed sequence.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!decode(text, i)) return false;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t i = 0;
    std::size_t begin = text.size();
    std::size_t end = 0;
    while (i < text.size()) {
        std::size_t at = i;
        auto cp = decode(text, i);
        if (!cp) {
            // Not UTF-8 from here on: keep the rest as it is.
            if (begin == text.size()) begin = at;
            end = text.size();
            break;
        }
        if (!is_white_space(*cp)) {
            if (begin == text.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

} // namespace util
