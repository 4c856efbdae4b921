/*
 * Tries OtherProcess on real shell processes: its view of their end, signals to one process and to
 * a group, and numbers that yield no handle. The first line a script prints tells the test that it
 * is running, or which pid it started. The shell is reaped only after the handle has reported its
 * end, so the handle also meets a zombie.
 */
#include "test_support/other_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// `sh -c script` leading a session and process group of its own, its output on a pipe.
pid_t start_leader(const std::string& script, int& out) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session makes the shell the leader of a new group numbered by its pid, so a group
    // signal does not hit the test program.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> argv{"/bin/sh", "-c", script};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    out = fds[0];
    return rc == 0 ? pid : -1;
}

// Reads single bytes so that nothing beyond the newline is taken from the pipe. At end of file it
// returns what has come so far.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(OtherProcess, SignalsReachTheHeldProcessUntilItEndsAndNothingAfterwards) {
    int out = -1;
    // With exec, sleep takes the shell's place under the same pid, so no second process outlives
    // the SIGTERM.
    const pid_t pid = start_leader("echo ready; exec sleep 600", out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_line(out), "ready");
    auto held = test_support::OtherProcess::open(pid);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->pid(), pid);
    EXPECT_FALSE(held->ended());
    EXPECT_FALSE(held->wait_ended(50ms));

    held->signal(SIGTERM);
    EXPECT_TRUE(held->wait_ended(10s));  // a zombie has ended
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    // Reaped: the handle still names the ended process, and signals go nowhere.
    EXPECT_TRUE(held->ended());
    held->signal(SIGKILL);
    held->signal_group(SIGKILL);
    // Moved from: ended, signals nothing.
    auto moved = std::move(*held);
    EXPECT_TRUE(moved.ended());
    EXPECT_TRUE(held->ended());
    held->signal(SIGKILL);
    ::close(out);
}

TEST(OtherProcess, AGroupSignalReachesWhatTheLeaderStartedInItsGroup) {
    int out = -1;
    // "$!" is the pid of the background sleep, which stays in the shell's group as a script has no
    // job control; "wait" keeps the leader alive.
    const pid_t pid = start_leader("sleep 600 & echo $!; wait", out);
    ASSERT_GT(pid, 0);
    const pid_t started = std::stoi(read_line(out));
    auto leader = test_support::OtherProcess::open(pid);
    auto member = test_support::OtherProcess::open(started);
    ASSERT_TRUE(leader && member);

    leader->signal_group(SIGKILL);
    EXPECT_TRUE(member->wait_ended(10s));
    EXPECT_TRUE(leader->wait_ended(10s));
    // Only the shell is this program's child, so the sleep cannot be reaped here.
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    ::close(out);
}

TEST(OtherProcess, NoProcessNoHandle) {
    // Zero and negative numbers are turned away before the kernel is asked.
    EXPECT_FALSE(test_support::OtherProcess::open(0));
    EXPECT_FALSE(test_support::OtherProcess::open(-1));
    // Above the largest pid the kernel hands out.
    EXPECT_FALSE(test_support::OtherProcess::open(1 << 30));
}

} // namespace
