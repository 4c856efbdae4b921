// Automatic linking: each machine the client connects to, and after sign-in each machine
// it already has an actor for, is linked to the signed-in account in the background
// unless its link key is settled for this run, already under way, or failed less than
// the retry time ago. The outcome is kept in `machines::Session`, where the page sees a
// failure as the machine list's "link_error". Also the explicit `account_link_host`.
#pragma once

#include "machines/link.hpp"
#include "machines/list.hpp"
#include "machines/refresh.hpp"

#include <account/account_manager.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace machines {

// Whether a key that failed at `failed_at` still rests at `now`: fewer whole seconds than
// `retry` have passed, or the clock reads earlier than the failure.
bool still_resting(std::chrono::steady_clock::time_point failed_at, std::chrono::steady_clock::time_point now,
                   std::chrono::milliseconds retry);

// `machines::auto_link`: one automatic attempt for one machine. Ends at once without
// credentials, or when the key rests, is settled or is in flight; otherwise runs the
// handshake, records and logs its outcome and, for a new link or a failure, refreshes the
// machine list.
asio::awaitable<void> auto_link(account::App app, std::string host_id, Timing timing = {});

// `machines::spawn_auto_link`: nothing without credentials; otherwise auto_link as a
// detached task. Returns at once.
void spawn_auto_link(const account::App& app, std::string host_id, Timing timing = {});

// `machines::spawn_auto_link_all`: one detached task that refreshes the machine list, then
// starts auto_link for every machine whose actor runs and whose target is not a
// peer-to-peer target without token. Does not check the sign-in first.
void spawn_auto_link_all(const account::App& app, Timing timing = {});

// `account_link_host`: links the machine with the signed-in credentials and records the
// outcome (success: the key settled, out of `failed_at`, the link error cleared; failure:
// the link error "<description>: <message>"), then always refreshes the list. The reply
// is the refreshed list, or the sign-in text or the failure's message alone.
asio::awaitable<std::expected<AccountMachines, std::string>> account_link_host(account::App app, std::string host_id,
                                                                             Timing timing = {});

} // namespace machines
