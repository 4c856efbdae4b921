// The basic URL parser's state machine, the serialiser and the origin. The parser works
// on UTF-8 bytes: every byte above 0x7E is in every percent-encode set, so encoding byte
// by byte gives the same text as encoding code point by code point.
#include "url/url.hpp"

#include "host.hpp"

#include <algorithm>

namespace url {

using detail::EncodeSet;
using detail::percent_encode_append;
using Kind = ParseError::Kind;

// The switch has no default, so the return after it covers a kind without a case of its own. The
// views point at string literals and stay valid after the error object is gone.
std::string_view ParseError::message() const {
    switch (m_kind) {
    case Kind::empty_host: return "empty host";
    case Kind::invalid_international_domain_name: return "invalid international domain name";
    case Kind::invalid_port: return "invalid port number";
    case Kind::invalid_ipv4_address: return "invalid IPv4 address";
    case Kind::invalid_ipv6_address: return "invalid IPv6 address";
    case Kind::invalid_domain_character: return "invalid domain character";
    case Kind::relative_url_without_base: return "relative URL without a base";
    case Kind::relative_url_with_opaque_base: return "relative URL with a cannot-be-a-base base";
    }
    return "invalid URL";
}

// Compares exactly, so the scheme must be in lower case, as the parser stores it. "file" is
// special yet has no default port.
std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

namespace {

// An empty scheme is not special, which is what the parser sees until the scheme is stored. The
// answer decides whether a backslash counts as a slash, whether an empty host fails, and which
// host rules and query encode set apply.
bool special_scheme(std::string_view s) {
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// Takes an int so that the parser's eof value, -1, can be passed and simply fails the range tests.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts both "C:" and "C|". The path state rewrites the second form to the first, the one the
// normalized check below looks for.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The letter must fill a whole segment: "C:", "C:/x" and "C|?q" match, while "C:x" does not,
// because its third character does not end the segment.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
// Segments are not decoded while parsing, so the escaped spellings have to be matched here, or
// "%2E%2e" would stay in the path as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

} // namespace

// Holds no data: a parse lives in the locals of run, so nothing carries over between calls. A null
// base means that relative input is an error.
class Parser {
public:
    static std::expected<Url, ParseError> run(std::string_view raw, const Url* base);
};

namespace {

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

std::string clean_input(std::string_view raw) {
    auto is_c0_or_space = [](unsigned char c) { return c <= 0x20; };
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && is_c0_or_space(static_cast<unsigned char>(raw[begin]))) ++begin;
    while (end > begin && is_c0_or_space(static_cast<unsigned char>(raw[end - 1]))) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char c = raw[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        out += c;
    }
    return out;
}

} // namespace

// Feeds the input byte by byte through the state switch and returns at the first error, discarding
// the partly filled url. Empty input is valid with a hierarchical base and gives that base without
// its fragment.
std::expected<Url, ParseError> Parser::run(std::string_view raw, const Url* base) {
    const std::string input = clean_input(raw);
    // Signed, because p is compared with it and drops to -1 when the first byte has to be read
    // again.
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    Url url;
    State state = State::scheme_start;
    // Shared by the states that collect text. It must be empty when a new component starts; the
    // exceptions are scheme_start, which hands on the first letter of the scheme, and file_host,
    // which hands on a drive letter.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    constexpr int eof = -1;

    auto fail = [](Kind kind) { return std::unexpected(ParseError(kind)); };
    // Tests the byte after p, not the one at p, and is false when p is the last position.
    auto remaining_starts_with = [&](std::ptrdiff_t p, char c) {
        return p + 1 < size && input[static_cast<std::size_t>(p + 1)] == c;
    };
    auto rest_from = [&](std::ptrdiff_t p) {
        return p < size ? std::string_view(input).substr(static_cast<std::size_t>(p)) : std::string_view();
    };
    // Removes the last segment but keeps the drive of a file path: {"C:", "a"} becomes {"C:"},
    // which then stays. An empty list is left alone, so surplus ".." segments stop at the root.
    auto shorten_path = [&] {
        if (url.m_scheme == "file" && url.m_segments.size() == 1 &&
            is_normalized_windows_drive_letter(url.m_segments[0])) {
            return;
        }
        if (!url.m_segments.empty()) url.m_segments.pop_back();
    };
    // The host's kind, text and numeric forms have to move together, since the accessors use the
    // kind to choose among them. Segments and query are left to the caller, as not every relative
    // form keeps them.
    auto copy_authority = [&](const Url& from) {
        url.m_username = from.m_username;
        url.m_password = from.m_password;
        url.m_host_kind = from.m_host_kind;
        url.m_host = from.m_host;
        url.m_ipv4 = from.m_ipv4;
        url.m_ipv6 = from.m_ipv6;
        url.m_port = from.m_port;
    };
    auto set_host = [&](const detail::Host& h) {
        url.m_host_kind = h.kind;
        url.m_host = h.text;
        url.m_ipv4 = h.ipv4;
        url.m_ipv6 = h.ipv6;
    };
    // Evaluated anew at each call because m_scheme is filled in during the loop.
    auto special = [&] { return special_scheme(url.m_scheme); };

    // The end of input is processed like a byte, so that the current state can finish its
    // component. As p advances after every pass, a state uses --p to hand its byte on to the next
    // state, and ++p to skip one more.
    for (std::ptrdiff_t p = 0;; ++p) {
        // The cast keeps byte 0xFF at 255 instead of -1, which would look like eof.
        const int c = p < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : eof;
        switch (state) {
        case State::scheme_start:
            if (is_alpha(c)) {
                buffer += lower(static_cast<char>(c));
                state = State::scheme;
            } else {
                state = State::no_scheme;
                --p;
            }
            break;

        case State::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                url.m_scheme = buffer;
                buffer.clear();
                if (url.m_scheme == "file") {
                    state = State::file;
                } else if (special() && base && base->m_scheme == url.m_scheme) {
                    state = State::special_relative_or_authority;
                } else if (special()) {
                    state = State::special_authority_slashes;
                } else if (remaining_starts_with(p, '/')) {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    // With no slash after a non-special scheme, as in "mailto:a", the text up to a
                    // query or fragment stays one string and is not split into segments.
                    url.m_opaque_path = true;
                    state = State::opaque_path;
                }
            } else {
                // There was no scheme after all, as in "a/b", so reading restarts: -1 becomes 0 at
                // the loop's increment. The buffer must be emptied, or its letters would reappear
                // in front of the first path segment.
                buffer.clear();
                state = State::no_scheme;
                p = -1;
            }
            break;

        case State::no_scheme:
            if (!base) return fail(Kind::relative_url_without_base);
            // An opaque base has no segments to resolve against, so only a fragment can be
            // applied: "#x" on "mailto:a" gives "mailto:a#x".
            if (base->m_opaque_path && c != '#') return fail(Kind::relative_url_with_opaque_base);
            if (base->m_opaque_path && c == '#') {
                url.m_scheme = base->m_scheme;
                url.m_opaque_path = true;
                url.m_opaque = base->m_opaque;
                url.m_query = base->m_query;
                url.m_fragment = std::string();
                state = State::fragment;
            } else if (base->m_scheme != "file") {
                state = State::relative;
                --p;
            } else {
                state = State::file;
                --p;
            }
            break;

        case State::special_relative_or_authority:
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::relative;
                --p;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::relative:
            // base is not null here, since both ways into this state have checked it. The scheme
            // must be set before special() is asked below.
            url.m_scheme = base->m_scheme;
            if (c == '/') {
                state = State::relative_slash;
            } else if (special() && c == '\\') {
                state = State::relative_slash;
            } else {
                copy_authority(*base);
                url.m_segments = base->m_segments;
                url.m_query = base->m_query;
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    url.m_query.reset();
                    shorten_path();
                    state = State::path;
                    --p;
                }
            }
            break;

        case State::relative_slash:
            // A second slash starts a new authority under the base's scheme. A single one, as in
            // "/x", keeps the base's authority but none of its segments.
            if (special() && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                copy_authority(*base);
                state = State::path;
                --p;
            }
            break;

        case State::special_authority_slashes:
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::special_authority_ignore_slashes;
                --p;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;

        case State::authority:
            if (c == '@') {
                // An earlier "@" turns out to belong to the credentials, so it goes back in
                // encoded form. For "u@v:w@h" the username becomes "u%40v" and the password "w".
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    // Only the first colon separates username from password. The flag outlives
                    // this loop, so text before a later "@" is still added to the password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    auto& target = password_token_seen ? url.m_password : url.m_username;
                    percent_encode_append(target, std::string_view(&b, 1), EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // Credentials need a host, whatever the scheme. Without them an empty host is left
                // for the host state to judge.
                if (at_sign_seen && buffer.empty()) return fail(Kind::empty_host);
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::host:
            // Colons inside brackets belong to an IPv6 address such as "[::1]" and must not start
            // the port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return fail(Kind::empty_host);
                auto host = detail::parse_host(buffer, !special());
                if (!host) return std::unexpected(host.error());
                set_host(*host);
                buffer.clear();
                state = State::port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --p;
                if (special() && buffer.empty()) return fail(Kind::empty_host);
                if (buffer.empty()) {
                    url.m_host_kind = HostKind::empty;
                    url.m_host.clear();
                } else {
                    auto host = detail::parse_host(buffer, !special());
                    if (!host) return std::unexpected(host.error());
                    set_host(*host);
                }
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Checking at each digit prevents overflow: port is at most 65535 before a
                        // step, hence at most 655359 after it. Leading zeros do no harm, so "0080"
                        // is 80.
                        if (port > 65535) return fail(Kind::invalid_port);
                    }
                    auto def = Url::default_port(url.m_scheme);
                    if (def && *def == port) {
                        url.m_port.reset();
                    } else {
                        url.m_port = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::path_start;
                --p;
            } else {
                return fail(Kind::invalid_port);
            }
            break;

        case State::file:
            // Set here because input without a scheme also arrives in this state. The empty host
            // is a starting value that a file base may replace below.
            url.m_scheme = "file";
            url.m_host_kind = HostKind::empty;
            url.m_host.clear();
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else if (base && base->m_scheme == "file") {
                copy_authority(*base);
                url.m_segments = base->m_segments;
                url.m_query = base->m_query;
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::fragment;
                } else if (c != eof) {
                    url.m_query.reset();
                    if (!starts_with_windows_drive_letter(rest_from(p))) {
                        shorten_path();
                    } else {
                        url.m_segments.clear();
                    }
                    state = State::path;
                    --p;
                }
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                if (base && base->m_scheme == "file") {
                    copy_authority(*base);
                    if (!starts_with_windows_drive_letter(rest_from(p)) && !base->m_segments.empty() &&
                        is_normalized_windows_drive_letter(base->m_segments[0])) {
                        url.m_segments.push_back(base->m_segments[0]);
                    }
                }
                state = State::path;
                --p;
            }
            break;

        case State::file_host:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    // The buffer is the first path segment; the path state takes it as is.
                    state = State::path;
                } else if (buffer.empty()) {
                    url.m_host_kind = HostKind::empty;
                    url.m_host.clear();
                    state = State::path_start;
                } else {
                    auto host = detail::parse_host(buffer, !special());
                    if (!host) return std::unexpected(host.error());
                    if (host->kind == HostKind::domain && host->text == "localhost") {
                        url.m_host_kind = HostKind::empty;
                        url.m_host.clear();
                    } else {
                        set_host(*host);
                    }
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::path_start:
            if (special()) {
                state = State::path;
                if (c != '/' && c != '\\') --p;
            } else if (c == '?') {
                url.m_query = std::string();
                state = State::query;
            } else if (c == '#') {
                url.m_fragment = std::string();
                state = State::fragment;
            } else if (c != eof) {
                state = State::path;
                if (c != '/') --p;
            }
            break;

        case State::path:
            if (c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                bool slash = c == '/' || (special() && c == '\\');
                // A dot segment that ends the path leaves an empty segment behind to keep the
                // trailing slash: "/a/b/.." becomes "/a/". When a slash follows, the next segment
                // supplies it.
                if (is_double_dot(buffer)) {
                    shorten_path();
                    if (!slash) url.m_segments.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.m_segments.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    // Only the first segment of a file path can be a drive, so "C|" further along
                    // is kept as written.
                    if (url.m_scheme == "file" && url.m_segments.empty() && is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    // Empty segments are kept, so "/a//b" does not collapse to "/a/b".
                    url.m_segments.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::query;
                }
                if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::fragment;
                }
            } else {
                char b = static_cast<char>(c);
                percent_encode_append(buffer, std::string_view(&b, 1), EncodeSet::path);
            }
            break;

        case State::opaque_path:
            if (c == '?' || c == '#') {
                // Spaces that end an opaque path before its query or fragment are dropped,
                // as they are at the end of the input.
                while (!url.m_opaque.empty() && url.m_opaque.back() == ' ') url.m_opaque.pop_back();
            }
            if (c == '?') {
                url.m_query = std::string();
                state = State::query;
            } else if (c == '#') {
                url.m_fragment = std::string();
                state = State::fragment;
            } else if (c != eof) {
                char b = static_cast<char>(c);
                percent_encode_append(url.m_opaque, std::string_view(&b, 1), EncodeSet::c0_control);
            }
            break;

        case State::query:
            if (c == '#' || c == eof) {
                // Encoded in one go when the query ends. The dereference holds because each
                // transition into this state first assigns an empty string to m_query; m_fragment
                // is treated the same way.
                percent_encode_append(*url.m_query, buffer, special() ? EncodeSet::special_query : EncodeSet::query);
                buffer.clear();
                if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::fragment:
            if (c != eof) {
                char b = static_cast<char>(c);
                percent_encode_append(*url.m_fragment, std::string_view(&b, 1), EncodeSet::fragment);
            }
            break;
        }
        if (c == eof && p >= size) break;
    }
    return url;
}

