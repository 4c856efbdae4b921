// The OpenSSH runner: the `ssh` command line that carries one remote command to a host
// (connection sharing through "~/.ssh/gw-pipe-%C", batch mode, an 8-second connect
// timeout), the remote command of the daemon's pipe mode, the options that ride an open
// master connection, running a command to its end with capped output and a deadline, and
// the daemon's pipe on a host: its probe and the long-lived child that carries the link.
#pragma once

#include "gw_net/byte_stream.hpp"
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

// The remote command that checks `gw pipe` on a host and prints its token file:
// <pipe> </dev/null >/dev/null 2>&1 && { cat '<data dir>/gw.token' 2>/dev/null; true; }
[[nodiscard]] std::string probe_command(const std::string& data_dir, const std::string& remote_pipe);

// Runs the probe through bounded_output under `deadline` and answers the admin token it
// printed (trimmed; none when blank). Fails with "ssh <alias> did not answer in time",
// "failed to run ssh: <error> (is the `ssh` binary on PATH?)" or "the gateway on <alias>
// doesn't answer `gw pipe`".
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, std::string>> probe_pipe(
    const SshHost& host, std::chrono::nanoseconds deadline);

// The daemon's pipe on a host, ready for the line protocol.
struct Pipe {
    std::optional<std::string> admin_token;
    gw_net::StreamHalves halves;  // the child's standard output and standard input
};

// probe_pipe, then the long-lived `ssh <alias> <remote pipe command>` child on the
// caller's executor. Fails with probe_pipe's texts or "failed to spawn ssh: <error> (is
// the `ssh` binary on PATH?)"; nothing of a failed attempt stays behind.
[[nodiscard]] asio::awaitable<std::expected<Pipe, std::string>> open_pipe(const SshHost& host,
                                                                        std::chrono::nanoseconds probe_deadline);

} // namespace ssh
