// The supervisor of one host's plugin processes: at most one process per plugin id, started
// on the first call and shared by every caller that arrives while it starts, numbered with
// a generation that is never reused, watched until it exits (an exit nobody asked for is a
// crash, and too many crashes quarantine the plugin), unloaded when idle, replaced when its
// package changes, and stopped in order ("shutdown", SIGTERM, SIGKILL). It knows nothing of
// packages or Node.js: a `Backend` resolves a plugin's package and starts its process.
#pragma once

#include "kestrafin_plugin_host/channel.hpp"
#include "kestrafin_plugin_host/process.hpp"

#include "core/oneshot.hpp"
#include "core/watch.hpp"
#include "gw_protocol/plugin.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrafin_plugin_host {

namespace supervisor {
inline constexpr std::string_view k_log_target = "kestrafin_plugin_host::supervisor";
// The time a process is given to exit after SIGTERM before it is killed.
inline constexpr std::chrono::seconds k_terminate_grace{1};
} // namespace supervisor

using gw_protocol::PluginProcessStatus;

// The numbers a supervisor is built with; the defaults are the device host's.
struct Limits {
    std::uint32_t crash_limit = 3;
    std::chrono::nanoseconds crash_window = std::chrono::seconds(300);
    // The limit on one whole start; the backend is handed it as well.
    std::chrono::nanoseconds start_timeout = std::chrono::seconds(10);
    // The "shutdown" request's limit, the time to exit after it, and the time to exit
    // after the plugin's output ended.
    std::chrono::nanoseconds stop_grace = std::chrono::seconds(5);
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(300);
    std::chrono::nanoseconds idle_check = std::chrono::seconds(15);
};

// What a backend's start hands over once the process can take calls.
struct Started {
    std::shared_ptr<Channel> channel;
    core::OneshotReceiver<Closed> reader;  // the channel's read loop's end
    std::shared_ptr<process::PluginProcess> process;
    std::set<std::string> handlers;  // the handler names the plugin registered
};

using StartResult = std::expected<Started, PluginCallError>;

// One started process of one plugin.
class Generation {
public:
    using Clock = std::chrono::steady_clock;

    Generation(std::string digest, std::uint64_t generation, Started started);

    const std::string digest;
    const std::shared_ptr<Channel> channel;
    const std::shared_ptr<process::PluginProcess> process;
    const std::uint64_t generation;
    const std::set<std::string> handlers;
    std::atomic<std::uint32_t> in_flight{0};
    std::atomic<bool> stopping{false};  // the host asked the process to end
    std::atomic<bool> retired{false};

    void touch();
    Clock::time_point last_activity() const;
    // The reader's end, once; nothing afterwards.
    std::optional<core::OneshotReceiver<Closed>> take_reader();

private:
    mutable std::mutex m_activity_mutex;
    Clock::time_point m_last_activity;
    std::mutex m_reader_mutex;
    std::optional<core::OneshotReceiver<Closed>> m_reader;
};

// Keeps a generation in use for the length of one call.
class CallGuard {
public:
    explicit CallGuard(std::shared_ptr<Generation> generation);
    CallGuard(CallGuard&& other) noexcept : m_generation(std::exchange(other.m_generation, nullptr)) {}
    CallGuard& operator=(CallGuard&& other) noexcept;
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard() { release(); }

    const std::shared_ptr<Generation>& generation() const { return m_generation; }
    // Ends the call early; the guard holds nothing afterwards.
    void release();

private:
    std::shared_ptr<Generation> m_generation;
};

using Activated = std::expected<std::shared_ptr<Generation>, PluginCallError>;

// The one outcome of an activation, delivered to every copy.
class SharedActivation {
public:
    explicit SharedActivation(core::WatchReceiver<std::optional<Activated>> outcome) : m_outcome(std::move(outcome)) {}
    // The outcome; "activation task failed: ..." when the task ended without one.
    asio::awaitable<Activated> wait() const;

private:
    core::WatchReceiver<std::optional<Activated>> m_outcome;
};

struct SlotState {
    struct Dormant {};
    struct Activating {
        std::uint64_t generation;
        SharedActivation activation;
    };
    struct Active {
        std::shared_ptr<Generation> generation;
    };
    struct Draining {
        std::shared_ptr<Generation> generation;
    };
    struct Failed {};
    struct Quarantined {};
    struct Stopped {};

    std::variant<Dormant, Activating, Active, Draining, Failed, Quarantined, Stopped> value;

    // "dormant", "activating", "active", "draining", "failed", "quarantined", "stopped".
    std::string_view name() const;
    // The generation of Active and Draining.
    std::shared_ptr<Generation> generation() const;
};

// What the supervisor knows of one plugin id.
class Slot {
public:
    using Clock = std::chrono::steady_clock;
    explicit Slot(std::string id) : id(std::move(id)) {}

    const std::string id;

    std::mutex state_mutex;
    SlotState state;  // under state_mutex
    std::mutex crashes_mutex;
    std::deque<Clock::time_point> crashes;  // under crashes_mutex, oldest first
    std::mutex last_error_mutex;
    std::optional<std::string> last_error;  // under last_error_mutex
};

// The start of one activation, with the resolved package bound into it. The supervisor
// keeps the function alive until the start's awaitable has ended.
using StartFunction = std::function<asio::awaitable<StartResult>(std::uint64_t generation, Limits limits)>;

// The record the supervisor's tasks share.
class SupervisorInner : public std::enable_shared_from_this<SupervisorInner> {
public:
    SupervisorInner(Limits limits, std::function<std::string()> host, std::string realm)
        : limits(limits), m_host(std::move(host)), m_realm(std::move(realm)) {}

