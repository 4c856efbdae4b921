// Host parsing and serialisation of the URL parser: domains through IDNA, IPv4 in its
// number forms, IPv6, and the opaque hosts of non-special schemes.
#pragma once

#include "url/url.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace url::detail {

struct Host {
    HostKind kind = HostKind::none;
    std::string text;  // serialised, IPv6 without brackets
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
};

// The host parser; not_special selects the opaque-host rules.
std::expected<Host, ParseError> parse_host(std::string_view input, bool not_special);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

// Percent-encode sets.
enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };
bool in_encode_set(unsigned char c, EncodeSet set);
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_decode(std::string_view input);

} // namespace url::detail
