// Parsing of remote URL patterns and their test against page URLs.
#include "authority/url_pattern.hpp"

#include <url/url.hpp>

#include <algorithm>
#include <cctype>

namespace authority {
namespace {

// Turns a textual URL pattern into eight component patterns and tests a page URL against them.
// Parsing cuts the text with string views, lower-cases the protocol and host, opens components the
// text leaves out to `*`, and reports what it cannot read as an invalid_pattern error quoting the
// input. Testing parses the page URL with the url library and runs each component through the same
// wildcard matcher, so a single mismatch refuses the page.
std::unexpected<AuthorityError> bad(std::string_view text, std::string_view why) {
    return std::unexpected(AuthorityError::invalid_pattern("invalid URL pattern `" + std::string(text) + "`: " +
                                                           std::string(why)));
}

// Characters with a meaning in the standard's pattern syntax that this reader does not
// implement; a component holding one unescaped is refused rather than misread.
bool unsupported_syntax(std::string_view component) {
    // A backslash is skipped together with the character it escapes, so `a\:b` passes while `a:b`
    // is refused.
    for (std::size_t i = 0; i < component.size(); ++i) {
        char c = component[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '+') return true;
    }
    return false;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

bool component_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, s = 0;
    // Remembers the latest `*` and where its match began in the text. Going back to that one star
    // is enough, which keeps the work within pattern length times text length and needs no
    // recursion.
    std::size_t star_p = std::string_view::npos, star_s = 0;
    while (s < text.size()) {
        if (p < pattern.size()) {
            char c = pattern[p];
            if (c == '*') {
                star_p = p++;
                star_s = s;
                continue;
            }
            std::size_t width = 1;
            // An escaped character is compared literally and uses two pattern bytes, so `\*`
            // matches a real star. A backslash at the very end stands for itself.
            if (c == '\\' && p + 1 < pattern.size()) {
                c = pattern[p + 1];
                width = 2;
            }
            if (c == text[s]) {
                p += width;
                ++s;
                continue;
            }
        }
        // On a mismatch the last star takes in one more character and matching resumes just after
        // it. For `a*c` against `abc`, the star first takes nothing, `c` fails on `b`, then the
        // star takes `b` and `c` fits.
        if (star_p == std::string_view::npos) return false;
        p = star_p + 1;
        s = ++star_s;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so a match needs the rest of the pattern to have been nothing but
    // stars.
    return p == pattern.size();
}

std::expected<RemoteUrlPattern, AuthorityError> RemoteUrlPattern::parse(std::string_view text) {
    RemoteUrlPattern p;
    p.m_text = std::string(text);
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad(text, "no protocol");
    std::string_view protocol = text.substr(0, colon);
    for (char c : protocol) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '*'))
            return bad(text, "invalid protocol");
    }
    p.m_protocol = lower(protocol);
    std::string_view rest = text.substr(colon + 1);

    std::optional<std::string_view> username, password, hostname, port, pathname, search, hash;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        // The npos case is handled apart because substr with a start past the end throws.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // The last `@` ends the user information, so an earlier one stays part of it.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            if (auto c = userinfo.find(':'); c != std::string_view::npos) {
                username = userinfo.substr(0, c);
                password = userinfo.substr(c + 1);
            } else {
                username = userinfo;
            }
        }
        std::string_view host = authority;
        if (authority.starts_with('[')) {
            // Colons inside the brackets belong to the address, so the port is looked for only
            // after `]`: `[::1]:80` gives host `[::1]` and port `80`.
            auto close = authority.find(']');
            if (close == std::string_view::npos) return bad(text, "unclosed IPv6 host");
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return bad(text, "invalid host");
                port = after.substr(1);
            }
        } else if (auto c = authority.find(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        if (host.empty()) return bad(text, "empty host");
        hostname = host;
    }
    auto q = rest.find_first_of("?#");
    pathname = rest.substr(0, q);
    if (q != std::string_view::npos) {
        std::string_view tail = rest.substr(q);
        if (tail[0] == '?') {
            auto h = tail.find('#');
            // The length leaves out the leading `?` and stops before `#`: in `?a=1#x` the hash is
            // at 4, so three characters, `a=1`, are taken.
            search = tail.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1);
            if (h != std::string_view::npos) hash = tail.substr(h + 1);
        } else {
            hash = tail.substr(1);
        }
    }

    auto open_or = [](const std::optional<std::string_view>& v) { return v ? std::string(*v) : std::string("*"); };
    p.m_username = open_or(username);
    p.m_password = open_or(password);
    p.m_hostname = hostname ? lower(*hostname) : std::string("*");
    p.m_port = open_or(port);
    p.m_pathname = (!pathname || pathname->empty() || *pathname == "/") ? std::string("*") : std::string(*pathname);
    p.m_search = (!search || search->empty()) ? std::string("*") : std::string(*search);
    p.m_hash = (!hash || hash->empty()) ? std::string("*") : std::string(*hash);
    for (const std::string* c : {&p.m_username, &p.m_password, &p.m_hostname, &p.m_port, &p.m_pathname, &p.m_search,
                                 &p.m_hash}) {
        // An IPv6 host legitimately holds colons inside its brackets.
        if (c == &p.m_hostname && c->starts_with('[')) continue;
        if (unsupported_syntax(*c)) return bad(text, "unsupported pattern syntax");
    }
    // A port is `*`, empty or all digits; a partial wildcard such as `80*` is refused.
    if (p.m_port != "*" && p.m_port != "" &&
        !std::all_of(p.m_port.begin(), p.m_port.end(), [](unsigned char ch) { return std::isdigit(ch); }))
        return bad(text, "invalid port");
    return p;
}

bool RemoteUrlPattern::test(std::string_view page_url) const {
    auto parsed = url::Url::parse(page_url);
    if (!parsed) return false;
    const url::Url& u = *parsed;
    std::string host = u.host().value_or("");
    // A URL without a port is tested as empty text, which `*` accepts and a numeric pattern does
    // not.
    std::string port = u.port() ? std::to_string(*u.port()) : std::string();
    return component_matches(m_protocol, u.scheme()) && component_matches(m_username, u.username()) &&
           component_matches(m_password, u.password()) && component_matches(m_hostname, host) &&
           component_matches(m_port, port) && component_matches(m_pathname, u.path()) &&
           component_matches(m_search, u.query().value_or("")) &&
           component_matches(m_hash, u.fragment().value_or(""));
}

} // namespace authority
