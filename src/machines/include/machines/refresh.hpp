// The account's machine list from the site: one refresh at a time fetches it for the
// signed-in user, learns this computer's daemon's endpoint id, settles the result with
// the cache, announces it to every page as "account-machines-changed" and, after a 401,
// has the session checked again. Also the approval of a machine's link code and the
// removal of a machine from the account.
#pragma once

#include "machines/list.hpp"
#include "machines/settle.hpp"

#include <account/account_manager.hpp>
#include <core/async_mutex.hpp>
#include <gw_http/client.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace machines {

struct Timing {
    // How long a refresh waits for this computer's daemon to name its endpoint.
    std::chrono::milliseconds local_endpoint_limit{3'000};
    // Linking a daemon: the wait before each check of its account state, how long after
    // the approval checks go on, and how long a key that failed rests before another
    // automatic attempt (counted in whole seconds).
    std::chrono::milliseconds link_poll{1'000};
    std::chrono::milliseconds link_confirm{30'000};
    std::chrono::milliseconds link_retry{600'000};
};

// A machine list body larger than this is treated as unreadable.
inline constexpr std::uint64_t list_body_cap = 4u << 20;

inline constexpr std::string_view sign_in_text = "Sign in to see your account's machines";
inline constexpr std::string_view unknown_code_text =
    "That code is unknown or has expired; run `gw login` again for a new one";

// `machines::refreshing::REFRESHING`: held for the whole of one refresh.
core::AsyncMutex& REFRESHING();

// The list request (`machines::fetch`): GET <origin>/api/machines with the bearer token.
struct Fetch {
    FetchOutcome outcome;
    bool session_refused = false;  // the site answered 401
};
asio::awaitable<Fetch> fetch(const gw_http::Client& client, std::string site_origin, std::string token);

// `machines::refresh`: never fails; every problem is in the list's "error" or the log.
asio::awaitable<AccountMachines> refresh(account::App app);
asio::awaitable<AccountMachines> refresh(account::App app, std::chrono::milliseconds local_endpoint_limit);

// "account-machines-changed" to every page; a failure is logged as a warning.
void emit(const account::App& app, const AccountMachines& list);

// `machines::approve`: POST <origin>/api/machines/approve with {"user_code"} normalised.
// Fails with the cannot-reach text, the unknown-code text for 404, or the refusal text
// (a 401 here starts no session check).
asio::awaitable<std::expected<void, std::string>> approve(const account::AccountManager& manager,
                                                         account::BearerCredentials credentials, std::string code);

// `account_machine_remove`: DELETE <origin>/api/machines with {"id"} (the argument
// trimmed, one leading "p2p:" removed), then a refresh whose list is the reply. Fails
// with the sign-in text, the cannot-reach text or the refusal text; nothing is refreshed
// then.
asio::awaitable<std::expected<AccountMachines, std::string>> account_machine_remove(account::App app, std::string id);

// The site's id of a machine: trimmed, without one leading "p2p:".
std::string site_machine_id(std::string_view id);

} // namespace machines
