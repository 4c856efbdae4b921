// The actor loop, one connection attempt with its handshake, and the wait between
// attempts. Everything of one machine runs on its actor's task (one strand).
#include "gateway/actor.hpp"

#include "gateway/frame.hpp"
#include "gateway/wire.hpp"
#include "conn.hpp"

#include "core/log.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"
#include "log_target.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace gateway {
namespace {

using ms = std::chrono::milliseconds;

// What the actor lends to each attempt and keeps across them.
struct ActorState {
    std::string host_id;
    std::shared_ptr<EventSink> sink;
    core::WatchReceiver<ConnectTarget> target;
    std::shared_ptr<core::Notify> wake;
    core::QueueReceiver<ActorCommand> commands;
    std::shared_ptr<core::WatchSender<CompatInfo>> compat;
    // Lent by pointer to each connection and handed back when the actor ends, so subscriptions
    // outlive any single link.
    AttachTable subscriptions;
    std::shared_ptr<ConnActivity> activity;
    std::shared_ptr<ReleaseSlot> releases;
    ActorDeps deps;
    // Also lent by pointer, so request ids carry on across reconnects instead of starting again at
    // 1.
    std::uint64_t next_id = 1;
    // The length of the next wait, not of the last one. run_actor sets it before the first
    // attempt.
    std::uint64_t backoff_ms = 0;
};

void emit(ActorState& st, std::string method, const nlohmann::json& params) {
    st.sink->emit(GwEventPayload::make(st.host_id, std::move(method), params));
}

// One attempt: dial, handshake, serve.
asio::awaitable<ActorLoopExit> connect_and_serve(ActorState& st, const ConnectTarget& target) {
    DialOptions options{st.deps.p2p, st.deps.clock, st.deps.timing};
    auto dialed = co_await dial(target, options);
    if (!dialed) co_return ActorLoopExit::lost(std::move(dialed.error()));

    // Holds pointers into the actor's state, which lives in run_actor's frame and so outlasts the
    // connection built here.
    ConnLent lent{st.host_id, st.sink,       st.compat,        &st.subscriptions, &st.next_id,
                  st.activity, st.deps.clock, st.deps.timing, st.releases};
    Conn conn(std::move(lent), ActivityReader(std::move(dialed->read), st.activity, st.deps.clock),
              std::move(dialed->write));
    // "auth" goes on every peer-to-peer stream, whichever target it was reached through
    // (an SSH host's fallback included).
    const auto* p2p = std::get_if<P2pTarget>(&dialed->target);
    // A value here means the handshake ended the attempt. Nothing has been published or
    // resubscribed by then, so returning at once leaves nothing to undo.
    if (auto refused = co_await conn.handshake(p2p, dialed->admin_token)) co_return std::move(*refused);

    std::optional<SharedConnection> shared;
    // Other users get the peer-to-peer connection only after its handshake has passed. The handle
    // stays in this frame until the attempt ends.
    if (p2p && dialed->connection) shared.emplace(SharedConnection::publish(p2p->endpoint, dialed->connection));

    // Commands queued while there was no link are taken out first and passed to serve, ahead of
    // those it reads from the queue itself.
    auto backlog = conn.drain_backlog(st.commands);
    if (!conn.blocked) {
        conn.resubscribe_all("reconnect");
        conn.serve_browser();
    } else if (!st.subscriptions.empty()) {
        core::log::info(k_target, "gateway blocked by version skew; holding subscriptions instead of resubscribing",
                        {{"host_id", st.host_id}, {"held", st.subscriptions.size()}});
    }
    // Taken after the handshake, so slow dialling does not count as serving time.
    const auto serving_since = st.deps.clock->now();
    ServeEnd end = co_await conn.serve(st.commands, std::move(backlog), st.wake);
    // Only a link that served a while counts as cured: one that a daemon ends right after
    // each handshake keeps the back-off growing towards the cap.
    if (st.deps.clock->now() - serving_since >= st.deps.timing.backoff_reset_after) {
        st.backoff_ms = count_ms(st.deps.timing.backoff_initial);
    }
    // Runs whichever way serving ended, so requests still waiting on this link are failed before
    // the actor moves on.
    conn.fail_pending();
    if (conn.browser) conn.browser->disconnected(st.host_id);
    if (end.queue_closed) co_return ActorLoopExit::queue_closed();
    co_return ActorLoopExit::lost(std::move(end.message));
}

// An attempt raced against a change of the target.
asio::awaitable<std::optional<ActorLoopExit>> attempt_or_retarget(ActorState& st, ConnectTarget target) {
    // The target is a by-value parameter because this branch refers to it for the whole attempt,
    // while the watched value may be replaced meanwhile.
    auto run = [&]() -> asio::awaitable<std::optional<ActorLoopExit>> {
        auto exit = co_await connect_and_serve(st, target);
        // An attempt stopped by the other branch or by the actor's own cancellation also returns
        // an exit. Reporting it would look like a lost link, so it is dropped.
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
        co_return exit;
    };
    auto retarget = [&]() -> asio::awaitable<std::optional<ActorLoopExit>> {
        if (auto changed = co_await target_changed(st.target); !changed) co_return std::nullopt;
        co_return ActorLoopExit::target_changed();
    };
    std::vector<asio::awaitable<std::optional<ActorLoopExit>>> branches;
    branches.push_back(run());
    branches.push_back(retarget());
    // Shuffled so that neither branch has a fixed first place when both are ready.
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    // No branch reported anything, which run_actor takes as the cancellation of the task itself.
    if (done.empty()) co_return std::nullopt;
    co_return std::move(done.front().value);
}

enum class WaitEnd : std::uint8_t { elapsed, woken, retargeted };

asio::awaitable<void> wait_to_redial(ActorState& st) {
    auto elapsed = [&]() -> asio::awaitable<std::optional<WaitEnd>> {
        if (auto elapsed = co_await st.deps.clock->sleep_for(ms(static_cast<ms::rep>(st.backoff_ms))); !elapsed)
            co_return std::nullopt;
        co_return WaitEnd::elapsed;
    };
    auto woken = [&]() -> asio::awaitable<std::optional<WaitEnd>> {
        if (auto woken = co_await st.wake->notified(); !woken) co_return std::nullopt;
        co_return WaitEnd::woken;
    };
    auto retargeted = [&]() -> asio::awaitable<std::optional<WaitEnd>> {
        if (auto changed = co_await target_changed(st.target); !changed) co_return std::nullopt;
        co_return WaitEnd::retargeted;
    };
    std::vector<asio::awaitable<std::optional<WaitEnd>>> branches;
    branches.push_back(elapsed());
    branches.push_back(woken());
    branches.push_back(retargeted());
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    if (done.empty()) co_return;
    const std::uint64_t initial = count_ms(st.deps.timing.backoff_initial);
    switch (done.front().value) {
    // Doubled only after the wait has run its course, so with the defaults the waits are 500,
    // 1000, 2000, 4000, 8000, 16000 and then 30000 ms, since 32000 is over the cap. After a
    // refusal the wait is already 30000 and stays there.
    case WaitEnd::elapsed: st.backoff_ms = std::min(st.backoff_ms * 2, count_ms(st.deps.timing.backoff_max)); break;
    // A wake or a new target suggests that conditions have changed, so earlier failures no longer
    // count.
    case WaitEnd::woken:
        core::log::info(k_target, "reconnect requested; dialing now", {{"host_id", st.host_id}});
        st.backoff_ms = initial;
        break;
    case WaitEnd::retargeted: st.backoff_ms = initial; break;
    }
}

} // namespace

