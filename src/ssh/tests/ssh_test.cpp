// The ssh command lines (with and without a usable ~/.ssh), the pipe's remote command,
// the pipe's probe, riding a master connection, and bounded runs: success whatever the status, the output
// cap and the deadline.
#include "ssh/ssh.hpp"

#include "test_support/asio.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Most of these tests compare built command lines and remote shell strings with exact expected
// values and start nothing. pipe_command reads HOME and may create a directory there, so its tests
// first switch HOME to a temporary directory through HomeScope. The last test runs real local
// programs, sh and sleep, through bounded_output on its own io_context.
std::vector<std::string> argv_of(const gw_process::Command& c) {
    std::vector<std::string> out{c.program()};
    out.insert(out.end(), c.get_args().begin(), c.get_args().end());
    return out;
}

// Redirects HOME for one test and restores it on leaving the scope. It must be declared after the
// temporary directory, so that HOME is switched back before that directory is destroyed.
class HomeScope {
public:
    explicit HomeScope(const std::filesystem::path& home) {
        // Copied before setenv, which may invalidate the pointer; m_old stays empty when HOME was
        // not set.
        if (const char* old = std::getenv("HOME")) m_old = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeScope() {
        if (m_old) {
            ::setenv("HOME", m_old->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> m_old;
};

TEST(SshPipeCommand, SharesAControlSocketUnderTheHomesSshDirectory) {
    test_support::TempDir home;
    HomeScope scope(home.path());
    // The alias looks like an option on purpose: it must come out after "--", unchanged. The data
    // directory plays no part in this command line.
    ssh::SshHost host{"-oProxyCommand=x", "$HOME/.local/share/kestrafin"};
    auto cmd = ssh::pipe_command(host, "true");
    EXPECT_EQ(argv_of(cmd), (std::vector<std::string>{
                                "ssh", "-E", "/dev/null", "-o", "ControlMaster=auto", "-o", "ControlPersist=60", "-o",
                                "ControlPath=" + (home.path() / ".ssh" / "gw-pipe-%C").string(), "-o",
                                "BatchMode=yes", "-o", "ConnectTimeout=8", "--", "-oProxyCommand=x", "true"}));
    // The temporary home starts without ".ssh", so it was pipe_command that made it.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".ssh"));
}

TEST(SshPipeCommand, GoesWithoutSharingWhenSshIsNotADirectory) {
    test_support::TempDir home;
    // Creating the directory fails on this file, and the command must then lack the log and
    // sharing options but keep the rest.
    home.write(".ssh", "not a directory");
    HomeScope scope(home.path());
    auto cmd = ssh::pipe_command(ssh::SshHost{"box", "/srv/gw"}, "echo hi");
    EXPECT_EQ(argv_of(cmd), (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--",
                                                      "box", "echo hi"}));
}

TEST(SshRemotePipeCommand, QuotesBothPathsAndKeepsTheHomeExpandable) {
    // $HOME stands in double quotes, where the remote shell expands it, while the remainder is in
    // single quotes and taken literally.
    EXPECT_EQ(ssh::remote_pipe_command(ssh::SshHost{"box", "$HOME/.local/share/kestrafin"}),
              "\"$HOME\"/'.local/share/kestrafin/bin/gw' pipe --data-dir \"$HOME\"/'.local/share/kestrafin'");
    // A single quote can't occur inside single quotes, so it is written as '\'': close the
    // quoting, add an escaped quote, open it again. The space needs nothing more.
    EXPECT_EQ(ssh::remote_pipe_command(ssh::SshHost{"box", "/srv/my gw's"}),
              "'/srv/my gw'\\''s/bin/gw' pipe --data-dir '/srv/my gw'\\''s'");
}

TEST(SshProbeCommand, RunsThePipeOnceOnEmptyInputThenPrintsTheQuotedTokenFile) {
    // The pipe's text goes in unchanged, since it is already a shell command; just the token path
    // is quoted here.
    EXPECT_EQ(ssh::probe_command("/srv/my gw's", "PIPE"),
              "PIPE </dev/null >/dev/null 2>&1 && { cat '/srv/my gw'\\''s/gw.token' 2>/dev/null; true; }");
}

TEST(SshRide, AddsTheMasterOptionsOnlyWithAControlPath) {
    gw_process::Command with("ssh");
    ssh::ride(with, std::filesystem::path("/tmp/m.sock"));
    EXPECT_EQ(argv_of(with), (std::vector<std::string>{"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=/tmp/m.sock"}));
    gw_process::Command without("ssh");
    // Without a control path the command must stay exactly as it was.
    ssh::ride(without, std::nullopt);
    EXPECT_EQ(argv_of(without), (std::vector<std::string>{"ssh"}));
}

TEST(SshBoundedOutput, ReturnsAFinishedRunAndRefusesOutputOverTheCapOrADeadline) {
    asio::io_context io;
    gw_process::Command failing("sh");
    failing.args({"-c", "echo out; echo err >&2; exit 3"});
    // The command is passed by value, so the coroutine has its own copy.
    auto done = test_support::run(io, ssh::bounded_output(failing, 10s));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, gw_process::ExitStatus::exited(3));
    EXPECT_EQ(done->stdout, "out\n");
    EXPECT_EQ(done->stderr, "err\n");

    gw_process::Command loud("sh");
    // 1048577 bytes is one more than 1 MiB (1048576), and that single byte must turn the run into
    // an error.
    loud.args({"-c", "head -c 1048577 /dev/zero"});
    auto over = test_support::run(io, ssh::bounded_output(loud, 10s));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), gw_process::ProcessError::other(std::string(ssh::k_output_over_cap)));

    // The command would need 5s but gets 100ms; the kind of the error is what probe_pipe uses to
    // tell a time-out from a failed start.
    gw_process::Command slow("sleep");
    slow.arg("5");
    auto late = test_support::run(io, ssh::bounded_output(slow, 100ms));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), gw_process::ProcessError::Kind::timed_out);
    EXPECT_EQ(late.error().text(), "process deadline exceeded");
}

} // namespace
