// Texts of the line reader's errors and the UTF-8 check every line passes before it is
// handed out.
#include "gw_protocol/bounded_lines.hpp"

#include <fmt/format.h>

namespace gw_protocol {

std::string Utf8Error::text() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string LineError::text() const {
    switch (m_kind) {
    case Kind::frame_too_large: return std::string(FrameTooLarge::text);
    case Kind::invalid_utf8: return m_utf8.text();
    case Kind::read: break;
    }
    return m_code.message();
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The sequence length and the allowed range of its second byte (which rules out
        // overlong forms, surrogates and code points above U+10FFFF).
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
            return Utf8Error{i, 1};
        }
        // Count the bytes that continue the sequence correctly; a wrong byte ends the bad
        // sequence before it, the end of input makes the sequence incomplete.
        std::size_t good = 1;
        for (; good < width; ++good) {
            if (i + good >= n) return Utf8Error{i, std::nullopt};
            unsigned char c = s[i + good];
            unsigned char min = good == 1 ? lo : 0x80;
            unsigned char max = good == 1 ? hi : 0xBF;
            if (c < min || c > max) return Utf8Error{i, good};
        }
        i += width;
    }
    return std::nullopt;
}

} // namespace gw_protocol
