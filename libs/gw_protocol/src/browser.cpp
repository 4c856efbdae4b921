// Loopback host check: only the three usual spellings count, nothing else of 127/8.
// The "browser.request" record, read on the strict reader.
#include "gw_protocol/browser.hpp"

#include <array>

namespace gw_protocol::browser {

// Decides whether a host text names the local machine, and turns a request's JSON text into a
// record. The host check strips square brackets from both ends, lowers ASCII case in a fixed
// buffer and compares the result with three spellings. The record reader peeks at the first
// character: an object goes through a key-by-key pass that keeps the known keys and refuses a
// repeated one, while other text goes to the general parser. Both paths yield one JSON value,
// which a field table then checks and copies into the record.
bool is_loopback_host(std::string_view host) noexcept {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (host.size() > 9) return false;
    char buf[9];
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view lower(buf, host.size());
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

namespace {

namespace json = core::json;

constexpr std::string_view k_name = "BrowserRequest";
// A key's position here is also its slot in the seen array of own_keys, and a name not listed is
// dropped before read_record gets the object.
constexpr std::array<std::string_view, 5> k_keys{"session_id", "op", "args", "deadline_ms", "origins"};

json::Result<json::Value> read_object(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    return v;
}

// The record's own keys of an object text, each at most once; other keys are skipped
// unread. Values below the top level keep the reader's usual rule for repeated keys.
json::Result<json::Value> own_keys(std::string_view text) {
    json::TextReader r(text);
    if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
    json::Value out = json::Value::object();
    std::array<bool, k_keys.size()> seen{};
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::size_t i = 0;
        while (i < k_keys.size() && k_keys[i] != **key) ++i;
        if (i == k_keys.size()) {
            if (auto skipped = r.raw_value(); !skipped) return std::unexpected(skipped.error());
            continue;
        }
        if (seen[i]) return std::unexpected(r.error("duplicate field `" + std::string(k_keys[i]) + "`"));
        seen[i] = true;
        auto v = r.value();
        if (!v) return std::unexpected(v.error());
        out[std::string(k_keys[i])] = std::move(*v);
    }
    if (auto s = r.end(); !s) return std::unexpected(s.error());
    return out;
}

} // namespace

json::Result<BrowserRequest> BrowserRequest::read(std::string_view text) {
    json::Value value;
    {
        json::TextReader probe(text);
        // The probe is a reader of its own, so own_keys still starts at the beginning of the text.
        // Other kinds of value have no top-level keys to check for repeats, and read_record judges
        // their shape.
        if (probe.peek() == '{') {
            auto v = own_keys(text);
            if (!v) return std::unexpected(v.error());
            value = std::move(*v);
        } else {
            auto v = json::parse(text);
            if (!v) return std::unexpected(v.error());
            value = std::move(*v);
        }
    }
    BrowserRequest out;
    auto s = json::read_record(value, k_name,
                               {json::required("session_id", out.session_id), json::required("op", out.op),
                                json::defaulted("args", out.args, read_object),
                                json::required("deadline_ms", out.deadline_ms), json::defaulted("origins", out.origins)},
                               json::UnknownKeys::ignore);
    if (!s) return std::unexpected(s.error());
    return out;
}

} // namespace gw_protocol::browser
