// How the program reaches a machine over SSH: the destination as the user's OpenSSH client
// knows it, the daemon's data directory there, and the `ssh` command line that starts the
// daemon's pipe mode on it.
#pragma once

#include "gw_process/command.hpp"

#include <string>
#include <string_view>

namespace gw_net::ssh {

struct SshHost {
    // The destination handed to ssh: a host alias, a host name, or user@host.
    std::string alias;
    // The daemon's data directory as the remote shell reads it; may begin with "$HOME" or
    // "${HOME}".
    std::string data_dir;

    // The remote command that starts the daemon's pipe mode:
    // "<data_dir>/bin/gw" pipe --data-dir "<data_dir>", both paths quoted for the remote shell.
    std::string pipe_command() const;

    // `ssh` (found through PATH) with batch mode, an 8-second connect timeout and a shared
    // control connection, then "--", the alias and `remote` as one argument. Nothing else is
    // set: the child inherits the program's environment and working directory.
    gw_process::Command command_with_remote(std::string remote) const;

    bool operator==(const SshHost&) const = default;
};

// Double-quotes a path for a remote POSIX shell so that a leading "$HOME" or "${HOME}"
// (alone or followed by "/") still expands there, written "${HOME}"; every double quote,
// "$", backslash and backquote of the rest is escaped.
[[nodiscard]] std::string quote_remote_path(std::string_view path);

} // namespace gw_net::ssh
