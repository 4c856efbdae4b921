// The error values of the page: plain texts as JSON strings and the structured error
// objects, built as sorted JSON maps and checked to be writable.
#include "replies/error_json.hpp"

#include "core/json_write.hpp"

namespace kestrafin {

using nlohmann::json;

namespace error_objects {

namespace {

// Keeps an absent text in the object as an explicit null, so the key is there either way. A text
// that is present but empty stays an empty string and does not turn into null.
json optional_text(std::optional<std::string_view> v) { return v ? json(std::string(*v)) : json(nullptr); }

}  // namespace

// Serialises the value once as a trial and throws the text away; only success or failure matters.
// One bad text anywhere inside costs the whole object, keys and all, so code that handles a
// structured error must also accept a bare string in its place.
json writable(json value) {
    auto text = core::json::write_compact(value);
    if (!text) return json(text.error().message);
    // The value goes back exactly as it came in. A second pass through here, as when `error_json`
    // wraps a builder's result, therefore changes nothing.
    return value;
}

// Holds only literals, so there is no text that could fail to serialise and the `writable` check
// is left out.
json gateway_cancelled() { return json{{"type", "cancelled"}}; }

// Copies the view into the JSON value, so the result stays valid after the caller's buffer is
// gone. The other builders that take a text do the same.
json gateway_not_connected(std::string_view host_id) {
    return writable(json{{"type", "not_connected"}, {"host_id", std::string(host_id)}});
}

json gateway_transport(std::string_view message) {
    return writable(json{{"type", "transport"}, {"message", std::string(message)}});
}

// `code` is signed and stored as an integer, so a negative code such as -32601 comes out as that
// number.
json gateway_rpc(std::int64_t code, std::string_view message) {
    return writable(json{{"type", "rpc"}, {"code", code}, {"message", std::string(message)}});
}

// Only a literal and two integers go in, so this needs no `writable` check. A text added here
// would need one.
json gateway_protocol_mismatch(std::uint32_t client, std::uint32_t gateway) {
    return json{{"type", "protocol_mismatch"}, {"client", client}, {"gateway", gateway}};
}

json gateway_timeout(std::string_view host_id, std::uint64_t ms) {
    return writable(json{{"type", "timeout"}, {"host_id", std::string(host_id)}, {"ms", ms}});
}

// The two versions are independent: either may be null while the other is a string, and both keys
// are present in each case.
json gateway_incompatible(std::optional<std::string_view> gateway, std::optional<std::string_view> expected) {
    return writable(json{{"type", "incompatible"}, {"gateway", optional_text(gateway)}, {"expected", optional_text(expected)}});
}

json connect_failure(std::string_view message, bool needs_interactive) {
    return writable(json{{"message", std::string(message)}, {"needs_interactive", needs_interactive}});
}

json ports_failure(std::string_view message, bool busy) {
    return writable(json{{"message", std::string(message)}, {"busy", busy}});
}

// nlohmann reads a braced list as an object when each element is a two-element list starting with
// a string. The inner braces therefore make this one pair {"message":...} and not an array.
json editor_ssh_failure(std::string_view message) { return writable(json{{"message", std::string(message)}}); }

std::string_view name(EditorLaunchKind kind) {
    switch (kind) {
    case EditorLaunchKind::needs_ssh_config: return "needs_ssh_config";
    case EditorLaunchKind::update_gw: return "update_gw";
    case EditorLaunchKind::unavailable: return "unavailable";
    case EditorLaunchKind::not_installed: return "not_installed";
    case EditorLaunchKind::failed: return "failed";
    }
    // Reached only by a value that is none of the enumerators, for instance one made by a cast.
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // still point out a new one.
    return "failed";
}

json editor_launch_failure(EditorLaunchKind kind, std::string_view message) {
    return writable(json{{"kind", std::string(name(kind))}, {"message", std::string(message)}});
}

json push_failure(std::string_view message, bool unsupported) {
    return writable(json{{"message", std::string(message)}, {"unsupported", unsupported}});
}

std::string_view name(CloudCode code) {
    switch (code) {
    case CloudCode::plan: return "plan";
    case CloudCode::quota: return "quota";
    case CloudCode::no_capacity: return "no_capacity";
    case CloudCode::disabled: return "disabled";
    case CloudCode::bad_image: return "bad_image";
    case CloudCode::invalid_state: return "invalid_state";
    case CloudCode::version_conflict: return "version_conflict";
    case CloudCode::idempotency_conflict: return "idempotency_conflict";
    case CloudCode::upgrade_required: return "upgrade_required";
    case CloudCode::signed_out: return "signed_out";
    case CloudCode::network: return "network";
    case CloudCode::other: return "other";
    }
    return "other";
}

// All five keys are present in the object whatever the arguments; unknown values are null. This
// differs from `github_failure`, which leaves such keys out.
json cloud_failure(CloudCode code, std::string_view message, std::optional<std::string_view> request_id,
                   std::optional<std::uint64_t> retry_after_s, bool retryable) {
    return writable(json{{"code", std::string(name(code))},
                         {"message", std::string(message)},
                         {"request_id", optional_text(request_id)},
                         {"retry_after_s", retry_after_s ? json(*retry_after_s) : json(nullptr)},
                         {"retryable", retryable}});
}

std::string_view name(GithubCode code) {
    switch (code) {
    case GithubCode::invalid: return "invalid";
    case GithubCode::unauthorized: return "unauthorized";
    case GithubCode::not_found: return "not_found";
    case GithubCode::rate_limited: return "rate_limited";
    case GithubCode::too_large: return "too_large";
    case GithubCode::network: return "network";
    case GithubCode::http: return "http";
    }
    return "http";
}

json github_failure(GithubCode code, std::string_view message, std::optional<std::uint16_t> status,
                    std::optional<std::uint64_t> retry_after_s) {
    // Starts with the two keys that are always there. The optional ones are added below, so a
    // missing status or wait leaves no key at all instead of a null.
    json value{{"code", std::string(name(code))}, {"message", std::string(message)}};
    if (status) value["status"] = *status;
    if (retry_after_s) value["retryAfterS"] = *retry_after_s;
    // The check comes last, once the keys are complete, so that it covers the object as it is
    // returned.
    return writable(std::move(value));
}

std::string_view name(SecretCode code) {
    switch (code) {
    case SecretCode::invalid_request: return "invalid_request";
    case SecretCode::too_many: return "too_many";
    case SecretCode::not_found: return "not_found";
    case SecretCode::unavailable: return "unavailable";
    }
    return "unavailable";
}

json secret_failure(SecretCode code, std::string_view message) {
    return writable(json{{"code", std::string(name(code))}, {"message", std::string(message)}});
}

std::string_view name(DeclaredCode code) {
    switch (code) {
    case DeclaredCode::invalid_request: return "invalid_request";
    case DeclaredCode::invalid_connection: return "invalid_connection";
    case DeclaredCode::unknown_connection: return "unknown_connection";
    case DeclaredCode::denied: return "denied";
    case DeclaredCode::not_connected: return "not_connected";
    case DeclaredCode::timeout: return "timeout";
    case DeclaredCode::too_large: return "too_large";
    case DeclaredCode::network: return "network";
    case DeclaredCode::unavailable: return "unavailable";
    }
    return "unavailable";
}

json declared_failure(DeclaredCode code, std::string_view message) {
    return writable(json{{"code", std::string(name(code))}, {"message", std::string(message)}});
}

}  // namespace error_objects

// Both outcomes are JSON strings: the text itself, or the writer's message when the text is not
// valid UTF-8.
json error_json(std::string_view text) { return error_objects::writable(json(std::string(text))); }

}  // namespace kestrafin
