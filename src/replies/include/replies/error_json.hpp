// How a command's failure becomes the value its page call is rejected with: a JSON string
// for the areas whose failures are plain texts, and one object builder per structured
// error shape the page knows. Objects come out with their keys in sorted order; every
// value returned can be written as JSON (a text that is not valid UTF-8 turns the whole
// value into the JSON writer's message as a string).
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrafin {

// A plain-text failure: the text as a JSON string.
[[nodiscard]] nlohmann::json error_json(std::string_view text);

// An area's error: its own `to_json()` object when it has one (built with the builders
// below), else its `text()` as a string.
template <class E>
    requires requires(const E& e) { e.to_json(); } || requires(const E& e) { std::string_view(e.text()); }
[[nodiscard]] nlohmann::json error_json(const E& error);

namespace error_objects {

// A value that cannot be written as JSON becomes the writer's message as a string.
[[nodiscard]] nlohmann::json writable(nlohmann::json value);

// GatewayError, tagged by "type"; only "transport" and "rpc" carry "message".
[[nodiscard]] nlohmann::json gateway_cancelled();
[[nodiscard]] nlohmann::json gateway_not_connected(std::string_view host_id);
[[nodiscard]] nlohmann::json gateway_transport(std::string_view message);
[[nodiscard]] nlohmann::json gateway_rpc(std::int64_t code, std::string_view message);
[[nodiscard]] nlohmann::json gateway_protocol_mismatch(std::uint32_t client, std::uint32_t gateway);
[[nodiscard]] nlohmann::json gateway_timeout(std::string_view host_id, std::uint64_t ms);
[[nodiscard]] nlohmann::json gateway_incompatible(std::optional<std::string_view> gateway,
                                                  std::optional<std::string_view> expected);

// A machine connect or install failure: "message", "needs_interactive".
[[nodiscard]] nlohmann::json connect_failure(std::string_view message, bool needs_interactive);

// PortsError: "message", "busy" (a local port already in use).
[[nodiscard]] nlohmann::json ports_failure(std::string_view message, bool busy);

// Editor SSH-configuration failure: "message" only.
[[nodiscard]] nlohmann::json editor_ssh_failure(std::string_view message);

// Editor launch failure: "kind", "message".
enum class EditorLaunchKind { needs_ssh_config, update_gw, unavailable, not_installed, failed };
[[nodiscard]] std::string_view name(EditorLaunchKind kind);
[[nodiscard]] nlohmann::json editor_launch_failure(EditorLaunchKind kind, std::string_view message);

// PushError: "message", "unsupported" (push not supported on this platform).
[[nodiscard]] nlohmann::json push_failure(std::string_view message, bool unsupported);

// CloudMachineError: "code", "message", "request_id" (string or null), "retry_after_s"
// (seconds or null), "retryable".
enum class CloudCode {
    plan,
    quota,
    no_capacity,
    disabled,
    bad_image,
    invalid_state,
    version_conflict,
    idempotency_conflict,
    upgrade_required,
    signed_out,
    network,
    other,
};
[[nodiscard]] std::string_view name(CloudCode code);
[[nodiscard]] nlohmann::json cloud_failure(CloudCode code, std::string_view message,
                                           std::optional<std::string_view> request_id,
                                           std::optional<std::uint64_t> retry_after_s, bool retryable);

// GithubError: "code", "message", "status" only when there was an HTTP status,
// "retryAfterS" only when the wait is known.
enum class GithubCode { invalid, unauthorized, not_found, rate_limited, too_large, network, http };
[[nodiscard]] std::string_view name(GithubCode code);
[[nodiscard]] nlohmann::json github_failure(GithubCode code, std::string_view message, std::optional<std::uint16_t> status,
                                            std::optional<std::uint64_t> retry_after_s);

// SecretError: "code", "message".
enum class SecretCode { invalid_request, too_many, not_found, unavailable };
[[nodiscard]] std::string_view name(SecretCode code);
[[nodiscard]] nlohmann::json secret_failure(SecretCode code, std::string_view message);

// DeclaredError: "code", "message".
enum class DeclaredCode {
    invalid_request,
    invalid_connection,
    unknown_connection,
    denied,
    not_connected,
    timeout,
    too_large,
    network,
    unavailable,
};
[[nodiscard]] std::string_view name(DeclaredCode code);
[[nodiscard]] nlohmann::json declared_failure(DeclaredCode code, std::string_view message);

}  // namespace error_objects

template <class E>
    requires requires(const E& e) { e.to_json(); } || requires(const E& e) { std::string_view(e.text()); }
nlohmann::json error_json(const E& error) {
    if constexpr (requires { error.to_json(); })
        return error_objects::writable(error.to_json());
    else
        return error_json(std::string_view(error.text()));
}

}  // namespace kestrafin
