// Raw value helpers on top of the strict JSON reader.
#include "gateway/raw.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"

#include <limits>

namespace gateway {

// Accepts one JSON string with optional whitespace around it and nothing after it. Without a
// backslash the raw characters are already the value, so a view into the caller's text is used;
// otherwise the unescaped copy is.
std::optional<RawText> raw_str(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    std::string_view s = *raw;
    std::size_t b = s.find_first_not_of(" \t\n\r");
    if (b == std::string_view::npos || s[b] != '"') return std::nullopt;
    core::json::TextReader r(s);
    auto text = r.string();
    if (!text || !r.end()) return std::nullopt;
    std::size_t e = s.find_last_not_of(" \t\n\r");
    // The reader has checked the whole text, so e is the closing quote. For ` "ab" ` b is 1 and e
    // is 4, which leaves the 2 characters from index 2.
    std::string_view inner = s.substr(b + 1, e - b - 1);
    if (inner.find('\\') == std::string_view::npos) return RawText::borrowed(inner);
    return RawText::owned(std::move(*text));
}

// Takes plain decimal digits with optional whitespace around them: "0" is accepted, while "007",
// "-1" and "1.0" give nothing.
std::optional<std::uint64_t> raw_u64(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    std::string_view s = *raw;
    std::size_t b = s.find_first_not_of(" \t\n\r");
    if (b == std::string_view::npos) return std::nullopt;
    std::size_t e = s.find_last_not_of(" \t\n\r");
    s = s.substr(b, e - b + 1);
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a digit 5
        // still fits and gives the maximum, while a 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {

template <class V>
OwnedRaw compact(const V& value) {
    if (auto text = core::json::write_compact(value)) return OwnedRaw{std::move(*text)};
    // Only strings that are not UTF-8 make the writer refuse; they are replaced rather
    // than letting an event or answer go missing.
    return OwnedRaw{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

} // namespace

OwnedRaw raw_json(const nlohmann::json& value) { return compact(value); }
OwnedRaw raw_json(const nlohmann::ordered_json& value) { return compact(value); }

OwnedRaw raw_null() { return OwnedRaw{"null"}; }

// An error already in the answer passes through unchanged; text that does not parse becomes a
// transport error.
std::expected<nlohmann::json, GatewayError> decoded(const Answer& answer) {
    if (!answer) return std::unexpected(answer.error());
    auto v = core::json::parse(answer->text);
    if (!v) return std::unexpected(GatewayError::transport("undecodable answer: " + v.error().text()));
    return std::move(*v);
}

} // namespace gateway
