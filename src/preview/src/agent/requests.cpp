// The request loop of the browser agent.
#include "preview/agent/requests.hpp"

#include "core/select.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>

namespace preview::agent {

// Turns a relative limit into a point in time, raised to shortest_deadline and capped at
// Deadline::max(). So 0 gives now plus shortest_deadline, and the largest 64-bit value gives
// Deadline::max().
Deadline deadline_after(Deadline now, std::uint64_t deadline_ms) {
    using std::chrono::milliseconds;
    const std::uint64_t ms = std::max<std::uint64_t>(deadline_ms, static_cast<std::uint64_t>(shortest_deadline.count()));
    // The room left is compared before anything is added, because the sum could overflow the
    // clock's signed type. Past the check `ms` is below `room`, so the cast back to signed keeps
    // its value.
    const auto room = std::chrono::duration_cast<milliseconds>(Deadline::max() - now).count();
    if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return Deadline::max();
    return now + milliseconds(static_cast<milliseconds::rep>(ms));
}

std::string timeout_text(std::string_view op, std::uint64_t deadline_ms) {
    // Integer division gives whole seconds, rounded down: 2500 ms reads as "2 s".
    return fmt::format("`{}` didn't finish in {} s.", op, deadline_ms / 1000);
}

namespace {

RpcFailure failure(std::int64_t code, std::string_view message) { return RpcFailure{code, std::string(message), nullptr}; }

// Lowers the lane's count once the request has ended, and drops the lane with its last
// request.
void leave(AgentState& agent, const std::string& session_id, const std::shared_ptr<Lane>& lane) {
    std::lock_guard lock(agent.mutex);
    const std::size_t before = lane->count;
    // The count is unsigned; the check keeps it from wrapping at zero.
    if (lane->count > 0) --lane->count;
    if (before <= 1) {
        auto it = agent.lanes.find(session_id);
        // Compared by pointer: if the session has a newer lane under the same key, that one stays.
        if (it != agent.lanes.end() && it->second == lane) agent.lanes.erase(it);
    }
}

// The operation bounded by the deadline.
asio::awaitable<Outcome> bounded(RequestHost& host, std::string host_id, BrowserRequest request, Deadline deadline) {
    // Copied out first, since `request` is moved into the closure below and the timeout text still
    // needs both values.
    const std::string op = request.op;
    const std::uint64_t deadline_ms = request.deadline_ms;
    // The coroutine reads its captures from the closure object, so `op_branch` must stay in this
    // frame until select is done. It moves them out when it runs, so it can be called only once.
    auto op_branch = [&host, host_id = std::move(host_id), request = std::move(request),
                      deadline]() mutable -> asio::awaitable<std::optional<Outcome>> {
        co_return co_await host.op(std::move(host_id), std::move(request), deadline);
    };
    auto limit_branch = [deadline]() -> asio::awaitable<std::optional<Outcome>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A cancelled timer is no timeout; only a wait that reached the deadline yields an
        // outcome.
        if (ec) co_return std::nullopt;
        // The message can stay empty: the loop below recognises this branch by its index and
        // writes the text itself.
        co_return Outcome(std::unexpected(RpcFailure{failed_code, "", nullptr}));
    };
    std::vector<asio::awaitable<std::optional<Outcome>>> branches;
    // The order matters: the deadline has to be branch 1, the index tested below.
    branches.push_back(op_branch());
    branches.push_back(limit_branch());
    auto ended = co_await core::select(std::move(branches));
    // The deadline's branch wins over what the cancelled operation gave back.
    for (auto& e : ended) {
        if (e.index == 1) co_return std::unexpected(failed(timeout_text(op, deadline_ms)));
    }
    for (auto& e : ended) co_return std::move(e.value);
    // Reached only when no branch gave a result; that is reported as a timeout too.
    co_return std::unexpected(failed(timeout_text(op, deadline_ms)));
}

} // namespace

