// The plugin supervisor: slots and their states, the shared activation under its time
// limit, the monitor and idle watch of every running generation, the orderly stop, the
// retirement of a generation with its crash count, revocation and the status records.
//
// Locks are short and never held across a wait. When nested they are taken in this order:
// the slot map, then a slot's state, then its crashes, then its last error.
#include "kestrafin_plugin_host/supervisor.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace kestrafin_plugin_host {
namespace {

using Code = PluginCallErrorCode;
using Clock = std::chrono::steady_clock;

PluginCallError task_failed(std::string_view why) {
    return PluginCallError::make(Code::PluginFailed, true, fmt::format("activation task failed: {}", why));
}

// Seconds as a decimal number without trailing zeros: 10, 2.5, 0.05.
std::string seconds_text(std::chrono::nanoseconds d) {
    return fmt::format("{}", static_cast<double>(d.count()) / 1e9);
}

// Failures that mean the environment lacks something; they return the slot to Dormant and
// are not crashes.
bool environmental(Code kind) {
    return kind == Code::PermissionDenied || kind == Code::Unsupported || kind == Code::Unavailable ||
           kind == Code::NotFound;
}

void set_last_error(Slot& slot, std::string text) {
    std::lock_guard lock(slot.last_error_mutex);
    slot.last_error = std::move(text);
}

// A branch that ends with false once `limit` has passed.
asio::awaitable<std::optional<bool>> expire_after(std::chrono::nanoseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return false;
}

// Whether `done` (a branch that ends with true, or with nothing when cancelled) ended
// within `limit`.
asio::awaitable<bool> within(asio::awaitable<std::optional<bool>> done, std::chrono::nanoseconds limit) {
    std::vector<asio::awaitable<std::optional<bool>>> branches;
    branches.push_back(std::move(done));
    branches.push_back(expire_after(limit));
    auto won = co_await core::select(std::move(branches));
    for (const auto& w : won) {
        if (w.value) co_return true;
    }
    co_return false;
}

asio::awaitable<std::optional<bool>> process_exit(std::shared_ptr<process::PluginProcess> p) {
    (void)co_await p->exited();
    // A wait given up because the time ran out is no exit.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    co_return true;
}

// Whether the process exited within `limit`.
asio::awaitable<bool> exited_within(std::shared_ptr<process::PluginProcess> process, std::chrono::nanoseconds limit) {
    auto exit = process_exit(std::move(process));
    auto waiting = within(std::move(exit), limit);
    co_return co_await std::move(waiting);
}

using ReaderEnd = core::OneshotReceiver<Closed>;

// The end of the plugin's output, or nothing when the process exited first.
asio::awaitable<std::optional<Closed>> output_or_exit(ReaderEnd* reader, std::shared_ptr<process::PluginProcess> process) {
    using Branch = std::optional<std::optional<Closed>>;
    auto output = [](ReaderEnd* rx) -> asio::awaitable<Branch> {
        auto got = co_await rx->receive();
        if (got) co_return std::optional<Closed>(std::move(*got));
        if (got.error() == core::WaitError::closed) co_return std::optional<Closed>(Closed::read_error("reader task failed"));
        co_return std::nullopt;
    };
    auto exit = [](std::shared_ptr<process::PluginProcess> p) -> asio::awaitable<Branch> {
        auto exiting = process_exit(std::move(p));
        auto exited = co_await std::move(exiting);
        if (!exited) co_return std::nullopt;
        co_return std::optional<Closed>();
    };
    std::vector<asio::awaitable<Branch>> branches;
    branches.push_back(output(reader));
    branches.push_back(exit(std::move(process)));
    auto won = co_await core::select(std::move(branches));
    // The output's end counts when both came.
    std::optional<Closed> closed;
    for (auto& w : won) {
        if (w.value) closed = std::move(*w.value);
    }
    co_return closed;
}

// Whether the plugin's output ended within `limit`.
asio::awaitable<bool> output_within(ReaderEnd* reader, std::chrono::nanoseconds limit) {
    auto output = [](ReaderEnd* rx) -> asio::awaitable<std::optional<bool>> {
        auto got = co_await rx->receive();
        if (!got && got.error() == core::WaitError::cancelled) co_return std::nullopt;
        co_return true;
    };
    auto ended = output(reader);
    auto waiting = within(std::move(ended), limit);
    co_return co_await std::move(waiting);
}

template <class Task>
void spawn_task(Task task) {
    core::runtime::spawn(std::move(task));
}

// What the start's own task hands back: its result, or what it threw.
using StartOutcome = std::expected<StartResult, std::exception_ptr>;

asio::awaitable<void> run_start(StartFunction start, std::uint64_t n, Limits limits,
                                core::OneshotSender<StartOutcome> out) {
    std::optional<StartOutcome> outcome;
    try {
        StartResult result = co_await start(n, limits);
        outcome.emplace(std::move(result));
    } catch (...) {
        outcome.emplace(std::unexpected(std::current_exception()));
    }
    // When the activation stopped waiting the result goes nowhere, and dropping it stops
    // whatever it started.
    (void)std::move(out).send(std::move(*outcome));
}

// The start under `limit`. When the time runs out the start is cancelled and left to
// unwind on its own, which drops (and so kills) whatever process it started.
asio::awaitable<std::optional<StartOutcome>> start_within(StartFunction start, std::uint64_t n, Limits limits,
                                                          std::chrono::nanoseconds limit) {
    auto [out_tx, out_rx] = core::oneshot<StartOutcome>();
    const auto deadline = Clock::now() + limit;
    auto strand = core::runtime::executor();
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, run_start(std::move(start), n, limits, std::move(out_tx)),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));

    using Branch = std::optional<std::optional<StartOutcome>>;
    std::vector<asio::awaitable<Branch>> branches;
    auto finished = [](core::OneshotReceiver<StartOutcome>* rx) -> asio::awaitable<Branch> {
        auto got = co_await rx->receive();
        if (got) co_return std::optional<StartOutcome>(std::move(*got));
        if (got.error() == core::WaitError::closed)
            co_return std::optional<StartOutcome>(std::unexpected(std::make_exception_ptr(
                std::runtime_error("the start ended without a result"))));
        co_return std::nullopt;
    };
    auto expire = [](std::chrono::nanoseconds d) -> asio::awaitable<Branch> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, d);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::optional<StartOutcome>();
    };
    branches.push_back(finished(&out_rx));
    branches.push_back(expire(limit));
    auto won = co_await core::select(std::move(branches));
    for (auto& w : won) {
        if (w.index != 0 || !w.value) continue;
        // A start that failed once the limit had passed ran out of time, whichever timer
        // was seen first: its own steps (a request under the same limit, say) count from
        // later and can only end with it on a busy machine.
        const bool failed = !w.value->has_value() || !**w.value;
        if (failed && Clock::now() >= deadline) break;
        co_return std::move(*w.value);
    }
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
    co_return std::nullopt;
}

