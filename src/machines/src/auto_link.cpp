// Automatic linking of machines to the account and the explicit link command's body.
#include "machines/auto_link.hpp"

#include "machines/book.hpp"
#include "machines/session.hpp"
#include "log_target.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>
#include <gateway/gateway_manager.hpp>

namespace machines {
namespace {

// Links machines to the signed-in account, automatically or on an explicit request. Both roads go
// through run_link to link_host and then write the result into the shared session. An automatic
// attempt first claims its user and host pair in in_flight; record_auto_outcome releases the claim
// and files the pair under settled or failed_at, which decide whether a later automatic attempt
// runs. The explicit command, account_link_host, consults none of these and always tries when
// credentials exist.
std::shared_ptr<gateway::GatewayManager> gateways_of(const account::App& app) {
    return app && app->states ? app->states->try_get<gateway::GatewayManager>() : nullptr;
}

// No manager and no bearer give the same empty result, so callers that hold credentials may
// dereference the manager.
std::optional<account::BearerCredentials> credentials_of(const std::shared_ptr<account::AccountManager>& manager) {
    return manager ? manager->bearer() : std::nullopt;
}

asio::awaitable<LinkOutcome> run_link(const account::App& app, const account::AccountManager& manager,
                                      account::BearerCredentials credentials, std::string host_id,
                                      const Timing& timing) {
    // This shared_ptr stays in the coroutine frame and keeps the manager alive while link_host
    // works through a plain reference.
    auto gateways = gateways_of(app);
    // Reported as an ordinary failure, so an automatic attempt rests for link_retry and is then
    // tried again.
    if (!gateways) co_return std::unexpected(LinkError::failed(gateway::GatewayError::not_connected(host_id).text()));
    co_return co_await link_host(*gateways, manager, std::move(credentials), std::move(host_id), timing);
}

std::string link_error_text(std::string_view host_id, const LinkError& error) {
    return describe_host(host_id) + ": " + error.message();
}

// Step 5 of an automatic attempt, under the session lock: whether to refresh.
bool record_auto_outcome(Session& s, const LinkKey& key, const LinkOutcome& outcome) {
    // Released first, before any branch returns; a key left here would block every later automatic
    // attempt for this user and host.
    s.in_flight.erase(key);
    const std::string& host_id = key.host_id;
    if (outcome) {
        // A settled key stops further automatic attempts, whether the link is new or was there
        // before.
        s.settled.insert(key);
        if (outcome->created) {
            core::log::info(log_target, "account link: linked", {{"host_id", host_id}});
            s.link_error.reset();
            return true;
        }
        core::log::info(log_target, "account link: already linked", {{"host_id", host_id}});
        return false;
    }
    const LinkError& error = outcome.error();
    switch (error.kind()) {
    case LinkError::Kind::too_old:
        // The link_error is left as it was: a gateway without the account methods is logged but
        // not shown as an error, so no refresh is asked for.
        s.settled.insert(key);
        core::log::info(log_target, "account link: skipped, the gateway predates account.*", {{"host_id", host_id}});
        return false;
    case LinkError::Kind::not_possible:
        s.settled.insert(key);
        core::log::warn(log_target, "account link: not possible", {{"host_id", host_id}, {"error", error.message()}});
        s.link_error = link_error_text(host_id, error);
        return true;
    case LinkError::Kind::failed:
        // Not settled, only time-stamped, so the next automatic attempt may run once the rest is
        // over.
        s.failed_at[key] = std::chrono::steady_clock::now();
        core::log::warn(log_target, "account link failed", {{"host_id", host_id}, {"error", error.message()}});
        s.link_error = link_error_text(host_id, error);
        return true;
    }
    // Reached only if kind() holds none of the three listed values.
    return false;
}

// An SshTarget answers false whatever its inner peer-to-peer target holds, because only the outer
// alternative is looked at.
bool is_account_target(const gateway::ConnectTarget& target) {
    const auto* p2p = std::get_if<gateway::P2pTarget>(&target);
    return p2p && !p2p->token;
}

} // namespace

bool still_resting(std::chrono::steady_clock::time_point failed_at, std::chrono::steady_clock::time_point now,
                   std::chrono::milliseconds retry) {
    // A failure stamped after the caller read its clock counts as resting, rather than giving a
    // negative age.
    if (now < failed_at) return true;
    // The age is cut to whole seconds before the comparison. With a retry of 1500 ms, an age of
    // 1.9 s counts as 1 s and still rests; at 2 s the rest is over.
    return std::chrono::duration_cast<std::chrono::seconds>(now - failed_at) < retry;
}

// Parameters are taken by value because the coroutine is spawned detached and outlives its
// caller's arguments.
asio::awaitable<void> auto_link(account::App app, std::string host_id, Timing timing) {
    auto manager = account::manager_of(app);
    auto credentials = credentials_of(manager);
    if (!credentials) co_return;
    // Must be built before the credentials are moved into run_link, as it copies user_id from
    // them.
    const LinkKey key{credentials->user_id, host_id};

    // The checks and the claim happen in one update, so of two attempts starting together just one
    // gets true from insert. Once claimed, the path has to reach record_auto_outcome below; an
    // early return in between would keep the key in flight.
    const bool go = session::update([&](Session& s) {
        if (auto it = s.failed_at.find(key);
            it != s.failed_at.end() && still_resting(it->second, std::chrono::steady_clock::now(), timing.link_retry))
            return false;
        if (s.settled.contains(key)) return false;
        return s.in_flight.insert(key).second;
    });
    if (!go) co_return;

    LinkOutcome outcome = co_await run_link(app, *manager, std::move(*credentials), host_id, timing);
    const bool refresh_list = session::update([&](Session& s) { return record_auto_outcome(s, key, outcome); });
    if (refresh_list) (void)co_await refresh(app, timing.local_endpoint_limit);
}

void spawn_auto_link(const account::App& app, std::string host_id, Timing timing) {
    // Checked here to avoid spawning a task that would end at once; auto_link checks again, since
    // the account may have changed by then.
    if (!credentials_of(account::manager_of(app))) return;
    core::runtime::spawn(auto_link(app, std::move(host_id), timing));
}

void spawn_auto_link_all(const account::App& app, Timing timing) {
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary closure, which is gone by the time the
    // task resumes.
    core::runtime::spawn([](account::App app, Timing timing) -> asio::awaitable<void> {
        (void)co_await refresh(app, timing.local_endpoint_limit);
        auto gateways = gateways_of(app);
        if (!gateways) co_return;
        auto machines = co_await gateways->machines();
        for (auto& machine : machines) {
            // Targets without a token are skipped, just as gw_connect_p2p starts no link for them.
            if (is_account_target(machine.target)) continue;
            // One task per machine, so a slow gateway does not hold up the others.
            core::runtime::spawn(auto_link(app, std::move(machine.host_id), timing));
        }
    }(app, timing));
}

asio::awaitable<std::expected<AccountMachines, std::string>> account_link_host(account::App app, std::string host_id,
                                                                             Timing timing) {
    auto manager = account::manager_of(app);
    auto credentials = credentials_of(manager);
    std::optional<std::string> error;
    if (!credentials) {
        error = std::string(sign_in_text);
    } else {
        const LinkKey key{credentials->user_id, host_id};
        LinkOutcome outcome = co_await run_link(app, *manager, std::move(*credentials), host_id, timing);
        session::update([&](Session& s) {
            if (outcome) {
                // Success clears the rest period and settles the key, so automatic attempts leave
                // this machine alone from now on.
                s.failed_at.erase(key);
                s.settled.insert(key);
                s.link_error.reset();
            } else {
                // Unlike an automatic failure this stamps no failed_at, so it does not delay a
                // later automatic attempt.
                s.link_error = link_error_text(host_id, outcome.error());
                error = outcome.error().message();
            }
        });
    }
    // Runs on failure too, and before the error is returned, so the list is brought up to date
    // whichever way the link went.
    AccountMachines list = co_await refresh(app, timing.local_endpoint_limit);
    if (error) co_return std::unexpected(std::move(*error));
    co_return list;
}

} // namespace machines
