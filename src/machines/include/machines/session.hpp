// The machines module's process-wide state, `machines::Session`: what only this computer
// knows about the account's machines (its own daemon's endpoint id, the last automatic
// link failure). One value behind a plain mutex, created on first use and held only to
// copy or replace a member, never across a wait.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace machines {

struct Session {
    // This computer's daemon's endpoint id (64 lower-case hex digits), once learned; a
    // refresh replaces it only with a newly learned value, never clears it.
    std::optional<std::string> local_endpoint_id;
    // The last automatic link failure, shown with the machine list; cleared by a
    // successful link and by the sign-out's forget_cache.
    std::optional<std::string> link_error;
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