std::expected<Url, ParseError> Url::parse(std::string_view input) { return Parser::run(input, nullptr); }

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url& base) {
    return Parser::run(input, &base);
}

bool Url::is_special() const { return special_scheme(m_scheme); }

// An empty host gives an empty string, and only a URL with no authority gives nullopt. IPv6 text
// is stored without brackets, so they are added here.
std::optional<std::string> Url::host() const {
    switch (m_host_kind) {
    case HostKind::none: return std::nullopt;
    case HostKind::ipv6: return "[" + m_host + "]";
    default: return m_host;
    }
}

// The kind has to be checked because 0 is also a valid address, 0.0.0.0.
std::optional<std::uint32_t> Url::ipv4() const {
    if (m_host_kind != HostKind::ipv4) return std::nullopt;
    return m_ipv4;
}

std::optional<std::array<std::uint16_t, 8>> Url::ipv6() const {
    if (m_host_kind != HostKind::ipv6) return std::nullopt;
    return m_ipv6;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (m_port) return m_port;
    return default_port(m_scheme);
}

// Each segment brings its own leading slash: {"a", ""} gives "/a/", {""} gives "/", and an empty
// list gives an empty string.
std::string Url::path() const {
    if (m_opaque_path) return m_opaque;
    std::string out;
    for (const auto& segment : m_segments) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = m_scheme;
    out += ':';
    if (m_host_kind != HostKind::none) {
        out += "//";
        // A password may stand without a username, which gives ":pw@". An empty password writes no
        // colon.
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) {
                out += ':';
                out += m_password;
            }
            out += '@';
        }
        out += *host();
        if (m_port) {
            out += ':';
            out += std::to_string(*m_port);
        }
    } else if (!m_opaque_path && m_segments.size() > 1 && m_segments[0].empty()) {
        // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with a host.
        out += "/.";
    }
    out += path();
    if (m_query) {
        out += '?';
        out += *m_query;
    }
    if (m_fragment) {
        out += '#';
        out += *m_fragment;
    }
    return out;
}

std::string Url::origin() const {
    if (m_scheme == "blob") {
        auto inner = Url::parse(path());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) return inner->origin();
        return "null";
    }
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" || m_scheme == "ftp") {
        // Dereferencing host() relies on the parser, which rejects these schemes without a host.
        // "file" is left out above because its host may be empty, and it ends up as "null".
        std::string out = m_scheme + "://" + *host();
        if (m_port) out += ":" + std::to_string(*m_port);
        return out;
    }
    return "null";
}

} // namespace url
