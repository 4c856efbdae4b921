// Base64url (no padding) and RFC 4648 base32 (no padding) codecs of the pairing string
// and endpoint keys, with the decoder descriptions that follow the callers' prefixes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw_protocol::detail {

[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Strict unpadded base64url: "=" is an invalid symbol, a lone trailing symbol an
// invalid length, and the unused low bits of the last symbol must be zero.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);
// Unpadded RFC 4648 base32 over upper-case A-Z and 2-7; unused trailing bits must be zero.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base32_decode(std::string_view text);

} // namespace gw_protocol::detail
