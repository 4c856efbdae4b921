// The records of the account: the signed-in user, the session file's content, the three
// account states and the status the page sees, with its exact JSON form.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace account {

struct AccountUser {
    std::string id;
    std::string name;
    std::string email;
    bool email_verified = false;
    std::optional<std::string> image;
    bool operator==(const AccountUser&) const = default;
};

// What "account.json" holds.
struct AccountFile {
    std::string token;
    AccountUser user;
    std::optional<std::int64_t> checked_at_ms;
    std::optional<std::string> site_origin;
    bool operator==(const AccountFile&) const = default;
};

// The handle of a sign-in attempt's polling task. `abort` asks the task to stop before
// it changes anything again; it does not wait. Copies share the task.
class PollTask {
public:
    struct Control;
    PollTask() = default;
    explicit PollTask(std::shared_ptr<Control> control) : m_control(std::move(control)) {}
    void abort() const;
    // Whether abort was asked for.
    bool aborted() const;
    const std::shared_ptr<Control>& control() const { return m_control; }

private:
    std::shared_ptr<Control> m_control;
};

struct SignedOut {
    std::optional<std::string> reason;
};

struct SigningIn {
    std::string user_code;         // display form
    std::string verification_url;
    PollTask poll_task;
    std::uint64_t attempt = 0;
    std::int64_t expires_at_ms = 0;
    // The site that issued the device code: every later request of the attempt goes
    // there, whatever the configured site has become since.
    std::string site_origin;
};

struct SignedIn {
    std::string token;
    std::string site_origin;
    AccountUser user;
    std::optional<std::int64_t> checked_at_ms;
    std::optional<std::string> last_error;
};

using State = std::variant<SignedOut, SigningIn, SignedIn>;

// The page's view of the account.
struct SignedOutStatus {
    std::optional<std::string> reason;
    bool operator==(const SignedOutStatus&) const = default;
};
struct SigningInStatus {
    std::string user_code;
    std::string verification_url;
    std::int64_t expires_at_ms = 0;
    bool operator==(const SigningInStatus&) const = default;
};
struct SignedInStatus {
    AccountUser user;
    std::string site_origin;
    std::optional<std::int64_t> checked_at_ms;
    std::optional<std::string> last_error;
    bool operator==(const SignedInStatus&) const = default;
};
using AccountStatus = std::variant<SignedOutStatus, SigningInStatus, SignedInStatus>;

// "signed_out", "signing_in" or "signed_in".
std::string_view state_name(const AccountStatus& status);
// {"state": …, then the variant's keys in order}; absent values are null.
nlohmann::ordered_json to_json(const AccountStatus& status);
// The compact JSON text of the status: the reply of the account commands.
std::string account_status_body(const AccountStatus& status);

// The user object of the status and of "account.json": "id", "name", "email",
// "email_verified", "image" (null when absent).
nlohmann::ordered_json to_json(const AccountUser& user);

} // namespace account
