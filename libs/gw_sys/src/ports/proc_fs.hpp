// The readers behind the listening-port and process-information calls, on a process file
// system mounted anywhere, so that tests can hand them fixture trees.
#pragma once

#include "gw_sys/linux/ports.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace gw_sys::linux::ports::detail {

// "0100007F:0035" -> 127.0.0.1 port 53; nothing for a malformed field.
std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_local_address(std::string_view field);

// Adds the listening sockets of `uid` from the text of a /proc/net/tcp or tcp6 file.
void parse_socket_lines(std::string_view text, uid_t uid, SocketTable& table);

std::expected<SocketTable, PortsError> listening_sockets_at(const std::filesystem::path& proc, uid_t uid);
void listeners_of_pid_at(const std::filesystem::path& proc, std::int32_t pid, const SocketTable& table,
                         std::vector<PortListener>& out);
std::optional<ProcInfo> proc_info_at(const std::filesystem::path& proc, std::int32_t pid, long ticks_per_second);

} // namespace gw_sys::linux::ports::detail
