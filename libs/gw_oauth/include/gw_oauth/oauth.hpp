// The wire pieces of OAuth 2.0 that the program uses, free of I/O: the authorization URL
// of the code grant with PKCE, the form bodies of the code exchange and of a refresh, the
// readers of a token endpoint's reply and of a device authorization reply, the record a
// grant becomes, and the clean-up of texts a provider supplies before they reach a message.
#pragma once

#include "gw_oauth/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw_oauth {

// A PKCE pair (method "S256"): a verifier of 32 random bytes as unpadded base64url, and
// the unpadded base64url of the SHA-256 of the verifier's text.
struct Pkce {
    std::string verifier;
    std::string challenge;

    // A fresh pair.
    static Pkce make();
    // The challenge of a given verifier.
    static std::string challenge_of(std::string_view verifier);
    bool operator==(const Pkce&) const = default;
};

// An ordered list of (name, value) pairs.
using FormPair = std::pair<std::string, std::string>;
using Form = std::vector<FormPair>;

// The URL to open in the browser: the connection spec's authorize URL with response_type, client_id,
// redirect_uri, scope (only with scopes, joined by blanks), state and, with a PKCE pair,
// code_challenge and code_challenge_method appended to its query (its own pairs first,
// its fragment after). Fails with "the authorize URL is not a URL".
[[nodiscard]] std::expected<std::string, std::string> authorize_url(const OAuth2Spec& spec, std::string_view redirect_uri,
                                                                    std::string_view state, const Pkce* pkce);
// grant_type, code, redirect_uri, client_id, then code_verifier when given. Never a
// client secret.
Form code_form(const OAuth2Spec& spec, std::string_view code, std::string_view redirect_uri,
               std::optional<std::string_view> verifier);
// grant_type, refresh_token, client_id.
Form refresh_form(const OAuth2Spec& spec, std::string_view refresh_token);
// The body of an application/x-www-form-urlencoded request.
std::string encode_form(const Form& form);

// Longest access token taken from a JSON token reply, in bytes.
inline constexpr std::size_t max_access_token_bytes = 16384;
// The longest lifetime a grant is believed for: ten years, in seconds.
inline constexpr std::uint64_t max_grant_lifetime_s = 315'360'000;

// A token endpoint's success reply.
struct TokenGrant {
    std::string access_token;
    std::optional<std::string> token_type;
    std::optional<std::uint64_t> expires_in;  // seconds
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;

    // The record to store: kind oauth2, obtained at `now_ms`, the expiry capped at ten
    // years, the refresh token, scopes (split at "," and blanks) and account carried over
    // from `previous` where the grant has none.
    TokenRecord into_record(const Binding& binding, std::uint64_t now_ms, std::uint64_t revision,
                            const TokenRecord* previous) const;
    bool operator==(const TokenGrant&) const = default;
};

// Why a token reply gave no token.
struct TokenError {
    enum class Kind : std::uint8_t { pending, slow_down, expired, refused, other };
    Kind kind = Kind::other;
    // refused: the provider's description; other: the whole message.
    std::string text;

    // "waiting for the user to approve", "the provider asked to poll more slowly", "the
    // sign-in expired; start again", "sign-in was refused: <text>", or the message.
    std::string display() const;
    bool operator==(const TokenError&) const = default;
};

// Reads a token endpoint's reply. A 2xx body is a JSON grant, else a form-encoded one;
// another status an OAuth error object. Failures: the kinds above, or kind other with
// "the token endpoint said <error>: <description>", "the token endpoint answered HTTP
// <status>" or "the token endpoint answered without a token".
[[nodiscard]] std::expected<TokenGrant, TokenError> parse_token_response(std::uint16_t status, std::string_view body);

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

// Whether a sign-in endpoint may be sent codes, verifiers and tokens: an https URL, or an
// http URL whose host is "localhost", 127.0.0.1 or ::1.
bool is_secure_endpoint(std::string_view url);

// A provider's text without control characters (below U+0020, U+007F, U+0080 to U+009F),
// cut after its first 200 remaining characters.
[[nodiscard]] std::string safe(std::string_view text);

} // namespace gw_oauth
