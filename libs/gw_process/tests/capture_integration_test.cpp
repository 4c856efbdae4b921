// Tests of command capture with real /bin/sh children: caps, deadlines, the kill function,
// standard input handling, abandoned runs and the blocking entry point.
#include "gw_process/capture.hpp"

#include "core/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

using gw_process::CaptureLimits;
using gw_process::Captured;
using gw_process::Command;
using gw_process::ProcessError;
using Outcome = std::expected<Captured, ProcessError>;
using namespace std::chrono_literals;

// Drives one coroutine on a fresh io_context in the calling thread. io.run() has to come before
// get(), since nothing else runs this context; it returns once no work is left.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = test_support::spawn_future(io, std::move(task));
    io.run();
    return future.get();
}

// args() returns a reference to the temporary Command, so the move builds the returned value from
// it before the temporary dies. The whole script is one argument after -c.
Command sh(const std::string& script) { return std::move(Command("/bin/sh").args({"-c", script})); }

Outcome capture(Command cmd, std::optional<std::string> input, CaptureLimits limits) {
    return run(gw_process::output_with_input(std::move(cmd), std::move(input), std::move(limits)));
}

// The default deadline of 10 s turns a hung child into a failed test rather than a stuck one.
// Tests that need a kill function set it on the result.
CaptureLimits limits(std::size_t max_bytes, std::chrono::nanoseconds deadline = 10s) {
    CaptureLimits l;
    l.max_bytes = max_bytes;
    l.deadline = deadline;
    return l;
}

// The text of /proc/<pid>/stat, empty once the process is gone.
std::string stat_text(pid_t pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[1024];
    // One read is enough: the state and parent id that the caller needs come right after the
    // command name, near the start of the text.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // The process can vanish between open and read; a failed or empty read then counts as gone,
    // like a failed open.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Gone, or a zombie that is no longer ours to reap (reparented), within two seconds.
bool ends_within_two_seconds(pid_t pid) {
    // 200 rounds of 10 ms make the two seconds.
    for (int i = 0; i < 200; ++i) {
        std::string text = stat_text(pid);
        // The command name stands in parentheses and may itself hold spaces or ")", so fields are
        // counted from the last ")". In "42 (sh) Z 1" that is index 6, the state is at 8 and the
        // parent id starts at 10.
        auto close = text.rfind(')');
        if (close == std::string::npos) return true;
        bool zombie = text.size() > close + 2 && text[close + 2] == 'Z';
        // As process 1 the test would itself inherit orphans, so the parent id could not tell them
        // apart; then only a vanished entry counts.
        if (zombie && ::getpid() != 1) {
            // A zombie reparented away from us is dead for our purposes.
            std::istringstream rest(text.substr(close + 4));
            long ppid = 0;
            rest >> ppid;
            // A zombie whose parent is still this process has not been reaped, so polling goes on.
            // For a direct child, true therefore means it was reaped.
            if (ppid != ::getpid()) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// 1,024 lines of 100 bytes: line i is i printed with 99 digits, then a newline.
std::string hundred_kib() {
    std::string out;
    for (int i = 0; i < 1024; ++i) {
        std::string digits = std::to_string(i);
        out += std::string(99 - digits.size(), '0') + digits + "\n";
    }
    return out;
}

TEST(Capture, KeepsTheFirstBytesUnderTheCapAndSaysItDroppedSome) {
    auto out = capture(sh("i=0; while [ $i -lt 1024 ]; do printf '%099d\\n' $i; i=$((i+1)); done"), std::nullopt,
                       limits(64 * 1024));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout, hundred_kib().substr(0, 65536));
    EXPECT_TRUE(out->truncated);
    EXPECT_TRUE(out->status.success());
}

TEST(Capture, SeparatesTheStreamsAndKeepsTheExitCode) {
    auto out = capture(sh("echo out; echo err >&2; exit 3"), std::nullopt, limits(1024));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout, "out\n");
    EXPECT_EQ(out->stderr, "err\n");
    EXPECT_EQ(out->status.code(), 3);
    EXPECT_FALSE(out->truncated);
}

// The 9 bytes on standard error are cut to 4, while the 3 bytes of "ok\n" fit under the same
// limit. One budget shared by both streams would fail here, and a cut in either one sets
// truncated.
TEST(Capture, StandardErrorHasItsOwnCap) {
    auto out = capture(sh("echo 12345678 >&2; echo ok"), std::nullopt, limits(4));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stderr, "1234");
    EXPECT_EQ(out->stdout, "ok\n");
    EXPECT_TRUE(out->truncated);
}

TEST(Capture, AChildThatWritesNothing) {
    auto out = capture(sh("true"), std::nullopt, limits(16));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout, "");
    EXPECT_EQ(out->stderr, "");
    EXPECT_FALSE(out->truncated);
}

