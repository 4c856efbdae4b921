// ssh command lines and bounded runs.
#include "ssh/ssh.hpp"

#include "platform/unix/data_dir.hpp"
#include "provision/quote.hpp"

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
    if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

} // namespace

gw_process::Command pipe_command(const SshHost& host, std::string remote) {
    gw_process::Command command("ssh");
    if (auto dir = control_dir()) {
        command.args({"-E", "/dev/null", "-o", "ControlMaster=auto", "-o", "ControlPersist=60", "-o",
                      "ControlPath=" + (*dir / "gw-pipe-%C").string()});
    }
    command.args({"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", host.alias});
    command.arg(std::move(remote));
    return command;
}

std::string remote_pipe_command(const SshHost& host) {
    return provision::sh_quote(host.data_dir + "/bin/gw") + " pipe --data-dir " + provision::sh_quote(host.data_dir);
}

void ride(gw_process::Command& command, const std::optional<std::filesystem::path>& control_path) {
    if (!control_path) return;
    command.args({"-o", "ControlMaster=no", "-o", "ControlPath=" + control_path->string()});
}

asio::awaitable<std::expected<gw_process::Captured, gw_process::ProcessError>> bounded_output(
    gw_process::Command command, std::chrono::nanoseconds deadline) {
    gw_process::CaptureLimits limits;
    limits.max_bytes = k_output_cap;
    limits.deadline = deadline;
    auto captured = co_await gw_process::output_with_input(std::move(command), std::nullopt, std::move(limits));
    if (captured && captured->truncated) {
        co_return std::unexpected(gw_process::ProcessError::other(std::string(k_output_over_cap)));
    }
    co_return captured;
}

} // namespace ssh
