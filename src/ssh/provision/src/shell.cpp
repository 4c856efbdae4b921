// SshShell runs and judges remote commands; ProvisionMaster opens, checks and closes
// the installation's master connection.
#include "ssh/shell.hpp"

#include "ssh/ssh.hpp"

#include <core/utf8.hpp>
#include <platform/unix/data_dir.hpp>
#include <provision/short_hash.hpp>
#include <util/text.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace ssh {
namespace {

// Runs remote commands through `ssh` under a time limit and sorts their failures into those that
// need a person to connect by hand and plain ones. A `ProvisionMaster` starts `ssh` as a child,
// polls it through its control socket until it answers, and offers the socket's path for other
// commands to ride. It owns both the child and the socket file, and gives up both when closed or
// destroyed. This counter gives each master in the process its own socket name, even for the same
// alias.
std::atomic<std::uint64_t> s_master_counter{0};

// The overload with an error code does not throw, which the destructor relies on; a missing file
// is no error either.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Suspends the coroutine without blocking its thread. With `as_tuple`, a cancelled timer comes
// back as a value instead of an exception.
asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, wait);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// `-O` sends the operation to the master listening on the socket instead of opening a session. The
// "--" keeps an alias that starts with a dash from being read as an option.
gw_process::Command control_command(std::string_view operation, const std::filesystem::path& path,
                                    const std::string& alias) {
    gw_process::Command command("ssh");
    command.args({"-O", std::string(operation), "-o", "ControlPath=" + path.string(), "--", alias});
    command.set_stdin(gw_process::Stdio::null());
    return command;
}

} // namespace

gw_process::Command SshShell::command_for(std::string command) const {
    gw_process::Command ssh("ssh");
    ride(ssh, m_control_path);
    // Batch mode makes `ssh` fail instead of asking for a password or passphrase, which nobody
    // could answer here. The remote command follows the alias as a single argument.
    ssh.args({"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", m_alias});
    ssh.arg(std::move(command));
    ssh.set_stdin(gw_process::Stdio::null());
    return ssh;
}

asio::awaitable<std::expected<provision::Captured, provision::RemoteError>> SshShell::run(
    std::string command, std::chrono::milliseconds timeout) {
    gw_process::Command ssh = command_for(std::move(command));
    auto ran = co_await bounded_output(std::move(ssh), timeout);
    if (ran) co_return std::move(*ran);
    if (ran.error().kind() == gw_process::ProcessError::Kind::timed_out) {
        // The cast drops fractions, so a limit of 1,500 ms is reported as 1s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        co_return std::unexpected(provision::RemoteError{
            "ssh " + m_alias + " timed out after " + std::to_string(seconds) +
                "s \u2014 if this is the first connection to this host, run `ssh " + m_alias +
                "` once by hand to accept its host key / unlock your agent, then retry",
            true});
    }
    co_return std::unexpected(
        provision::RemoteError::plain("failed to run ssh: " + ran.error().text() + " (is the `ssh` binary on PATH?)"));
}

provision::RemoteError SshShell::failure(std::string_view stderr_bytes) const {
    const std::string text = core::utf8::lossy(stderr_bytes);
    std::string lower = text;
    // The lowered copy serves the search alone; the message keeps the original case. Taking each
    // character as `unsigned char` matters because `std::tolower` is undefined for other negative
    // values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The phrases must be in lower case, since they are looked up in the lowered text: "Permission
    // denied (publickey)" matches "permission denied".
    static constexpr std::array<std::string_view, 5> interactive = {
        "host key verification failed", "permission denied", "passphrase", "no matching host key",
        "are you sure you want to continue connecting"};
    const std::string trimmed(util::trim_white_space(text));
    for (std::string_view phrase : interactive) {
        if (lower.find(phrase) != std::string::npos) {
            return provision::RemoteError{
                "ssh " + m_alias +
                    " needs an interactive first connection (host-key acceptance, or a passphrase/agent unlock "
                    "BatchMode can't satisfy). Run `ssh " +
                    m_alias + "` once by hand, confirm/authenticate, then retry.\n\n" + trimmed,
                true};
        }
    }
    return provision::RemoteError::plain("ssh " + m_alias + " failed: " + trimmed);
}

ProvisionMaster::ProvisionMaster(std::string alias, std::filesystem::path control_path, gw_process::Child process,
                                 MasterTiming timing)
    : m_alias(std::move(alias)), m_control_path(std::move(control_path)), m_process(std::move(process)),
      m_timing(timing) {}

ProvisionMaster::ProvisionMaster(ProvisionMaster&& other) noexcept
    : m_alias(std::move(other.m_alias)), m_control_path(std::move(other.m_control_path)),
      m_process(std::move(other.m_process)), m_timing(other.m_timing) {
    // The empty path tells the old object's destructor to leave the socket file to the new owner.
    // The process needs an explicit reset because a moved-from optional still holds a value.
    other.m_control_path.clear();
    other.m_process.reset();
}