asio::awaitable<void> activation_task(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Slot> slot,
                                      std::string id, std::string digest, StartFunction start, std::uint64_t n,
                                      core::WatchSender<std::optional<Activated>> out) {
    Activated result;
    try {
        result = co_await supervisor::activate(std::move(inner), std::move(slot), std::move(id), std::move(digest),
                                               std::move(start), n);
    } catch (const std::exception& e) {
        result = std::unexpected(task_failed(e.what()));
    } catch (...) {
        result = std::unexpected(task_failed("unknown failure"));
    }
    out.send(std::move(result));
}

std::string_view kind_name(Code kind) { return gw_protocol::name(kind); }

} // namespace

// --- Generations and guards -------------------------------------------------------------

Generation::Generation(std::string digest_, std::uint64_t generation_, Started started)
    : digest(std::move(digest_)),
      channel(std::move(started.channel)),
      process(std::move(started.process)),
      generation(generation_),
      handlers(std::move(started.handlers)),
      m_last_activity(Clock::now()),
      m_reader(std::move(started.reader)) {}

void Generation::touch() {
    std::lock_guard lock(m_activity_mutex);
    m_last_activity = Clock::now();
}

Generation::Clock::time_point Generation::last_activity() const {
    std::lock_guard lock(m_activity_mutex);
    return m_last_activity;
}

std::optional<core::OneshotReceiver<Closed>> Generation::take_reader() {
    std::lock_guard lock(m_reader_mutex);
    return std::exchange(m_reader, std::nullopt);
}