asio::awaitable<bool> target_changed(core::WatchReceiver<ConnectTarget>& target) {
    auto changed = co_await target.changed();
    if (changed) co_return true;
    if (changed.error() == core::WaitError::closed) {
        // The manager let go of the machine: no new target can come.
        core::Notify never;
        (void)co_await never.notified();
    }
    co_return false;
}

asio::awaitable<AttachTable> run_actor(ActorContext context, ActorDeps deps) {
    // Cancellation then shows up as return values instead of exceptions, which lets the loop reach
    // its returns and hand the subscriptions back.
    co_await asio::this_coro::throw_if_cancelled(false);
    ActorState st{std::move(context.host_id), std::move(context.sink),      std::move(context.target),
                  std::move(context.wake),    std::move(context.commands),  std::move(context.compat),
                  std::move(context.subscriptions), std::move(context.activity), std::move(context.releases),
                  std::move(deps)};
    st.backoff_ms = count_ms(st.deps.timing.backoff_initial);
    for (;;) {
        // Marking the value as seen makes the race below react only to a target set after this
        // read.
        ConnectTarget target = st.target.get_and_mark_seen();
        auto exit = co_await attempt_or_retarget(st, std::move(target));
        // Cleared after every attempt, before the exit is examined, so no compatibility info from
        // a dead link stays visible.
        st.compat->send(CompatInfo{});
        if (!exit) co_return std::move(st.subscriptions);  // the task itself was cancelled
        switch (exit->kind) {
        case ActorLoopExit::Kind::queue_closed:
            core::log::info(k_target, "gateway actor shutting down", {{"host_id", st.host_id}});
            st.commands.close();
            co_return std::move(st.subscriptions);
        case ActorLoopExit::Kind::target_changed:
            emit(st, "gateway.connection_error", {{"fatal", false}, {"message", k_new_address}});
            st.backoff_ms = count_ms(st.deps.timing.backoff_initial);
            // Goes straight to the next attempt: a new address is dialled without a wait.
            continue;
        case ActorLoopExit::Kind::lost:
            core::log::debug(k_target, "gateway connection lost, retrying",
                             {{"host_id", st.host_id}, {"message", exit->message}, {"backoff_ms", st.backoff_ms}});
            // The back-off is left alone here, so repeated losses keep lengthening it. The sign-in
            // flag needs the exact message text, so rewording that message on one side only would
            // switch it off.
            emit(st, "gateway.connection_error",
                 {{"fatal", false}, {"message", exit->message}, {"needs_sign_in", exit->message == k_sign_in_needed}});
            break;
        case ActorLoopExit::Kind::refused:
            core::log::warn(k_target, "gateway refused the connection; asking again at the reconnect cap",
                            {{"host_id", st.host_id}, {"message", exit->message}});
            // Fatal is what the page is told; the loop itself goes on and asks again after the
            // refusal wait.
            emit(st, "gateway.connection_error", {{"fatal", true}, {"message", exit->message}});
            st.backoff_ms = count_ms(st.deps.timing.backoff_refused);
            break;
        }
        co_await wait_to_redial(st);
        // The wait returns nothing, so cancellation during it has to be checked here before
        // another dial.
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::move(st.subscriptions);
    }
}

ActorRunner default_actor_runner(ActorDeps deps) {
    // Each call copies the captured dependencies, so one runner can start any number of actors.
    return [deps = std::move(deps)](ActorContext context) { return run_actor(std::move(context), deps); };
}

} // namespace gateway
