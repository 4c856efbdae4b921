// Listening sockets of the forwarder: their options, and the IPv4-only forward of a
// computer without an IPv6 loopback (a network namespace of its own with IPv6 off on lo).
#include "gw_net/forward_ports.hpp"

#include "forward_fixture.hpp"

#include "core/log.hpp"
#include "test_support/unprivileged_child.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <fstream>

namespace {

using namespace forward_test;
using asio::ip::tcp;

// The result of getsockopt is not looked at: a failed call leaves value at -1, which differs from
// the 1 the tests expect, so it shows up as a failed comparison.
int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, name, &value, &len);
    return value;
}

TEST(ForwardPorts, ListenersAreCloseOnExecNonBlockingReusableAndIpv6Only) {
    // Port 0 lets the kernel pick a free port, so the test cannot collide with a port already in
    // use.
    auto v4 = gw_net::forward::listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(v4) << v4.error().message();
    const int fd = v4->native_handle();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    // SO_ACCEPTCONN reads 1 once listen() has run, so this tells a listening socket from one that
    // is merely bound.
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    if (has_ipv6_loopback()) {
        auto v6 = gw_net::forward::listen(tcp::endpoint(asio::ip::address_v6::loopback(), 0));
        ASSERT_TRUE(v6);
        EXPECT_EQ(int_option(v6->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    }
    // A port in use: the bind's error, and nothing left open.
    auto again = gw_net::forward::listen(v4->local_endpoint());
    // v4 is still open and listening here. On Linux SO_REUSEADDR does not let a second socket bind
    // a port that has a listener, so the bind has to fail.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::error_code(EADDRINUSE, std::system_category()));
    EXPECT_EQ(gw_net::forward::probe(v4->local_endpoint()).error(), std::error_code(EADDRINUSE, std::system_category()));
}

TEST(ForwardPorts, BindsBothLoopbacksOnOnePort) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    // A port free on 127.0.0.1 may be taken on ::1 by another program meanwhile: then
    // another port, a few times.
    std::uint16_t port = free_port();
    auto bound = gw_net::forward::bind_loopback(port);
    // Only "address in use" is worth another port; a different error ends the loop and is reported
    // below. With the bind above, that makes six tries at most.
    for (int attempt = 0; attempt < 5 && !bound && bound.error() == std::errc::address_in_use; ++attempt) {
        port = free_port();
        bound = gw_net::forward::bind_loopback(port);
    }
    ASSERT_TRUE(bound) << bound.error().message();
    ASSERT_EQ(bound->size(), 2u);
    // The IPv4 listener comes first, and port holds the number of the last try, because the loop
    // overwrites it.
    EXPECT_EQ((*bound)[0].local_endpoint(), tcp::endpoint(asio::ip::address_v4::loopback(), port));
    EXPECT_EQ((*bound)[1].local_endpoint(), tcp::endpoint(asio::ip::address_v6::loopback(), port));
}

// Brings lo up in the calling thread's network namespace.
bool loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The flags were read first, so setting IFF_UP keeps the others as they were. If the socket or
    // the read failed, ok is false and nothing is written.
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

TEST(ForwardPorts, WithoutAnIpv6LoopbackAForwardListensOnIpv4Only) {
    // The work runs in a child process because unshare moves its caller into the new namespace;
    // the test process keeps its own network.
    auto result = test_support::run_in_child(test_support::ChildUser::same, []() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return "skip: no network namespace";
        {
            // The inner scope closes the file, which flushes the setting before lo comes up. In
            // the other order lo could be given ::1 first.
            std::ofstream off("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
            off << "1\n";
        }
        if (!loopback_up()) return "skip: lo cannot be brought up";
        core::log::Capture logs;
        auto bound = gw_net::forward::bind_loopback(4567);
        if (!bound) return "failed: " + bound.error().message();
        auto lines = logs.find("no IPv6 loopback: forwarding IPv4 only");
        // The child hands back one string, so all the facts to check are packed into it. The empty
        // checks keep lines[0] from being read when nothing was logged.
        return fmt::format("{} listener(s), {} line(s), level {}, port {}", bound->size(), lines.size(),
                           lines.empty() ? "" : core::log::level_name(lines[0].level),
                           lines.empty() ? "" : lines[0].field("port").value_or(""));
    });
    if (result.starts_with("skip: ")) GTEST_SKIP() << result;
    EXPECT_EQ(result, "1 listener(s), 1 line(s), level DEBUG, port 4567");
}

} // namespace
