#pragma once
// ASCII character classes of manifest names, versions and conditions. A byte or code point
// outside ASCII is none of them, whatever the locale says.

namespace manifest {

constexpr bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(char32_t c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

} // namespace manifest
