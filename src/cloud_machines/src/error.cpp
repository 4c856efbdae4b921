// The cloud error, the refusal mapping of failed replies and the page's error object.
#include "cloud_machines/error.hpp"

#include <array>
#include <limits>

namespace cloud_machines {

// The two nullopts are the request id and the retry delay, which exist only for a server reply.
// The last value is retryable: false, since repeating the call does not sign anyone in.
CloudMachineError CloudMachineError::signed_out() {
    return {CloudErrorCode::signed_out, std::string(sign_in_text), std::nullopt, std::nullopt, false};
}

CloudMachineError CloudMachineError::account_changed() {
    // Shares the signed_out code with the error above and differs only in its text, so code that
    // branches on the code treats both alike.
    return {CloudErrorCode::signed_out, std::string(account_changed_text), std::nullopt, std::nullopt, false};
}

CloudMachineError CloudMachineError::network(std::string message) {
    return {CloudErrorCode::network, std::move(message), std::nullopt, std::nullopt, true};
}

CloudMachineError CloudMachineError::invalid_response() {
    return {CloudErrorCode::other, std::string(invalid_response_text), std::nullopt, std::nullopt, true};
}

CloudMachineError CloudMachineError::invalid_resource() {
    // Not retryable, because the same id would fail the same check again.
    return {CloudErrorCode::other, std::string(invalid_resource_text), std::nullopt, std::nullopt, false};
}

nlohmann::json CloudMachineError::to_json() const {
    std::optional<std::string_view> id;
    // The view points into request_id of this object, which avoids a copy and is valid for the
    // call below.
    if (request_id) id = *request_id;
    return kestrafin::error_objects::cloud_failure(code, message, id, retry_after_s, retryable);
}

std::optional<CloudErrorCode> code_of(std::string_view text) {
    constexpr std::array codes{
        CloudErrorCode::plan,          CloudErrorCode::quota,           CloudErrorCode::no_capacity,
        CloudErrorCode::disabled,      CloudErrorCode::bad_image,       CloudErrorCode::invalid_state,
        CloudErrorCode::version_conflict, CloudErrorCode::idempotency_conflict, CloudErrorCode::upgrade_required,
        CloudErrorCode::signed_out,    CloudErrorCode::network,         CloudErrorCode::other,
    };
    // Compares with the names used for writing, so reading and writing cannot drift apart. The
    // order of the array does not matter, but a code left out of it would never be recognised.
    for (CloudErrorCode code : codes) {
        if (kestrafin::error_objects::name(code) == text) return code;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> retry_after(std::string_view header) {
    // One leading '+' is accepted, so "+30" gives 30. A lone "+" is left empty and refused, and
    // "++5" fails at the second sign.
    if (header.starts_with('+')) header.remove_prefix(1);
    if (header.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : header) {
        // Anything but digits gives no value, so a date in the header counts as no delay.
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. After 1844674407370955161 a digit 5
        // still fits and gives the maximum, while a 6 is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

CloudMachineError refusal(std::uint16_t status, const nlohmann::json& body, std::optional<std::uint64_t> retry_after_s) {
    // Yields null for a body that is no object, a missing key or a value that is not a string, so
    // odd replies fall through to the defaults. The pointers lead into body and are copied below.
    auto text_of = [&body](const char* key) -> const std::string* {
        if (!body.is_object()) return nullptr;
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return nullptr;
        return it->get_ptr<const std::string*>();
    };
    const std::string* error = text_of("error");
    const std::string* message = text_of("message");
    const std::string* request_id = text_of("request_id");

    CloudMachineError out;
    std::optional<CloudErrorCode> named = error ? code_of(*error) : std::nullopt;
    // The status 401 wins over any code in the body. A 402 decides only when the body names no
    // known code: 402 with "quota" is quota, 402 with an unknown text is plan.
    if (status == 401) out.code = CloudErrorCode::signed_out;
    else if (named) out.code = *named;
    else out.code = status == 402 ? CloudErrorCode::plan : CloudErrorCode::other;

    if (message) out.message = *message;
    else if (error) out.message = *error;
    else out.message = std::string(fallback_text);

    if (request_id) out.request_id = *request_id;
    out.retry_after_s = retry_after_s;
    // Depends on the status alone, not on the code: 429 and 503 are retryable, 409 is not.
    out.retryable = status == 429 || status >= 500;
    return out;
}

nlohmann::json cloud_error_json(const CloudMachineError& error) { return error.to_json(); }

} // namespace cloud_machines
