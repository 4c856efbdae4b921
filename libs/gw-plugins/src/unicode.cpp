// CodePoint stepping over UTF-8 for the manifest checks.
#include "unicode.hpp"

#include "core/utf8.hpp"

namespace manifest::unicode {

// Decodes the character at the front of a UTF-8 view and builds counting, trimming and white-space
// search on that step. The loops advance by the returned width, so it must not be 0: an unexpected
// sequence width yields U+FFFD and one byte, which also makes the loops end on malformed text.
CodePoint scalar_at(std::string_view s) {
    std::size_t width = core::utf8::sequence_width(s);
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (width) {
    case 1: return {b(0), 1};
    case 2: return {char32_t((b(0) & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    case 3: return {char32_t((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    case 4: return {char32_t((b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
    default: return {U'\uFFFD', 1};
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += scalar_at(s.substr(i)).width;
    return n;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto c = scalar_at(s.substr(begin));
        if (!is_white_space(c.value)) break;
        begin += c.width;
    }
    // Scans forward and remembers the end of the last character that is not white space. For " a b
    // " begin is 1 and last_kept goes from 2 to 4, giving "a b".
    std::size_t end = begin, last_kept = begin;
    while (end < s.size()) {
        auto c = scalar_at(s.substr(end));
        end += c.width;
        if (!is_white_space(c.value)) last_kept = end;
    }
    return s.substr(begin, last_kept - begin);
}

bool has_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = scalar_at(s.substr(i));
        if (is_white_space(c.value)) return true;
        i += c.width;
    }
    return false;
}

} // namespace manifest::unicode