TEST(Capture, DeadlineKillsReapsAndCallsTheKillFunction) {
    std::atomic<std::int32_t> killed{0};
    auto l = limits(1024, 300ms);
    // This function only records the pid and sends no signal, so ending the child is left to the
    // capture itself.
    l.kill = [&](std::int32_t pid) { killed = pid; };
    auto start = std::chrono::steady_clock::now();
    auto out = capture(sh("sleep 10"), std::nullopt, std::move(l));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ProcessError::Kind::timed_out);
    EXPECT_EQ(out.error().text(), "process deadline exceeded");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // Checked before the probe below, because kill(0, 0) would address the test's own process
    // group and succeed. Signal 0 still succeeds on a zombie, so its failure there shows the child
    // was reaped.
    ASSERT_GT(killed.load(), 0);
    // Reaped before the call returned.
    EXPECT_NE(::kill(killed.load(), 0), 0);
}

TEST(Capture, AGrandchildHoldingTheOutputOpenRunsIntoTheDeadlineAndDiesWithTheTree) {
    test_support::TempDir dir;
    auto pid_file = dir / "grandchild";
    // The shell exits at once, but the background sleep inherits its output pipes, so end of
    // output does not arrive before the deadline.
    auto cmd = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; exit 0");
    // Makes the shell leader of a new session and group whose id equals its pid, which is what
    // lets kill(-pid) below reach the grandchild.
    cmd.new_session();
    auto l = limits(1024, 400ms);
    l.kill = [](std::int32_t pid) { ::kill(-pid, SIGKILL); };
    auto out = capture(std::move(cmd), std::nullopt, std::move(l));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "process deadline exceeded");
    pid_t grandchild = std::stoi(test_support::TempDir::read(pid_file));
    EXPECT_TRUE(ends_within_two_seconds(grandchild));
}

// cat copies until end of input, so the run succeeds only if the pipe is closed after the last
// byte; otherwise it would hit the deadline.
TEST(Capture, InputIsFedAndClosed) {
    auto out = capture(Command("cat"), std::string("hello\nworld"), limits(1024));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout, "hello\nworld");
}

TEST(Capture, EmptyInputIsAnAlreadyClosedPipe) {
    auto out = capture(Command("cat"), std::string(), limits(1024));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout, "");
    EXPECT_TRUE(out->status.success());
}

// 1 MiB is more than the 256 KiB that enlarge_pipe asks for, so the input cannot simply vanish
// into the pipe buffer. Writing the rest fails once the shell has exited, and that must not fail
// the run.
TEST(Capture, InputNobodyReadsIsNotAnError) {
    auto out = capture(sh("echo done"), std::string(1 << 20, 'x'), limits(1024));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout, "done\n");
}

TEST(Capture, AbsentInputLeavesStandardInputAsTheCallerSetIt) {
    test_support::TempDir dir;
    auto file = dir.write("in.txt", "from the caller");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto cmd = Command("cat");
    // from_fd takes ownership and closes the descriptor with the last copy of the Stdio, so the
    // test does not close it.
    cmd.set_stdin(gw_process::Stdio::from_fd(fd));
    auto out = capture(std::move(cmd), std::nullopt, limits(1024));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout, "from the caller");

    auto cmd2 = Command("cat");
    cmd2.set_stdin(gw_process::Stdio::null());
    auto out2 = capture(std::move(cmd2), std::nullopt, limits(1024));
    ASSERT_TRUE(out2);
    EXPECT_EQ(out2->stdout, "");
}

