// OAuth hand-off through the site: the page starts an authorization whose redirect target
// is the site's "/oauth/cb" page, the site keeps the provider's outcome under the
// authorization's state value, and these calls register that state with the signed-in
// session and collect the outcome. Nothing is kept on this side between calls, nothing
// is logged, and the session token never reaches a reply.
#pragma once

#include <account/account_manager.hpp>
#include <core/json_write.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace oauth_handoff {

inline constexpr std::string_view bad_state_text = "not a sign-in state";
inline constexpr std::string_view sign_in_text = "Sign in to Kestrafin to connect from here.";
inline constexpr std::string_view sign_in_again_text = "Sign in to Kestrafin again to connect from here.";
inline constexpr std::string_view too_many_text = "Too many sign-ins in progress; try again shortly.";
inline constexpr std::string_view expired_text = "That sign-in expired or was already used. Start again.";

// "Kestrafin's site answered <status>".
std::string answered_text(int status);

// A state value: exactly 43 bytes, each an ASCII letter, digit, "-" or "_" (32 bytes in
// unpadded base64url).
bool is_state(std::string_view state);

// The site origin with every trailing "/" removed.
std::string_view trimmed_origin(std::string_view site_origin);

// The outcome of a take: nothing yet, the provider's code, or its error.
struct Taken {
    struct Pending {
        bool operator==(const Pending&) const = default;
    };
    struct Code {
        std::string code;
        bool operator==(const Code&) const = default;
    };
    struct Error {
        std::string error;
        std::optional<std::string> error_description;
        bool operator==(const Error&) const = default;
    };
    std::variant<Pending, Code, Error> outcome;
    bool operator==(const Taken&) const = default;
};

// {"state": "pending" | "code" | "error", then the variant's keys in order};
// "error_description" is always there in the error variant (null when absent).
void write_json(core::json::Writer& w, const Taken& taken);

// The outcome a 200 reply's body stands for: a string "code" wins; otherwise the error
// variant with "error" (the text "error" when missing or not a string) and
// "errorDescription" (null when missing or not a string). A body that is not a JSON
// object gives {"error", null}.
Taken taken_of_body(std::string_view body);

// Announces `state` to the site of the signed-in session; the redirect URL to give the
// provider, or the failure text for the page.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> register_state(
    const account::AccountManager& manager, std::string state);

// Asks the site of the signed-in session for the outcome of `state`; the outcome, or the
// failure text for the page.
[[nodiscard]] asio::awaitable<std::expected<Taken, std::string>> take(const account::AccountManager& manager,
                                                                      std::string state);

} // namespace oauth_handoff