    const Limits limits;
    std::atomic<std::uint64_t> next_generation{0};

    std::shared_ptr<Slot> slot(const std::string& id);
    std::shared_ptr<Slot> find(const std::string& id) const;
    asio::awaitable<Activated> ensure_active(std::string id, std::string digest, StartFunction start);
    asio::awaitable<void> revoke(std::string id);
    void reset(const std::string& id);
    asio::awaitable<void> stop_all();
    void kill_running();
    std::vector<PluginProcessStatus> statuses() const;

    std::string host() const { return m_host ? m_host() : std::string(); }
    const std::string& realm() const { return m_realm; }

private:
    mutable std::mutex m_slots_mutex;
    std::map<std::string, std::shared_ptr<Slot>> m_slots;
    std::function<std::string()> m_host;
    std::string m_realm;
};

namespace supervisor {

// The body of an activation task: the start under its time limit, then the slot updated
// when it still waits for this activation.
asio::awaitable<Activated> activate(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Slot> slot, std::string id,
                                    std::string digest, StartFunction start, std::uint64_t n);
// Waits for the end of a generation's output and its exit, then retires it.
asio::awaitable<void> monitor(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Slot> slot,
                              std::shared_ptr<Generation> gen);
// Unloads the generation once it has been idle long enough.
asio::awaitable<void> idle_watch(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Slot> slot,
                                 std::shared_ptr<Generation> gen);
// "shutdown", then SIGTERM, then SIGKILL; never retires.
asio::awaitable<void> shutdown(std::shared_ptr<SupervisorInner> inner, std::shared_ptr<Generation> gen);
// Ends a generation exactly once: its peer detached, its waiting calls failed, a crash
// counted when `crashed`.
void retire(const std::shared_ptr<SupervisorInner>& inner, const std::shared_ptr<Slot>& slot,
            const std::shared_ptr<Generation>& gen, bool crashed, const std::string& why);
// Records a crash now; whether the crash limit is reached. Call it holding the slot's
// state lock.
bool record_crash(const SupervisorInner& inner, Slot& slot);
// Turns the peer off, aborts the requests it serves and detaches it.
void close_peer(const Generation& gen);

} // namespace supervisor

// What the supervisor needs of a host that can find and start plugins: its packages carry
// `plugin_id` and `digest`; `resolve` finds a plugin's package, `start` starts its process
// (dropping the start's awaitable before it ends must undo what it started), `host` and
// `realm` name it in log lines.
template <class B>
concept Backend = requires(B& backend, const typename B::Package& package, const std::string& id, std::uint64_t n,
                           Limits limits) {
    typename B::Peer;
    { backend.resolve(id) } -> std::same_as<std::expected<typename B::Package, PluginCallError>>;
    { backend.start(package, n, limits) } -> std::same_as<asio::awaitable<StartResult>>;
    { backend.host() } -> std::convertible_to<std::string>;
    { backend.realm() } -> std::convertible_to<std::string>;
    { package.plugin_id } -> std::convertible_to<std::string>;
    { package.digest } -> std::convertible_to<std::string>;
} && std::copy_constructible<typename B::Package> && std::derived_from<typename B::Peer, Peer>;

// A cheap handle on one supervisor; copies share it.
template <Backend B>
class Supervisor {
public:
    Supervisor(std::shared_ptr<B> backend, Limits limits = {})
        : m_backend(std::move(backend)),
          m_inner(std::make_shared<SupervisorInner>(
              limits, [b = std::weak_ptr<B>(m_backend)] {
                  auto held = b.lock();
                  return held ? std::string(held->host()) : std::string();
              },
              std::string(m_backend->realm()))) {}

    const std::shared_ptr<B>& backend() const { return m_backend; }
    const Limits& limits() const { return m_inner->limits; }

    // The slot of the id, created dormant when there is none.
    std::shared_ptr<Slot> slot(const std::string& id) const { return m_inner->slot(id); }

    // The plugin's active generation, started when needed; or the resolver's, the
    // start's or the supervisor's error. Take a CallGuard on the result for every call.
    asio::awaitable<Activated> ensure_active(std::string id) {
        auto package = m_backend->resolve(id);
        if (!package) co_return std::unexpected(std::move(package.error()));
        std::string digest = package->digest;
        StartFunction start = [backend = m_backend, pkg = std::move(*package)](std::uint64_t n, Limits limits) {
            return backend->start(pkg, n, limits);
        };
        co_return co_await m_inner->ensure_active(std::move(id), std::move(digest), std::move(start));
    }

    // Stops the plugin and leaves it Stopped; returns once its process was asked to end.
    asio::awaitable<void> revoke(std::string id) { return m_inner->revoke(std::move(id)); }
    // Forgets crashes and the last error; a failed, quarantined or stopped plugin becomes
    // dormant.
    void reset(const std::string& id) { m_inner->reset(id); }
    // Asks every running process to end and waits until each shutdown has returned.
    asio::awaitable<void> stop_all() { return m_inner->stop_all(); }
    // Under the slot table's lock, marks every active or draining generation stopping and
    // kills its process: the end of a shutdown whose time ran out.
    void kill_running() { m_inner->kill_running(); }
    // One record per known plugin, sorted by id.
    std::vector<PluginProcessStatus> statuses() const { return m_inner->statuses(); }

private:
    std::shared_ptr<B> m_backend;
    std::shared_ptr<SupervisorInner> m_inner;
};

} // namespace kestrafin_plugin_host