CallGuard::CallGuard(std::shared_ptr<Generation> generation) : m_generation(std::move(generation)) {
    if (!m_generation) return;
    m_generation->in_flight.fetch_add(1);
    m_generation->touch();
}

CallGuard& CallGuard::operator=(CallGuard&& other) noexcept {
    if (this != &other) {
        release();
        m_generation = std::exchange(other.m_generation, nullptr);
    }
    return *this;
}

void CallGuard::release() {
    auto gen = std::exchange(m_generation, nullptr);
    if (!gen) return;
    gen->in_flight.fetch_sub(1);
    gen->touch();
}

asio::awaitable<Activated> SharedActivation::wait() const {
    auto outcome = m_outcome;
    for (;;) {
        if (auto got = outcome.get_and_mark_seen()) co_return std::move(*got);
        auto changed = co_await outcome.changed();
        if (!changed) {
            if (auto got = outcome.get()) co_return std::move(*got);
            if (changed.error() == core::WaitError::closed) co_return std::unexpected(task_failed("the task was cancelled"));
            co_return std::unexpected(task_failed("the wait was cancelled"));
        }
    }
}

std::string_view SlotState::name() const {
    static constexpr std::string_view names[] = {"dormant", "activating", "active",  "draining",
                                                 "failed",  "quarantined", "stopped"};
    return names[value.index()];
}

std::shared_ptr<Generation> SlotState::generation() const {
    if (auto* a = std::get_if<Active>(&value)) return a->generation;
    if (auto* d = std::get_if<Draining>(&value)) return d->generation;
    return nullptr;
}

// --- The slot map -------------------------------------------------------------------------

std::shared_ptr<Slot> SupervisorInner::slot(const std::string& id) {
    std::lock_guard lock(m_slots_mutex);
    auto& entry = m_slots[id];
    if (!entry) entry = std::make_shared<Slot>(id);
    return entry;
}

std::shared_ptr<Slot> SupervisorInner::find(const std::string& id) const {
    std::lock_guard lock(m_slots_mutex);
    auto it = m_slots.find(id);
    return it == m_slots.end() ? nullptr : it->second;
}

// --- Activation on demand -----------------------------------------------------------------

asio::awaitable<Activated> SupervisorInner::ensure_active(std::string id, std::string digest, StartFunction start) {
    auto self = shared_from_this();
    auto slot = this->slot(id);
    for (;;) {
        std::optional<SharedActivation> waiting;
        std::shared_ptr<Generation> ended;
        // Tasks start once the state is unlocked: a task may begin on this very thread.
        std::optional<asio::awaitable<void>> task;
        {
            std::lock_guard lock(slot->state_mutex);
            auto& state = slot->state.value;
            if (std::holds_alternative<SlotState::Dormant>(state) || std::holds_alternative<SlotState::Failed>(state) ||
                std::holds_alternative<SlotState::Stopped>(state)) {
                const std::uint64_t n = next_generation.fetch_add(1) + 1;
                auto [out_tx, out_rx] = core::watch<std::optional<Activated>>(std::nullopt);
                SharedActivation activation(std::move(out_rx));
                state = SlotState::Activating{n, activation};
                waiting.emplace(activation);
                task.emplace(activation_task(self, slot, id, digest, std::move(start), n, std::move(out_tx)));
            } else if (auto* activating = std::get_if<SlotState::Activating>(&state)) {
                waiting.emplace(activating->activation);
            } else if (auto* active = std::get_if<SlotState::Active>(&state)) {
                auto gen = active->generation;
                if (gen->channel->closed()) {
                    ended = gen;
                } else if (gen->digest != digest) {
                    state = SlotState::Draining{gen};
                    task.emplace(supervisor::shutdown(self, gen));
                    ended = gen;
                } else {
                    co_return gen;
                }
            } else if (auto* draining = std::get_if<SlotState::Draining>(&state)) {
                ended = draining->generation;
            } else {
                // Quarantined.
                const auto minutes = std::chrono::duration_cast<std::chrono::seconds>(limits.crash_window).count() / 60;
                std::string suffix;
                {
                    std::lock_guard error_lock(slot->last_error_mutex);
                    if (slot->last_error) suffix = fmt::format(" (last: {})", *slot->last_error);
                }
                co_return std::unexpected(PluginCallError::make(
                    Code::PluginFailed, true,
                    fmt::format("plugin {} is quarantined after {} crashes within {} minutes{}; re-enable it to retry", id,
                                limits.crash_limit, minutes, suffix)));
            }
        }
        if (task) spawn_task(std::move(*task));
        if (waiting) co_return co_await waiting->wait();
        std::string why = co_await ended->process->exited();
        supervisor::retire(self, slot, ended, !ended->stopping.load(), why);
    }
}

