// Readers of the OAuth 2.0 device authorization grant's replies (RFC 8628): the device
// endpoint's code reply and the token endpoint's reply, each from the HTTP status and the
// body text, and the clean-up of texts a provider supplies before they reach a message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace oauth {

struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::uint64_t expires_in = 900;  // seconds
    std::uint64_t interval = 5;      // seconds
    bool operator==(const DeviceAuthorization&) const = default;
};

// Reads the device endpoint's reply. Fails with "the device endpoint said <error>",
// "the device endpoint answered HTTP <status>", "the device endpoint answered something
// else" or "the device endpoint answered an unusable code or page". A
// "verification_uri_complete" that is no usable page is dropped.
[[nodiscard]] std::expected<DeviceAuthorization, std::string> parse_device_authorization(std::uint16_t status,
                                                                                       std::string_view body);

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
    bool operator==(const TokenResponse&) const = default;
};

struct TokenError {
    enum class Kind : std::uint8_t { pending, slow_down, expired, denied, other };
    Kind kind = Kind::other;
    std::string text;  // other only
    bool operator==(const TokenError&) const = default;
};

// Longest access token taken from a token reply, in bytes.
inline constexpr std::size_t max_access_token_bytes = 16384;

// Reads the token endpoint's reply: a JSON object, or a form-encoded body when the body
// is not JSON. Fails with the error kinds of the grant, or kind other with "the token
// endpoint said <error>: <description>", "the token endpoint answered HTTP <status>" or
// "the token endpoint answered without a token".
[[nodiscard]] std::expected<TokenResponse, TokenError> parse_token_response(std::uint16_t status,
                                                                            std::string_view body);

// A provider's text without control characters (below U+0020, U+007F, U+0080 to U+009F),
// cut after its first 200 remaining characters.
[[nodiscard]] std::string safe(std::string_view text);

} // namespace oauth
