// The records of declared connections: the connection spec the page passes with every
// declared-connection command (an API key or an OAuth 2.0 sign-in), the binding that ties
// a stored credential to the connection spec it was obtained for, the stored credential itself with
// the status the page is shown, and the random tokens and unpadded base64url text that
// sign-ins use. Plain data and pure functions: no I/O, no shared state.
#pragma once

#include <gw_plugins/enums.hpp>

#include <core/json_read.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gw_oauth {

// Who exchanges the authorization code: this program ("direct") or the service's own
// exchange ("vantorel"). The manifest's enumeration, read by the manifest's reader.
using Exchange = manifest::Exchange;

struct OAuth2Spec {
    std::string authorize_url;
    std::string token_url;
    std::optional<std::string> device_authorization_url;
    std::string client_id;
    std::vector<std::string> scopes;
    bool pkce = false;
    Exchange exchange = Exchange::direct;
    bool operator==(const OAuth2Spec&) const = default;
};

struct ApiKeySpec {
    std::string header;  // the request header that carries the key
    bool bearer = false; // the header value is "Bearer <key>"
    bool operator==(const ApiKeySpec&) const = default;
};

// The kind of a connection, tagged by "kind" ("oauth2" or "apiKey") beside the kind's own
// keys at the top level of the connection spec.
struct ConnectionKind {
    std::variant<OAuth2Spec, ApiKeySpec> value;

    const OAuth2Spec* oauth2() const { return std::get_if<OAuth2Spec>(&value); }
    const ApiKeySpec* api_key() const { return std::get_if<ApiKeySpec>(&value); }
    // The header value that carries `key`: "Bearer <key>" for an API key with bearer set,
    // the key unchanged otherwise.
    std::string api_key_value(std::string_view key) const;
    bool operator==(const ConnectionKind&) const = default;
};

// What a stored credential was obtained for.
struct Binding {
    std::optional<std::string> token_url;
    std::optional<std::string> client_id;
    std::optional<std::string> header;
    std::vector<std::string> hosts;
    bool operator==(const Binding&) const = default;
};

struct ConnectionSpec {
    std::string plugin_id;
    std::string id;
    std::string title;
    std::vector<std::string> hosts;
    ConnectionKind kind;

    // oauth2: token URL and client id; apiKey: the header; the hosts copied in order.
    Binding binding() const;
    bool operator==(const ConnectionSpec&) const = default;
};

enum class TokenKind { oauth2, api_key };

// The stored credential of one connection.
struct TokenRecord {
    TokenKind kind = TokenKind::api_key;
    std::string access_token;  // the OAuth access token, or the API key itself
    std::optional<std::string> refresh_token;
    std::optional<std::string> token_type;
    std::optional<std::uint64_t> expires_at_ms;
    std::vector<std::string> scopes;
    std::optional<std::string> account;
    std::uint64_t obtained_at_ms = 0;
    std::uint64_t revision = 0;
    bool needs_reconnect = false;
    Binding binding;

    // The record saved for an API key the user entered.
    static TokenRecord api_key(std::string key, const ConnectionSpec& spec, std::uint64_t obtained_at_ms,
                               std::uint64_t revision);
    // What the page is shown at `now_ms`: "account" (when known), "connected",
    // "expiresAtMs" (when there is an expiry), "needsReconnect", "revision", "scopes".
    // Holds no token value.
    nlohmann::ordered_json status(std::uint64_t now_ms) const;
    // The secret strings, for masking: the access token, then the refresh token if any.
    std::vector<std::string> secrets() const;
    bool operator==(const TokenRecord&) const = default;
};

// The written forms: members in declaration order, empty optionals left out, enumerations
// as their plain strings.
nlohmann::ordered_json to_json(const Binding& binding);
nlohmann::ordered_json to_json(const TokenRecord& record);
std::string_view text(TokenKind kind);

// Readers. Members the record does not define are skipped; the records also take their
// members positionally as an array (never written). Failures are the strict reader's:
// "missing field `<key>`", "invalid type: <found>, expected <type>", "unknown variant
// `<name>`, expected `oauth2` or `apiKey`".
[[nodiscard]] core::json::Result<TokenKind> read_token_kind(const core::json::Value& value);
[[nodiscard]] core::json::Result<Binding> read_binding(const core::json::Value& value);
[[nodiscard]] core::json::Result<TokenRecord> read_token_record(const core::json::Value& value);
// A spec: an object whose "pluginId", "id", "title" and "hosts" are the connection spec's own, "kind"
// (a string) selects the kind, whose keys stand beside it; other keys are ignored. A
// repeated key is refused by whoever parsed the text (the IPC argument reader).
[[nodiscard]] core::json::Result<ConnectionSpec> read_connection_spec(const core::json::Value& value);

core::json::Result<ConnectionSpec> read_json(const core::json::Value& value, core::json::Tag<ConnectionSpec>);
core::json::Result<TokenRecord> read_json(const core::json::Value& value, core::json::Tag<TokenRecord>);
core::json::Result<Binding> read_json(const core::json::Value& value, core::json::Tag<Binding>);

// `n` bytes from the system's secure random source as unpadded base64url (43 characters
// for 32 bytes).
std::string random_token(std::size_t n);
// Base64 with the URL-safe alphabet and no "=" padding.
std::string b64url(std::span<const std::uint8_t> bytes);
std::string b64url(std::string_view bytes);

} // namespace gw_oauth
