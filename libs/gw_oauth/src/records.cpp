// Connection specs, bindings and token records: their derivations, status, written forms
// and readers on top of the strict JSON reader.
#include "gw_oauth/records.hpp"

#include <gw_plugins/connection.hpp>

#include <core/result.hpp>

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace gw_oauth {

namespace json = core::json;

// With `bearer` set, the key "abc" gives "Bearer abc"; otherwise, or when the connection is not of
// the API key kind, the key is returned unchanged.
std::string ConnectionKind::api_key_value(std::string_view key) const {
    if (const auto* k = api_key(); k && k->bearer) return "Bearer " + std::string(key);
    return std::string(key);
}

// Collects the parts of the spec that say where a credential belongs: the token URL and client for
// OAuth, the header for an API key, and the hosts for both. Token records carry a copy, so it can
// be compared with the spec later.
Binding ConnectionSpec::binding() const {
    Binding b;
    if (const auto* o = kind.oauth2()) {
        b.token_url = o->token_url;
        b.client_id = o->client_id;
    } else if (const auto* k = kind.api_key()) {
        b.header = k->header;
    }
    b.hosts = hosts;
    return b;
}

// Sets no expiry and no refresh token, so status() doesn't report the key as expired however old
// it is.
TokenRecord TokenRecord::api_key(std::string key, const ConnectionSpec& spec, std::uint64_t obtained_at_ms,
                                 std::uint64_t revision) {
    TokenRecord r;
    r.kind = TokenKind::api_key;
    r.access_token = std::move(key);
    r.obtained_at_ms = obtained_at_ms;
    r.revision = revision;
    r.binding = spec.binding();
    return r;
}

// A view of the record for display, without the token texts. `connected` and `needsReconnect` come
// out as exact opposites, so a change to one condition needs the matching change to the other.
nlohmann::ordered_json TokenRecord::status(std::uint64_t now_ms) const {
    // The expiry instant itself counts as expired. With an expiry of 5000 and now_ms = 5000, a
    // record holding a refresh token is still connected, while one without it needs a reconnect.
    const bool expired = expires_at_ms && now_ms >= *expires_at_ms;
    const bool connected = !needs_reconnect && (!expires_at_ms || now_ms < *expires_at_ms || refresh_token);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (account) out["account"] = *account;
    out["connected"] = connected;
    if (expires_at_ms) out["expiresAtMs"] = *expires_at_ms;
    out["needsReconnect"] = needs_reconnect || (expired && !refresh_token);
    out["revision"] = revision;
    out["scopes"] = scopes;
    return out;
}

// The token texts held by the record; a new secret field has to be added here as well.
std::vector<std::string> TokenRecord::secrets() const {
    std::vector<std::string> out{access_token};
    if (refresh_token) out.push_back(*refresh_token);
    return out;
}

// These spellings are the stored form and must match the list in read_token_kind.
std::string_view text(TokenKind kind) { return kind == TokenKind::oauth2 ? "oauth2" : "apiKey"; }

// Unset fields are left out rather than written as null, and read_binding takes them as optional.
// `hosts` is written even when empty, because the reader requires it.
nlohmann::ordered_json to_json(const Binding& binding) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (binding.token_url) out["tokenUrl"] = *binding.token_url;
    if (binding.client_id) out["clientId"] = *binding.client_id;
    if (binding.header) out["header"] = *binding.header;
    out["hosts"] = binding.hosts;
    return out;
}

// The stored form, with both tokens in clear text, unlike status(). Keys must stay in step with
// read_token_record, or records already written can't be read back.
nlohmann::ordered_json to_json(const TokenRecord& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = text(r.kind);
    out["accessToken"] = r.access_token;
    if (r.refresh_token) out["refreshToken"] = *r.refresh_token;
    if (r.token_type) out["tokenType"] = *r.token_type;
    if (r.expires_at_ms) out["expiresAtMs"] = *r.expires_at_ms;
    out["scopes"] = r.scopes;
    if (r.account) out["account"] = *r.account;
    out["obtainedAtMs"] = r.obtained_at_ms;
    out["revision"] = r.revision;
    out["needsReconnect"] = r.needs_reconnect;
    out["binding"] = to_json(r.binding);
    return out;
}

json::Result<TokenKind> read_token_kind(const json::Value& value) {
    std::size_t index = KF_TRY(json::read_enum(value, {"oauth2", "apiKey"}));
    // The index follows the order of the names given to read_enum, so reordering that list would
    // swap the kinds.
    return index == 0 ? TokenKind::oauth2 : TokenKind::api_key;
}