// The file goes first; the child ends when `m_process` is destroyed after this body, because it
// was spawned with `kill_on_drop`.
ProvisionMaster::~ProvisionMaster() {
    if (!m_control_path.empty()) remove_quietly(m_control_path);
}

// The process id keeps processes apart and `n` keeps masters within one process apart. The hash
// stands in place of the alias, as Unix socket paths have a tight length limit.
std::filesystem::path ProvisionMaster::control_path_in(const std::filesystem::path& ssh_dir, std::string_view alias,
                                                       std::uint64_t n) {
    return ssh_dir / ("gw-prov-" + provision::short_hash(alias) + "-" + std::to_string(::getpid()) + "-" +
                      std::to_string(n));
}

struct ProvisionMaster::OpenArgs {
    std::string alias;
    MasterTiming timing;
};

// Not a coroutine itself: GCC 12 mis-copies aggregates with default member initialisers
// into a coroutine frame.
asio::awaitable<std::optional<ProvisionMaster>> ProvisionMaster::open(std::string alias, MasterTiming timing) {
    return open_task(std::make_shared<const OpenArgs>(OpenArgs{std::move(alias), timing}));
}

asio::awaitable<std::optional<ProvisionMaster>> ProvisionMaster::open_task(std::shared_ptr<const OpenArgs> args) {
    std::string alias = args->alias;
    const MasterTiming timing = args->timing;
    auto home = platform::unix::find_home_dir();
    if (!home) co_return std::nullopt;
    const std::filesystem::path dir = *home / ".ssh";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An existing directory is no error for `create_directories`, so this gives up when ".ssh"
    // cannot be made or is something else.
    if (ec || !std::filesystem::is_directory(dir, ec)) co_return std::nullopt;
    std::filesystem::path path = control_path_in(dir, alias, s_master_counter.fetch_add(1));
    // Process ids are reused, so an earlier run may have left a file of this name, and `ssh` does
    // not take over an existing control socket.
    remove_quietly(path);

    gw_process::Command command("ssh");
    // `-N` runs no remote command, and `ControlPersist=no` keeps `ssh` from moving to the
    // background, so the spawned child stays the master that is watched and killed below.
    command.args({"-M", "-N", "-o", "ControlPath=" + path.string(), "-o", "ControlPersist=no", "-o", "BatchMode=yes",
                  "-o", "ConnectTimeout=8", "--", alias});
    command.set_stdin(gw_process::Stdio::null())
        .set_stdout(gw_process::Stdio::null())
        .set_stderr(gw_process::Stdio::null())
        .kill_on_drop(true);
    auto executor = co_await asio::this_coro::executor;
    auto child = command.spawn(executor);
    if (!child) co_return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timing.ready_deadline;
    // The object takes over the child and the path before the first check, so its destructor
    // cleans up on each early return below.
    ProvisionMaster master(std::move(alias), std::move(path), std::move(*child), timing);
    for (;;) {
        auto status = master.m_process->try_wait();
        // Gives up when the child's state cannot be read or it has already exited, since it can
        // then no longer become ready.
        if (!status || *status) co_return std::nullopt;  // the destructor removes the socket file
        if (auto answering = co_await master.answers(); answering)
            co_return std::optional<ProvisionMaster>(std::move(master));
        // The deadline is looked at after a check, so at least one check runs, and the wait can go
        // past the limit. With the default times, a check that starts just after 10 s may last
        // until about 11 s. The child is then killed and waited for, so that it is reaped.
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)master.m_process->start_kill();
            (void)co_await master.m_process->wait();
            co_return std::nullopt;
        }
        co_await pause(timing.check_interval);
    }
}

asio::awaitable<bool> ProvisionMaster::answers() const {
    gw_process::Command check = control_command("check", m_control_path, m_alias);
    auto ran = co_await bounded_output(std::move(check), m_timing.check_limit);
    // A check that times out or cannot start counts as "not ready", and the polling loop tries
    // again.
    co_return ran && ran->status.success();
}

asio::awaitable<void> ProvisionMaster::close() {
    gw_process::Command exit = control_command("exit", m_control_path, m_alias);
    (void)co_await bounded_output(std::move(exit), m_timing.exit_limit);
    // The child may already have left after the exit request, so the result of the kill is
    // ignored; the wait still collects its exit status.
    if (m_process) {
        (void)m_process->start_kill();
        (void)co_await m_process->wait();
    }
    // The path stays set, so the destructor repeats this removal and normally finds nothing.
    remove_quietly(m_control_path);
}

} // namespace ssh