// Adding the largest nanosecond count to the current time would overflow; a wrapped result could
// lie in the past and end the run at once.
TEST(Capture, AnOverflowingDeadlineMeansNoDeadline) {
    auto out = capture(sh("echo fine"), std::nullopt, limits(1024, std::chrono::nanoseconds::max()));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout, "fine\n");
}

// The bare name is looked up along PATH and fails with ENOENT before posix_spawn is called, so
// there is no pid to hand to the kill function.
TEST(Capture, AMissingProgramIsTheStartErrorAndCallsNoKillFunction) {
    bool called = false;
    auto l = limits(1024);
    l.kill = [&](std::int32_t) { called = true; };
    auto out = capture(Command("kf-no-such-program"), std::nullopt, std::move(l));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ProcessError::Kind::os);
    EXPECT_EQ(out.error().text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(called);
}

TEST(Capture, AnAbandonedRunKillsTheTreeAndTheChildIsReaped) {
    std::atomic<std::int32_t> killed{0};
    auto l = limits(1024, 30s);
    l.kill = [&](std::int32_t pid) { killed = pid; };
    auto task = [&]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, 200ms);
        // The timer wins after 200 ms, and the operator then cancels the capture and waits for it
        // to finish. Index 1 below stands for the timer.
        auto race = gw_process::output_with_input(sh("sleep 30"), std::nullopt, std::move(l)) ||
                    timer.async_wait(asio::use_awaitable);
        auto winner = co_await std::move(race);
        co_return static_cast<int>(winner.index());
    };
    EXPECT_EQ(run(task()), 1);
    ASSERT_GT(killed.load(), 0);
    EXPECT_TRUE(ends_within_two_seconds(killed.load()));
}

TEST(Capture, AbandonedWhenTheRuntimeDropsTheRun) {
    // Declared outside the block because the kill function writes to it while the io_context is
    // being destroyed.
    std::atomic<std::int32_t> killed{0};
    {
        asio::io_context io;
        auto l = limits(1024, 30s);
        l.kill = [&](std::int32_t pid) { killed = pid; };
        asio::co_spawn(io, gw_process::output_with_input(sh("sleep 30"), std::nullopt, std::move(l)), asio::detached);
        // Returns with the capture still suspended. Leaving the block destroys its coroutine frame
        // without resuming it, so killing has to happen in destructors, and reaping cannot depend
        // on this io_context.
        io.run_for(200ms);
    }
    ASSERT_GT(killed.load(), 0);
    EXPECT_TRUE(ends_within_two_seconds(killed.load()));
}

TEST(CaptureSync, RunsOnItsOwnThreadWithItsDeadline) {
    auto ok = gw_process::output_sync(sh("printf version-1.2"), std::nullopt, limits(64 * 1024, 5s));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->stdout, "version-1.2");

    auto late = gw_process::output_sync(sh("sleep 10"), std::nullopt, limits(1024, 200ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "process deadline exceeded");
}

// Blocking a worker of the shared runtime must not stall the capture it waits for. The worker flag
// proves that the call really ran on such a thread.
TEST(CaptureSync, WorksFromAWorkerOfTheSharedRuntime) {
    auto task = []() -> asio::awaitable<std::pair<bool, std::string>> {
        bool worker = core::runtime::on_worker_thread();
        auto out = gw_process::output_sync(Command("cat"), std::string("from a worker"), limits(1024, 5s));
        // On failure the error text takes the place of the output, so the comparison below shows
        // the reason.
        co_return std::pair{worker, out ? out->stdout : out.error().text()};
    };
    auto [worker, text] = core::runtime::block_on(task());
    EXPECT_TRUE(worker);
    EXPECT_EQ(text, "from a worker");
}

} // namespace
