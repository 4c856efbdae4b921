// The outbound request checks.
#include "gw_oauth/policy.hpp"

#include <core/unicode.hpp>
#include <url/form_urlencoded.hpp>
#include <url/url.hpp>

#include <algorithm>
#include <array>

namespace gw_oauth::policy {
namespace {

// Changes A to Z and nothing else, whatever the locale, so bytes of UTF-8 sequences pass through
// intact and the length stays the same.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequal(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// The first `n` characters of a text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t kept = 0; kept < n && at < text.size(); ++kept) at += core::unicode::scalar_at(text.substr(at)).width;
    return text.substr(0, at);
}

// "?" and "#" would end the path and begin a query or fragment, and URL parsers read a backslash
// in an https URL as a slash.
bool path_char_allowed(char32_t c) {
    return !core::unicode::is_control(c) && !core::unicode::is_white_space(c) && c != '#' && c != '?' && c != '\\';
}

// Checks the path as text before a URL parser sees it, because the parser would resolve dot
// segments and the request would go to a different path from the one checked. Characters are
// tested first, then the segments between slashes.
bool path_ok(std::string_view path) {
    if (path.empty() || path.size() > k_max_path_bytes || path.front() != '/') return false;
    for (std::size_t at = 0; at < path.size();) {
        const auto scalar = core::unicode::scalar_at(path.substr(at));
        if (!path_char_allowed(scalar.value)) return false;
        at += scalar.width;
    }
    if (path == "/") return true;
    std::string_view rest = path.substr(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        // An empty segment is allowed at the end alone: "/a/" passes, while "/a//b" and "//a" are
        // refused.
        if (segment.empty() && !last) return false;
        const std::string lower = ascii_lower(segment);
        std::string dotted;
        for (std::size_t i = 0; i < lower.size(); ++i) {
            // Undoes the encoded dot, since URL parsers treat "%2e" as "." when they look for dot
            // segments: ".%2E" becomes ".." and is refused. Near the end of the text compare()
            // takes the shorter rest, so it can't read past it.
            if (lower.compare(i, 3, "%2e") == 0) {
                dotted += '.';
                i += 2;
            } else {
                dotted += lower[i];
            }
        }
        if (dotted == "." || dotted == "..") return false;
        // An encoded slash or backslash could be decoded further on and split the segment in two
        // after this check.
        if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos) return false;
        if (last) return true;
        rest = rest.substr(slash + 1);
    }
}

// The characters HTTP allows in a header name.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return true;
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return extra.find(c) != std::string_view::npos;
}

// Written in lower case because check_request_headers lowers a name before looking it up.
constexpr std::array<std::string_view, 10> k_host_headers = {
    "host",       "te",          "cookie",         "upgrade",           "trailer",
    "connection", "authorization", "content-length", "transfer-encoding", "proxy-authorization"};

} // namespace

// A requested host is lowered and must equal a declared one exactly, with no match on subdomains,
// so the declared hosts need to be lower case. Without a request the first declared host is the
// default, which makes their order matter.
std::expected<std::string, std::string> check_host(const std::vector<std::string>& declared,
                                                   const std::optional<std::string>& requested) {
    if (requested) {
        std::string host = ascii_lower(*requested);
        if (std::find(declared.begin(), declared.end(), host) != declared.end()) return host;
        return std::unexpected(host + " is not a host this connection declares");
    }
    if (declared.empty()) return std::unexpected(std::string("the connection declares no host"));
    return declared.front();
}

// The quoted path is cut by characters rather than bytes, so the message doesn't end in half a
// UTF-8 sequence.
std::expected<void, std::string> check_path(std::string_view path) {
    if (path_ok(path)) return {};
    return std::unexpected("`" + std::string(first_chars(path, k_quoted_path_chars)) + "` is not an allowed request path");
}

// Expects a path that check_path has accepted: the query is appended with its own "?", which would
// be wrong after a path that already held a "?" or "#". Slashes at the end of the origin are
// dropped because the path brings its own.
std::expected<std::string, std::string> request_url(std::string_view origin, std::string_view path, const Pairs& query) {
    if (query.size() > k_max_query_pairs) {
        return std::unexpected("at most " + std::to_string(k_max_query_pairs) + " query parameters");
    }
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    std::string text(origin);
    text += path;
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::unexpected(std::string("the request path doesn't make a URL"));
    std::string out = parsed->href();
    if (!query.empty()) out += "?" + url::form_urlencoded_serialize(query);
    return out;
}

// One bad header fails the whole set. Accepted names come back in lower case, in their original
// order, with repeats kept.
std::expected<Pairs, std::string> check_request_headers(const Pairs& headers,
                                                        const std::optional<std::string>& api_key_header) {
    if (headers.size() > k_max_headers) return std::unexpected("at most " + std::to_string(k_max_headers) + " headers");
    Pairs out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        const std::string lower = ascii_lower(name);
        if (lower.empty() || lower.size() > k_max_header_name_bytes || !std::all_of(lower.begin(), lower.end(), is_token_char)) {
            return std::unexpected("`" + name + "` is not a header name");
        }
        // `api_key_header` is the header that carries this connection's key; reserving it, in
        // whatever case it was declared, keeps a plugin from supplying its own value.
        const bool reserved = std::find(k_host_headers.begin(), k_host_headers.end(), lower) != k_host_headers.end() ||
                              lower.starts_with("sec-") || lower.starts_with("proxy-") ||
                              (api_key_header && iequal(lower, *api_key_header));
        if (reserved) return std::unexpected("the `" + lower + "` header is set by the host, not the plugin");
        // CR and LF would end the header line and start another. The explicit length of 3 is
        // needed, as the view would otherwise stop before the NUL.
        if (value.size() > k_max_header_value_bytes || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return std::unexpected("the `" + lower + "` header's value is not allowed");
        }
        out.emplace_back(lower, value);
    }
    return out;
}

// A list of what may pass, so a header not named here, such as Set-Cookie, is withheld. The rate
// limit family is matched by prefix: "X-RateLimit-Remaining" passes.
bool response_header_allowed(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (std::string_view allowed : {"etag", "link", "location", "retry-after", "content-type", "last-modified"}) {
        if (lower == allowed) return true;
    }
    return lower.starts_with("x-ratelimit-");
}

} // namespace gw_oauth::policy
