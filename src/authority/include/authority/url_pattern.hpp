// The remote URL pattern of an execution context: a constructor string in the manner of
// the URL Pattern standard ("http://localhost:*"), one pattern per URL component, tested
// against a page URL split by the URL standard. Component patterns are literal text with
// '*' wildcards (any run, slashes included); the richer syntax of the standard (named
// groups, regular expressions, modifiers) is refused when parsing, since no pattern of
// this program uses it.
#pragma once

#include "authority/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace authority {

class RemoteUrlPattern {
public:
    // Parses and compiles the pattern; search and hash left open or empty become "*",
    // a pathname left open, empty or exactly "/" becomes "*", every other component left
    // open is "*". Fails with invalid_pattern on text it cannot read.
    [[nodiscard]] static std::expected<RemoteUrlPattern, AuthorityError> parse(std::string_view text);

    // Whether every component of the page URL matches. A URL that does not parse gives
    // false; the test never fails otherwise.
    bool test(std::string_view page_url) const;

    // The text as written.
    const std::string& text() const { return m_text; }

    const std::string& protocol() const { return m_protocol; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    const std::string& hostname() const { return m_hostname; }
    const std::string& port() const { return m_port; }
    const std::string& pathname() const { return m_pathname; }
    const std::string& search() const { return m_search; }
    const std::string& hash() const { return m_hash; }

    bool operator==(const RemoteUrlPattern& other) const { return m_text == other.m_text; }

private:
    std::string m_text;
    std::string m_protocol, m_username, m_password, m_hostname, m_port, m_pathname, m_search, m_hash;
};

// Matches one component: '*' any run of characters, "\x" the character x, every other
// character itself, case-sensitive, whole text.
bool component_matches(std::string_view pattern, std::string_view text);

} // namespace authority
