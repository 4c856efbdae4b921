// What travels on a machine's command queue to its actor (ActorCommand: a request, or
// the release of other pages' subscriptions when a page registers), and the table of
// subscriptions (AttachInfo by subscription id) that the actor keeps across connections.
#pragma once

#include "gateway/clock.hpp"
#include "gateway/raw.hpp"

#include "core/oneshot.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace gateway {

// The capacity of every machine's command queue.
inline constexpr std::size_t k_command_queue_capacity = 256;

// One subscription of the page on a machine.
struct AttachInfo {
    std::optional<std::uint64_t> since_seq;
    std::optional<std::string> page;  // absent for native callers
    nlohmann::json params;            // the "session.attach" params as sent
    std::uint64_t generation = 0;     // the wire id of the attach that made the entry
    bool operator==(const AttachInfo&) const = default;
};

using AttachTable = std::map<std::string, AttachInfo>;

// A request for the daemon; `reply` receives exactly one raw result or error.
struct RequestCommand {
    std::string method;
    nlohmann::json params;
    std::optional<std::string> page;
    Clock::time_point queued_at;
    core::OneshotSender<Answer> reply;
};

// Sent to every actor when a page registers for gateway events.
struct ReleaseOtherPages {
    std::string page;
    bool announce = false;
};

using ActorCommand = std::variant<RequestCommand, ReleaseOtherPages>;

// Where a page registration leaves its release for a machine whose queue is full: the
// newest page, announced when any release recorded here was. The machine's connection
// applies it at the end of its backlog and, while serving, before its next command, so
// a registration never waits on a machine that does not read its queue.
class ReleaseSlot {
public:
    void record(ReleaseOtherPages release) {
        std::lock_guard lock(m_mutex);
        if (m_release) release.announce = release.announce || m_release->announce;
        m_release = std::move(release);
    }
    std::optional<ReleaseOtherPages> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_release, std::nullopt);
    }

private:
    std::mutex m_mutex;
    std::optional<ReleaseOtherPages> m_release;
};

// Drops from the table every subscription of a page other than `page`; page-less ones
// and those of `page` stay.
void keep_only_page(AttachTable& table, const std::string& page);

} // namespace gateway
