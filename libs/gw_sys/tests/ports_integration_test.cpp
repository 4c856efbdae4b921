// Tests of the /proc readers against the live system: a real loopback listener of this
// process, a spawned child, and a child that has dropped to another user.
#include "gw_sys/linux/ports.hpp"

#include "gw_process/command.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged_child.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace gw_sys::linux::ports;
using gw_process::Command;
using namespace std::chrono_literals;

bool holds(const std::vector<PortListener>& list, const PortListener& wanted) {
    return std::find(list.begin(), list.end(), wanted) != list.end();
}

TEST(TcpListeners, FindsThisProcesssLoopbackListener) {
    asio::io_context io;
    // Port 0 lets the kernel choose a free port, so the test cannot collide with another listener;
    // the chosen number is read back from the socket.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    const PortListener mine{static_cast<std::int32_t>(::getpid()), port, asio::ip::make_address("127.0.0.1")};

    auto all = tcp_listeners();
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_TRUE(holds(*all, mine));

    auto of = tcp_listeners_of({static_cast<std::int32_t>(::getpid())});
    ASSERT_TRUE(of) << of.error().text();
    EXPECT_TRUE(holds(*of, mine));

    // An empty pid list selects nothing; it does not mean every process.
    auto none = tcp_listeners_of({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Once the socket is closed the same query must lose the entry, so the tables have to be read
    // afresh on each call.
    acceptor.close();
    auto after = tcp_listeners_of({static_cast<std::int32_t>(::getpid())});
    ASSERT_TRUE(after);
    EXPECT_FALSE(holds(*after, mine));
}

// The child listens as another user and is held alive by two pipes while the parent queries:
// "ready" carries its port to the parent, "release" tells it to exit.
TEST(TcpListeners, NeverListsAnotherUsersSockets) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The group goes first, because after setuid the process no longer has the right to change
        // it. On failure the child exits without writing, and the parent's read then sees end of
        // file rather than a port.
        if (::setgid(test_support::k_nobody) != 0 || ::setuid(test_support::k_nobody) != 0) ::_exit(3);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        // The acceptor is already listening here, so the arrival of the port also tells the parent
        // that it may start looking.
        std::uint16_t port = acceptor.local_endpoint().port();
        (void)!::write(ready[1], &port, sizeof port);
        // Blocks until the parent closes its write end. The child closed its own copy above; with
        // that still open, end of file would not come.
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    // Both queries must run before the release pipe is closed, while the child's socket still
    // exists.
    auto all = tcp_listeners();
    auto of = tcp_listeners_of({pid});
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);

    // The results are checked after the child has been reaped, so a failed assertion cannot return
    // early and leave it waiting.
    ASSERT_TRUE(all);
    ASSERT_TRUE(of);
    auto on_port = [&](const PortListener& l) { return l.port == port; };
    EXPECT_TRUE(std::none_of(all->begin(), all->end(), on_port));
    // Naming the pid outright does not get round the user filter.
    EXPECT_TRUE(of->empty());
    EXPECT_EQ(status, 0);
}

TEST(ProcInfo, DescribesASpawnedChild) {
    test_support::TempDir dir;
    asio::io_context io;
    auto child = Command("/bin/sleep").arg("30").current_dir(dir.path()).kill_on_drop().spawn(io.get_executor());
    ASSERT_TRUE(child) << child.error().text();
    const auto pid = static_cast<std::int32_t>(*child->id());
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());

    // The record is complete once the child has fully executed its program (the kernel
    // sets the name a moment before the argument area).
    std::optional<ProcInfo> info;
    // Up to 200 tries 10 ms apart, about two seconds. If the command line does not appear in that
    // time, the last record read is still checked below.
    for (int i = 0; i < 200; ++i) {
        info = proc_info(pid);
        if (info && info->command == "/bin/sleep 30") break;
        ::poll(nullptr, 0, 10);
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "sleep");
    EXPECT_EQ(info->command, "/bin/sleep 30");
    // The kernel reports the resolved directory, so the expected path is resolved too in case the
    // temporary directory is reached through a link.
    EXPECT_EQ(info->cwd, std::filesystem::canonical(dir.path()));
    EXPECT_EQ(info->ppid, ::getpid());
    ASSERT_TRUE(info->start_time);
    // Start ticks are coarse (1/100 s) and boot time whole seconds.
    EXPECT_LT(*info->start_time, now_ms + 2000);
    // The margin is added on the left because subtracting it from an unsigned time could wrap.
    EXPECT_GT(*info->start_time + 5000, now_ms);

    EXPECT_EQ(proc_info(0), std::nullopt);
    EXPECT_EQ(proc_info(-3), std::nullopt);
}

// The stat record of a process is readable by other users, but its cwd link is not. The record
// must therefore arrive with a parent id and without a directory.
TEST(ProcInfo, AnotherUsersHiddenWorkingDirectoryIsAbsent) {
    const auto parent = static_cast<std::int32_t>(::getpid());
    auto seen = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        auto info = proc_info(parent);
        if (!info) return std::string("no record");
        return info->name + "|" + (info->cwd ? "cwd" : "no cwd") + "|" + std::to_string(info->ppid > 0);
    });
    // The child runs as a different user from its parent only if the test itself runs as root, so
    // nothing is checked otherwise.
    if (::geteuid() == 0) {
        // Cuts off the process name, which depends on the test binary: "name|no cwd|1" becomes
        // "|no cwd|1".
        EXPECT_EQ(seen.substr(seen.find('|')), "|no cwd|1");
    }
}

} // namespace
