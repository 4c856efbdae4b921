// The history sync: every 30 seconds, while history is on, each machine that is connected
// and rated compatible or outdated is asked for its session list, and every session whose
// newest event is not in the local copy yet is fetched page by page into it. This header
// holds the task (`start`, `SyncLoop`), one machine's pass (`sync_host_rows`) over a
// request function, the state kept per machine between passes (`HistoryRows`), and the
// timings.
#pragma once

#include "history/steps.hpp"

#include "gateway/error.hpp"

#include "core/state_registry.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gateway {
class GatewayManager;
}

namespace history {

struct Timing {
    std::chrono::milliseconds period{30'000};        // from the end of one pass to the next
    std::chrono::milliseconds no_events_retry{600'000};  // a machine without "session.events" is left this long
    std::chrono::milliseconds p2p_pause{250};        // between two pages of one session, peer to peer
    std::chrono::milliseconds pause{20};             // between two pages otherwise
};

inline constexpr std::uint64_t p2p_page_bytes = 65'536;
inline constexpr std::uint64_t page_bytes = 262'144;

// One machine's session list between passes.
struct HistoryRows {
    std::optional<std::uint64_t> list_version;
    std::vector<core::json::Value> rows;
    std::map<std::string, CachedCopy> cached;
    bool plain_list = false;

    // Checks a "session.list" reply (a full list, or "unchanged" with heads), updates
    // `list_version` and `rows` and returns the rows to work on; none, changing nothing,
    // for an invalid reply.
    std::optional<std::vector<core::json::Value>> apply(const core::json::Value& reply);
};

// How a machine's pass failed.
struct NoSessionEvents {};
using SyncFailure = std::variant<NoSessionEvents, gateway::GatewayError, IoError>;

// One request to the machine's daemon.
using Request = std::function<asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>>(std::string method,
                                                                                                      nlohmann::json params)>;

// One machine's pass: the list, the pages of every session behind its head, the stamps of
// sessions no longer listed. Each failure ends the pass before the stamps.
[[nodiscard]] asio::awaitable<std::expected<void, SyncFailure>> sync_host_rows(const Request& request, std::string host_id,
                                                                              HistoryRows& rows, bool peer_to_peer,
                                                                              const Timing& timing = {});

// The sync task's memory for the whole run: every machine's `HistoryRows` (never removed)
// and the instant at which a machine was found to lack "session.events".
class SyncLoop {
public:
    explicit SyncLoop(Timing timing = {}) : m_timing(timing) {}

    // One pass: when history is on, the machines of the manager whose actor runs and
    // whose daemon is rated compatible or outdated, one after the other, each through
    // `sync_host_rows` over background requests; failures are logged and end only that
    // machine's pass.
    asio::awaitable<void> pass(gateway::GatewayManager& manager);

    // Passes forever, `Timing::period` from the end of one to the start of the next. The
    // manager is looked up in `states` at the start of every pass that runs.
    asio::awaitable<void> run(std::shared_ptr<const core::StateRegistry> states);

private:
    asio::awaitable<void> visit(gateway::GatewayManager& manager);

    Timing m_timing;
    std::map<std::string, HistoryRows> m_rows;
    std::map<std::string, std::chrono::steady_clock::time_point> m_no_events;
};

// Spawns the sync task on the runtime and returns at once; the task runs for the life of
// the process. Called once, from the start-up step.
void start(std::shared_ptr<const core::StateRegistry> states, Timing timing = {});

namespace detail {
// The timing `start` runs with: in the test program only, KF_TEST_HISTORY_PERIOD_MS (a
// positive number of milliseconds) shortens the period, so that an end-to-end test of the
// next pass does not wait half a minute for it; elsewhere `timing` as given.
Timing start_timing(Timing timing);
} // namespace detail

} // namespace history