// Only changes the set. `run` reads it twice: when a request is admitted, and again once it has
// its lane, just before the operation.
void preview_agent_stop(AgentState& agent, std::string_view session_id, bool stopped) {
    std::lock_guard lock(agent.mutex);
    if (stopped) {
        agent.stopped.emplace(session_id);
    } else if (auto it = agent.stopped.find(session_id); it != agent.stopped.end()) {
        agent.stopped.erase(it);
    }
}

// Admits the request to its session's lane, waits for its turn, runs the operation under the
// deadline with events around it, then frees the lane. Input that can't be read fails before any
// lane is touched.
asio::awaitable<Outcome> run(RequestHost& host, std::string host_id, std::string params) {
    auto read = BrowserRequest::read(params);
    if (!read) {
        co_return std::unexpected(
            failure(invalid_params_code, std::string(invalid_request_prefix) + read.error().text()));
    }
    BrowserRequest request = std::move(*read);
    AgentState& agent = host.agent();

    std::shared_ptr<Lane> lane;
    {
        std::lock_guard lock(agent.mutex);
        // Tested before the lane is looked up, so a refused request leaves no empty lane in the
        // map.
        if (agent.stopped.contains(request.session_id)) co_return std::unexpected(failure(stopped_code, stopped_text));
        auto& slot = agent.lanes[request.session_id];
        if (!slot) slot = std::make_shared<Lane>();
        // The count covers the running request as well as the waiting ones. It is raised under the
        // mutex, before the first suspension, so two arrivals can't both take the last place.
        if (slot->count >= admitted_per_session) co_return std::unexpected(failure(busy_code, busy_text));
        ++slot->count;
        lane = slot;
    }

    // Requests of one session take turns here. The state's mutex is already released, so other
    // sessions and preview_agent_stop aren't held up by the wait.
    auto guard = co_await lane->lock.lock();
    if (!guard) {
        // Only a cancelled task gets here; it still gives its place back.
        leave(agent, request.session_id, lane);
        co_return std::unexpected(failed(std::string(message(guard.error()))));
    }

    std::optional<std::string> element;
    if (auto e = request.args.find("element"); e != request.args.end() && e->is_string()) element = e->get<std::string>();
    // The clock starts only now, so time spent waiting for the lane doesn't use up the deadline.
    const Deadline deadline = deadline_after(std::chrono::steady_clock::now(), request.deadline_ms);
    const std::string session_id = request.session_id;
    const std::string op = request.op;

    // "start" is sent only if the page already exists, while "end" below is sent either way; an
    // operation begun without a page therefore shows only its "end".
    if (auto page_open = co_await host.has_page(session_id); page_open) {
        host.emit(AgentEvent{host_id, session_id, op, "start", std::nullopt, element, std::nullopt});
    }

    bool stopped_meanwhile = false;
    {
        // The session may have been stopped while this request waited for its turn, so the
        // admission check is repeated.
        std::lock_guard lock(agent.mutex);
        stopped_meanwhile = agent.stopped.contains(session_id);
    }
    Outcome outcome = std::unexpected(failure(stopped_code, stopped_while_waiting_text));
    if (!stopped_meanwhile) {
        auto ran = co_await bounded(host, host_id, std::move(request), deadline);
        outcome = std::move(ran);
    }

    // Read after the operation, so the event carries the address the page has then.
    std::optional<std::string> url = co_await host.page_url(session_id);
    std::optional<std::string> error;
    if (!outcome) error = outcome.error().message;
    host.emit(AgentEvent{host_id, session_id, op, "end", std::move(url), element, std::move(error)});

    // Unlock before leaving: leave may drop the lane from the map, and a new request would then
    // get a fresh lane and could run beside this one if the old lock were still held.
    guard->unlock();
    leave(agent, session_id, lane);

    // Only a successful outcome is mapped back through the host's forwards; errors pass unchanged.
    // The lane is already free, so the next request doesn't wait for this.
    if (outcome) {
        auto pairs = host.forwards_of(host_id);
        outcome = map_back(std::move(*outcome), pairs);
    }
    co_return outcome;
}

} // namespace preview::agent
