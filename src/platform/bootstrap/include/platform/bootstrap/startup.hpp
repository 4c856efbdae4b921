// The local daemon's start-up check, once per run: when nothing accepts connections on
// this computer's daemon socket, the gw next to the program is run to install and start
// one (trigger provision); when a daemon answers hello with a version lower than that
// gw's, the same command replaces it (trigger upgrade). At most one command starts per
// run, and the check never waits for the socket to appear afterwards: the gateway link's
// own redialling finds the daemon once it serves.
#pragma once

#include "platform/bootstrap/self_update.hpp"

#include "bundled_gw/sidecar.hpp"
#include "update_report/failure_report.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::unix {

struct BootstrapTiming {
    // How long the socket may take to accept, to connect for hello, and to answer it.
    std::chrono::milliseconds accept_deadline{2000};
    std::chrono::milliseconds connect_deadline{2000};
    std::chrono::milliseconds hello_deadline{2000};
};

// What the start-up check works with: the gw next to the program (the process-wide
// sidecar unless a test gives its own) and the time limits.
struct LocalDaemonSetup {
    std::shared_ptr<bundled_gw::Sidecar> sidecar = bundled_gw::Sidecar::process();
    BootstrapTiming timing;
};

namespace bootstrap {

// The hello request, sent as these 49 bytes and then a line feed of its own.
inline constexpr std::string_view k_hello_request = R"({"id":1,"method":"hello","params":{"protocol":1}})";
// The longest reply line read while waiting for the answer to hello.
inline constexpr std::size_t k_hello_line_limit = 1 << 20;

// How the daemon answered hello.
struct HelloOutcome {
    enum class Kind { unreachable, no_version, version };
    Kind kind = Kind::unreachable;
    std::string version;  // with Kind::version

    static HelloOutcome unreachable() { return {Kind::unreachable, {}}; }
    static HelloOutcome no_version() { return {Kind::no_version, {}}; }
    static HelloOutcome with_version(std::string v) { return {Kind::version, std::move(v)}; }
    bool operator==(const HelloOutcome&) const = default;
};

// One reply line: nothing when it is not the answer to id 1 (unparsable, a notification,
// another id, the id as a string or as 1.0); else the outcome it decides. An error other
// than -32601 is logged as a rejection, with `sock` in the line.
[[nodiscard]] std::optional<HelloOutcome> judge_hello_line(std::string_view line, const std::filesystem::path& sock);

// Whether a daemon with this version (nothing: it gave none) is behind the gw next to the
// program, whose version must have numeric parts.
[[nodiscard]] bool is_behind(const std::optional<std::string>& daemon, std::string_view bundled);

// Asks the daemon on `sock` for its version with one hello.
[[nodiscard]] asio::awaitable<HelloOutcome> local_daemon_hello(std::filesystem::path sock,
                                                               BootstrapTiming timing = {});

// Starts the provisioning self-update when nothing serves the socket and the gw is there;
// true when it started the command.
[[nodiscard]] asio::awaitable<bool> ensure_local_daemon(update_report::FailureReport report,
                                                        LocalDaemonSetup setup = {});

// Starts the upgrading self-update when the daemon that answers is behind the gw.
[[nodiscard]] asio::awaitable<void> maybe_upgrade_local_daemon(update_report::FailureReport report,
                                                               LocalDaemonSetup setup = {});

// The start-up task: ensure_local_daemon, then, unless it started a command, the
// upgrade check. Runs once and ends.
[[nodiscard]] asio::awaitable<void> startup_task(update_report::FailureReport report, LocalDaemonSetup setup = {});

} // namespace bootstrap

// Spawns the start-up task on the shared runtime and returns at once; nothing waits for
// the task.
void on_startup(update_report::FailureReport report, LocalDaemonSetup setup = {});

} // namespace platform::unix