namespace supervisor {

asio::awaitable<Activated> activate(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Slot> slot, std::string id,
                                    std::string digest, StartFunction start, std::uint64_t n) {
    const auto started_at = Clock::now();
    const Limits limits = inner->limits;

    StartResult result = std::unexpected(PluginCallError{});
    auto outcome = co_await start_within(std::move(start), n, limits, limits.start_timeout);
    if (!outcome) {
        result = std::unexpected(PluginCallError::make(Code::DeadlineExceeded, true,
                                       fmt::format("plugin {} did not activate within {} s", id,
                                                   seconds_text(limits.start_timeout))));
    } else if (!*outcome) {
        // A start that threw failed like any other, so that the slot leaves Activating.
        std::string why = "unknown failure";
        try {
            std::rethrow_exception(outcome->error());
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
        }
        result = std::unexpected(task_failed(why));
    } else {
        result = std::move(**outcome);
    }

    std::shared_ptr<Generation> gen;
    if (result) gen = std::make_shared<Generation>(digest, n, std::move(*result));

    std::unique_lock lock(slot->state_mutex);
    auto* activating = std::get_if<SlotState::Activating>(&slot->state.value);
    const std::string host = inner->host();
    if (activating && activating->generation == n) {
        if (gen) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at);
            core::log::info(k_log_target, "plugin activated",
                            {{"host", host},
                             {"realm", inner->realm()},
                             {"plugin", id},
                             {"generation", n},
                             {"pid", gen->process->pid().value_or(0)},
                             {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())}});
            slot->state.value = SlotState::Active{gen};
            lock.unlock();
            spawn_task(monitor(inner, slot, gen));
            spawn_task(idle_watch(inner, slot, gen));
            co_return gen;
        }
        const PluginCallError& e = result.error();
        slot->state.value = SlotState::Failed{};
        set_last_error(*slot, fmt::format("{}: {}", kind_name(e.kind), e.message));
        if (environmental(e.kind)) {
            slot->state.value = SlotState::Dormant{};
        } else if (record_crash(*inner, *slot)) {
            slot->state.value = SlotState::Quarantined{};
        }
        core::log::warn(k_log_target, "plugin activation failed",
                        {{"host", host}, {"realm", inner->realm()}, {"plugin", id}, {"generation", n}, {"error", e.message}});
        co_return std::unexpected(e);
    }
    lock.unlock();
    // The plugin was stopped or reset while it started.
    if (gen) {
        gen->stopping = true;
        close_peer(*gen);
        spawn_task(shutdown(inner, gen));
        co_return std::unexpected(
            PluginCallError::make(Code::PermissionDenied, false, fmt::format("plugin {} was disabled while it started", id)));
    }
    core::log::warn(k_log_target, "plugin activation failed",
                    {{"host", host},
                     {"realm", inner->realm()},
                     {"plugin", id},
                     {"generation", n},
                     {"error", result.error().message}});
    co_return std::unexpected(std::move(result.error()));
}

void close_peer(const Generation& gen) {
    const auto& peer = gen.channel->peer();
    peer->turn_off();
    peer->calls().abort_all();
    peer->detach();
}

// --- Watching a generation ----------------------------------------------------------------

