// ssh command lines and bounded runs.
#include "ssh/ssh.hpp"

#include "core/utf8.hpp"
#include "gw_net/child_pipe.hpp"
#include "platform/unix/data_dir.hpp"
#include "provision/quote.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <system_error>

namespace ssh {
namespace {

// "<home>/.ssh" when it is a directory (created when missing), else nothing.
std::optional<std::filesystem::path> control_dir() {
    auto home = platform::unix::find_home_dir();
    if (!home) return std::nullopt;
    std::filesystem::path dir = *home / ".ssh";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An existing directory is no error for create_directories. The second test covers a path that
    // exists as something else, where ssh could not place a socket.
    if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

// Returns a view into the caller's text, which must outlive it. The fixed character set keeps the
// result independent of the locale; text of nothing but whitespace becomes empty.
std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace

// Builds the ssh call used by both the probe and the pipe itself. Without a usable control
// directory it leaves out the sharing options and each call makes its own connection.
gw_process::Command pipe_command(const SshHost& host, std::string remote) {
    gw_process::Command command("ssh");
    if (auto dir = control_dir()) {
        // ssh replaces %C with a hash of the connection's details, so equal targets meet at one
        // socket. ControlPersist=60 keeps the connection for 60 seconds after its last use, which
        // lets the pipe opened after a probe skip a new login. "-E /dev/null" takes ssh's own log
        // messages off stderr.
        command.args({"-E", "/dev/null", "-o", "ControlMaster=auto", "-o", "ControlPersist=60", "-o",
                      "ControlPath=" + (*dir / "gw-pipe-%C").string()});
    }
    // BatchMode makes ssh fail where it would otherwise prompt, and "--" ends the options, so an
    // alias such as "-oProxyCommand=x" is read as a host name.
    command.args({"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", host.alias});
    // The remote command stays one argument; the shell on the host splits it, so paths within it
    // must already be quoted.
    command.arg(std::move(remote));
    return command;
}

// For "/srv/gw" this gives '/srv/gw/bin/gw' pipe --data-dir '/srv/gw'. A leading $HOME is left for
// the remote shell to expand.
std::string remote_pipe_command(const SshHost& host) {
    return provision::sh_quote(host.data_dir + "/bin/gw") + " pipe --data-dir " + provision::sh_quote(host.data_dir);
}

// Appends to the command, so it has to be called before the host alias is added. ControlMaster=no
// uses the given socket without becoming a master itself.
void ride(gw_process::Command& command, const std::optional<std::filesystem::path>& control_path) {
    if (!control_path) return;
    command.args({"-o", "ControlMaster=no", "-o", "ControlPath=" + control_path->string()});
}

// A non-zero exit status still counts as a result here; errors are a failed start, a passed
// deadline or too much output.
asio::awaitable<std::expected<gw_process::Captured, gw_process::ProcessError>> bounded_output(
    gw_process::Command command, std::chrono::nanoseconds deadline) {
    gw_process::CaptureLimits limits;
    limits.max_bytes = k_output_cap;
    limits.deadline = deadline;
    auto captured = co_await gw_process::output_with_input(std::move(command), std::nullopt, std::move(limits));
    // A truncated capture arrives as a success, so without this step callers would take cut-off
    // output for the whole.
    if (captured && captured->truncated) {
        co_return std::unexpected(gw_process::ProcessError::other(std::string(k_output_over_cap)));
    }
    co_return captured;
}

// A pipe that fails stops the chain at "&&" and its status is passed on. Once it has succeeded,
// "true" hides a failing cat, so an absent token file means empty output and not an error.
std::string probe_command(const std::string& data_dir, const std::string& remote_pipe) {
    return remote_pipe + " </dev/null >/dev/null 2>&1 && { cat " + provision::sh_quote(data_dir + "/gw.token") +
           " 2>/dev/null; true; }";
}

// Has three outcomes: an error text, nullopt for a gateway that answers but has no token, or the
// token.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> probe_pipe(const SshHost& host,
                                                                                  std::chrono::nanoseconds deadline) {
    auto probe = pipe_command(host, probe_command(host.data_dir, remote_pipe_command(host)));
    // The probe has nothing to send; it must not read the program's own input.
    probe.set_stdin(gw_process::Stdio::null());
    auto ran = co_await bounded_output(std::move(probe), deadline);
    if (!ran) {
        if (ran.error().kind() == gw_process::ProcessError::Kind::timed_out) {
            co_return std::unexpected(fmt::format("ssh {} did not answer in time", host.alias));
        }
        co_return std::unexpected(
            fmt::format("failed to run ssh: {} (is the `ssh` binary on PATH?)", ran.error().text()));
    }
    // Covers ssh's own failure as well as that of the remote pipe, since both show up as a
    // non-zero status.
    if (!ran->status.success()) {
        co_return std::unexpected(fmt::format("the gateway on {} doesn't answer `gw pipe`", host.alias));
    }
    // Trimming removes the file's final newline: "abc\n" becomes "abc". The view is copied into a
    // string within this statement, while the text it points to still exists.
    std::string token(trim_ascii(core::utf8::lossy(ran->stdout)));
    if (token.empty()) co_return std::nullopt;
    co_return token;
}

// Probes first, so a host that can't be reached or doesn't answer gives a readable error before
// the lasting child process is started.
asio::awaitable<std::expected<Pipe, std::string>> open_pipe(const SshHost& host,
                                                            std::chrono::nanoseconds probe_deadline) {
    auto token = co_await probe_pipe(host, probe_deadline);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // Named values throughout: GCC 12 destroys temporaries made around a co_await twice.
    auto executor = co_await asio::this_coro::executor;
    auto spawned = gw_net::ChildPipe::spawn(pipe_command(host, remote_pipe_command(host)), executor);
    if (!spawned) {
        co_return std::unexpected(
            fmt::format("failed to spawn ssh: {} (is the `ssh` binary on PATH?)", spawned.error().text()));
    }
    Pipe pipe;
    // What is moved is itself an optional: nullopt here means the probe worked and found no token.
    pipe.admin_token = std::move(*token);
    pipe.halves = gw_net::separate_halves(std::move(spawned->second), std::move(spawned->first));
    co_return pipe;
}

} // namespace ssh
