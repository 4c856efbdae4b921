// This user's listening TCP sockets and the processes that hold them, read from /proc.
// Every call blocks while it reads the file system.
#pragma once

#include "gw_sys/unix/ports.hpp"

#include <asio/ip/address.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gw_sys::linux::ports {

using gw_sys::unix::ports::ProcInfo;

// One listening socket held by one process. An IPv4-mapped IPv6 address is given as the
// IPv4 address.
struct PortListener {
    std::int32_t pid = 0;
    std::uint16_t port = 0;
    asio::ip::address address;
    bool operator==(const PortListener&) const = default;
};

// A file of /proc that could not be read or listed.
struct PortsError {
    std::string path;
    std::error_code code;
    // "<path>: <system's description> (os error <n>)"
    std::string text() const;
    bool operator==(const PortsError&) const = default;
};

// Socket inode to its (address, port) pairs, in file order.
using SocketTable = std::unordered_map<std::uint64_t, std::vector<std::pair<asio::ip::address, std::uint16_t>>>;

// The listening TCP sockets (IPv4 and IPv6) owned by `uid`. A missing socket file is
// skipped; any other read error is the result.
[[nodiscard]] std::expected<SocketTable, PortsError> listening_sockets(uid_t uid);

// Appends one PortListener per (address, port) of every socket in `table` that `pid`
// holds; a process that ended or hides its descriptors adds nothing.
void listeners_of_pid(std::int32_t pid, const SocketTable& table, std::vector<PortListener>& out);

// Every listening TCP socket of this (effective) user held by a process of this user, in
// the order the kernel lists processes and descriptors.
[[nodiscard]] std::expected<std::vector<PortListener>, PortsError> tcp_listeners();

// The listening TCP sockets of this user that the given processes hold, in their order.
[[nodiscard]] std::expected<std::vector<PortListener>, PortsError> tcp_listeners_of(const std::vector<std::int32_t>& pids);

// The process's name, command line, working directory, parent and start time, or nothing
// when its status record cannot be read or parsed.
[[nodiscard]] std::optional<ProcInfo> proc_info(std::int32_t pid);

} // namespace gw_sys::linux::ports
