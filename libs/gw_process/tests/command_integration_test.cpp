// Tests of starting, waiting for, killing and reaping real children (/bin/sh).
#include "gw_process/command.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include "test_support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using gw_process::Command;
using gw_process::ExitStatus;
using gw_process::Stdio;
using namespace std::chrono_literals;

using test_support::run;

// Reads until the pipe reports an error. On a pipe that is normally end of file, which arrives
// only when every process holding the write end has closed it, so a surviving grandchild would
// keep this waiting. The lambda stays in a named variable because its coroutine reaches the
// captures through it after each suspension.
std::string read_all(asio::io_context& io, asio::posix::stream_descriptor& pipe) {
    auto task = [&]() -> asio::awaitable<std::string> {
        std::string out;
        char buffer[4096];
        for (;;) {
            auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
            // Bytes are appended before the error is looked at, so a read that delivers both loses
            // nothing. Any error ends the loop, and the caller gets the text so far without
            // learning which error it was.
            out.append(buffer, n);
            if (ec) co_return out;
        }
    };
    return run(io, task());
}

// The text of /proc/<pid>/stat, empty once the process is gone.
std::string command_stat_text(pid_t pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    // One short read is enough, because the state stands near the front, right after the id and
    // the program name.
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // The process can vanish between open and read; testing n > 0 first keeps a -1 from being cast
    // to a huge length.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The one-letter state of a process, 'Z' for a zombie, or nothing once it is gone.
std::optional<char> process_state(pid_t pid) {
    std::string text = command_stat_text(pid);
    // The program name may itself hold spaces or parentheses, so the last ')' marks its end. In
    // "12 (sh) Z 1" that is index 6, and the state is at index 8.
    auto close = text.rfind(')');
    // The npos test must come first: npos + 2 wraps round to 1 and could pass the size test.
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// Whether the process is gone or a zombie nobody of ours holds, within two seconds.
bool command_ends_within_two_seconds(pid_t pid) {
    // 200 rounds of 10 ms make the two seconds. A zombie still has a state and counts as present,
    // so true means the process was reaped, not merely that it ended.
    for (int i = 0; i < 200; ++i) {
        auto state = process_state(pid);
        if (!state) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Child, WaitsForTheExitCodeAndForgetsTheIdAfterwards) {
    asio::io_context io;
    auto child = Command("/bin/sh").args({"-c", "exit 7"}).spawn(io.get_executor());
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(child->id().has_value());
    auto status = run(io, child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 7);
    EXPECT_FALSE(status->success());
    EXPECT_EQ(child->id(), std::nullopt);
    EXPECT_EQ(status->text(), "exit status: 7");
}

TEST(Child, ReportsTheSignalThatEndedIt) {
    asio::io_context io;
    // The name has no slash, so it is looked up along the path. $$ is the shell's own id, so the
    // signal ends the spawned child itself.
    auto child = Command("sh").args({"-c", "kill -9 $$"}).spawn(io.get_executor());
    ASSERT_TRUE(child);
    auto status = run(io, child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    EXPECT_EQ(status->code(), std::nullopt);
    EXPECT_EQ(status->text(), "signal: 9");
}

TEST(Child, NamesTheSignalAndTellsWhetherACoreWasWritten) {
    asio::io_context io;
    test_support::TempDir dir;
    // Raising the limit may be refused; its message is discarded and the ';' lets the abort follow
    // either way. The working directory is the temporary one, so that a core with a relative name
    // lands where the loop below looks.
    auto child = Command("/bin/sh")
                     .args({"-c", "ulimit -c unlimited 2>/dev/null; kill -ABRT $$"})
                     .current_dir(dir.path())
                     .spawn(io.get_executor());
    ASSERT_TRUE(child);
    auto status = run(io, child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGABRT);
    EXPECT_EQ(status->signal_name(), "SIGABRT");
    // Whether the system writes a core here depends on its settings; the flag must say
    // what happened.
    bool core_file = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        core_file = core_file || entry.path().filename().string().starts_with("core");
    EXPECT_EQ(status->core_dumped(), core_file);
    EXPECT_EQ(status->text(), "signal: 6");
    EXPECT_EQ(ExitStatus::exited(0).signal_name(), std::nullopt);
    EXPECT_FALSE(ExitStatus::signalled(9).core_dumped());
}

TEST(Child, AnExitedChildIsNoticedWithoutBeingReapedUntilTheHandleGoes) {
    asio::io_context io;
    auto child = Command("/bin/sh").args({"-c", "exit 0"}).spawn(io.get_executor());
    ASSERT_TRUE(child);
    // The id is copied now because the handle no longer gives it once wait has finished.
    pid_t pid = static_cast<pid_t>(*child->id());
    ASSERT_TRUE(run(io, child->wait()));
    // Still a zombie: its id (and group id) cannot be reused while we may signal it.
    EXPECT_EQ(process_state(pid), 'Z');
    // The hold must be taken while the handle still exists. It then keeps the zombie in place
    // after the handle is destroyed in the inner scope.
    auto hold = child->reap_hold();
    { auto gone = std::move(*child); }
    EXPECT_EQ(process_state(pid), 'Z');
    // Letting go of the hold reaps the process at once: the next check has no waiting loop.
    hold.reset();
    EXPECT_EQ(process_state(pid), std::nullopt);
}

TEST(Child, DroppingARunningChildKillsItAndReapsItInTheBackground) {
    asio::io_context io;
    // exec: the shell becomes the sleep, so the kill leaves no grandchild that holds the
    // test's output open for its 30 seconds.
    auto child = Command("/bin/sh").args({"-c", "exec sleep 30"}).kill_on_drop().spawn(io.get_executor());
    ASSERT_TRUE(child);
    // Taken before the move below, since the child is then destroyed at the end of the inner
    // scope. Nothing here runs the io_context, so the reaping must happen without it.
    pid_t pid = static_cast<pid_t>(*child->id());
    { auto gone = std::move(*child); }
    EXPECT_TRUE(command_ends_within_two_seconds(pid));
}

TEST(Child, DroppingWithoutKillLeavesItRunningAndReapsItWhenItEnds) {
    asio::io_context io;
    auto child = Command("/bin/sh").args({"-c", "sleep 0.2"}).spawn(io.get_executor());
    ASSERT_TRUE(child);
    pid_t pid = static_cast<pid_t>(*child->id());
    { auto gone = std::move(*child); }
    // The 0.2 second sleep has to outlast the drop, or this check would find nothing left to look
    // at.
    EXPECT_EQ(process_state(pid).has_value(), true);
    EXPECT_TRUE(command_ends_within_two_seconds(pid));
}

TEST(Child, MissingProgramIsTheSystemError) {
    asio::io_context io;
    // The first name is searched for along the path, the second is used as it stands; both must
    // fail in spawn itself with the same error, not as a child's exit status.
    for (const char* name : {"kf-no-such-program", "/nonexistent/kf-program"}) {
        auto child = Command(name).spawn(io.get_executor());
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().kind(), gw_process::ProcessError::Kind::os);
        EXPECT_EQ(child.error().text(), "No such file or directory (os error 2)");
    }
}

TEST(Child, ATextWithANulInsideIsRefusedBeforeAnythingRuns) {
    test_support::TempDir dir;
    const auto marker = dir.path() / "ran";
    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // stop at the NUL and be just "a".
    const std::string nul("a\0b", 3);
    auto touching = [&] { return Command("/bin/sh").args({"-c", "touch '" + marker.string() + "'"}); };
    struct Case {
        Command command;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({Command("/bin/sh" + nul), "the program path holds a NUL byte"});
    // Arguments are counted from one without the program: "-c", the touch command, "x", then the
    // bad one as number 4.
    cases.push_back({touching().arg("x").arg(nul), "argument 4 holds a NUL byte"});
    cases.push_back({touching().env("KF_VALUE", nul), "an environment variable holds a NUL byte"});
    cases.push_back({touching().env(nul, "x"), "an environment variable holds a NUL byte"});
    cases.push_back({touching().current_dir(dir.path().string() + nul), "the working directory holds a NUL byte"});
    asio::io_context io;
    for (const auto& c : cases) {
        auto child = c.command.spawn(io.get_executor());
        ASSERT_FALSE(child) << c.text;
        EXPECT_EQ(child.error().kind(), gw_process::ProcessError::Kind::other);
        EXPECT_EQ(child.error().text(), c.text);
    }
    // Gives a child started by mistake time to create the marker before its absence is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The counter-check: the same command without a NUL does create the marker, so its absence
    // above was not due to a broken command.
    auto plain = touching().spawn(io.get_executor());
    ASSERT_TRUE(plain) << plain.error().text();
    ASSERT_TRUE(run(io, plain->wait()));
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Child, GetsOnlyItsStandardStreamsAsDescriptors) {
    asio::io_context io;
    int leaked = ::open("/dev/null", O_RDONLY); // deliberately not close-on-exec
    ASSERT_GE(leaked, 0);
    auto child = Command("/bin/sh")
                     .args({"-c", "ls /proc/$$/fd"})
                     .set_stdout(Stdio::piped())
                     .set_stdin(Stdio::null())
                     .spawn(io.get_executor());
    ::close(leaked);
    ASSERT_TRUE(child);
    // The output is read to its end before the wait, so a child can never block on a full pipe
    // while the test waits for its exit.
    EXPECT_EQ(read_all(io, *child->stdout_pipe), "0\n1\n2\n");
    ASSERT_TRUE(run(io, child->wait()));
}

TEST(Child, EnvironmentWorkingDirectoryAndLookupAlongTheChildsPath) {
    test_support::TempDir dir;
    auto tool = dir.write("bin/kf-tool", "#!/bin/sh\necho \"tool $KF_VALUE $(pwd)\"\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    asio::io_context io;
    // The tool exists only in the temporary bin directory, which is on the PATH given to the
    // child, so finding it shows that this PATH is the one searched.
    auto child = Command("kf-tool")
                     .env("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin")
                     .env("KF_VALUE", "set")
                     .current_dir(dir.path())
                     .set_stdout(Stdio::piped())
                     .spawn(io.get_executor());
    ASSERT_TRUE(child) << child.error().text();
    // The path is made canonical because the temporary directory may be reached through a symbolic
    // link, which pwd would show resolved.
    EXPECT_EQ(read_all(io, *child->stdout_pipe), "tool set " + std::filesystem::canonical(dir.path()).string() + "\n");
    ASSERT_TRUE(run(io, child->wait()));
}

TEST(Child, ANewSessionOrProcessGroupMakesTheChildLeadIt) {
    struct Case {
        bool session;
        bool group;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        asio::io_context io;
        // With exec, cat takes over the shell's process id, so /proc/self/stat describes the very
        // process whose id the handle gives.
        auto child = Command("/bin/sh")
                         .args({"-c", "exec cat /proc/self/stat"})
                         .new_session(c.session)
                         .new_process_group(c.group)
                         .set_stdout(Stdio::piped())
                         .spawn(io.get_executor());
        ASSERT_TRUE(child);
        pid_t pid = static_cast<pid_t>(*child->id());
        std::string stat = read_all(io, *child->stdout_pipe);
        // Skips the id and the name: "12 (cat) R 1 12 12" leaves "R 1 12 12", which reads as
        // state, parent, group and session.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        char state;
        long ppid, pgrp, session;
        rest >> state >> ppid >> pgrp >> session;
        // Holds in both cases, since the leader of a new session also leads a new process group.
        EXPECT_EQ(pgrp, pid) << c.session;
        // A new group alone stays in the program's session.
        EXPECT_EQ(session, c.session ? pid : ::getsid(0)) << c.session;
        ASSERT_TRUE(run(io, child->wait()));
    }
}

TEST(Child, StartKillEndsARunningChild) {
    asio::io_context io;
    auto child = Command("/bin/sh").args({"-c", "exec sleep 30"}).spawn(io.get_executor());
    ASSERT_TRUE(child);
    // This only sends the signal; the wait below collects the result. Had it no effect, the sleep
    // would end normally after 30 seconds and the status would hold no signal.
    ASSERT_TRUE(child->start_kill());
    auto status = run(io, child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    // Killing an ended child is a no-op.
    EXPECT_TRUE(child->start_kill());
}

} // namespace
