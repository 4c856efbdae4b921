// The host table and the request path. The table's async mutex is held only to look up,
// insert or replace entries and to copy or signal what an entry holds; never across a
// request, a dial or any other wait.
#include "gateway/gateway_manager.hpp"

#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "log_target.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace gateway {
namespace {

// The actor task's end: whether it has ended and, once ended, its subscriptions.
struct ActorTask {
    // Guards `ended` and `result`. The task's completion writes them on the runtime's side while
    // connect(), machines() or the destructor may be reading.
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    AttachTable result;

    bool has_ended() {
        std::lock_guard lock(mutex);
        return ended;
    }
    // The table is stored before `ended` is set, and under the same lock, so whoever sees `ended`
    // true finds the subscriptions in place. The notification comes after the unlock, so a woken
    // waiter does not run straight into a held mutex.
    void finish(AttachTable table) {
        {
            std::lock_guard lock(mutex);
            result = std::move(table);
            ended = true;
        }
        changed.notify_all();
    }
    // Blocks until the task has ended or `until` has passed; false then. On one of the
    // runtime's workers the wait runs the runtime's handlers itself: the task's own end
    // may need a worker, and this one may be the only one free.
    bool wait_ended(std::chrono::steady_clock::time_point until) {
        if (core::runtime::on_worker_thread()) {
            while (!has_ended()) {
                // The bound is tested between handlers only, so a handler that runs long can carry
                // the wait past `until`.
                if (std::chrono::steady_clock::now() >= until) return false;
                // Nothing here listens to `changed`. The 10 ms slice makes the loop look at
                // `ended` again even when no handler is ready and the task ended on another
                // worker.
                core::runtime::io_context().run_one_for(std::chrono::milliseconds(10));
            }
            return true;
        }
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and a task that ended before the wait began. At
        // the bound the call returns whatever `ended` holds then.
        return changed.wait_until(lock, until, [this] { return ended; });
    }
    // Moves the table out, so it can be taken once. connect() calls this only after has_ended()
    // and then erases the entry.
    AttachTable take() {
        std::lock_guard lock(mutex);
        return std::move(result);
    }
};

// Aborts an actor task: terminal cancellation emitted on the task's own strand.
struct ActorAbort {
    asio::any_io_executor executor;
    // A cancellation_signal can be neither copied nor moved. Sharing it lets this object move into
    // the table while the signal that the task's slot belongs to stays at one address.
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();

