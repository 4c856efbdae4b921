// The remote side of provisioning as the driver sees it: a shell on one host that runs a
// command to its end (whatever its exit status), and the failure of a host command or of
// a remote step, with whether the user must first run `ssh` to that host by hand.
#pragma once

#include <gw_process/capture.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace provision {

using Captured = gw_process::Captured;

struct RemoteError {
    std::string message;
    // True only for errors the SSH shell itself makes: its time-out and its reading of
    // host-key, permission and passphrase problems.
    bool needs_interactive = false;

    static RemoteError plain(std::string message) { return RemoteError{std::move(message), false}; }
    bool operator==(const RemoteError&) const = default;
};

// For test failure messages.
inline std::ostream& operator<<(std::ostream& out, const RemoteError& error) {
    return out << "RemoteError{\"" << error.message << "\", needs_interactive=" << error.needs_interactive << "}";
}

class RemoteShell {
public:
    virtual ~RemoteShell() = default;
    // The host's alias, for messages.
    [[nodiscard]] virtual const std::string& alias() const = 0;
    // Runs one shell command on the host. A command that ran is a success whatever its
    // exit status; fails when it could not be run or passed its time limit.
    [[nodiscard]] virtual asio::awaitable<std::expected<Captured, RemoteError>> run(std::string command,
                                                                                    std::chrono::milliseconds timeout) = 0;
    // The verdict on a command that exited with a non-zero status, from its standard error.
    [[nodiscard]] virtual RemoteError failure(std::string_view stderr_bytes) const = 0;
};

// `run`, then a non-zero exit status becomes `failure` of the standard error.
[[nodiscard]] asio::awaitable<std::expected<Captured, RemoteError>> run_ok(RemoteShell& shell, std::string command,
                                                                           std::chrono::milliseconds timeout);

} // namespace provision
