// The device-grant reply readers. Bodies are read with the strict JSON reader: a key
// given twice fails the read, keys the grant does not define are skipped.
#include "gw_oauth/device.hpp"

#include <core/json_read.hpp>
#include <core/result.hpp>
#include <core/utf8.hpp>
#include <url/url.hpp>

#include <cctype>

namespace oauth {
namespace {

namespace json = core::json;

// Turns an HTTP status and a body into either a filled struct or an error. Both parse functions
// branch on the status first: outside 200 to 299 the body is tried only as an error object,
// otherwise it is read as the success reply and its values are then checked. Provider text passes
// through safe on its way into an error message, while the fields of a successful result do not.
// No state is held between calls, so repeating and pacing the requests is up to the caller.
bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Both callers only test whether this succeeded and word the failure themselves, so the JSON error
// never reaches their messages.
json::Result<json::Value> parse_object(std::string_view body) {
    auto value = json::parse(body, json::ParseOptions{json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(std::move(value).error());
    if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "a map"));
    return value;
}

// The error object of RFC 6749 section 5.2.
struct ErrorObject {
    std::string error;
    std::optional<std::string> description;
};

// Any body that cannot be read as the error object gives nullopt, and both callers then fall back
// to a message with the HTTP status.
std::optional<ErrorObject> read_error_object(std::string_view body) {
    auto value = parse_object(body);
    if (!value) return std::nullopt;
    ErrorObject out;
    auto read = json::read_record(*value, "ErrorResponse",
                                  {json::required("error", out.error),
                                   json::optional("error_description", out.description)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::nullopt;
    return out;
}

// Only a is lowered, so b must already be in lower case: "LocalHost" equals "localhost", but
// nothing equals a b of "Localhost".
bool lower_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast is needed because std::tolower is undefined for a negative char, which a byte
        // above 0x7F can be.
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
    // The host kind is decided before the text is compared, so the "127." prefix counts only for a
    // parsed IPv4 address such as 127.0.0.2. A domain name that merely begins with "127." lands in
    // the domain case and is refused.
    switch (parsed->host_kind()) {
    case url::HostKind::domain: return lower_equals(*host, "localhost");
    case url::HostKind::ipv4: return host->starts_with("127.");
    case url::HostKind::ipv6: return *host == "[::1]";
    default: return false;
    }
}

// Returns -1 for a character that is no hex digit; form_decode tests for that before it combines
// two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, "%XX" a byte; a "%" without two hex
// digits stays as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, which is "+". The two digits are then skipped and the
            // decoded byte is not scanned again, so "%2541" becomes "%41" and not "A".
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The pairs of a form body, the first value of each key kept.
std::optional<std::string> form_value(std::string_view body, std::string_view key) {
    while (!body.empty()) {
        // For "a=1&b=2" the first round takes "a=1" and leaves "b=2". Without a further "&" the
        // pair is the whole rest and body becomes empty, which ends the loop.
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        if (pair.empty()) continue;
        // The pair is split before it is decoded, so an encoded "%3D" in a name or value is not
        // taken for the separator.
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        if (name != key) continue;
        // A key without "=" is present with an empty value; nullopt is kept for a key that does
        // not occur.
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<TokenResponse> read_token_json(const json::Value& value) {
    // Read into an optional of its own because the field in TokenResponse is a plain string and
    // could not tell a missing token from an empty one. An empty token passes here and is refused
    // by parse_token_response.
    std::optional<std::string> access_token;
    TokenResponse out;
    auto read = json::read_record(value, "TokenResponse",
                                  {json::optional("access_token", access_token),
                                   json::optional("token_type", out.token_type),
                                   json::optional("expires_in", out.expires_in),
                                   json::optional("refresh_token", out.refresh_token),
                                   json::optional("scope", out.scope)},
                                  json::UnknownKeys::ignore);
    if (!read || !access_token) return std::nullopt;
    out.access_token = std::move(*access_token);
    return out;
}

std::optional<TokenResponse> read_token_form(std::string_view body) {
    auto access_token = form_value(body, "access_token");
    if (!access_token) return std::nullopt;
    TokenResponse out;
    out.access_token = std::move(*access_token);
    out.token_type = form_value(body, "token_type");
    out.refresh_token = form_value(body, "refresh_token");
    out.scope = form_value(body, "scope");
    // An unusable lifetime does not fail the reply: "3600" gives 3600, while "3600s", an empty
    // value or a number too large leaves expires_in unset.
    if (auto lifetime = form_value(body, "expires_in"); lifetime && !lifetime->empty()) {
        std::uint64_t n = 0;
        bool digits = true;
        for (char c : *lifetime) {
            // The bound is tested before the multiplication, so that n * 10 + 9 still fits in 64
            // bits and the sum cannot wrap to a short lifetime.
            if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
                digits = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits) out.expires_in = n;
    }
    return out;
}

TokenError other(std::string text) { return TokenError{TokenError::Kind::other, std::move(text)}; }

} // namespace

std::expected<DeviceAuthorization, std::string> parse_device_authorization(std::uint16_t status,
                                                                           std::string_view body) {
    if (!success(status)) {
        if (auto error = read_error_object(body)) return std::unexpected("the device endpoint said " + safe(error->error));
        return std::unexpected("the device endpoint answered HTTP " + std::to_string(status));
    }
    const std::string something_else = "the device endpoint answered something else";
    auto value = parse_object(body);
    if (!value) return std::unexpected(something_else);
    DeviceAuthorization out;
    auto read = json::read_record(*value, "DeviceAuthorizationResponse",
                                  {json::required("device_code", out.device_code),
                                   json::required("user_code", out.user_code),
                                   json::required("verification_uri", out.verification_uri),
                                   json::optional("verification_uri_complete", out.verification_uri_complete),
                                   json::defaulted("expires_in", out.expires_in),
                                   json::defaulted("interval", out.interval)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(something_else);
    // The user code is measured in bytes: 64 pass, 65 fail.
    if (out.user_code.empty() || out.user_code.size() > 64 || !usable_page(out.verification_uri)) {
        return std::unexpected(std::string("the device endpoint answered an unusable code or page"));
    }
    // The complete address is only a convenience beside verification_uri and the user code, which
    // have passed their checks by now, so a bad one is dropped without failing the reply.
    if (out.verification_uri_complete && !usable_page(*out.verification_uri_complete)) {
        out.verification_uri_complete.reset();
    }
    return out;
}

std::expected<TokenResponse, TokenError> parse_token_response(std::uint16_t status, std::string_view body) {
    if (!success(status)) {
        auto error = read_error_object(body);
        if (!error) return std::unexpected(other("the token endpoint answered HTTP " + std::to_string(status)));
        const std::string& code = error->error;
        // The codes are matched exactly, case included. The kinds returned here carry no text, so
        // the caller has to act on the kind.
        if (code == "authorization_pending") return std::unexpected(TokenError{TokenError::Kind::pending, {}});
        if (code == "slow_down") return std::unexpected(TokenError{TokenError::Kind::slow_down, {}});
        if (code == "expired_token") return std::unexpected(TokenError{TokenError::Kind::expired, {}});
        if (code == "access_denied" || code == "invalid_grant") {
            return std::unexpected(TokenError{TokenError::Kind::denied, {}});
        }
        // Without a description the code is used twice, as in "the token endpoint said
        // server_error: server_error". Each part is cut to 200 characters separately.
        return std::unexpected(
            other("the token endpoint said " + safe(code) + ": " + safe(error->description.value_or(code))));
    }
    std::optional<TokenResponse> token;
    // Calls json::parse and not parse_object, so that only a body that fails to parse is tried as
    // a form. A body that parses but yields no token is not given a second reading.
    if (auto value = json::parse(body, json::ParseOptions{json::DuplicateKeys::refuse})) {
        token = read_token_json(*value);
    } else {
        token = read_token_form(body);
    }
    // Checks both body formats in one place. A token of exactly max_access_token_bytes still
    // passes.
    if (!token || token->access_token.empty() || token->access_token.size() > max_access_token_bytes) {
        return std::unexpected(other("the token endpoint answered without a token"));
    }
    return std::move(*token);
}

std::string safe(std::string_view text) {
    constexpr std::size_t max_chars = 200;
    std::string out;
    std::size_t kept = 0;
    // Counts kept characters, not bytes, so the result can be longer than 200 bytes but is never
    // cut inside a character. Dropped bytes and control characters do not use up the limit.
    while (!text.empty() && kept < max_chars) {
        std::size_t width = core::utf8::sequence_width(text);
        if (width == 0) {  // not a character at all
            // Dropping a single byte lets the scan pick up again at the next character instead of
            // losing the rest of the text.
            text.remove_prefix(1);
            continue;
        }
        std::string_view piece = text.substr(0, width);
        text.remove_prefix(width);
        auto first = static_cast<unsigned char>(piece[0]);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte decides: C2 85 is
        // dropped, C2 A0 (a no-break space) is kept.
        bool control = (width == 1 && (first < 0x20 || first == 0x7F)) ||
                       (width == 2 && first == 0xC2 && static_cast<unsigned char>(piece[1]) <= 0x9F);
        if (control) continue;
        out += piece;
        ++kept;
    }
    return out;
}

} // namespace oauth
