#include "p2p/relay_server.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Connections waiting for admission are limited per source: one IPv4 address, or one
// IPv6 /64, since a single host commonly holds a whole prefix and could otherwise take
// the pool one address at a time.
TEST(RelayPendingSource, IsTheAddressOrTheIpv6Prefix) {
    struct Case {
        const char* address;
        const char* source;
    };
    for (const auto& c : {Case{"192.0.2.7", "192.0.2.7"},
                          Case{"::ffff:192.0.2.7", "192.0.2.7"},  // a dual-stack socket's IPv4 client
                          Case{"2001:db8:1:2::1", "2001:db8:1:2::/64"},
                          Case{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                          Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"},
                          Case{"::1", "::/64"}}) {
        EXPECT_EQ(p2p::relay_server::pending_source(asio::ip::make_address(c.address)), c.source) << c.address;
    }
}

// When the pool is full and someone has to give up a place, a host counts by the block it
// is likely to hold: an IPv4 /24, an IPv6 /48 (a routed prefix holds far more /64s than the
// pool has places, and a host given many IPv4 addresses has them from one /24 or a few).
TEST(RelayPendingGroup, IsTheIpv4SlashTwentyFourOrTheIpv6SlashFortyEight) {
    struct Case {
        const char* address;
        const char* group;
    };
    for (const auto& c : {Case{"192.0.2.7", "192.0.2.0/24"},
                          Case{"192.0.2.255", "192.0.2.0/24"},
                          Case{"192.0.3.0", "192.0.3.0/24"},
                          Case{"::ffff:192.0.2.7", "192.0.2.0/24"},
                          Case{"2001:db8:1:2::1", "2001:db8:1::/48"},
                          Case{"2001:db8:1:ff00::1", "2001:db8:1::/48"},
                          Case{"2001:db8:2::1", "2001:db8:2::/48"}}) {
        EXPECT_EQ(p2p::relay_server::pending_group(asio::ip::make_address(c.address)), c.group) << c.address;
    }
}

// The pool's choices, from a pool of four places, two per source. Each row fills the pool
// (source, group, in the order accepted), then judges one newcomer.
TEST(RelayPendingPool, ANewcomerHoldingNothingAlwaysGetsAPlace) {
    using Pool = p2p::relay_server::PendingPool;
    using Kind = Pool::Verdict::Kind;
    struct Held {
        const char* source;
        const char* group;
    };
    struct Case {
        const char* what;
        std::vector<Held> held;
        Held newcomer;
        Kind kind;
        int evicted;  // index into `held`, -1 for none
    };
    const std::vector<Case> cases = {
        {"room left", {{"a", "a"}, {"b", "b"}}, {"c", "c"}, Kind::admit, -1},
        {"over its own limit", {{"a", "a"}, {"a", "a"}}, {"a", "a"}, Kind::over_source_limit, -1},
        {"every source holds one: the oldest gives way",
         {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}}, {"e", "e"}, Kind::admit, 0},
        {"the busiest gives its oldest",
         {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"b", "b"}}, {"e", "e"}, Kind::admit, 1},
        {"a holder of one takes from a holder of three",
         {{"a", "a/48"}, {"b", "a/48"}, {"c", "a/48"}, {"d", "d"}}, {"d", "d"}, Kind::admit, 0},
        {"a holder of one does not take from a holder of two",
         {{"a", "a"}, {"a", "a"}, {"c", "c"}, {"d", "d"}}, {"d", "d"}, Kind::full, -1},
        {"many /64s of one /48 count as one for giving way",
         {{"x", "x"}, {"p1", "p/48"}, {"p2", "p/48"}, {"y", "y"}}, {"z", "z"}, Kind::admit, 1},
        {"a newcomer of a crowded /48 holds what its /48 holds",
         {{"p1", "p/48"}, {"p2", "p/48"}, {"p3", "p/48"}, {"y", "y"}}, {"p4", "p/48"}, Kind::full, -1},
    };
    for (const auto& c : cases) {
        Pool pool(4, 2);
        std::vector<int> ids(c.held.size());
        auto at = Pool::Clock::now();
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            pool.add(&ids[i], c.held[i].source, c.held[i].group, at + std::chrono::seconds(i));
        }
        const auto verdict = pool.judge(c.newcomer.source, c.newcomer.group);
        EXPECT_EQ(verdict.kind, c.kind) << c.what;
        if (c.evicted < 0) {
            EXPECT_FALSE(verdict.evict) << c.what;
        } else {
            ASSERT_TRUE(verdict.evict) << c.what;
            EXPECT_EQ(*verdict.evict, &ids[static_cast<std::size_t>(c.evicted)]) << c.what;
            EXPECT_EQ(verdict.evicted_group, c.held[static_cast<std::size_t>(c.evicted)].group) << c.what;
        }
    }
}

