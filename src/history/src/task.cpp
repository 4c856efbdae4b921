// The sync task: a pass over the serving machines every period, while history is on.
#include "history/sync.hpp"

#include "gateway/gateway_manager.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/waits.hpp"

#include <variant>

namespace history {

namespace {

constexpr std::string_view log_target = "history";

// The switch is read from a file, so the read goes through spawn_blocking and this coroutine waits
// for it instead of holding up its own thread.
asio::awaitable<bool> history_on() {
    auto read = [] { return enabled(); };
    co_return co_await core::runtime::spawn_blocking(std::move(read));
}

// The loop object lives in this coroutine's frame, so what it remembers between passes, m_rows and
// m_no_events, lasts until run returns.
asio::awaitable<void> run_task(std::shared_ptr<const core::StateRegistry> states, Timing timing) {
    SyncLoop loop(timing);
    co_await loop.run(std::move(states));
}

} // namespace

// A single pass with its own look at the switch. The loop in run calls visit directly, since it
// has to know the switch before it looks up the manager.
asio::awaitable<void> SyncLoop::pass(gateway::GatewayManager& manager) {
    const bool on = co_await history_on();
    if (on) co_await visit(manager);
}

// Machines are synced one after another. A machine that fails is logged and the loop goes on, so
// one failure does not cost the others their pass.
asio::awaitable<void> SyncLoop::visit(gateway::GatewayManager& manager) {
    // Taken once per pass; machines that connect meanwhile wait for the next one.
    auto machines = co_await manager.serving_machines();
    for (const auto& machine : machines) {
        const std::string& host_id = machine.host_id;
        if (auto mark = m_no_events.find(host_id); mark != m_no_events.end()) {
            // The mark holds the time of the last refusal. With a retry of ten minutes, a mark
            // four minutes old skips the machine and one eleven minutes old lets it be asked
            // again.
            if (std::chrono::steady_clock::now() - mark->second < m_timing.no_events_retry) continue;
        }
        const bool peer_to_peer = std::holds_alternative<gateway::P2pTarget>(machine.target);
        // The host id is captured by value but the manager by reference, so a request must not be
        // kept beyond this visit.
        Request request = [&manager, host_id](std::string method, nlohmann::json params) {
            return manager.request_background(host_id, std::move(method), std::move(params));
        };
        // The first visit to a machine creates its empty entry in m_rows; later passes get the
        // same entry back.
        auto done = co_await sync_host_rows(request, host_id, m_rows[host_id], peer_to_peer, m_timing);
        if (done) {
            m_no_events.erase(host_id);
            continue;
        }
        if (std::holds_alternative<NoSessionEvents>(done.error())) {
            core::log::info(log_target, "gateway has no session.events; local history skips it", {{"host_id", host_id}});
            m_no_events[host_id] = std::chrono::steady_clock::now();
        } else if (const auto* gw = std::get_if<gateway::GatewayError>(&done.error())) {
            core::log::debug(log_target, "local history sync stopped", {{"host_id", host_id}, {"err", gw->text()}});
        } else {
            // std::get throws for any other alternative, so a new kind of error needs its own
            // branch above this one.
            const auto& io = std::get<IoError>(done.error());
            core::log::warn(log_target, "local history could not write", {{"host_id", host_id}, {"err", io.message}});
        }
    }
}

asio::awaitable<void> SyncLoop::run(std::shared_ptr<const core::StateRegistry> states) {
    for (;;) {
        const bool on = co_await history_on();
        if (on) {
            // The lookup happens only while history is on. With the switch off, a missing manager
            // goes unnoticed and the loop just keeps sleeping.
            auto manager = states ? states->try_get<gateway::GatewayManager>() : nullptr;
            if (!manager) {
                // The manager is managed before start-up runs; without it the sync cannot work.
                core::log::error(log_target, "local history sync: no gateway manager; the sync ends");
                co_return;
            }
            co_await visit(*manager);
        }
        // The sleep follows the visit, so the period counts from the end of a pass. It is also
        // reached with history off, which is how a later switch-on gets noticed.
        co_await core::sleep_for(m_timing.period);
    }
}

void start(std::shared_ptr<const core::StateRegistry> states, Timing timing) {
    core::runtime::spawn(run_task(std::move(states), detail::start_timing(timing)));
}

} // namespace history
