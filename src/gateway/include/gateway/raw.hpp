// Raw JSON pieces of daemon lines: members stay the exact text the daemon sent and are
// decoded only where a caller needs them (ids, method names, cursors, versions).
#pragma once

#include "gateway/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// A validated JSON text in its own buffer.
struct OwnedRaw {
    std::string text;
    bool operator==(const OwnedRaw&) const = default;
};

// What a request ends with: the daemon's raw result, or the failure.
using Answer = std::expected<OwnedRaw, GatewayError>;

// The content of a raw JSON string: it refers to the raw text itself when the string has
// no escape sequence, and owns an unescaped copy otherwise.
class RawText {
public:
    static RawText borrowed(std::string_view v) { return RawText(v, {}, true); }
    static RawText owned(std::string v) { return RawText({}, std::move(v), false); }
    std::string_view view() const { return m_borrowed ? m_view : std::string_view(m_owned); }
    bool is_borrowed() const { return m_borrowed; }
    std::string str() const { return std::string(view()); }
    bool operator==(std::string_view other) const { return view() == other; }

private:
    RawText(std::string_view v, std::string o, bool b) : m_view(v), m_owned(std::move(o)), m_borrowed(b) {}
    std::string_view m_view;
    std::string m_owned;
    bool m_borrowed;
};

// The decoded content when the raw value is a JSON string; nothing otherwise.
[[nodiscard]] std::optional<RawText> raw_str(std::optional<std::string_view> raw);

// The value when the raw value is a JSON integer from 0 to 18446744073709551615 (white
// space around it allowed); nothing for strings, negatives, fractions and exponents.
[[nodiscard]] std::optional<std::uint64_t> raw_u64(std::optional<std::string_view> raw);

// The compact JSON text of a value, in the value's own key order.
[[nodiscard]] OwnedRaw raw_json(const nlohmann::json& value);
[[nodiscard]] OwnedRaw raw_json(const nlohmann::ordered_json& value);

// The raw value "null".
[[nodiscard]] OwnedRaw raw_null();

// An answer as a JSON value: an error passes through; a raw text that does not decode is
// the transport error "undecodable answer: <reader's message>".
[[nodiscard]] std::expected<nlohmann::json, GatewayError> decoded(const Answer& answer);

} // namespace gateway