// One host churning through many addresses against a client that needs a while to log
// in (its one connection waits a round trip or more): the host holds a socket on each
// address and connects it again as soon as the relay closes it (refused, timed out or
// giving up its place), and now and then its oldest connection reaches its head limit.
// Whatever the shape of the host's addresses, the client's connection keeps its place;
// a host with an address in more /24s than the pool has places still pushes it out
// (what the grouping cannot cover).
TEST(RelayPendingPool, ManyAddressesOfFewNetworksNeverPushOutAClientHoldingOnePlace) {
    using Pool = p2p::relay_server::PendingPool;
    using Kind = Pool::Verdict::Kind;
    constexpr std::size_t k_places = 256;
    constexpr std::size_t k_per_source = 8;
    struct Shape {
        const char* what;
        int networks;  // /24s, from 100.72.0.0/24 on
        int per_network;
        bool pushed_out;
    };
    for (const auto& shape : {Shape{"256 addresses of one /24", 1, 256, false},
                              Shape{"512 addresses of two /24s", 2, 256, false},
                              Shape{"32 /24s of 8 addresses each", 32, 8, false},
                              Shape{"an address in each of 512 /24s", 512, 1, true}}) {
        SCOPED_TRACE(shape.what);
        struct Socket {
            std::string source, group;
        };
        std::vector<Socket> sockets;  // a connection is its socket's address
        for (int n = 0; n < shape.networks; ++n) {
            for (int h = 0; h < shape.per_network; ++h) {
                const auto from = asio::ip::make_address_v4(fmt::format("100.{}.{}.{}", 72 + n / 256, n % 256, h));
                sockets.push_back({p2p::relay_server::pending_source(from), p2p::relay_server::pending_group(from)});
            }
        }
        Pool pool(k_places, k_per_source);
        std::deque<const void*> waiting;     // the host's connections in the pool, oldest first
        std::deque<std::size_t> connecting;  // its sockets about to connect, in turn
        for (std::size_t i = 0; i < sockets.size(); ++i) connecting.push_back(i);
        auto clock = Pool::Clock::now();
        int client = 0;
        bool pushed_out = false;
        const auto client_address = asio::ip::make_address("198.51.100.7");
        const auto client_source = p2p::relay_server::pending_source(client_address);
        const auto client_group = p2p::relay_server::pending_group(client_address);
        // One connection arriving: whether it got a place, and whose place it took.
        auto arrive = [&](const void* id, const std::string& source, const std::string& group) {
            const auto verdict = pool.judge(source, group);
            if (verdict.kind != Kind::admit) return false;
            if (verdict.evict) {
                const auto* gone = *verdict.evict;
                pool.remove(gone);
                std::erase(waiting, gone);
                if (gone == &client) {
                    pushed_out = true;
                } else {
                    connecting.push_back(static_cast<std::size_t>(static_cast<const Socket*>(gone) - sockets.data()));
                }
            }
            pool.add(id, source, group, clock += std::chrono::microseconds(10));
            if (id != &client) waiting.push_back(id);
            return true;
        };
        auto step = [&] {
            if (connecting.empty()) return;
            const auto i = connecting.front();
            connecting.pop_front();
            if (!arrive(&sockets[i], sockets[i].source, sockets[i].group)) connecting.push_back(i);
        };
        for (std::size_t i = 0; i < 4 * sockets.size(); ++i) step();
        ASSERT_EQ(pool.size(), k_places);
        // The client, from a network of its own, finds the pool full and still gets a place.
        ASSERT_TRUE(arrive(&client, client_source, client_group));
        for (int n = 0; n < 8'000 && !pushed_out; ++n) {
            if (n % 64 == 0 && !waiting.empty()) {
                const auto* oldest = waiting.front();
                waiting.pop_front();
                pool.remove(oldest);
                connecting.push_back(static_cast<std::size_t>(static_cast<const Socket*>(oldest) - sockets.data()));
            }
            step();
        }
        EXPECT_EQ(pushed_out, shape.pushed_out);
    }
}

