// GatewayManager: the one object through which the program talks to gateway daemons. Its
// host table maps each machine id to that machine's actor, command queue, target,
// rating, wake signal and activity record; requests go through it under their deadlines
// and the version gate; the page's cancellation registry and current page live here.
#pragma once

#include "gateway/activity.hpp"
#include "gateway/actor.hpp"
#include "gateway/actor_command.hpp"
#include "gateway/cancellation.hpp"
#include "gateway/compat.hpp"
#include "gateway/error.hpp"
#include "gateway/event_sink.hpp"
#include "gateway/raw.hpp"
#include "gateway/target.hpp"

#include "core/async_mutex.hpp"
#include "core/bounded_queue.hpp"
#include "core/notify.hpp"
#include "core/watch.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gateway {

// One machine as the rest of the program may look at it.
struct MachineSnapshot {
    std::string host_id;
    ConnectTarget target;
    CompatInfo compat;
};

enum class RequestKind : std::uint8_t { foreground, background };

class GatewayManager {
public:
    struct Options {
        ActorDeps deps;
        // What runs each machine's actor; empty: run_actor with `deps`.
        ActorRunner runner;
    };

    GatewayManager();
    explicit GatewayManager(Options options);
    // Aborts every actor and returns once they have ended (at most deps.timing.actor_end_wait).
    ~GatewayManager();
    GatewayManager(const GatewayManager&) = delete;
    GatewayManager& operator=(const GatewayManager&) = delete;

    // Records the target for the machine: the first time (or after its actor ended)
    // creates the entry and starts the actor, carrying over the ended actor's
    // subscriptions minus other pages'; a different target makes the actor redial; the
    // same target wakes the actor once when the machine is not connected.
    asio::awaitable<void> connect(std::string host_id, ConnectTarget target, std::shared_ptr<EventSink> sink);

    // Ends the machine's connection for good: its entry leaves the host table and its
    // actor task is aborted (the table's lock is held only for that). False when the table
    // had no entry for the id.
    asio::awaitable<bool> forget(std::string host_id);

    // The target last given to connect for the machine, or nothing.
    asio::awaitable<std::optional<ConnectTarget>> target(std::string host_id);

    // Wakes every unconnected machine reached over the relay (P2p and Ssh targets).
    asio::awaitable<void> redial_p2p();

    // Wakes every machine in the table, whatever its state.
    asio::awaitable<void> wake();

    // The gateway part of a page registration: the registry's current page and its
    // cancels, the manager's current page, and the page release sent to every machine
    // (announced when a different page had registered before). Never waits for a
    // machine: a full queue gets the release in the machine's release slot instead, and
    // a machine whose actor is gone is skipped.
    asio::awaitable<void> release_other_pages(std::string page);

    // One notification on the machine's activity signal, so that its connection sweeps
    // abandoned requests at once; nothing for a machine not in the table.
    asio::awaitable<void> notify_activity(std::string host_id);

    // A native foreground request: the daemon's result as a JSON value, or the failure
    // (transport "undecodable answer: ..." for a result that is not JSON).
    asio::awaitable<std::expected<nlohmann::json, GatewayError>> request(std::string host_id, std::string method,
                                                                         nlohmann::json params);
    // The same as a background request: queued only once no foreground request of the
    // machine is in flight.
    asio::awaitable<std::expected<nlohmann::json, GatewayError>> request_background(std::string host_id,
                                                                                    std::string method,
                                                                                    nlohmann::json params);
    // A foreground request tagged with the calling page; the raw result text as received.
    asio::awaitable<Answer> request_from_page(std::string host_id, std::string method, nlohmann::json params,
                                              std::optional<std::string> page);
    // The common body: host lookup, foreground guard or wait for foreground idle, version
    // gate, queueing and the deadline.
    asio::awaitable<Answer> request_inner(std::string host_id, std::string method, nlohmann::json params,
                                          std::optional<std::string> page, RequestKind kind);

    const std::shared_ptr<CancellationRegistry>& cancellations() const { return m_cancellations; }

    // The page that registered last for gateway events.
    std::optional<std::string> current_page() const;
    void set_current_page(std::string page);

    // Every machine whose actor runs, with its target and rating.
    asio::awaitable<std::vector<MachineSnapshot>> machines();
    // Of those, the ones connected and not blocked (rated compatible or outdated).
    asio::awaitable<std::vector<MachineSnapshot>> serving_machines();

    const ActorDeps& deps() const { return m_options.deps; }

    struct Hosts;

private:
    Options m_options;
    std::shared_ptr<CancellationRegistry> m_cancellations;
    core::AsyncMutex m_hosts_mutex;
    std::unique_ptr<Hosts> m_hosts;  // guarded by m_hosts_mutex
    mutable std::mutex m_page_mutex;
    std::optional<std::string> m_current_page;
};

// The page's cancel of one of its requests (`gw_cancel_request`): cancels the running
// request with that key, or remembers the cancel for one that has not begun.
void gw_cancel_request(GatewayManager& manager, std::string host_id, std::string request_id, std::string page);

// The long-poll wait of a request: params' top-level "wait_ms" when it is a non-negative
// integer, else 0; capped at `cap`.
[[nodiscard]] std::chrono::milliseconds long_poll_wait(const nlohmann::json& params, std::chrono::milliseconds cap);
// Whether a request is a long poll (top-level "wait_ms" a positive integer), which takes
// no foreground guard.
[[nodiscard]] bool is_long_poll(const nlohmann::json& params);

// One delivery under the request deadline: base + wait, stretched while a line is
// arriving and bytes came within the activity window, never past the hard limit.
struct DeadlinePassed {};
struct RequestAbandoned {};
using DeadlineOutcome = std::variant<Answer, DeadlinePassed, RequestAbandoned>;
[[nodiscard]] asio::awaitable<DeadlineOutcome> request_deadline(asio::awaitable<std::optional<Answer>> delivery,
                                                                std::chrono::milliseconds wait,
                                                                const ConnActivity& activity, Clock& clock,
                                                                const Timing& timing);

} // namespace gateway
