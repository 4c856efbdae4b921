// Pairing string reader and writer. The payload is read member by member with the span
// scanner so that duplicate fields are caught and every fault names its position.
#include "gw_protocol/pairing.hpp"

#include "gw_protocol/raw_json.hpp"
#include "pairing_codec.hpp"

#include <fmt/format.h>

namespace gw_protocol {
namespace {

// Length of the Unicode white-space character encoded at the front (or back) of the
// text, or 0 when it holds none there.
std::size_t ws_front(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0, the two white-space characters that take two bytes in UTF-8.
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        unsigned char c1 = b(1), c2 = b(2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
        if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

std::size_t ws_back(std::string_view s) {
    // Tries tails of one, two and three bytes and accepts one only if a single white-space
    // character fills it exactly. For a text ending in E2 80 89 the tails 89 and 80 89 match
    // nothing and the third gives 3.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (ws_front(tail) == n) return n;
    }
    return 0;
}

// Both loops end on empty text, since the two helpers return 0 for it; a text of white space alone
// comes back empty.
std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = ws_front(s)) s.remove_prefix(n);
    while (std::size_t n = ws_back(s)) s.remove_suffix(n);
    return s;
}

// The reader's words for a value of the wrong type.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
    }
}

raw_json::Error type_error(const nlohmann::json& v, std::string_view expected, std::size_t at) {
    return raw_json::Error{fmt::format("invalid type: {}, expected {}", describe(v), expected), at};
}

// The raw text is already known to be valid JSON; nlohmann only builds the value.
nlohmann::json value_of(std::string_view raw) { return nlohmann::json::parse(raw, nullptr, false); }

} // namespace

namespace pairing {

std::expected<Pairing, std::string> decode(std::string_view text) {
    // Trimming comes first so that white space picked up by copying hides neither the prefix nor
    // the end of the payload.
    std::string_view s = trim_unicode(text);
    std::string_view payload;
    if (s.starts_with(k_pairing_prefix)) {
        payload = s.substr(k_pairing_prefix.size());
    } else if (s.starts_with(k_legacy_pairing_prefix)) {
        // The legacy prefix is accepted for reading only; encode writes the current one.
        payload = s.substr(k_legacy_pairing_prefix.size());
    } else {
        return std::unexpected(std::string("pairing string must start with kestrafinp2p1:"));
    }
    auto bytes = detail::base64url_decode(payload);
    if (!bytes) return std::unexpected("pairing string is not valid base64url: " + bytes.error());
    // A view into bytes, which therefore has to outlive the walk and the error texts built from
    // it.
    std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());

    Pairing out;
    // Separate flags are needed because an empty id or an empty relay list is a present field,
    // which the values in out could not tell from a missing one.
    bool seen_id = false, seen_relays = false, seen_token = false;
    auto walked = raw_json::for_each_member(json, [&](const raw_json::Member& m) -> std::optional<raw_json::Error> {
        std::size_t value_at = static_cast<std::size_t>(m.value.data() - json.data()) + m.value.size() - 1;
        auto duplicate = [&](std::string_view key) {
            return raw_json::Error{fmt::format("duplicate field `{}`", key), m.key_end};
        };
        if (m.key == "id") {
            if (seen_id) return duplicate("id");
            seen_id = true;
            auto v = value_of(m.value);
            if (!v.is_string()) return type_error(v, "a string", value_at);
            out.id = v.get<std::string>();
        } else if (m.key == "relays") {
            if (seen_relays) return duplicate("relays");
            seen_relays = true;
            auto v = value_of(m.value);
            if (!v.is_array()) return type_error(v, "a sequence", value_at);
            out.relays.clear();
            for (auto& r : v) {
                // An entry has no offset of its own once parsed, so the error points at the end of
                // the whole list.
                if (!r.is_string()) return type_error(r, "a string", value_at);
                out.relays.push_back(r.get<std::string>());
            }
        } else if (m.key == "token") {
            if (seen_token) return duplicate("token");
            seen_token = true;
            auto v = value_of(m.value);
            // A null token is read the same as an absent one, but it still sets seen_token, so a
            // second token field is refused.
            if (v.is_null()) {
                out.token.reset();
            } else if (v.is_string()) {
                out.token = v.get<std::string>();
            } else {
                return type_error(v, "a string", value_at);
            }
        } else {
            // Unknown fields are kept so that encode can write them back. A repeated unknown key
            // is not an error: the later value replaces the earlier. The key is copied because its
            // view ends with the callback.
            out.extra[std::string(m.key)] = value_of(m.value);
        }
        return std::nullopt;
    });
    auto bad = [&](const raw_json::Error& e) { return std::unexpected("bad pairing payload: " + e.text(json)); };
    if (!walked) return bad(walked.error());
    // The walk has succeeded, so this is the object's closing brace, the place where a missing
    // field is reported.
    std::size_t last = json.find_last_not_of(" \t\n\r");
    if (!seen_id) return bad(raw_json::Error{"missing field `id`", last});
    if (!seen_relays) return bad(raw_json::Error{"missing field `relays`", last});
    return out;
}

std::string encode(const Pairing& p) {
    // The replace handler turns invalid UTF-8 into U+FFFD; the library's default handler would
    // throw instead.
    auto str = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    std::string json = "{\"id\":" + str(p.id) + ",\"relays\":[";
    for (std::size_t i = 0; i < p.relays.size(); ++i) {
        if (i) json += ',';
        json += str(p.relays[i]);
    }
    json += ']';
    if (p.token) json += ",\"token\":" + str(*p.token);
    // An extra entry named id or relays would put that key into the object twice, and decode would
    // then refuse the string. decode itself does not store those names here.
    for (const auto& [key, value] : p.extra) {
        json += ',' + str(key) + ':' + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    json += '}';
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    return std::string(k_pairing_prefix) + detail::base64url_encode(bytes);
}

} // namespace pairing

// The contents are checked here, not in decode, which looks at the types alone: a pairing can
// decode well and still fail for a bad id, a bad relay or an empty relay list. One bad relay fails
// the whole call, and the relays keep their order.
std::expected<PeerAddress, std::string> Pairing::endpoint() const {
    auto key = parse_endpoint_key(id);
    if (!key) return std::unexpected("bad endpoint id: " + key.error());
    PeerAddress out;
    out.key = *key;
    for (const auto& entry : relays) {
        auto parsed = url::Url::parse(entry);
        if (!parsed) return std::unexpected(fmt::format("bad relay url `{}`: {}", entry, parsed.error().message()));
        out.relays.push_back(std::move(*parsed));
    }
    if (out.relays.empty()) return std::unexpected(std::string("pairing has no relay urls"));
    return out;
}

} // namespace gw_protocol