// A place given up is free again, and its source may wait once more.
TEST(RelayPendingPool, ARemovedConnectionFreesItsPlaceAndItsSource) {
    p2p::relay_server::PendingPool pool(2, 1);
    int first = 0;
    int second = 0;
    const auto now = p2p::relay_server::PendingPool::Clock::now();
    pool.add(&first, "a", "a", now);
    EXPECT_EQ(pool.judge("a", "a").kind, p2p::relay_server::PendingPool::Verdict::Kind::over_source_limit);
    pool.add(&second, "b", "b", now);
    pool.remove(&first);
    pool.remove(&first);  // twice is harmless
    EXPECT_EQ(pool.size(), 1u);
    const auto verdict = pool.judge("a", "a");
    EXPECT_EQ(verdict.kind, p2p::relay_server::PendingPool::Verdict::Kind::admit);
    EXPECT_FALSE(verdict.evict);
}

// Clients sign the name they dial, and the relay checks it against its own: one that can
// be reached beyond loopback has to be told it, or it does not start (checked before it
// binds anything).
TEST(RelayServer, BeyondLoopbackItStartsOnlyWithItsName) {
    asio::io_context io;
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1"}) {
        p2p::relay_server::Options options;
        options.listen = {asio::ip::make_address(address), 0};
        auto server = p2p::relay_server::Server::start(io, options);
        ASSERT_FALSE(server) << address;
        EXPECT_EQ(server.error(), fmt::format("a relay listening on {} needs the name its clients dial it by",
                                              p2p::relay_server::address_text(options.listen)));
    }
    p2p::relay_server::Options loopback;
    loopback.listen = {asio::ip::make_address("127.0.0.1"), 0};
    auto server = p2p::relay_server::Server::start(io, loopback);
    ASSERT_TRUE(server) << server.error();
    (*server)->stop();
}

// This thread in a network namespace of its own while it lives (root only), with its
// loopback up and the kernel's choice of port numbers narrowed to `low`..`high`; the
// thread's own namespace again afterwards, so that later tests and threads are not moved.
class OwnNetwork {
public:
    OwnNetwork(int low, int high) {
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0 || ::unshare(CLONE_NEWNET) != 0) {
            m_why = fmt::format("no network namespace of its own: {}", std::strerror(errno));
            return;
        }
        m_entered = true;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        lo.ifr_flags = IFF_UP;
        const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
        if (fd >= 0) ::close(fd);
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << low << ' ' << high << '\n';
        range.close();
        if (!up || !range) m_why = "cannot set up the namespace's loopback and port range";
    }
    ~OwnNetwork() {
        if (m_entered && ::setns(m_home, CLONE_NEWNET) != 0) std::abort();
        if (m_home >= 0) ::close(m_home);
    }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    // Empty when the namespace is ready.
    const std::string& why_not() const { return m_why; }

private:
    int m_home = -1;
    bool m_entered = false;
    std::string m_why;
};

// A relay given port 0 serves its address probe on the TCP port's number. When other
// programs hold the UDP side of the numbers the kernel offers, it goes on to numbers not
// tried yet until one is free on both: here every number of the range but the last has
// its UDP side taken, and the kernel offers the others first.
TEST(RelayServer, GivenPortZeroItTakesANumberFreeForTcpAndUdp) {
    constexpr int k_low = 40000, k_high = 40007;
    OwnNetwork network(k_low, k_high);
    if (!network.why_not().empty()) GTEST_SKIP() << network.why_not();
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    std::vector<asio::ip::udp::socket> held;
    for (int port = k_low; port < k_high; ++port) {
        held.emplace_back(io, asio::ip::udp::endpoint(loopback, static_cast<std::uint16_t>(port)));
    }
    p2p::relay_server::Options options;
    options.listen = {loopback, 0};
    auto server = p2p::relay_server::Server::start(io, options);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ((*server)->local_endpoint().port(), k_high);
    // The numbers tried on the way are free again.
    asio::ip::tcp::acceptor again(io, asio::ip::tcp::endpoint(loopback, k_low));
    EXPECT_EQ(again.local_endpoint().port(), k_low);
    (*server)->stop();
}

} // namespace
