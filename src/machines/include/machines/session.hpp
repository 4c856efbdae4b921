// The machines module's process-wide state, `machines::Session`: what only this computer
// knows about the account's machines (its own daemon's endpoint id, the last automatic
// link failure) and the bookkeeping of automatic linking. One value behind a plain mutex,
// created on first use and held only to check or change members, never across a wait.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace machines {

// The key of a link attempt: the signed-in user's id and the machine id.
struct LinkKey {
    std::string user_id;
    std::string host_id;
    auto operator<=>(const LinkKey&) const = default;
};

struct Session {
    // This computer's daemon's endpoint id (64 lower-case hex digits), once learned; a
    // refresh replaces it only with a newly learned value, never clears it.
    std::optional<std::string> local_endpoint_id;
    // The last automatic link failure, shown with the machine list; cleared by a
    // successful link and by the sign-out's forget_cache.
    std::optional<std::string> link_error;
    // Keys whose outcome is final for this run: linked, already linked, too old or not
    // possible.
    std::set<LinkKey> settled;
    // Keys with an automatic attempt under way.
    std::set<LinkKey> in_flight;
    // When each key last failed (retried once it has rested).
    std::map<LinkKey, std::chrono::steady_clock::time_point> failed_at;
};

namespace session {

struct Guarded {
    std::mutex mutex;
    Session value;
};

// `machines::session::SESSION`.
Guarded& SESSION();

// Runs `f` on the session under its lock and returns what it returns.
template <class F>
auto update(F&& f) {
    Guarded& g = SESSION();
    std::lock_guard held(g.mutex);
    return std::forward<F>(f)(g.value);
}

// A copy of the session.
inline Session snapshot() {
    return update([](const Session& s) { return s; });
}

} // namespace session
} // namespace machines
