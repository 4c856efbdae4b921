// The blocking step of a machine list refresh: a fetched list is written to the cache
// while the session it was fetched with is still signed in; a failed fetch falls back to
// the cached list of the same site and user.
#pragma once

#include "machines/cache.hpp"
#include "machines/records.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machines {

// The site request's outcome: the converted machines, or the text of its failure.
using FetchOutcome = std::expected<std::vector<AccountMachine>, std::string>;

// What the page is then shown: the list, when it was fetched, and why it could not be
// fetched this time.
struct Settled {
    std::vector<AccountMachine> machines;
    std::optional<std::int64_t> fetched_at_ms;
    std::optional<std::string> error;
    bool operator==(const Settled&) const = default;
};

// The fetch's session: whose list it is and the token it was fetched with.
struct FetchedFor {
    std::string token;
    std::string site_origin;
    std::string user_id;
};

// `machines::settle`. On a list: under CACHE_LOCK, saves {site origin, user id, now, list}
// only when `signed_in_token` (asked under the lock) gives the fetch's token; a failed
// save is logged as an error "account machines: could not write the cache"; gives (the
// list, now, no error). On a failure: the cached list for that site and user with its own
// time and the failure's text, or an empty list, no time and the text. Blocks on files.
Settled settle(const FetchOutcome& outcome, const FetchedFor& session,
               const std::function<std::optional<std::string>()>& signed_in_token, const MachineCache& cache,
               std::int64_t now_ms);

} // namespace machines
