// This computer's listening ports: who holds a localhost port, and stopping that holder.
#include "ports/port_forwards.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>
#include <core/waits.hpp>

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

namespace ports {

namespace {

constexpr std::string_view k_target = "ports";

using gw_sys::linux::ports::PortListener;
using gw_sys::linux::ports::ProcInfo;

bool ipv4_counts(const asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    return bytes[0] == 127 || address.is_unspecified();
}

// Returns errno itself instead of kill's -1, so 0 means accepted and any other value is the
// reason, such as ESRCH or EPERM.
class KillSignals final : public SignalSender {
public:
    int send(std::int32_t pid, int signal) override { return ::kill(pid, signal) == 0 ? 0 : errno; }
};

PortsError listing_failed(const gw_sys::linux::ports::PortsError& error) {
    return PortsError{"listing this computer's listeners: " + error.text(), false};
}

// An exception_ptr can't be read directly, so it is rethrown here; the last catch covers thrown
// values that aren't std::exception.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the blocking task failed";
    }
}

// Polls every `poll` until the port is free or `wait` is over; true once it is free.
asio::awaitable<std::expected<bool, PortsError>> released_within(std::int32_t pid, std::uint16_t port,
                                                                 std::chrono::milliseconds poll,
                                                                 std::chrono::milliseconds wait) {
    // The end is fixed once on the steady clock, so the time spent on lookups counts against
    // `wait` and a change of the wall clock doesn't.
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        // Sleeping comes before looking. With a poll of 100 ms and a wait of 250 ms the checks
        // fall at about 100, 200 and 300 ms, so the last may overrun; a wait of 0 returns false
        // without a check.
        co_await core::sleep_for(poll);
        auto still = co_await holds_port(pid, port);
        if (!still) co_return std::unexpected(std::move(still.error()));
        if (!*still) co_return true;
    }
    co_return false;
}

std::string isnt_yours(std::int32_t pid) { return fmt::format("pid {} isn't yours to stop", pid); }

} // namespace

// Insertion order is kept here and by KeyOrder::declared in write_json, so the order of these
// lines is the key order in the reply.
nlohmann::ordered_json PortHolder::json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["port"] = port;
    value["pid"] = pid;
    value["process"] = process;
    value["command"] = command;
    return value;
}

void write_json(core::json::Writer& writer, const PortHolder& value) {
    writer.value(value.json(), core::json::KeyOrder::declared);
}

