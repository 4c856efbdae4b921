// The OAuth 2.0 request builders and reply readers. Bodies are read with the strict JSON
// reader: a key given twice fails the read, keys the reply does not define are skipped.
#include "gw_oauth/oauth.hpp"

#include <core/json_read.hpp>
#include <core/result.hpp>
#include <core/utf8.hpp>
#include <url/form_urlencoded.hpp>
#include <url/url.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace gw_oauth {
namespace {

namespace json = core::json;

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Insists on a top-level object as well as valid JSON, so the record readers that follow work on a
// map. A parse failure and a wrong type both come back as the error.
json::Result<json::Value> parse_object(std::string_view body) {
    auto value = json::parse(body, json::ParseOptions{json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(std::move(value).error());
    if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "a map"));
    return value;
}

// The error object of RFC 6749 section 5.2.
struct ErrorBody {
    std::string error;
    std::optional<std::string> description;
};

// Gives nothing when the body is not a JSON object or has no readable `error`; callers then report
// the HTTP status instead. Both strings are the provider's own text, so callers pass them through
// safe() before they go into a message.
std::optional<ErrorBody> read_error_body(std::string_view body) {
    auto value = parse_object(body);
    if (!value) return std::nullopt;
    ErrorBody out;
    auto read = json::read_record(*value, "ErrorBody",
                                  {json::required("error", out.error),
                                   json::optional("error_description", out.description)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::nullopt;
    return out;
}

// Lowers `a` alone, so `b` must already be lower case: "LocalHost" matches "localhost", but with
// the two swapped the answer is false.
bool lower_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast keeps bytes of 0x80 and above from reaching std::tolower as negative values,
        // which would be undefined behaviour.
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// An absolute https URL, or http to this computer's loopback: the only pages a user may
// be sent to.
bool usable_page(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return false;
    if (parsed->scheme() == "https") return true;
    if (parsed->scheme() != "http") return false;
    auto host = parsed->host();
    if (!host) return false;
    // The parsed kind of host picks the test, so the "127." prefix is tried on IPv4 addresses
    // alone. A domain name that merely begins with "127." lands in the domain case and is refused.
    switch (parsed->host_kind()) {
    case url::HostKind::domain: return lower_equals(*host, "localhost");
    case url::HostKind::ipv4: return host->starts_with("127.");
    case url::HostKind::ipv6: return *host == "[::1]";
    default: return false;
    }
}

// Accepts an empty access token; parse_token_response checks the length itself before it takes the
// grant.
std::optional<TokenGrant> read_grant_json(std::string_view body) {
    auto value = json::parse(body, json::ParseOptions{json::DuplicateKeys::refuse});
    if (!value) return std::nullopt;
    TokenGrant out;
    auto read = json::read_record(*value, "TokenGrant",
                                  {json::required("access_token", out.access_token),
                                   json::optional("token_type", out.token_type),
                                   json::optional("expires_in", out.expires_in),
                                   json::optional("refresh_token", out.refresh_token),
                                   json::optional("scope", out.scope)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::nullopt;
    return out;
}

// An optional "+" and decimal digits that fit in 64 bits.
std::optional<std::uint64_t> read_lifetime(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since the unsigned sum would wrap silently. With n =
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// A form-encoded grant; a later pair with the same name replaces an earlier one.
std::optional<TokenGrant> read_grant_form(std::string_view body) {
    std::optional<std::string> access_token;
    TokenGrant out;
    // Held as text until the loop ends, so that with repeated pairs it is the last one that gets
    // parsed.
    std::optional<std::string> lifetime;
    for (auto& [name, value] : url::form_urlencoded_parse(body)) {
        if (name == "access_token") access_token = std::move(value);
        else if (name == "token_type") out.token_type = std::move(value);
        else if (name == "refresh_token") out.refresh_token = std::move(value);
        else if (name == "scope") out.scope = std::move(value);
        else if (name == "expires_in") lifetime = std::move(value);
    }
    if (!access_token || access_token->empty()) return std::nullopt;
    out.access_token = std::move(*access_token);
    // A lifetime that is not a number leaves `expires_in` unset and the grant still stands;
    // into_record then sets no expiry.
    if (lifetime) out.expires_in = read_lifetime(*lifetime);
    return out;
}

TokenError other(std::string text) { return TokenError{TokenError::Kind::other, std::move(text)}; }

// Appends `pairs` to the query of `href`, before its fragment.
std::string with_query_pairs(const url::Url& parsed, const Form& pairs) {
    std::string href = parsed.href();
    std::string fragment;
    if (parsed.fragment()) {
        fragment = "#" + *parsed.fragment();
        // The fragment is the tail of the href, so cutting its length, "#" included, leaves the
        // place where the query belongs. It is put back after the new pairs.
        href.resize(href.size() - fragment.size());
    }
    const std::string added = url::form_urlencoded_serialize(pairs);
    // No query yet needs a "?", and a query with content needs a "&": "/auth?x=1#f" becomes
    // "/auth?x=1&response_type=code...#f". An empty query already left its "?" in the href, so
    // nothing is added.
    if (!parsed.query()) href += "?";
    else if (!parsed.query()->empty()) href += "&";
    return href + added + fragment;
}

} // namespace

Pkce Pkce::make() {
    Pkce pair;
    // 32 random bytes encode to 43 characters, the shortest verifier PKCE permits, so a smaller
    // count would break the exchange. random_token also initialises libsodium before the hash
    // below runs.
    pair.verifier = random_token(32);
    pair.challenge = challenge_of(pair.verifier);
    return pair;
}

// Hashes the verifier's text as it will be sent, not the bytes it was encoded from, because the
// server repeats the same hash over the text it receives. This is the "S256" method that
// authorize_url announces.
std::string Pkce::challenge_of(std::string_view verifier) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return b64url(std::span<const std::uint8_t>(digest));
}

// Builds the page address the user is sent to, keeping whatever query the configured URL already
// has. `state` and the verifier behind `pkce` have to be kept by the caller: the first to compare
// with the redirect, the second to pass to code_form.
std::expected<std::string, std::string> authorize_url(const OAuth2Spec& spec, std::string_view redirect_uri,
                                                      std::string_view state, const Pkce* pkce) {
    auto parsed = url::Url::parse(spec.authorize_url);
    if (!parsed) return std::unexpected(std::string("the authorize URL is not a URL"));
    Form pairs{{"response_type", "code"}, {"client_id", spec.client_id}, {"redirect_uri", std::string(redirect_uri)}};
    // Scopes are joined with single spaces into one parameter. An empty list leaves the parameter
    // out altogether rather than sending it empty.
    if (!spec.scopes.empty()) {
        std::string scope;
        for (const std::string& s : spec.scopes) {
            if (!scope.empty()) scope += ' ';
            scope += s;
        }
        pairs.emplace_back("scope", std::move(scope));
    }
    pairs.emplace_back("state", std::string(state));
    if (pkce) {
        pairs.emplace_back("code_challenge", pkce->challenge);
        pairs.emplace_back("code_challenge_method", "S256");
    }
    return with_query_pairs(*parsed, pairs);
}

// `redirect_uri` must be the same text that went into authorize_url, since the server compares the
// two. Pass `verifier` when a challenge was sent, and leave it empty otherwise.
Form code_form(const OAuth2Spec& spec, std::string_view code, std::string_view redirect_uri,
               std::optional<std::string_view> verifier) {
    Form form{{"grant_type", "authorization_code"},
              {"code", std::string(code)},
              {"redirect_uri", std::string(redirect_uri)},
              {"client_id", spec.client_id}};
    if (verifier) form.emplace_back("code_verifier", std::string(*verifier));
    return form;
}

Form refresh_form(const OAuth2Spec& spec, std::string_view refresh_token) {
    return {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}, {"client_id", spec.client_id}};
}

std::string encode_form(const Form& form) { return url::form_urlencoded_serialize(form); }

// Turns a grant into the record to store. On a refresh, `previous` is the record being replaced,
// and it fills in what the reply left out: refresh token, scopes and account. The expiry is not
// carried over, because it belonged to the old access token.
TokenRecord TokenGrant::into_record(const Binding& binding, std::uint64_t now_ms, std::uint64_t revision,
                                    const TokenRecord* previous) const {
    TokenRecord record;
    record.kind = TokenKind::oauth2;
    record.access_token = access_token;
    record.token_type = token_type;
    record.needs_reconnect = false;
    record.obtained_at_ms = now_ms;
    record.revision = revision;
    record.binding = binding;
    // The cap is applied in seconds before the multiplication, so a huge lifetime from the
    // provider can't overflow it. With now_ms = 1000000 and a lifetime of 3600 below the cap, the
    // expiry is 4600000.
    if (expires_in) record.expires_at_ms = now_ms + std::min(*expires_in, max_grant_lifetime_s) * 1000;
    // A refresh reply may omit the refresh token, which means the old one stays valid; dropping it
    // here would force a new sign-in at the next expiry.
    if (refresh_token) record.refresh_token = refresh_token;
    else if (previous) record.refresh_token = previous->refresh_token;
    if (scope) {
        std::string piece;
        // The extra space at the end flushes the last piece. Commas and spaces both separate and
        // empty pieces are dropped, so "repo, user" gives "repo" and "user". A scope that is
        // present but empty gives an empty list, not the previous one.
        for (char c : *scope + ' ') {
            if (c == ',' || c == ' ') {
                if (!piece.empty()) record.scopes.push_back(std::move(piece));
                // Needed after the move too, as a moved-from string has no specified content.
                piece.clear();
            } else {
                piece += c;
            }
        }
    } else if (previous) {
        record.scopes = previous->scopes;
    }
    if (previous) record.account = previous->account;
    return record;
}

// `text` is shown for the refused and other kinds alone; parse_token_response leaves it empty for
// the rest.
std::string TokenError::display() const {
    switch (kind) {
    case Kind::pending: return "waiting for the user to approve";
    case Kind::slow_down: return "the provider asked to poll more slowly";
    case Kind::expired: return "the sign-in expired; start again";
    case Kind::refused: return "sign-in was refused: " + text;
    case Kind::other: break;
    }
    return text;
}

// Serves code exchange, refresh and device polling alike. A failed status is sorted by its OAuth
// error code, so that a polling caller can tell "wait" and "slow down" from a final failure; a
// success status must yield a token.
std::expected<TokenGrant, TokenError> parse_token_response(std::uint16_t status, std::string_view body) {
    if (!success(status)) {
        auto error = read_error_body(body);
        if (!error) return std::unexpected(other("the token endpoint answered HTTP " + std::to_string(status)));
        const std::string& code = error->error;
        // Falls back to the code when there is no description, so a refusal has some text to show.
        const std::string description = safe(error->description ? *error->description : code);
        if (code == "authorization_pending") return std::unexpected(TokenError{TokenError::Kind::pending, {}});
        if (code == "slow_down") return std::unexpected(TokenError{TokenError::Kind::slow_down, {}});
        if (code == "expired_token") return std::unexpected(TokenError{TokenError::Kind::expired, {}});
        // A denied approval and a grant the server no longer accepts share one kind, which keeps
        // them apart from failures such as an unreadable reply.
        if (code == "access_denied" || code == "invalid_grant") {
            return std::unexpected(TokenError{TokenError::Kind::refused, description});
        }
        return std::unexpected(other("the token endpoint said " + safe(code) + ": " + description));
    }
    if (auto grant = read_grant_json(body);
        grant && !grant->access_token.empty() && grant->access_token.size() <= max_access_token_bytes) {
        return std::move(*grant);
    }
    // Some providers answer in form encoding, so that is tried once the JSON reading has given no
    // usable token.
    if (auto grant = read_grant_form(body)) return std::move(*grant);
    return std::unexpected(other("the token endpoint answered without a token"));
}

std::expected<DeviceAuthorization, std::string> parse_device_authorization(std::uint16_t status,
                                                                           std::string_view body) {
    if (!success(status)) {
        if (auto error = read_error_body(body)) return std::unexpected("the device endpoint said " + safe(error->error));
        return std::unexpected("the device endpoint answered HTTP " + std::to_string(status));
    }
    const std::string something_else = "the device endpoint answered something else";
    auto value = parse_object(body);
    if (!value) return std::unexpected(something_else);
    DeviceAuthorization out;
    auto read = json::read_record(*value, "DeviceAuthorization",
                                  {json::required("device_code", out.device_code),
                                   json::required("user_code", out.user_code),
                                   json::required("verification_uri", out.verification_uri),
                                   json::optional("verification_uri_complete", out.verification_uri_complete),
                                   json::defaulted("expires_in", out.expires_in),
                                   json::defaulted("interval", out.interval)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(something_else);
    // The code and the page are what the user has to act on, so a bad one fails the whole reply.
    // The limit of 64 counts bytes, not characters.
    if (out.user_code.empty() || out.user_code.size() > 64 || !usable_page(out.verification_uri)) {
        return std::unexpected(std::string("the device endpoint answered an unusable code or page"));
    }
    // The complete address is a convenience over `verification_uri`, which has already passed, so
    // an unusable one is dropped and the sign-in goes on.
    if (out.verification_uri_complete && !usable_page(*out.verification_uri_complete)) {
        out.verification_uri_complete.reset();
    }
    return out;
}

// Stricter than usable_page about plain http: the host must be exactly one of three loopback
// spellings, so other 127.x addresses are refused here though a page there is accepted.
bool is_secure_endpoint(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return false;
    if (parsed->scheme() == "https") return parsed->host().has_value();
    if (parsed->scheme() != "http") return false;
    auto host = parsed->host();
    return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

// Makes provider text fit for a message: invalid bytes and control characters are dropped, and at
// most 200 characters are kept. Dropped ones don't count towards the limit, and the cut falls
// between characters, so the result stays valid UTF-8.
std::string safe(std::string_view text) {
    constexpr std::size_t max_chars = 200;
    std::string out;
    std::size_t kept = 0;
    while (!text.empty() && kept < max_chars) {
        std::size_t width = core::utf8::sequence_width(text);
        if (width == 0) {  // not a character at all
            text.remove_prefix(1);
            continue;
        }
        std::string_view piece = text.substr(0, width);
        text.remove_prefix(width);
        auto first = static_cast<unsigned char>(piece[0]);
        // Covers the C0 controls, DEL, and the C1 range U+0080 to U+009F, which UTF-8 writes as
        // 0xC2 followed by 0x80 to 0x9F. U+00A0, written 0xC2 0xA0, is just past the range and is
        // kept.
        bool control = (width == 1 && (first < 0x20 || first == 0x7F)) ||
                       (width == 2 && first == 0xC2 && static_cast<unsigned char>(piece[1]) <= 0x9F);
        if (control) continue;
        out += piece;
        ++kept;
    }
    return out;
}

} // namespace gw_oauth
