// The text and kind of indexed items: the character classes the index works with (Unicode
// White_Space and alphanumeric, from tables generated at build time out of the checked-in
// Unicode data), the three text functions every indexed text passes through, the item rule
// that gives a completed item its kind and text, and the shortening of command lines.
// Every text returned here is free of U+0001 and U+0002, the characters that mark matches
// in snippets.
#pragma once

#include "history_index/records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace history_index {

bool is_white_space(char32_t c);
// Letters and digits in the Unicode sense: Alphabetic, or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// The scalar value at the start of UTF-8 text and its width in bytes; a byte that starts
// no well-formed sequence reads as U+FFFD of width 1.
struct Decoded {
    char32_t value;
    std::size_t width;
};
Decoded decode_utf8(std::string_view text);

// Text without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text);

// The first line after leading white space ("\r" before its "\n" dropped), without
// U+0001/U+0002, at most 200 characters; trailing white space stays.
std::string first_line(std::string_view text);
// At most `limit` bytes, cut back to a character boundary, then without U+0001/U+0002.
std::string cap(std::string_view text, std::size_t limit);
// The text of a message item: its content blocks' pieces joined with "\n".
std::string item_text(const Item& item);
// A command line without its shell wrapper and a leading "cd <dir> && ".
std::string shorten_command(std::string_view command);

struct ItemText {
    std::string kind;
    std::string text;
    bool operator==(const ItemText&) const = default;
};
// The kind and text of a completed item by its "type"; none for other types and for a
// type whose needed key is absent.
std::optional<ItemText> item_rule(const Item& item);

} // namespace history_index