bool counts_for_localhost(const asio::ip::address& address) {
    if (address.is_v4()) return ipv4_counts(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_unspecified() || v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return ipv4_counts(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return false;
}

// Works on a snapshot of listeners and gets process details through `info`, so it does no system
// lookup of its own.
std::vector<PortHolder> holders_of(const std::vector<PortListener>& listeners, const std::vector<std::uint16_t>& ports,
                                   std::int32_t own_pid,
                                   const std::function<std::optional<ProcInfo>(std::int32_t)>& info) {
    std::vector<std::pair<std::uint16_t, std::int32_t>> pairs;
    for (const PortListener& l : listeners) {
        // This program's own listeners, its forwards among them, aren't offered as holders; claim
        // refuses its pid as well.
        if (l.pid == own_pid) continue;
        if (std::find(ports.begin(), ports.end(), l.port) == ports.end()) continue;
        if (!counts_for_localhost(l.address)) continue;
        pairs.emplace_back(l.port, l.pid);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<PortHolder> out;
    out.reserve(pairs.size());
    for (auto [port, pid] : pairs) {
        PortHolder holder{port, pid, {}, {}};
        // A process can end after the snapshot was taken; when `info` finds nothing, the record
        // stays with empty name and command.
        if (auto read = info(pid)) {
            holder.process = std::move(read->name);
            holder.command = std::move(read->command);
        }
        out.push_back(std::move(holder));
    }
    return out;
}

std::shared_ptr<SignalSender> kill_signals() { return std::make_shared<KillSignals>(); }

// Looks at the listeners of this one pid on a blocking thread. A failed lookup and an exception
// both come back as errors, so callers have no throw to handle from it.
asio::awaitable<std::expected<bool, PortsError>> holds_port(std::int32_t pid, std::uint16_t port) {
    auto job = [pid, port]() -> std::expected<bool, PortsError> {
        auto listeners = gw_sys::linux::ports::tcp_listeners_of({pid});
        if (!listeners) return std::unexpected(listing_failed(listeners.error()));
        return std::any_of(listeners->begin(), listeners->end(), [&](const PortListener& l) {
            return l.pid == pid && l.port == port && counts_for_localhost(l.address);
        });
    };
    try {
        co_return co_await core::runtime::spawn_blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected(PortsError{exception_text(std::current_exception()), false});
    }
}

PortForwards::PortForwards() : PortForwards(nullptr, {}, kill_signals()) {}

PortForwards::PortForwards(ForwarderMaker maker, PortsTiming timing, std::shared_ptr<SignalSender> signals)
    : m_forwards(std::move(maker)), m_timing(timing), m_signals(std::move(signals)) {}

// existing() only looks, so asking doesn't make a forwarder.
bool PortForwards::forwarder_started() const { return m_forwards.existing().has_value(); }

void PortForwards::close_all() {
    if (auto forwarder = m_forwards.existing()) forwarder->close_all();
}

// Blocks while it reads the system's listeners; call it off the event loop, as the holders command
// does.
std::expected<std::vector<PortHolder>, PortsError> PortForwards::holders(const std::vector<std::uint16_t>& ports) const {
    const std::int32_t own = static_cast<std::int32_t>(::getpid());
    auto listeners = gw_sys::linux::ports::tcp_listeners();
    if (!listeners) return std::unexpected(listing_failed(listeners.error()));
    return holders_of(*listeners, ports, own, [](std::int32_t pid) { return gw_sys::linux::ports::proc_info(pid); });
}

// Asks with SIGTERM first and goes on to SIGKILL only if the port is still held. Success means
// that `pid` let go of the port, not that the port is free: another process may listen there too.
asio::awaitable<std::expected<void, PortsError>> PortForwards::claim(std::uint16_t port, std::int32_t pid) {
    // To kill(), 0 and negative numbers mean process groups or every process it may signal, so
    // only a positive pid names a single target.
    if (pid <= 0 || pid == static_cast<std::int32_t>(::getpid()))
        co_return std::unexpected(PortsError{fmt::format("pid {} can't be stopped from here", pid), false});
    // The caller's pid may come from an old listing. If it doesn't hold the port now, nothing is
    // signalled and the claim counts as done.
    auto holds = co_await holds_port(pid, port);
    if (!holds) co_return std::unexpected(std::move(holds.error()));
    if (!*holds) co_return std::expected<void, PortsError>{};

    // Signal 0 delivers nothing and only checks that the process exists and may be signalled.
    if (m_signals->send(pid, 0) != 0) co_return std::unexpected(PortsError{isnt_yours(pid), false});
    core::log::info(k_target, "claiming localhost port: SIGTERM", {{"pid", pid}, {"port", port}});
    (void)m_signals->send(pid, SIGTERM);
    auto first = co_await released_within(pid, port, m_timing.poll, m_timing.term_wait);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (*first) co_return std::expected<void, PortsError>{};

    // Looked at again because the process may have let go since the last poll, and SIGKILL leaves
    // it no chance to clean up.
    auto last = co_await holds_port(pid, port);
    if (!last) co_return std::unexpected(std::move(last.error()));
    if (!*last) co_return std::expected<void, PortsError>{};
    if (m_signals->send(pid, 0) != 0) co_return std::unexpected(PortsError{isnt_yours(pid), false});
    core::log::info(k_target, "claiming localhost port: SIGKILL", {{"pid", pid}, {"port", port}});
    (void)m_signals->send(pid, SIGKILL);
    auto second = co_await released_within(pid, port, m_timing.poll, m_timing.kill_wait);
    if (!second) co_return std::unexpected(std::move(second.error()));
    if (*second) co_return std::expected<void, PortsError>{};
    // Busy is true only here in claim: the port is still taken, while the other errors mean that
    // the attempt was refused or a lookup failed.
    co_return std::unexpected(PortsError{fmt::format("pid {} is still listening on localhost:{}", pid, port), true});
}

} // namespace ports
