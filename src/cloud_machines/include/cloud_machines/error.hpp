// CloudMachineError: the one error of every cloud command, its fixed sentences, how a
// failed reply of the cloud API maps to it, and the object the page is rejected with.
#pragma once

#include <replies/error_json.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloud_machines {

using CloudErrorCode = kestrafin::error_objects::CloudCode;

inline constexpr std::string_view sign_in_text = "Sign in to use cloud machines";
inline constexpr std::string_view account_changed_text = "Your account changed. Refresh and try again.";
inline constexpr std::string_view invalid_response_text = "The cloud service returned an invalid response";
inline constexpr std::string_view fallback_text = "The cloud service could not complete this request";
inline constexpr std::string_view invalid_resource_text = "Invalid cloud resource";

struct CloudMachineError {
    CloudErrorCode code = CloudErrorCode::other;
    std::string message;
    std::optional<std::string> request_id;
    std::optional<std::uint64_t> retry_after_s;
    bool retryable = false;

    // No signed-in session.
    static CloudMachineError signed_out();
    // The page's site origin or account id is not the session's.
    static CloudMachineError account_changed();
    // No reply: `message` is account::cannot_reach's text.
    static CloudMachineError network(std::string message);
    // A 2xx reply whose body does not read as the command's record.
    static CloudMachineError invalid_response();
    // An id that may not go into a path.
    static CloudMachineError invalid_resource();

    // The page's object: "code", "message", "request_id", "retry_after_s", "retryable".
    nlohmann::json to_json() const;
    bool operator==(const CloudMachineError&) const = default;
};

// The code of a text the service sends in "error", matched exactly.
std::optional<CloudErrorCode> code_of(std::string_view text);

// The "retry-after" header of a failed reply: a decimal integer with an optional leading
// "+" that fits in 64 bits; anything else is none.
std::optional<std::uint64_t> retry_after(std::string_view header);

// Maps a failed reply: its status, its body as JSON (null when it was none) and the
// retry-after seconds.
CloudMachineError refusal(std::uint16_t status, const nlohmann::json& body, std::optional<std::uint64_t> retry_after_s);

// The object the page's call is rejected with.
nlohmann::json cloud_error_json(const CloudMachineError& error);

} // namespace cloud_machines
