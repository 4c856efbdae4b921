// PortForwards: the managed state of the ports commands. It holds the program's
// `Forwards`, lists the local processes that listen on given localhost TCP ports, and
// stops such a process when asked (SIGTERM, a wait, SIGKILL, a second wait). Start-up
// creates it empty; the exit handling closes the forwarder's listeners.
#pragma once

#include "ports/forwards.hpp"

#include <gw_sys/linux/ports.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace ports {

// One process that holds one localhost port.
struct PortHolder {
    std::uint16_t port = 0;
    std::int32_t pid = 0;
    std::string process;  // "" when the process could not be read
    std::string command;

    nlohmann::ordered_json json() const;
    bool operator==(const PortHolder&) const = default;
};

void write_json(core::json::Writer& writer, const PortHolder& value);

// Whether a listener on this address could take a connection to the loopback interface:
// 127.x.x.x, 0.0.0.0, ::, ::1, or an IPv4-mapped address whose IPv4 part is one of those.
[[nodiscard]] bool counts_for_localhost(const asio::ip::address& address);

// The holders of `ports` among `listeners`, leaving out `own_pid`: one per (port, pid),
// sorted by port then pid, each filled in by `info` (nothing gives "" and "").
[[nodiscard]] std::vector<PortHolder> holders_of(
    const std::vector<gw_sys::linux::ports::PortListener>& listeners, const std::vector<std::uint16_t>& ports,
    std::int32_t own_pid,
    const std::function<std::optional<gw_sys::linux::ports::ProcInfo>(std::int32_t)>& info);

// Sends signals to other processes; the real one is kill(2). Returns 0 or the errno.
class SignalSender {
public:
    virtual ~SignalSender() = default;
    virtual int send(std::int32_t pid, int signal) = 0;
};
std::shared_ptr<SignalSender> kill_signals();

// The waits of a claim and the cap of a listing's wait; tests shorten them.
struct PortsTiming {
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds term_wait{3000};
    std::chrono::milliseconds kill_wait{2000};
    std::chrono::milliseconds list_wait_cap{25000};
};

// Whether `pid` listens on localhost:`port` (read on the blocking pool). Fails with
// "listing this computer's listeners: <error>".
[[nodiscard]] asio::awaitable<std::expected<bool, PortsError>> holds_port(std::int32_t pid, std::uint16_t port);

class PortForwards {
public:
    PortForwards();
    PortForwards(ForwarderMaker maker, PortsTiming timing, std::shared_ptr<SignalSender> signals);

    Forwards& forwards() { return m_forwards; }
    const PortsTiming& timing() const { return m_timing; }

    // Whether the loopback forwarder has been made.
    bool forwarder_started() const;
    // Closes every listener of the forwarder; nothing happens when there is none.
    void close_all();

    // The other processes that listen on localhost at one of `ports`. Blocking. Fails
    // with "listing this computer's listeners: <error>".
    [[nodiscard]] std::expected<std::vector<PortHolder>, PortsError> holders(const std::vector<std::uint16_t>& ports) const;

    // Stops `pid` if it listens on localhost:`port`: SIGTERM, up to the term wait, then
    // SIGKILL, up to the kill wait. Succeeds at once when it does not hold the port.
    [[nodiscard]] asio::awaitable<std::expected<void, PortsError>> claim(std::uint16_t port, std::int32_t pid);

private:
    Forwards m_forwards;
    PortsTiming m_timing;
    std::shared_ptr<SignalSender> m_signals;
};

} // namespace ports
