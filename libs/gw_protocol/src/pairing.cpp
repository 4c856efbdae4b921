// Pairing string reader and writer. The payload is read key by key with the strict JSON
// reader so that duplicate fields are caught and every fault names its position.
#include "gw_protocol/pairing.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"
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
    // U+0085 and U+00A0.
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        unsigned char c1 = b(1), c2 = b(2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
        // The third byte covers U+2000 to U+200A, then U+2028, U+2029 and U+202F. The range needs
        // no lower bound in valid UTF-8, where continuation bytes start at 0x80.
        if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

// Tries tails of one to three bytes and accepts one only if ws_front takes all of it. For text
// ending in U+3000 the tails 80 and 80 80 give 0, and E3 80 80 then gives 3.
std::size_t ws_back(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (ws_front(tail) == n) return n;
    }
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = ws_front(s)) s.remove_prefix(n);
    while (std::size_t n = ws_back(s)) s.remove_suffix(n);
    return s;
}

} // namespace

namespace pairing {

std::expected<Pairing, std::string> decode(std::string_view text) {
    std::string_view s = trim_unicode(text);
    std::string_view payload;
    if (s.starts_with(k_pairing_prefix)) {
        payload = s.substr(k_pairing_prefix.size());
    } else if (s.starts_with(k_legacy_pairing_prefix)) {
        payload = s.substr(k_legacy_pairing_prefix.size());
    } else {
        return std::unexpected(std::string("pairing string must start with kestrafinp2p1:"));
    }
    auto bytes = detail::base64url_decode(payload);
    if (!bytes) return std::unexpected("pairing string is not valid base64url: " + bytes.error());
    // Only a view into bytes, which therefore has to stay alive until the reader is done.
    std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());

    Pairing out;
    // A lambda, so that the early returns inside carry the JSON reader's own error; the one call
    // below turns them into text with the common prefix.
    auto read = [&]() -> core::json::Status {
        core::json::TextReader r(json);
        KF_TRY_VOID(r.begin_object("struct Pairing"));
        // Presence is tracked apart from the values because an empty id or an empty relay list is
        // still present. Both pass here; whether they are usable is settled in endpoint().
        bool seen_id = false, seen_relays = false, seen_token = false;
        auto once = [&](bool& seen, std::string_view key) -> core::json::Status {
            if (seen) return std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
            seen = true;
            return {};
        };
        while (true) {
            auto key = KF_TRY(r.next_key());
            if (!key) break;
            if (*key == "id") {
                KF_TRY_VOID(once(seen_id, "id"));
                out.id = KF_TRY(r.string());
            } else if (*key == "relays") {
                KF_TRY_VOID(once(seen_relays, "relays"));
                KF_TRY_VOID(r.begin_array("a sequence"));
                out.relays.clear();
                while (KF_TRY(r.next_element())) out.relays.push_back(KF_TRY(r.string()));
            } else if (*key == "token") {
                KF_TRY_VOID(once(seen_token, "token"));
                // Only null can start with "n", and reading the value checks the rest of the word.
                // A null token ends up the same as a missing one, so encode leaves the key out,
                // yet it counts as seen and a second token is a duplicate.
                if (r.peek() == 'n') {
                    auto v = KF_TRY(r.value());
                    if (!v.is_null()) return std::unexpected(r.error(core::json::invalid_type(v, "a string").message));
                    out.token.reset();
                } else {
                    out.token = KF_TRY(r.string());
                }
            } else {
                // Further keys are kept with their values so that encode can write them out again.
                // Unlike the three known fields, a repeated one is no error: the last value wins.
                out.extra[*key] = KF_TRY(r.value());
            }
        }
        if (!seen_id) return std::unexpected(r.error("missing field `id`"));
        if (!seen_relays) return std::unexpected(r.error("missing field `relays`"));
        return r.end();
    };
    if (auto s = read(); !s) return std::unexpected("bad pairing payload: " + s.error().text());
    return out;
}

// Writes id, relays, token and then the further keys in byte order, whatever order they were read
// in. decode keeps the three known names out of extra, and a record built in code must do
// likewise: a second "id" would make decode fail on a duplicate field.
std::string encode(const Pairing& p) {
    core::json::Writer w;
    w.begin_object();
    w.field("id", p.id);
    w.key("relays");
    w.begin_array();
    for (const auto& r : p.relays) w.string(r);
    w.end_array();
    if (p.token) w.field("token", *p.token);
    for (const auto& [key, value] : p.extra) {
        w.key(key);
        w.value(value);
    }
    w.end_object();
    std::string json;
    if (auto text = std::move(w).finish()) {
        json = std::move(*text);
    } else {
        // Only text that is not UTF-8 fails the writer; such a record can only have been
        // built in code, and replacing the bad bytes keeps encoding total.
        nlohmann::json j{{"id", p.id}, {"relays", p.relays}};
        // Put together by hand because an nlohmann object sorts its keys, which could place a
        // further key before "id". This keeps the order of the normal path.
        json = "{\"id\":" + j["id"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
               ",\"relays\":" + j["relays"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (p.token) json += ",\"token\":" + nlohmann::json(*p.token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        for (const auto& [key, value] : p.extra) {
            json += "," + nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ":" +
                    value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        json += "}";
    }
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    return std::string(k_pairing_prefix) + detail::base64url_encode(bytes);
}

} // namespace pairing

// Makes the checks that decode leaves out, the id first and then the relays in order. One bad
// relay fails the whole address, even when others would parse.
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
    // Reached with an empty list only if the pairing had no relays, since each entry above is
    // either added or ends the call.
    if (out.relays.empty()) return std::unexpected(std::string("pairing has no relay urls"));
    return out;
}

} // namespace gw_protocol
