// Declared connections of a plugin: an API key sent in a header to the listed hosts, or an
// OAuth 2.0 sign-in. A connection is an internally tagged union: its `kind` is read first,
// wherever it stands, and the other keys are kept aside unread until the kind names the
// record that reads them. Inside that record the scheme and the exchange also accept `{}`
// under their single key.
#pragma once

#include "gw_plugins/enums.hpp"

#include "core/json_read.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace manifest {

enum class ConnectionKind { oauth2, api_key };
template <>
struct EnumNames<ConnectionKind> {
    static constexpr std::string_view names[] = {"oauth2", "apiKey"};
};

// The keys of each record, in declaration order (the order of the array form, of the
// missing-key checks and of the unknown-key failure).
enum class OAuth2ConnectionField {
    id,
    title,
    authorize_url,
    token_url,
    device_authorization_url,
    client_id,
    scopes,
    pkce,
    exchange,
    hosts
};
template <>
struct EnumNames<OAuth2ConnectionField> {
    static constexpr std::string_view names[] = {"id",       "title",    "authorizeUrl", "tokenUrl", "deviceAuthorizationUrl",
                                                 "clientId", "scopes",   "pkce",         "exchange", "hosts"};
};

enum class ApiKeyConnectionField { id, title, header, scheme, setup_url, hosts };
template <>
struct EnumNames<ApiKeyConnectionField> {
    static constexpr std::string_view names[] = {"id", "title", "header", "scheme", "setupUrl", "hosts"};
};

struct OAuth2Connection {
    std::string id;
    std::string title;
    std::string authorize_url;
    std::string token_url;
    std::optional<std::string> device_authorization_url;
    std::string client_id;
    std::optional<std::vector<std::string>> scopes;
    std::optional<bool> pkce;
    std::optional<Exchange> exchange;
    std::vector<std::string> hosts;
    bool operator==(const OAuth2Connection&) const = default;
};

struct ApiKeyConnection {
    std::string id;
    std::string title;
    std::string header;  // the HTTP header that carries the key
    std::optional<ApiKeyScheme> scheme;
    std::optional<std::string> setup_url;
    std::vector<std::string> hosts;
    bool operator==(const ApiKeyConnection&) const = default;
};

// In the order of the kinds: "oauth2", then "apiKey".
using Connection = std::variant<OAuth2Connection, ApiKeyConnection>;

// Reads one connection from an object (entries in key order; `kind` read at once, the
// others kept aside) or an array (the kind, then the record's elements). Fails with
// "invalid type: <found>, expected internally tagged enum Connection" for another kind of
// value, "missing field `kind`" once the whole object is visited (or for an empty array),
// the failures of connection_kind_from_value, then the record's own: "unknown field
// `<key>`, expected one of ...", "missing field `<key>`", "invalid length <i>, expected
// struct ApiKeyConnection with 6 elements" (OAuth2Connection with 10), and for surplus
// elements "invalid length <n>, expected 6 elements in sequence" (10), <n> counting the
// elements after the kind.
[[nodiscard]] ReadResult<Connection> read_connection(const core::json::Value& value);
// A JSON array of connections ("expected a sequence" otherwise), first failure ends it.
[[nodiscard]] ReadResult<std::vector<Connection>> read_connections(const core::json::Value& value);

// Only a JSON string: "unknown variant `<text>`, expected `oauth2` or `apiKey`", or
// "invalid type: <found>, expected variant identifier" for any other kind.
[[nodiscard]] ReadResult<ConnectionKind> connection_kind_from_value(const core::json::Value& value);

// A record's key, or "unknown field `<key>`, expected one of ..." with all its keys.
[[nodiscard]] ReadResult<OAuth2ConnectionField> oauth2_connection_field(std::string_view key);
[[nodiscard]] ReadResult<ApiKeyConnectionField> api_key_connection_field(std::string_view key);

// A scheme or exchange that is not null (the caller turns null into none): a string, or an
// object whose single key names the value with null or `{}` under it. Failures: "unknown
// variant `<name>`, expected `bearer`" (`direct` or `vantorel`), "invalid value: map,
// expected map with a single key", "invalid type: <found>, expected unit", "invalid type:
// <found>, expected string or map". A name given as bytes goes to
// api_key_scheme_from_bytes.
[[nodiscard]] ReadResult<ApiKeyScheme> optional_api_key_scheme_from_value(const core::json::Value& value);
[[nodiscard]] ReadResult<Exchange> optional_exchange_from_value(const core::json::Value& value);

// A scheme name given as bytes: exactly "bearer", else "unknown variant `<name>`,
// expected `bearer`" with ill-formed UTF-8 in the name shown as U+FFFD.
[[nodiscard]] ReadResult<ApiKeyScheme> api_key_scheme_from_bytes(std::string_view bytes);

} // namespace manifest
