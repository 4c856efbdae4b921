// Unicode scalar values of UTF-8 text: the scalar at the start of a run, the White_Space
// property and the C0 and C1 control characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace core::unicode {

// One Unicode scalar value and the bytes it takes.
struct Scalar {
    char32_t value = 0;
    std::size_t width = 1;
};

// The scalar at the start of `bytes`, which must not be empty; a byte that begins no
// well-formed sequence reads as U+FFFD, one byte wide.
Scalar scalar_at(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// C0 and C1 control characters (U+0000 to U+001F, U+007F to U+009F).
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

} // namespace core::unicode