json::Result<Binding> read_binding(const json::Value& value) {
    Binding b;
    KF_TRY_VOID(json::read_record(value, "Binding",
                                  {json::optional("tokenUrl", b.token_url), json::optional("clientId", b.client_id),
                                   json::optional("header", b.header), json::required("hosts", b.hosts)},
                                  json::UnknownKeys::ignore));
    return b;
}

// The reverse of to_json. `scopes` and `needsReconnect` may be missing, while the kind, access
// token, times of issue, revision and binding must be there. Unknown keys are skipped, so a record
// with additional fields still reads.
json::Result<TokenRecord> read_token_record(const json::Value& value) {
    TokenRecord r;
    KF_TRY_VOID(json::read_record(value, "TokenRecord",
                                  {json::required("kind", r.kind, read_token_kind),
                                   json::required("accessToken", r.access_token),
                                   json::optional("refreshToken", r.refresh_token),
                                   json::optional("tokenType", r.token_type),
                                   json::optional("expiresAtMs", r.expires_at_ms),
                                   json::defaulted("scopes", r.scopes),
                                   json::optional("account", r.account),
                                   json::required("obtainedAtMs", r.obtained_at_ms),
                                   json::required("revision", r.revision),
                                   json::defaulted("needsReconnect", r.needs_reconnect),
                                   json::required("binding", r.binding, read_binding)},
                                  json::UnknownKeys::ignore));
    return r;
}

// Reads the same flat object twice: first the fields common to both kinds, then those of the kind
// it names. Each pass has to ignore unknown keys, since it meets the keys of the other.
json::Result<ConnectionSpec> read_connection_spec(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct ConnectionSpec"));
    ConnectionSpec spec;
    // Kept as a raw value so that the manifest's own reader decides which names are valid.
    json::Value kind_name;
    KF_TRY_VOID(json::read_record(value, "ConnectionSpec",
                                  {json::required("pluginId", spec.plugin_id), json::required("id", spec.id),
                                   json::required("title", spec.title), json::required("hosts", spec.hosts),
                                   json::required("kind", kind_name)},
                                  json::UnknownKeys::ignore));
    manifest::ConnectionKind kind = KF_TRY(manifest::connection_kind_from_value(kind_name));
    if (kind == manifest::ConnectionKind::oauth2) {
        OAuth2Spec o;
        KF_TRY_VOID(json::read_record(
            value, "OAuth2Spec",
            {json::required("authorizeUrl", o.authorize_url), json::required("tokenUrl", o.token_url),
             json::optional("deviceAuthorizationUrl", o.device_authorization_url),
             json::required("clientId", o.client_id), json::required("scopes", o.scopes), json::required("pkce", o.pkce),
             json::required("exchange", o.exchange, manifest::optional_exchange_from_value)},
            json::UnknownKeys::ignore));
        // Setting the variant's value is what makes kind.oauth2() or kind.api_key() answer later,
        // as binding() relies on.
        spec.kind.value = std::move(o);
    } else {
        ApiKeySpec k;
        KF_TRY_VOID(json::read_record(value, "ApiKeySpec",
                                      {json::required("header", k.header), json::defaulted("bearer", k.bearer)},
                                      json::UnknownKeys::ignore));
        spec.kind.value = std::move(k);
    }
    return spec;
}

// The tag is there to select the overload, as C++ can't choose between functions by return type
// alone.
json::Result<ConnectionSpec> read_json(const json::Value& value, json::Tag<ConnectionSpec>) {
    return read_connection_spec(value);
}
json::Result<TokenRecord> read_json(const json::Value& value, json::Tag<TokenRecord>) { return read_token_record(value); }
json::Result<Binding> read_json(const json::Value& value, json::Tag<Binding>) { return read_binding(value); }

// URL-safe base64 without padding, so the result can stand in a query or form without escaping.
std::string b64url(std::span<const std::uint8_t> bytes) {
    // The length counts the terminating NUL that sodium_bin2base64 writes, so the buffer must have
    // room for it: 32 bytes need 44, and 43 remain after the cut below. Empty input needs 1 and
    // gives an empty string.
    const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(size - 1);  // the terminating NUL
    return out;
}

std::string b64url(std::string_view bytes) {
    return b64url(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// `n` counts random bytes, not characters of the result: 32 give 43 characters. Calling
// sodium_init each time is fine, as it returns 1 once the library is already set up and a negative
// value on failure alone.
std::string random_token(std::size_t n) {
    // Without a working random source no sign-in can be made safe: there is nothing to
    // fall back on.
    if (sodium_init() < 0) std::abort();
    std::vector<std::uint8_t> bytes(n);
    randombytes_buf(bytes.data(), bytes.size());
    return b64url(bytes);
}

} // namespace gw_oauth