asio::awaitable<void> monitor(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Slot> slot,
                              std::shared_ptr<Generation> gen) {
    if (auto reader = gen->take_reader()) {
        auto ending = output_or_exit(&*reader, gen->process);
        auto first = co_await std::move(ending);
        if (!first) {
            // The process exited while its output stays open: a child of its own holds it.
            // Its process group goes, and with it the output; what the output still holds
            // is read before the generation is retired.
            gen->process->kill();
            auto draining = output_within(&*reader, inner->limits.stop_grace);
            (void)co_await std::move(draining);
            std::string why = co_await gen->process->exited();
            retire(inner, slot, gen, !gen->stopping.load(), why);
            co_return;
        }
        Closed closed = std::move(*first);
        switch (closed.kind) {
        case Closed::Kind::Eof:
            if (auto exited = co_await exited_within(gen->process, inner->limits.stop_grace); !exited) gen->process->kill();
            break;
        case Closed::Kind::TooLarge:
            set_last_error(*slot, fmt::format("protocol violation: a frame over {} bytes", channel::k_frame_limit));
            gen->process->kill();
            break;
        case Closed::Kind::ReadError:
            set_last_error(*slot, fmt::format("reading from the plugin failed: {}", closed.error));
            gen->process->kill();
            break;
        }
    }
    std::string why = co_await gen->process->exited();
    retire(inner, slot, gen, !gen->stopping.load(), why);
}

asio::awaitable<void> idle_watch(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Slot> slot,
                                 std::shared_ptr<Generation> gen) {
    const Limits limits = inner->limits;
    for (;;) {
        co_await core::sleep_for(limits.idle_check);
        if (gen->retired.load()) co_return;
        if (gen->in_flight.load() != 0 || gen->channel->has_pending()) continue;
        auto quiet = Clock::now() - gen->last_activity();
        if (quiet < Clock::duration::zero()) quiet = Clock::duration::zero();
        if (quiet < limits.idle_timeout) continue;
        {
            std::lock_guard lock(slot->state_mutex);
            auto* active = std::get_if<SlotState::Active>(&slot->state.value);
            if (!active || active->generation != gen) co_return;
            slot->state.value = SlotState::Draining{gen};
        }
        core::log::info(k_log_target, "unloading idle plugin",
                        {{"host", inner->host()}, {"realm", inner->realm()}, {"plugin", slot->id}, {"generation", gen->generation}});
        co_await shutdown(inner, gen);
        co_return;
    }
}

asio::awaitable<void> shutdown(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Generation> gen) {
    const Limits limits = inner->limits;
    gen->stopping = true;
    auto asking = gen->channel->exchange("shutdown", Json::object(), std::nullopt, limits.stop_grace);
    auto asked = co_await std::move(asking);
    // A plugin that stopped reading never got the request: no reason to wait for its exit.
    const bool unread = !asked.queued && !asked.reply && asked.reply.error().kind == Code::DeadlineExceeded;
    if (!unread) {
        if (auto exited = co_await exited_within(gen->process, limits.stop_grace); exited) co_return;
    }
    gen->process->terminate();
    if (auto exited = co_await exited_within(gen->process, k_terminate_grace); exited) co_return;
    gen->process->kill();
}

void retire(const std::shared_ptr<SupervisorInner>& inner, const std::shared_ptr<Slot>& slot,
            const std::shared_ptr<Generation>& gen, bool crashed, const std::string& why) {
    if (gen->retired.exchange(true)) return;
    gen->channel->peer()->detach();
    gen->channel->fail_all(PluginCallError::make(Code::PluginFailed, true, fmt::format("the plugin process exited ({})", why)));

    std::lock_guard lock(slot->state_mutex);
    const bool held = slot->state.generation() == gen;
    if (!crashed) {
        if (held) slot->state.value = SlotState::Dormant{};
        return;
    }
    set_last_error(*slot, fmt::format("process exited unexpectedly ({})", why));
    const bool quarantine = record_crash(*inner, *slot);
    core::log::warn(k_log_target, "plugin process crashed",
                    {{"host", inner->host()},
                     {"realm", inner->realm()},
                     {"plugin", slot->id},
                     {"generation", gen->generation},
                     {"why", why},
                     {"quarantine", quarantine}});
    if (held) {
        if (quarantine) slot->state.value = SlotState::Quarantined{};
        else slot->state.value = SlotState::Dormant{};
    }
}

bool record_crash(const SupervisorInner& inner, Slot& slot) {
    const auto now = Clock::now();
    std::lock_guard lock(slot.crashes_mutex);
    slot.crashes.push_back(now);
    while (!slot.crashes.empty()) {
        auto age = now - slot.crashes.front();
        if (age < Clock::duration::zero()) age = Clock::duration::zero();
        if (age <= inner.limits.crash_window) break;
        slot.crashes.pop_front();
    }
    return slot.crashes.size() >= inner.limits.crash_limit;
}

} // namespace supervisor

