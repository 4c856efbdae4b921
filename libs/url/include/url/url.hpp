// A URL parser and serialiser after the WHATWG URL Standard: the full host rules of the
// special schemes (domains through IDNA, IPv4 number forms, IPv6), and scheme-level
// parsing of every other scheme, so that callers can refuse a URL for its scheme rather
// than for failing to parse. Used for page URLs, provider links, deep links and previews.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

class ParseError {
public:
    enum class Kind : std::uint8_t {
        empty_host,
        invalid_international_domain_name,
        invalid_port,
        invalid_ipv4_address,
        invalid_ipv6_address,
        invalid_domain_character,
        relative_url_without_base,
        relative_url_with_opaque_base,
    };

    constexpr explicit ParseError(Kind kind) : m_kind(kind) {}
    Kind kind() const { return m_kind; }
    // A short English description, e.g. "invalid port number".
    std::string_view message() const;
    bool operator==(const ParseError&) const = default;

private:
    Kind m_kind;
};

enum class HostKind : std::uint8_t {
    none,    // the URL has no host at all ("mailto:x", "kestrafin:")
    domain,  // an ASCII domain name, lower case
    ipv4,
    ipv6,
    opaque,  // the host of a non-special URL, kept percent-encoded as given
    empty,   // an empty host ("file:///x", "foo://")
};

class Url {
public:
    // Parses an absolute URL.
    [[nodiscard]] static std::expected<Url, ParseError> parse(std::string_view input);
    // Parses input relative to base (input may itself be absolute).
    [[nodiscard]] static std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

    // The scheme in lower case, without the ':'.
    const std::string& scheme() const { return m_scheme; }
    // Whether the scheme is one of ftp, file, http, https, ws and wss.
    bool is_special() const;
    // Percent-encoded user name and password; empty when absent.
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    // The serialised host (an IPv6 address in brackets), or nullopt without a host.
    std::optional<std::string> host() const;
    HostKind host_kind() const { return m_host_kind; }
    // The address of an IPv4 host, or of an IPv6 host as eight 16-bit pieces.
    std::optional<std::uint32_t> ipv4() const;
    std::optional<std::array<std::uint16_t, 8>> ipv6() const;
    // The explicit port, absent when none was given or it equals the scheme's default.
    std::optional<std::uint16_t> port() const { return m_port; }
    // The explicit port, else the scheme's default port, else nullopt.
    std::optional<std::uint16_t> port_or_known_default() const;
    // The serialised path: "/a/b" for hierarchical URLs, the opaque text otherwise.
    std::string path() const;
    // Whether the path is opaque ("mailto:x", "kestrafin:"), so has no segments.
    bool has_opaque_path() const { return m_opaque_path; }
    // The path segments of a hierarchical path (percent-encoded); empty for opaque ones.
    const std::vector<std::string>& path_segments() const { return m_segments; }
    // Query and fragment without their '?' and '#'; an empty value means a lone '?'/'#'.
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }
    // The whole URL serialised.
    std::string href() const;
    // The serialised origin: "scheme://host[:port]" for http, https, ws, wss and ftp (and
    // blob URLs over them); "null" for opaque origins.
    std::string origin() const;

    bool operator==(const Url& other) const { return href() == other.href(); }

    // The default port of a special scheme, if it has one.
    static std::optional<std::uint16_t> default_port(std::string_view scheme);

private:
    friend class Parser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    HostKind m_host_kind = HostKind::none;
    std::string m_host;  // serialised host text (without brackets for IPv6)
    std::uint32_t m_ipv4 = 0;
    std::array<std::uint16_t, 8> m_ipv6{};
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::string m_opaque;
    std::vector<std::string> m_segments;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

} // namespace url
