// Tests of process trees with real /bin/sh children started in their own session.
#include "gw_sys/unix/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include "test_support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using gw_process::Command;
using gw_process::Stdio;
using gw_sys::unix::process::kill_tree;
using gw_sys::unix::process::new_session;
using gw_sys::unix::process::Tree;
using namespace std::chrono_literals;

using test_support::run;

// Returns an empty string when the process has no stat file, which the callers take to mean that
// its id is no longer in use.
std::string tree_stat_text(pid_t pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Gone, or a zombie that is no longer our child, within two seconds.
bool tree_ends_within_two_seconds(pid_t pid) {
    // 200 rounds of 10 ms each make up the two seconds.
    for (int i = 0; i < 200; ++i) {
        std::string text = tree_stat_text(pid);
        // The name may itself contain parentheses, so the fields are counted from the last one: in
        // "123 (sleep) Z 1" the state is two characters after it and the parent id four.
        auto close = text.rfind(')');
        if (close == std::string::npos) return true;
        // A killed grandchild passes to another parent and may stay a zombie until that one
        // collects it. A zombie whose parent is this process does not count as ended.
        if (text[close + 2] == 'Z' && std::stol(text.substr(close + 4)) != ::getpid()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Reads the child's output until it holds `needle`, for at most two seconds.
bool output_reaches(asio::posix::stream_descriptor& pipe, std::string& seen, const std::string& needle) {
    auto until = std::chrono::steady_clock::now() + 2s;
    while (seen.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        pollfd p{pipe.native_handle(), POLLIN, 0};
        // The wait is kept to 50 ms so that the deadline is checked again even when the child
        // stays silent.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(pipe.native_handle(), buffer, sizeof buffer);
        // At end of file no more output can come, so there is no point in waiting out the
        // deadline.
        if (n <= 0) return false;
        // The text adds up across calls that share the same string, so a later call must look for
        // the whole transcript, such as "ready\nterm\nterm\n", to prove that something new
        // arrived.
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// The shell leads a new session and so also a new process group whose id equals its pid. That is
// what lets a signal to the negated pid reach it and its descendants.
Command group_leader(const std::string& script) {
    Command cmd("/bin/sh");
    cmd.args({"-c", script}).set_stdout(Stdio::piped()).kill_on_drop();
    new_session(cmd);
    return cmd;
}

// A group leader that says "term" on every SIGTERM, adopted once it is ready.
struct Trapping {
    gw_process::Child child;
    Tree tree;
};
std::optional<Trapping> trapping_child(asio::io_context& io, std::string& seen) {
    // The group signal also ends the current sleep, but the shell catches it, prints and goes on
    // looping. The short sleep keeps the trap from being delayed, as the shell runs it between
    // commands.
    auto child = group_leader("trap 'echo term' TERM; echo ready; while :; do sleep 0.05; done").spawn(io.get_executor());
    // "ready" is printed after the trap is set. A SIGTERM sent before that would simply end the
    // shell.
    if (!child || !output_reaches(*child->stdout_pipe, seen, "ready\n")) return std::nullopt;
    auto tree = Tree::adopt(*child);
    if (!tree) return std::nullopt;
    return Trapping{std::move(*child), std::move(*tree)};
}

TEST(Tree, AdoptingAChildWhoseExitWasCollectedFails) {
    asio::io_context io;
    auto child = group_leader("exit 0").spawn(io.get_executor());
    ASSERT_TRUE(child);
    // Waiting collects the exit, after which the child has no id to adopt.
    ASSERT_TRUE(run(io, child->wait()));
    auto tree = Tree::adopt(*child);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text(), "the process exited before it could be adopted");
}

TEST(Tree, KillReachesEveryDescendantAndIsSentOnce) {
    test_support::TempDir dir;
    auto pids = dir / "pids";
    asio::io_context io;
    // The pid file is written before "ready", so it is complete when the test reads it. The final
    // wait keeps the shell alive as group leader beside its sleeping child.
    auto child = group_leader("sleep 30 & echo $! > '" + pids.string() + "'; echo ready; wait").spawn(io.get_executor());
    ASSERT_TRUE(child);
    std::string seen;
    ASSERT_TRUE(output_reaches(*child->stdout_pipe, seen, "ready"));
    auto tree = Tree::adopt(*child);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->group_id(), static_cast<std::int32_t>(*child->id()));
    pid_t grandchild = std::stoi(test_support::TempDir::read(pids));

    EXPECT_TRUE(tree->kill());
    // The first call has set the killed flag, so the second sends no signal and reports false.
    EXPECT_FALSE(tree->kill());
    auto status = run(io, child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    // The grandchild is not a child of this process and cannot be waited for, so its end is
    // observed through /proc.
    EXPECT_TRUE(tree_ends_within_two_seconds(grandchild));
}

// Unlike kill, terminate keeps no record of earlier calls. Each "term" is awaited before the next
// signal, since two pending SIGTERMs would merge into one.
TEST(Tree, TerminateIsSentOnEveryCall) {
    asio::io_context io;
    std::string seen;
    auto t = trapping_child(io, seen);
    ASSERT_TRUE(t);
    t->tree.terminate();
    ASSERT_TRUE(output_reaches(*t->child.stdout_pipe, seen, "ready\nterm\n"));
    t->tree.terminate();
    ASSERT_TRUE(output_reaches(*t->child.stdout_pipe, seen, "ready\nterm\nterm\n"));
    EXPECT_TRUE(t->tree.kill());
    ASSERT_TRUE(run(io, t->child.wait()));
}

TEST(Tree, KeepsTheGroupLeaderUnreapedWhileItMaySignalTheGroup) {
    asio::io_context io;
    auto child = group_leader("echo ready; read line").spawn(io.get_executor());
    ASSERT_TRUE(child);
    pid_t pid = static_cast<pid_t>(*child->id());
    // Held by pointer so that the test can end the tree at a chosen point, before the last check.
    auto tree = std::make_unique<Tree>(std::move(Tree::adopt(*child).value()));
    tree->kill();
    // The wait reports the exit, yet the process stays a zombie because the tree took a hold on
    // its reaping when it adopted the child.
    ASSERT_TRUE(run(io, child->wait()));
    { auto gone = std::move(*child); }
    // The handle is gone but the tree could still signal: the id stays taken.
    EXPECT_NE(tree_stat_text(pid), "");
    // terminate ignores the killed flag and still signals here, which is why the group id must not
    // have passed to another process.
    tree->terminate();
    tree.reset();
    // Destroying the tree drops the last hold; the leader is reaped and its /proc entry
    // disappears.
    EXPECT_EQ(tree_stat_text(pid), "");
}

TEST(KillTree, KillsTheLeaderAndItsGroup) {
    test_support::TempDir dir;
    auto pids = dir / "pids";
    asio::io_context io;
    auto child = group_leader("sleep 30 & echo $! > '" + pids.string() + "'; echo ready; wait").spawn(io.get_executor());
    ASSERT_TRUE(child);
    std::string seen;
    ASSERT_TRUE(output_reaches(*child->stdout_pipe, seen, "ready"));
    pid_t grandchild = std::stoi(test_support::TempDir::read(pids));
    // Works from the bare pid without a Tree, so it has neither the once-only flag nor a hold on
    // the id. The child handle is still alive here and its exit has not been collected.
    kill_tree(static_cast<std::int32_t>(*child->id()));
    auto status = run(io, child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    EXPECT_TRUE(tree_ends_within_two_seconds(grandchild));
}

TEST(KillTree, ZeroAndNegativeIdsDoNothing) {
    // In a child that leads its own group, a group kill of 0 (the caller's own group) or of
    // the negated own id (the caller itself) would end the child with SIGKILL.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        kill_tree(0);
        kill_tree(-static_cast<std::int32_t>(::getpid()));
        // Negating -1 would give 1, which addresses the init process instead of a group.
        kill_tree(-1);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit shows that all three calls returned without a signal reaching the child; the
    // message names the signal if one did.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(Tree, AMovedFromTreeSignalsNothing) {
    asio::io_context io;
    std::string seen;
    auto t = trapping_child(io, seen);
    ASSERT_TRUE(t);
    // The move sets the old group id to 0 and its killed flag to true, so both calls on the old
    // handle below have nothing to send.
    Tree second(std::move(t->tree));
    EXPECT_EQ(t->tree.group_id(), 0);
    t->tree.terminate();
    EXPECT_FALSE(t->tree.kill());
    // Had the old handle signalled, the child would have said so by now.
    EXPECT_FALSE(output_reaches(*t->child.stdout_pipe, seen, "ready\nterm\n"));
    // Comparing the whole text also catches output that the search for "term" would miss.
    EXPECT_EQ(seen, "ready\n");
    // The new owner still reaches the group.
    second.terminate();
    ASSERT_TRUE(output_reaches(*t->child.stdout_pipe, seen, "ready\nterm\n"));
    // The killed flag moved over as it was, still false, so the new owner can send its one
    // SIGKILL.
    EXPECT_TRUE(second.kill());
    ASSERT_TRUE(run(io, t->child.wait()));
}

} // namespace
