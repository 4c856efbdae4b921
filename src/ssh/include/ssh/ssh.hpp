// The OpenSSH runner: the `ssh` command line that carries one remote command to a host
// (connection sharing through "~/.ssh/gw-pipe-%C", batch mode, an 8-second connect
// timeout), the remote command of the daemon's pipe mode, the options that ride an open
// master connection, and running a command to its end with capped output and a deadline.
#pragma once

#include "gw_net/ssh.hpp"
#include "gw_process/capture.hpp"
#include "gw_process/command.hpp"
#include "gw_process/error.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ssh {

using gw_net::ssh::SshHost;

// The most bytes bounded_output keeps of each output stream.
inline constexpr std::size_t k_output_cap = 1'048'576;
inline constexpr std::string_view k_output_over_cap = "ssh command output exceeded its limit";

// "ssh" [-E /dev/null -o ControlMaster=auto -o ControlPersist=60 -o
// ControlPath=<home>/.ssh/gw-pipe-%C] -o BatchMode=yes -o ConnectTimeout=8 -- <alias>
// <remote>. The bracketed options come only when the home directory is known and ".ssh"
// in it exists or could be created (which this may do).
[[nodiscard]] gw_process::Command pipe_command(const SshHost& host, std::string remote);

// sh_quote(<data dir>/bin/gw) pipe --data-dir sh_quote(<data dir>).
[[nodiscard]] std::string remote_pipe_command(const SshHost& host);

// Appends "-o ControlMaster=no -o ControlPath=<path>" when a control path is given.
void ride(gw_process::Command& command, const std::optional<std::filesystem::path>& control_path);

// Runs the command with no input, each output stream capped at 1 MiB, under the deadline.
// Fails with the capture's error (the start failure, or kind timed_out "process deadline
// exceeded" after the child was killed) or kind other "ssh command output exceeded its
// limit". A finished run is returned whatever its exit status.
[[nodiscard]] asio::awaitable<std::expected<gw_process::Captured, gw_process::ProcessError>> bounded_output(
    gw_process::Command command, std::chrono::nanoseconds deadline);

} // namespace ssh
