// Provider-add links: the parameters that preset a model provider, their checks and
// normalisation, and the host and address rules (`local_host`, `public_icon_ip`) that
// decide where base URLs and icons may point.
#include "gw_protocol/deep_link.hpp"

#include "url/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

namespace gw_protocol::deep_link {
namespace {

// Turns the query of a provider-add link into a checked map of parameters. Pairs are split and
// decoded first, then come the presence and size checks, the URL checks, and last the choice of
// the id and the shortening of name and models. A bad base URL or icon ends the parse with an
// error, while a bad website or keys link is only dropped. Two host rules serve the URL checks:
// local_host lets a base URL use plain http, and together with public_icon_ip it keeps icons off
// local and special addresses.
constexpr std::size_t k_max_key_bytes = 4096;
constexpr std::size_t k_max_name_bytes = 80;
constexpr std::size_t k_max_models = 200;

// Names outside this list are skipped before their value is decoded, so a link with extra
// parameters still parses.
constexpr std::array<std::string_view, 13> k_parameters = {
    "id", "preset", "name", "key", "region", "chat", "responses", "anthropic", "gemini", "website", "keys", "icon", "models",
};
constexpr std::array<std::string_view, 4> k_base_urls = {"chat", "responses", "anthropic", "gemini"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strict dotted-quad IPv4 or IPv6 text, without a zone.
std::optional<asio::ip::address> parse_ip(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    std::string s(text);
    std::array<unsigned char, 16> buf{};
    if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(buf.begin(), 4, b.begin());
        return asio::ip::address(asio::ip::address_v4(b));
    }
    if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(buf.begin(), 16, b.begin());
        return asio::ip::address(asio::ip::address_v6(b));
    }
    return std::nullopt;
}

bool in_v4(std::uint32_t a, std::uint32_t net, int prefix) {
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

bool local_v4(std::uint32_t a) {
    return in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) ||
           in_v4(a, v4(192, 168, 0, 0), 16);
}

// The mapped form is ten zero bytes, then FF FF, then the four IPv4 bytes that v4_tail reads, as
// in ::ffff:10.0.0.1.
bool is_v4_mapped(const asio::ip::address_v6::bytes_type& b) {
    return std::all_of(b.begin(), b.begin() + 10, [](unsigned char x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
}

std::uint32_t v4_tail(const asio::ip::address_v6::bytes_type& b) {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

// Unicode lower case, as far as it can matter for a text that is then split at every
// character that is not an ASCII letter or digit: ASCII letters, and the two non-ASCII
// characters whose lower case holds an ASCII letter (KELVIN SIGN, and the capital I with
// dot above, which becomes "i" and a combining dot).
std::string provider_id_from(std::string_view source) {
    std::vector<char32_t> cps;
    text::decode_utf8(source, cps);
    // The list starts with one empty piece so that back() is valid from the first character. A new
    // piece opens only after one with text, so a run of separators counts as one: "My API (EU)"
    // ends as "my-api-eu".
    std::vector<std::string> pieces(1);
    auto separate = [&] {
        if (!pieces.back().empty()) pieces.emplace_back();
    };
    for (char32_t c : cps) {
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c == 0x212A) c = U'k';
        if (c == 0x0130) {
            pieces.back().push_back('i');
            separate();  // the combining dot that follows is no ASCII letter
            continue;
        }
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
            pieces.back().push_back(static_cast<char>(c));
        else
            separate();
    }
    std::string out;
    for (auto& p : pieces) {
        if (p.empty()) continue;
        if (!out.empty()) out.push_back('-');
        out += p;
    }
    return out;
}

// Cuts valid UTF-8 to at most `max` bytes by removing whole characters from its end.
std::string cut_to(std::string s, std::size_t max) {
    if (s.size() <= max) return s;
    // s[end] is the first byte to go. While it is a continuation byte, the cut would split a
    // character, so it moves back. With max 80 and a three-byte character starting at byte 79, end
    // goes from 80 to 79 and the whole character is dropped.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
    return s;
}

// Trims the comma-separated names, drops empty ones and rejoins the rest, so " a , ,b" becomes
// "a,b". Only names that are kept count towards k_max_models; what follows the 200th is left out
// without an error. Repeated names stay.
std::string normalised_models(std::string_view models) {
    std::string out;
    std::size_t kept = 0;
    while (kept < k_max_models) {
        auto comma = models.find(',');
        std::string name = text::trim_white_space(models.substr(0, comma));
        if (!name.empty()) {
            if (!out.empty()) out.push_back(',');
            out += name;
            ++kept;
        }
        // Without a comma, substr has already taken the whole rest. The loop must end here,
        // because npos + 1 wraps to 0 and the list would never get shorter.
        if (comma == std::string_view::npos) break;
        models.remove_prefix(comma + 1);
    }
    return out;
}

bool has_userinfo(const url::Url& u) { return !u.username().empty() || !u.password().empty(); }

std::optional<url::Url> absolute_url(std::string_view value) {
    auto parsed = url::Url::parse(value);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Checks one base URL or the icon; returns the normalised text of a base URL, else the
// value unchanged.
std::expected<std::string, core::Error> check_url(std::string_view name, const std::string& value, bool base_url) {
    std::string n(name);
    std::optional<url::Url> u;
    // The prefix is compared as written, before parsing, so a relative reference, another scheme
    // or an upper-case "HTTPS" is reported as an invalid URL.
    if (starts_with(value, "https://") || starts_with(value, "http://")) u = absolute_url(value);
    if (!u) return core::fail("invalid " + n + " URL");
    auto host = u->host();
    if (!host || host->empty()) return core::fail("invalid " + n + " host");
    if (has_userinfo(*u)) return core::fail(n + " contains userinfo");

    std::string result = value;
    if (base_url) {
        if (u->query() || u->fragment()) return core::fail(n + " is not a base URL");
        // A base URL is stored in the parser's form without trailing slashes, so one ending in
        // "/v1/" is kept as ending in "/v1".
        result = u->href();
        while (!result.empty() && result.back() == '/') result.pop_back();
    }

    // Plain http passes only for a base URL on a local host; the icon needs https wherever it
    // points.
    if (u->scheme() != "https" && !(u->scheme() == "http" && base_url && local_host(*host)))
        return core::fail(n + " must use https");

    if (!base_url) {
        // Brackets round an IPv6 host are not part of the address text that inet_pton accepts, so
        // they come off before parse_ip.
        std::string bare = *host;
        bare.erase(0, bare.find_first_not_of("[]"));
        bare.erase(bare.find_last_not_of("[]") + 1);
        auto ip = parse_ip(bare);
        // Besides local hosts and fragments, this refuses a name without a dot, such as
        // "intranet", and a literal address that public_icon_ip turns down. An IPv6 literal has no
        // dot either, which is why the dot test gives way when ip is set.
        bool refused = local_host(*host) || u->fragment().has_value() ||
                       (host->find('.') == std::string::npos && !ip) || (ip && !public_icon_ip(*ip));
        if (refused) return core::fail("icon must be on a public host");
    }
    return result;
}

} // namespace

// Judges the text alone, with no name lookup: first the names, compared in lower case, then
// literal addresses. Any other text that parse_ip cannot read is not local.
bool local_host(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (host == "localhost" || host.ends_with(".local")) return true;
    auto ip = parse_ip(host);
    if (!ip) return false;
    if (ip->is_v4()) return local_v4(ip->to_v4().to_uint());
    auto b = ip->to_v6().to_bytes();
    if (ip->to_v6().is_loopback()) return true;
    // fc00::/7, the unique local addresses: the mask ignores the lowest bit, so a first byte of FC
    // or FD matches.
    if ((b[0] & 0xFE) == 0xFC) return true;
    return is_v4_mapped(b) && local_v4(v4_tail(b));
}

bool public_icon_ip(const asio::ip::address& address) {
    if (address.is_v4()) {
        std::uint32_t a = address.to_v4().to_uint();
        constexpr std::pair<std::uint32_t, int> refused[] = {
            {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
            {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},
            {v4(224, 0, 0, 0), 4},   {v4(255, 255, 255, 255), 32},
        };
        return std::none_of(std::begin(refused), std::end(refused),
                            [&](auto& block) { return in_v4(a, block.first, block.second); });
    }
    auto b = address.to_v6().to_bytes();
    // Twelve zero bytes cover ::, ::1 and the old IPv4-compatible form. Mapped addresses are
    // refused whole, even when the IPv4 address inside is a public one.
    bool first12_zero = std::all_of(b.begin(), b.begin() + 12, [](unsigned char x) { return x == 0; });
    if (first12_zero || is_v4_mapped(b)) return false;
    if ((b[0] & 0xFE) == 0xFC) return false;                      // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;      // fe80::/10
    if (b[0] == 0xFF) return false;                               // ff00::/8
    // This NAT64 block and the 6to4 block below carry an IPv4 address inside the IPv6 one, which
    // the IPv4 list above would not see.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return false;  // 64:ff9b::/32
    if (b[0] == 0x20 && b[1] == 0x02) return false;               // 2002::/16
    return true;
}

// Takes text such as "add?preset=x&key=y". The result holds the known parameters that passed,
// trimmed, and its id is set even when the link gave none. A parameter given empty stays in the
// map but counts as absent in the checks.
std::expected<ProviderAddLink, core::Error> parse_provider_add(std::string_view path) {
    auto q = path.find('?');
    std::string_view action = path.substr(0, q);
    if (action != "add") return core::fail("unknown provider action");

    std::map<std::string, std::string> params;
    std::string_view query = q == std::string_view::npos ? std::string_view{} : path.substr(q + 1);
    // q only tells whether there is a query at all and does not change in the loop; the way out is
    // the break after the last piece.
    while (q != std::string_view::npos) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            // The name is decoded before it is looked up, so an escaped spelling counts as the
            // same parameter and meets the repeat check. Without "=", the whole piece is the name
            // and the value is empty.
            auto name = KF_TRY(form_decode(piece.substr(0, eq)));
            bool known = std::find(k_parameters.begin(), k_parameters.end(), name) != k_parameters.end();
            if (known) {
                std::string_view raw = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
                auto value = KF_TRY(form_decode(raw));
                if (params.contains(name)) return core::fail("repeated provider parameter");
                std::vector<char32_t> cps;
                text::decode_utf8(value, cps);
                // Looked for before trimming, so a control character at either end fails the link
                // instead of being trimmed away.
                if (std::any_of(cps.begin(), cps.end(), text::is_control)) return core::fail("invalid " + name);
                params.emplace(std::move(name), text::trim_white_space(value));
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }

    auto value_of = [&](std::string_view key) -> std::string {
        auto it = params.find(std::string(key));
        return it == params.end() ? std::string{} : it->second;
    };

    if (value_of("preset").empty() && value_of("name").empty()) return core::fail("the link names no provider");
    if (value_of("key").size() > k_max_key_bytes) return core::fail("provider key exceeds 4096 bytes");

    bool counted = false;
    for (std::string_view name : {"chat", "responses", "anthropic", "gemini", "website", "keys", "icon"}) {
        std::string key(name);
        auto it = params.find(key);
        if (it == params.end() || it->second.empty()) continue;
        if (name == "website" || name == "keys") {
            auto u = starts_with(it->second, "https://") ? absolute_url(it->second) : std::nullopt;
            // erase makes the iterator invalid, so the branch must leave the round without
            // touching it again.
            if (!u || has_userinfo(*u)) params.erase(it);
            continue;
        }
        bool base = std::find(k_base_urls.begin(), k_base_urls.end(), name) != k_base_urls.end();
        it->second = KF_TRY(check_url(name, it->second, base));
        if (base) counted = true;
    }
    // Only base URLs set counted. A link without a preset needs at least one of them, and an icon
    // or website does not make up for it.
    if (!counted && value_of("preset").empty()) return core::fail("the link gives no base URL");

    // The first non-empty source is final: if provider_id_from leaves nothing of it, the link
    // fails even when a later source would have given an id.
    std::string source = value_of("id");
    if (source.empty()) source = value_of("preset");
    if (source.empty()) source = value_of("name");
    std::string id = provider_id_from(source);
    // Compared after normalising, so a spelling with capitals is refused too.
    if (id.empty() || id == "kestrafin") return core::fail("invalid provider id");
    params["id"] = id;

    // The name is cut only after it has served as a source for the id, so a long name gives an id
    // from its full text.
    if (auto it = params.find("name"); it != params.end()) it->second = cut_to(std::move(it->second), k_max_name_bytes);
    if (auto it = params.find("models"); it != params.end()) it->second = normalised_models(it->second);
    return ProviderAddLink{std::move(params)};
}

} // namespace gw_protocol::deep_link
