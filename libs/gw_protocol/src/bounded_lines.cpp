// Texts of the line reader's errors and the UTF-8 check every line passes before it is
// handed out.
#include "gw_protocol/bounded_lines.hpp"

#include "core/utf8.hpp"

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
    auto fault = core::utf8::first_fault(bytes);
    if (!fault) return std::nullopt;
    return Utf8Error{fault->index, fault->length};
}

} // namespace gw_protocol
