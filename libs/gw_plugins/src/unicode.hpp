// Unicode scalar values of UTF-8 text for the manifest checks: white space by the Unicode
// White_Space property, the scalar count, and trimming. Texts come from parsed JSON and so
// are well-formed; a stray byte counts as one scalar that is not white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace manifest::unicode {

struct CodePoint {
    char32_t value = 0;
    std::size_t width = 1;
};

// The scalar at the start of `s`, which must not be empty.
CodePoint scalar_at(std::string_view s);
bool is_white_space(char32_t c);
// C0 and C1 control characters (U+0000 to U+001F, U+007F to U+009F).
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
std::size_t scalar_count(std::string_view s);
std::string_view trim_white_space(std::string_view s);
bool has_white_space(std::string_view s);

} // namespace manifest::unicode