    void operator()() const {
        // The handler holds its own reference, so the signal is still there when it runs even if
        // the host's entry has been destroyed by then.
        asio::post(executor, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
    }
};

// The manager's side of one actor. `compat`, `wake`, `activity` and `releases` are the same
// objects the actor received in its ActorContext, while `commands` and `target_tx` are the sending
// ends of channels whose receiving ends the actor owns.
struct HostHandle {
    ConnectTarget target;
    core::QueueSender<ActorCommand> commands;
    std::shared_ptr<ActorTask> actor;
    ActorAbort abort;
    std::shared_ptr<core::WatchSender<CompatInfo>> compat;
    core::WatchSender<ConnectTarget> target_tx;
    std::shared_ptr<core::Notify> wake;
    std::shared_ptr<ConnActivity> activity;
    std::shared_ptr<ReleaseSlot> releases;
};

// Accepts both ways the JSON library stores a whole number: a parsed 7 is unsigned, one built from
// a signed C++ integer is signed. A value of -1, 2.0 or "7" gives nullopt. The unsigned test comes
// first so that values above the signed maximum are read without conversion.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Params that are not an object, a missing key and an unusable value all give nullopt, which
// is_long_poll() and long_poll_wait() both treat as no wait.
std::optional<std::uint64_t> wait_ms_of(const nlohmann::json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("wait_ms");
    if (it == params.end()) return std::nullopt;
    return non_negative_integer(*it);
}

} // namespace

// Defined here because its entries are of a type local to this file. An entry whose actor has
// ended stays in the table until connect() replaces it or forget() removes it.
struct GatewayManager::Hosts {
    std::map<std::string, HostHandle> table;
};

GatewayManager::GatewayManager() : GatewayManager(Options{}) {}

// The later initialisers read `m_options`, not the parameter, which has been moved from by then.
// This needs `m_options` to be declared before `m_cancellations` in the class.
GatewayManager::GatewayManager(Options options)
    : m_options(std::move(options)),
      m_cancellations(CancellationRegistry::create(m_options.deps.clock, m_options.deps.timing.early_cancel_ttl)),
      m_hosts(std::make_unique<Hosts>()) {
    if (!m_options.runner) m_options.runner = default_actor_runner(m_options.deps);
}

// Dropping the manager closes every actor's command queue, but an actor waiting to redial
// only sees that once it has dialled again; it would linger, dial and serve on its own.
// End every actor now, as forget() does for one, and return once they have ended: what an
// actor holds (its connection, its shared-connection entry, its daemon's stream) is gone
// by then. An actor stuck in a blocking step is given up on after a bound, with a warning.
GatewayManager::~GatewayManager() {
    // Every actor is told to end before the first wait begins, so they wind down side by side. The
    // waits share one deadline, which keeps the total near actor_end_wait however many hosts there
    // are.
    for (auto& [host_id, entry] : m_hosts->table) entry.abort();
    const auto until = std::chrono::steady_clock::now() + m_options.deps.timing.actor_end_wait;
    for (auto& [host_id, entry] : m_hosts->table) {
        if (!entry.actor->wait_ended(until)) {
            core::log::warn(k_target, "gateway actor did not end in time", {{"host_id", host_id}});
        }
    }
}

// Starts an actor for the host, or adjusts the one that is running. A running actor keeps the sink
// it was started with; the `sink` passed here is used only when a new actor is spawned.
asio::awaitable<void> GatewayManager::connect(std::string host_id, ConnectTarget target,
                                              std::shared_ptr<EventSink> sink) {
    auto guard = co_await m_hosts_mutex.lock();
    if (!guard) co_return;
    auto& table = m_hosts->table;
    AttachTable carried;
    auto it = table.find(host_id);
    // An ended actor cannot be revived, so its entry gives way to a new actor that inherits its
    // subscriptions. If a current page is known they are first narrowed to that page, otherwise
    // the whole table is carried.
    if (it != table.end() && it->second.actor->has_ended()) {
        carried = it->second.actor->take();
        if (auto page = current_page()) keep_only_page(carried, *page);
        table.erase(it);
        // Sends control past the branch for a running actor and on to the spawn below; the erased
        // iterator must not be used again.
        it = table.end();
    }
    if (it != table.end()) {
        HostHandle& entry = it->second;
        if (same_as(entry.target, target)) {
            // With the same target, only an actor that has no rating yet is nudged. Repeated
            // connect() calls therefore leave a rated connection alone.
            if (entry.compat->get().rating == Rating::unknown) entry.wake->notify_one();
            co_return;
        }
        core::log::info(k_target, "gateway target changed; redialing", {{"host_id", host_id}});
        // The entry takes its copy before the target is moved into the watch. In the other order
        // target() and machines() would report a moved-from value.
        entry.target = target;
        entry.target_tx.send(std::move(target));
        co_return;
    }

    // The bound is what makes request senders wait in send() and lets try_send() report `full`, a
    // case release_other_pages() handles separately.
    auto [commands_tx, commands_rx] = core::bounded_queue<ActorCommand>(k_command_queue_capacity);
    // Only the sending end is kept. Readers such as machines() and the blocked check call get() on
    // this shared sender instead of holding a receiver.
    auto compat = std::make_shared<core::WatchSender<CompatInfo>>(core::watch(CompatInfo{}).first);
    // Passes a copy of `target`, because the original is still to be moved into the table entry at
    // the end.
    auto [target_tx, target_rx] = core::watch<ConnectTarget>(target);
    auto wake = std::make_shared<core::Notify>();
    auto activity = std::make_shared<ConnActivity>();
    auto task = std::make_shared<ActorTask>();
    auto releases = std::make_shared<ReleaseSlot>();

    ActorContext context{host_id,  std::move(sink),       std::move(target_rx), wake,
                         std::move(commands_rx), compat, std::move(carried),  activity, releases};
    // The task is spawned on this same executor, so an abort posted later runs where the task
    // runs.
    ActorAbort abort{core::runtime::executor()};
    // The completion keeps the signal alive for as long as the task may look at its slot.
    asio::co_spawn(abort.executor, m_options.runner(std::move(context)),
                   asio::bind_cancellation_slot(
                       abort.signal->slot(), [task, signal = abort.signal](std::exception_ptr error, AttachTable table) {
                           // An exception still counts as an end. Without this finish() the
                           // destructor would wait out its whole bound, and connect() would go on
                           // taking the host for running. The subscriptions are lost in this case,
                           // so a successor starts with none.
                           if (error) {
                               core::runtime::report_escaped(error);
                               task->finish({});
                               return;
                           }
                           task->finish(std::move(table));
                       }));
    // The table lock has been held since the lookup, so two connect() calls for one host cannot
    // both spawn an actor, and nobody sees the table between the spawn and this insertion.
    table.insert_or_assign(host_id, HostHandle{std::move(target), std::move(commands_tx), std::move(task),
                                               std::move(abort), std::move(compat), std::move(target_tx),
                                               std::move(wake), std::move(activity), std::move(releases)});
}

asio::awaitable<bool> GatewayManager::forget(std::string host_id) {
    // Declared outside the locked block so that the handle, with all it owns, is destroyed after
    // the table lock has been released.
    std::optional<HostHandle> removed;
    {
        auto guard = co_await m_hosts_mutex.lock();
        if (!guard) co_return false;
        auto it = m_hosts->table.find(host_id);
        if (it == m_hosts->table.end()) co_return false;
        removed.emplace(std::move(it->second));
        m_hosts->table.erase(it);
        // This only posts the cancellation. forget() returns without waiting for the actor to end,
        // unlike the destructor.
        removed->abort();
    }
    core::log::info(k_target, "gateway machine forgotten", {{"host_id", host_id}});
    co_return true;
}

asio::awaitable<std::optional<ConnectTarget>> GatewayManager::target(std::string host_id) {
    auto guard = co_await m_hosts_mutex.lock();
    if (!guard) co_return std::nullopt;
    auto it = m_hosts->table.find(host_id);
    if (it == m_hosts->table.end()) co_return std::nullopt;
    // Returns a copy, which stays valid once the lock is gone. A host whose actor has ended still
    // answers here, though machines() leaves it out.
    co_return it->second.target;
}

asio::awaitable<void> GatewayManager::redial_p2p() {
    auto guard = co_await m_hosts_mutex.lock();
    if (!guard) co_return;
    for (auto& [id, entry] : m_hosts->table) {
        // Skips hosts that already have a rating, so a working connection is not disturbed, and
        // hosts reached by other kinds of target.
        if (is_p2p_or_ssh(entry.target) && entry.compat->get().rating == Rating::unknown) entry.wake->notify_one();
    }
}

asio::awaitable<void> GatewayManager::wake() {
    auto guard = co_await m_hosts_mutex.lock();
    if (!guard) co_return;
    // Signals every host whatever its target or rating, unlike redial_p2p().
    for (auto& [id, entry] : m_hosts->table) entry.wake->notify_one();
}

asio::awaitable<void> GatewayManager::release_other_pages(std::string page) {
    m_cancellations->release_other_pages(page);
    bool announce = false;
    {
        std::lock_guard lock(m_page_mutex);
        // True only when a different page was current before: none to A gives false, A to A gives
        // false, A to B gives true.
        announce = m_current_page && *m_current_page != page;
        // Set before the table is locked, so a connect() that replaces an ended actor from here on
        // narrows the carried subscriptions to the new page.
        m_current_page = page;
    }
    // Senders and slots are copied out so that the commands go out after the table lock is
    // released.
    std::vector<std::pair<core::QueueSender<ActorCommand>, std::shared_ptr<ReleaseSlot>>> machines;
    {
        auto guard = co_await m_hosts_mutex.lock();
        if (!guard) co_return;
        for (auto& [id, entry] : m_hosts->table) machines.emplace_back(entry.commands, entry.releases);
    }
    for (auto& [commands, releases] : machines) {
        auto sent = commands.try_send(ActorCommand(ReleaseOtherPages{page, announce}));
        // try_send() does not wait, so one busy actor cannot hold up the others. When its queue is
        // full the release is left in the slot shared with the actor; other failures are dropped.
        if (!sent && sent.error().kind == core::WaitError::full) releases->record(ReleaseOtherPages{page, announce});
    }
}

asio::awaitable<void> GatewayManager::notify_activity(std::string host_id) {
    auto guard = co_await m_hosts_mutex.lock();
    if (!guard) co_return;
    auto it = m_hosts->table.find(host_id);
    if (it != m_hosts->table.end()) it->second.activity->changed.notify_one();
}

// The page has its own plain mutex, so this needs no coroutine. connect() calls it with the table
// lock held, so code holding the page mutex must not go on to wait for the table.
std::optional<std::string> GatewayManager::current_page() const {
    std::lock_guard lock(m_page_mutex);
    return m_current_page;
}

void GatewayManager::set_current_page(std::string page) {
    std::lock_guard lock(m_page_mutex);
    m_current_page = std::move(page);
}

asio::awaitable<std::vector<MachineSnapshot>> GatewayManager::machines() {
    std::vector<MachineSnapshot> out;
    auto guard = co_await m_hosts_mutex.lock();
    if (!guard) co_return out;
    for (auto& [id, entry] : m_hosts->table) {
        // The entry of an ended actor still holds its last rating, which no longer describes a
        // live connection.
        if (entry.actor->has_ended()) continue;
        out.push_back(MachineSnapshot{id, entry.target, entry.compat->get()});
    }
    co_return out;
}

asio::awaitable<std::vector<MachineSnapshot>> GatewayManager::serving_machines() {
    auto all = co_await machines();
    std::erase_if(all, [](const MachineSnapshot& m) {
        // Keeps `compatible` and `outdated`; hosts with any other rating, including those not yet
        // rated, are left out.
        return m.compat.rating != Rating::compatible && m.compat.rating != Rating::outdated;
    });
    co_return all;
}

asio::awaitable<std::expected<nlohmann::json, GatewayError>> GatewayManager::request(std::string host_id,
                                                                                     std::string method,
                                                                                     nlohmann::json params) {
    auto answer = co_await request_inner(std::move(host_id), std::move(method), std::move(params), std::nullopt,
                                         RequestKind::foreground);
    co_return decoded(answer);
}

asio::awaitable<std::expected<nlohmann::json, GatewayError>> GatewayManager::request_background(
    std::string host_id, std::string method, nlohmann::json params) {
    auto answer = co_await request_inner(std::move(host_id), std::move(method), std::move(params), std::nullopt,
                                         RequestKind::background);
    co_return decoded(answer);
}

asio::awaitable<Answer> GatewayManager::request_from_page(std::string host_id, std::string method,
                                                          nlohmann::json params, std::optional<std::string> page) {
    co_return co_await request_inner(std::move(host_id), std::move(method), std::move(params), std::move(page),
                                     RequestKind::foreground);
}

// Copies what it needs from the host's entry, lets a background request wait its turn, refuses
// blocked methods, then races the actor's answer against the deadline. The public request
// functions all end here.
asio::awaitable<Answer> GatewayManager::request_inner(std::string host_id, std::string method, nlohmann::json params,
                                                      std::optional<std::string> page, RequestKind kind) {
    std::optional<core::QueueSender<ActorCommand>> commands;
    std::shared_ptr<core::WatchSender<CompatInfo>> compat;
    std::shared_ptr<ConnActivity> activity;
    {
        // Every request passes here: a free table is taken without a turn through the
        // executor.
        std::optional<core::AsyncMutex::Guard> guard = m_hosts_mutex.try_lock();
        if (!guard) {
            auto locked = co_await m_hosts_mutex.lock();
            if (!locked) co_return std::unexpected(GatewayError::cancelled());
            guard.emplace(std::move(*locked));
        }
        auto it = m_hosts->table.find(host_id);
        if (it == m_hosts->table.end()) co_return std::unexpected(GatewayError::not_connected(host_id));
        commands.emplace(it->second.commands);
        compat = it->second.compat;
        activity = it->second.activity;
    }

    std::optional<Foreground> foreground;
    if (kind == RequestKind::background) {
        for (;;) {
            // The generation is read before the count. If the last foreground request ends between
            // the check and the wait, the generation has already moved on and the wait returns at
            // once instead of missing the signal. After each wakeup the count is tested again, as
            // a new foreground request may have begun.
            std::uint64_t generation = activity->idle.generation();
            if (activity->foreground.load() == 0) break;
            if (auto woken = co_await activity->idle.notified_since(generation); !woken)
                co_return std::unexpected(GatewayError::cancelled());
        }
    } else if (!is_long_poll(params)) {
        // Held until this coroutine returns. Long polls are left out, since one that waits for
        // news would hold back background requests for its whole length.
        foreground.emplace(activity);
    }

    // Checked after the background wait, so the rating in force now decides. A session.detach goes
    // through even on a blocked host.
    if (!passes_block(method) && method != "session.detach") {
        if (auto refusal = blocked_refusal(*compat)) co_return std::unexpected(std::move(*refusal));
    }

    auto reply = core::oneshot<Answer>();
    // Must be computed before `delivery` runs, because that moves `params` into the command.
    const auto wait = long_poll_wait(params, m_options.deps.timing.long_poll_cap);
    Clock& clock = *m_options.deps.clock;
    // Captures locals by reference, so it has to be awaited within this function. An empty result
    // means the request was cancelled; every other end, failure included, is an Answer.
    auto delivery = [&]() -> asio::awaitable<std::optional<Answer>> {
        RequestCommand command{method, std::move(params), std::move(page), clock.now(), std::move(reply.first)};
        auto sent = co_await commands->send(ActorCommand(std::move(command)));
        if (!sent) {
            if (sent.error().kind == core::WaitError::cancelled) co_return std::nullopt;
            co_return Answer(std::unexpected(GatewayError::not_connected(host_id)));
        }
        auto got = co_await reply.second.receive();
        if (got) co_return std::move(*got);
        if (got.error() == core::WaitError::cancelled) co_return std::nullopt;
        // The actor let go of the reply without answering. A closed command queue shows that the
        // actor itself is gone; otherwise only this request was dropped.
        if (commands->is_closed()) co_return Answer(std::unexpected(GatewayError::not_connected(host_id)));
        co_return Answer(std::unexpected(GatewayError::transport("gateway actor dropped the response channel")));
    };
    auto outcome = co_await request_deadline(delivery(), wait, *activity, clock, m_options.deps.timing);
    if (auto* answer = std::get_if<Answer>(&outcome)) co_return std::move(*answer);
    if (std::holds_alternative<RequestAbandoned>(outcome)) co_return std::unexpected(GatewayError::cancelled());
    const std::uint64_t budget = count_ms(m_options.deps.timing.request_base);
    core::log::warn(k_target,
                    "gw_request timed out (see the actor's queue-wait / round-trip lines above for where it sat)",
                    {{"host_id", host_id}, {"method", method}, {"ms", budget}});
    co_return std::unexpected(GatewayError::timeout(host_id, budget));
}

void gw_cancel_request(GatewayManager& manager, std::string host_id, std::string request_id, std::string page) {
    // The key takes the page before the request id, the reverse of this function's parameters. All
    // three are strings, so the compiler would not notice a swap.
    manager.cancellations()->cancel(RequestKey{std::move(host_id), std::move(page), std::move(request_id)});
}

bool is_long_poll(const nlohmann::json& params) {
    auto wait = wait_ms_of(params);
    return wait && *wait > 0;
}

std::chrono::milliseconds long_poll_wait(const nlohmann::json& params, std::chrono::milliseconds cap) {
    auto wait = wait_ms_of(params).value_or(0);
    // The cap is applied while the value is still unsigned, so a huge wait_ms cannot turn negative
    // in the cast. With a cap of 60000, a wait_ms of 90000 gives 60000, 5000 stays 5000, and a
    // missing or negative one gives 0.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(wait, count_ms(cap))));
}

asio::awaitable<DeadlineOutcome> request_deadline(asio::awaitable<std::optional<Answer>> delivery,
                                                  std::chrono::milliseconds wait, const ConnActivity& activity,
                                                  Clock& clock, const Timing& timing) {
    const auto start = clock.now();
    const auto hard = start + timing.request_hard_limit;
    const std::uint64_t window = count_ms(timing.activity_window);
    auto deliver = [&]() -> asio::awaitable<std::optional<DeadlineOutcome>> {
        auto answer = co_await std::move(delivery);
        if (!answer) co_return std::nullopt;
        co_return DeadlineOutcome(std::move(*answer));
    };
    auto expire = [&]() -> asio::awaitable<std::optional<DeadlineOutcome>> {
        // A long poll gets its own wait on top of the base time, as the other side may rightly
        // stay silent that long.
        auto deadline = start + timing.request_base + wait;
        for (;;) {
            if (auto elapsed = co_await clock.sleep_until(deadline); !elapsed) co_return std::nullopt;
            const auto now = clock.now();
            // Time is added only while a line is partly read and data came in recently, so a large
            // answer still arriving is not cut off. A last_read_ms of 0 counts as no read. At the
            // hard limit no more is granted.
            if (now < hard && activity.mid_line.load() && activity.last_read_ms.load() != 0) {
                const std::uint64_t since = millis_since_read(activity, now);
                if (since < window) {
                    // Sleeps until the last read would fall out of the window: with a window of
                    // 5000 ms and a read 1200 ms ago, the next check is 3800 ms away, or at the
                    // hard limit if that is sooner.
                    deadline = std::min(now + std::chrono::milliseconds(static_cast<std::int64_t>(window - since)), hard);
                    continue;
                }
            }
            co_return DeadlineOutcome(DeadlinePassed{});
        }
    };
    std::vector<asio::awaitable<std::optional<DeadlineOutcome>>> branches;
    branches.push_back(deliver());
    branches.push_back(expire());
    auto done = co_await core::select(std::move(branches));
    // Both branches return nullopt when cancelled, so no result at all means the caller gave up,
    // not that time ran out.
    if (done.empty()) co_return DeadlineOutcome(RequestAbandoned{});
    co_return std::move(done.front().value);
}

} // namespace gateway
