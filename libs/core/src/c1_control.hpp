// The C1 control characters U+0080 to U+009F are control characters as much as U+0000 to
// U+001F, and every quoted form of a text escapes them too. Their UTF-8 is C2 80 to C2 9F.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace core::detail {

// The code of the C1 control whose UTF-8 starts at text[at], when one does.
inline std::optional<unsigned char> c1_control_at(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || static_cast<unsigned char>(text[at]) != 0xC2) return std::nullopt;
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next < 0x80 || next > 0x9F) return std::nullopt;
    return next;
}

} // namespace core::detail
