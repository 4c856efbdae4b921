// The page's form of the machine list, the site's records converted, and approval codes.
#include "machines/list.hpp"

#include "machines/session.hpp"

#include "gw_protocol/endpoint_key.hpp"
#include "util/text.hpp"

#include <core/log.hpp>

namespace machines {

namespace json = core::json;

namespace {

// Converts the machine list between its forms: from_wire turns the site's records into
// AccountMachine values, view joins them with the session's shared fields, and serialize and
// write_json render the result. Alongside it, normalize_code tidies approval codes. Apart from the
// session snapshot taken in view, the functions work on their arguments alone.
template <class T>
json::OrderedValue optional_value(const std::optional<T>& v) {
    return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    // Counts lead bytes and skips their continuation bytes, so a cut falls between characters: one
    // character of "éa" is two bytes. Text shorter than n comes back whole.
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

} // namespace

// Absent optionals are written as null, so the five keys are present in every result. A member
// added here belongs in write_json too, which names the same keys in the same order.
json::OrderedValue AccountMachines::serialize() const {
    json::OrderedValue out = json::OrderedValue::object();
    json::OrderedValue list = json::OrderedValue::array();
    for (const AccountMachine& m : machines) list.push_back(to_json(m));
    out["machines"] = std::move(list);
    out["fetched_at_ms"] = optional_value(fetched_at_ms);
    out["error"] = optional_value(error);
    out["local_endpoint_id"] = optional_value(local_endpoint_id);
    out["link_error"] = optional_value(link_error);
    return out;
}

void write_json(json::Writer& writer, const AccountMachines& list) {
    json::write_object(writer, json::member("machines", list.machines), json::member("fetched_at_ms", list.fetched_at_ms),
                       json::member("error", list.error), json::member("local_endpoint_id", list.local_endpoint_id),
                       json::member("link_error", list.link_error));
}

AccountMachines view(std::vector<AccountMachine> machines, std::optional<std::int64_t> fetched_at_ms,
                     std::optional<std::string> error) {
    // The moves below take from this local object, so the session itself keeps its values.
    Session s = session::snapshot();
    return AccountMachines{std::move(machines), fetched_at_ms, std::move(error), std::move(s.local_endpoint_id),
                           std::move(s.link_error)};
}

// The result may be shorter than the input, since a bad id drops its record, and duplicates are
// not merged.
std::vector<AccountMachine> from_wire(const std::vector<WireMachine>& wire) {
    std::vector<AccountMachine> out;
    for (const WireMachine& w : wire) {
        std::string id(util::trim_white_space(w.id));
        // Lowercased before the id is checked and stored, so "AB12" and "ab12" lead to the same
        // host id; MachineBook compares host ids exactly.
        for (char& c : id) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (!gw_protocol::parse_endpoint_key(id)) {
            core::log::warn("machines", "account machines: the site listed a machine with a bad id; skipping it",
                            {{"id", w.id}});
            continue;
        }
        std::string label;
        if (w.label) label = std::string(util::trim_white_space(*w.label));
        // A missing label and one of only white space both fall back to the id's first eight
        // characters.
        if (label.empty()) label = first_chars(id, 8);
        out.push_back(AccountMachine{id, "p2p:" + id, std::move(label), w.relays, w.online, w.last_seen_at_ms});
    }
    return out;
}

// Keeps ASCII letters and digits, uppercases the letters and drops the rest, so "abcd 1234" and
// "ABCD-1234" both give "ABCD-1234".
std::string normalize_code(std::string_view code) {
    std::string kept;
    for (char c : code) {
        if (c >= '0' && c <= '9') kept.push_back(c);
        else if (c >= 'A' && c <= 'Z') kept.push_back(c);
        else if (c >= 'a' && c <= 'z') kept.push_back(static_cast<char>(c - 'a' + 'A'));
    }
    // Any other length comes back without a dash, and possibly empty: "abc-12" gives "ABC12".
    // Rejecting such a code is left to the caller.
    if (kept.size() != 8) return kept;
    return kept.substr(0, 4) + "-" + kept.substr(4);
}

} // namespace machines