// --- Stopping -----------------------------------------------------------------------------

asio::awaitable<void> SupervisorInner::revoke(std::string id) {
    auto slot = find(id);
    if (!slot) co_return;
    SlotState old;
    {
        std::lock_guard lock(slot->state_mutex);
        old = std::exchange(slot->state, SlotState{SlotState::Stopped{}});
    }
    if (auto gen = old.generation()) {
        gen->stopping = true;
        supervisor::close_peer(*gen);
        gen->channel->cancel_all(PluginCallError::make(Code::Cancelled, false, fmt::format("plugin {} was disabled", id)));
        co_await supervisor::shutdown(shared_from_this(), gen);
    }
    // An activation under way runs on; it finds the slot stopped and shuts its process down.
}

void SupervisorInner::reset(const std::string& id) {
    auto slot = this->slot(id);
    {
        std::lock_guard lock(slot->crashes_mutex);
        slot->crashes.clear();
    }
    {
        std::lock_guard lock(slot->last_error_mutex);
        slot->last_error.reset();
    }
    std::lock_guard lock(slot->state_mutex);
    auto& state = slot->state.value;
    if (std::holds_alternative<SlotState::Failed>(state) || std::holds_alternative<SlotState::Quarantined>(state) ||
        std::holds_alternative<SlotState::Stopped>(state))
        state = SlotState::Dormant{};
}

asio::awaitable<void> SupervisorInner::stop_all() {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard lock(m_slots_mutex);
        for (const auto& [id, slot] : m_slots) slots.push_back(slot);
    }
    std::vector<std::shared_ptr<Generation>> running;
    for (const auto& slot : slots) {
        std::lock_guard lock(slot->state_mutex);
        if (auto gen = slot->state.generation()) running.push_back(std::move(gen));
    }
    auto one = [](std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Generation> gen,
                  core::OneshotSender<bool> done) -> asio::awaitable<void> {
        co_await supervisor::shutdown(std::move(inner), std::move(gen));
        (void)std::move(done).send(true);
    };
    std::vector<core::OneshotReceiver<bool>> waits;
    for (auto& gen : running) {
        auto [tx, rx] = core::oneshot<bool>();
        spawn_task(one(shared_from_this(), gen, std::move(tx)));
        waits.push_back(std::move(rx));
    }
    for (auto& rx : waits) (void)co_await rx.receive();
}

void SupervisorInner::kill_running() {
    std::lock_guard slots_lock(m_slots_mutex);
    for (const auto& [id, slot] : m_slots) {
        std::lock_guard lock(slot->state_mutex);
        if (auto gen = slot->state.generation()) {
            gen->stopping = true;
            gen->process->kill();
        }
    }
}

// --- Status -------------------------------------------------------------------------------

std::vector<PluginProcessStatus> SupervisorInner::statuses() const {
    std::vector<PluginProcessStatus> out;
    {
        std::lock_guard slots_lock(m_slots_mutex);
        for (const auto& [id, slot] : m_slots) {
            PluginProcessStatus status;
            status.plugin_id = slot->id;
            std::shared_ptr<Generation> gen;
            {
                std::lock_guard lock(slot->state_mutex);
                status.state = std::string(slot->state.name());
                if (auto* a = std::get_if<SlotState::Activating>(&slot->state.value)) status.generation = a->generation;
                gen = slot->state.generation();
            }
            if (gen) {
                status.generation = gen->generation;
                status.pid = gen->process->pid();
                status.in_flight = gen->in_flight.load();
            }
            const auto now = Clock::now();
            std::lock_guard crashes_lock(slot->crashes_mutex);
            for (const auto& at : slot->crashes) {
                if (now - at <= limits.crash_window) ++status.recent_crashes;
            }
            std::lock_guard error_lock(slot->last_error_mutex);
            status.last_error = slot->last_error;
            out.push_back(std::move(status));
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.plugin_id < b.plugin_id; });
    return out;
}

} // namespace kestrafin_plugin_host
