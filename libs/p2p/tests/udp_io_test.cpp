// Batched UDP I/O: which datagrams one GSO message may carry, cutting a GRO message back
// into datagrams, and bursts through real loopback sockets that must arrive whole, in
// order and to the right address with and without GSO and GRO.
#include "../src/udp_io.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using p2p::detail::UdpBatch;

sockaddr_in loopback_v4(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

const sockaddr* as_sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

struct RunCase {
    std::string name;
    std::vector<std::pair<int, std::size_t>> datagrams;  // (destination, length)
    std::size_t first;
    std::size_t max_segments;
    std::size_t expected;
};

class GsoRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(GsoRun, TakesEqualDatagramsToOneAddressAndAShorterLastOne) {
    const auto& c = GetParam();
    UdpBatch batch(256, 1452);
    for (const auto& [to, len] : c.datagrams) {
        const auto addr = loopback_v4(static_cast<std::uint16_t>(4000 + to));
        std::vector<std::uint8_t> bytes(len, 0x5a);
        ASSERT_TRUE(batch.push(as_sa(addr), sizeof addr, bytes));
    }
    EXPECT_EQ(p2p::detail::gso_run(batch, c.first, c.max_segments), c.expected);
}

std::vector<std::pair<int, std::size_t>> same(std::size_t n, std::size_t len, int to = 0) {
    return std::vector<std::pair<int, std::size_t>>(n, {to, len});
}

std::vector<std::pair<int, std::size_t>> join(std::vector<std::pair<int, std::size_t>> a,
                                              const std::vector<std::pair<int, std::size_t>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GsoRun,
    ::testing::Values(RunCase{"AllEqual", same(10, 1200), 0, 64, 10},
                      RunCase{"ShorterLastJoins", join(same(5, 1200), same(1, 300)), 0, 64, 6},
                      RunCase{"NothingAfterAShorterOne", join(join(same(3, 1200), same(1, 300)), same(3, 1200)), 0, 64, 4},
                      RunCase{"ALongerOneEndsTheRun", join(same(3, 800), same(2, 1200)), 0, 64, 3},
                      RunCase{"AnotherAddressEndsTheRun", join(same(4, 1200, 0), same(4, 1200, 1)), 0, 64, 4},
                      RunCase{"FromTheMiddle", join(same(4, 1200, 0), same(4, 1200, 1)), 4, 64, 4},
                      RunCase{"SegmentLimit", same(100, 1000), 0, 64, 64},
                      // 45 datagrams of 1,452 bytes are the most one 64 KiB message holds.
                      RunCase{"MessageLimit", same(60, 1452), 0, 64, 45},
                      RunCase{"ALoneDatagram", same(1, 1452), 0, 64, 1},
                      RunCase{"PastTheEnd", same(2, 100), 2, 64, 0}),
    [](const auto& info) { return info.param.name; });

TEST(UdpSegments, AGroMessageIsCutBackIntoItsDatagrams) {
    struct Case {
        std::size_t message;
        std::size_t segment;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {3000, 1000, {1000, 1000, 1000}},
        {2500, 1000, {1000, 1000, 500}},
        {700, 1000, {700}},    // shorter than a segment: one datagram
        {1200, 0, {1200}},     // no GRO: the message is the datagram
        {0, 1000, {}},         // nothing
        {1000, 1000, {1000}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> message(c.message);
        for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
        std::vector<std::size_t> got;
        std::size_t at = 0;
        bool contiguous = true;
        p2p::detail::for_each_segment(message, c.segment, [&](std::span<const std::uint8_t> d) {
            contiguous = contiguous && d.data() == message.data() + at;
            at += d.size();
            got.push_back(d.size());
        });
        EXPECT_EQ(got, c.expected) << c.message << " bytes in segments of " << c.segment;
        EXPECT_TRUE(contiguous);
    }
}

struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    Socket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        auto a = loopback_v4(0);
        ::bind(fd, as_sa(a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        const int size = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~Socket() { ::close(fd); }
};

struct Received {
    std::uint16_t from_port;
    std::vector<std::uint8_t> bytes;
};

// Everything that arrives on `s` until `count` datagrams came or a second passes quietly.
std::vector<Received> drain(Socket& s, bool gro, std::size_t count) {
    p2p::detail::UdpReceiver receiver(gro ? 8 : 64, gro ? 65'536 : 2'048);
    std::vector<Received> out;
    while (out.size() < count) {
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const std::size_t n = receiver.receive(s.fd);
        for (std::size_t i = 0; i < n; ++i) {
            sockaddr_in from{};
            std::memcpy(&from, &receiver.source(i), sizeof from);
            p2p::detail::for_each_segment(receiver.bytes(i), receiver.segment_size(i), [&](std::span<const std::uint8_t> d) {
                out.push_back({ntohs(from.sin_port), {d.begin(), d.end()}});
            });
        }
    }
    return out;
}

// Datagram `i`'s bytes: its number, then a pattern, so a swap, a cut or a merge shows.
std::vector<std::uint8_t> numbered_datagram(std::size_t i, std::size_t len) {
    std::vector<std::uint8_t> d(len);
    for (std::size_t k = 0; k < len; ++k) d[k] = static_cast<std::uint8_t>((i * 131 + k * 7) ^ (k >> 8));
    if (len >= 2) {
        d[0] = static_cast<std::uint8_t>(i >> 8);
        d[1] = static_cast<std::uint8_t>(i);
    }
    return d;
}

struct BurstCase {
    std::string name;
    bool gso;
    bool gro;
};

class UdpBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(UdpBurst, ArrivesWholeAndInOrderAtEachAddress) {
    const auto& c = GetParam();
    Socket sender, a, b;
    if (c.gro && !p2p::detail::enable_gro(a.fd)) GTEST_SKIP() << "no UDP GRO here";
    if (c.gro) ASSERT_TRUE(p2p::detail::enable_gro(b.fd));
    bool gso = c.gso && p2p::detail::gso_available(sender.fd);
    if (c.gso && !gso) GTEST_SKIP() << "no UDP GSO here";
    // As the endpoint reads: arrival stamps ride along with the segment size, in the same
    // control space.
    (void)p2p::detail::UdpReceiver::enable_timestamps(a.fd);
    (void)p2p::detail::UdpReceiver::enable_timestamps(b.fd);

    // Three bursts, each with runs the GSO sender joins and datagrams that end a run:
    // a shorter one, one to the other socket, one that is longer again. Each burst is
    // read before the next goes, so even a system's smallest receive buffer holds it.
    std::size_t number = 0;
    for (int burst = 0; burst < 3; ++burst) {
        std::vector<std::vector<std::uint8_t>> to_a, to_b;
        UdpBatch batch(128, 1452);
        const auto addr_a = loopback_v4(a.port);
        const auto addr_b = loopback_v4(b.port);
        auto add = [&](const sockaddr_in& to, std::size_t len, auto& list) {
            auto d = numbered_datagram(number++, len);
            ASSERT_TRUE(batch.push(as_sa(to), sizeof to, d));
            list.push_back(std::move(d));
        };
        for (int i = 0; i < 50; ++i) add(addr_a, 1452, to_a);
        add(addr_a, 377, to_a);
        for (int i = 0; i < 10; ++i) add(addr_b, 1000, to_b);
        for (int i = 0; i < 30; ++i) add(addr_a, 1200, to_a);
        add(addr_b, 1, to_b);
        for (int i = 0; i < 20; ++i) add(addr_a, 1452, to_a);
        const bool wanted_gso = gso;
        EXPECT_EQ(p2p::detail::send_batch(sender.fd, batch, gso), batch.entries.size());
        EXPECT_EQ(gso, wanted_gso) << "the kernel refused GSO on loopback";

        const auto got_a = drain(a, c.gro, to_a.size());
        const auto got_b = drain(b, c.gro, to_b.size());
        ASSERT_EQ(got_a.size(), to_a.size()) << "burst " << burst;
        ASSERT_EQ(got_b.size(), to_b.size()) << "burst " << burst;
        for (std::size_t i = 0; i < to_a.size(); ++i) {
            EXPECT_EQ(got_a[i].from_port, sender.port);
            ASSERT_EQ(got_a[i].bytes, to_a[i]) << "burst " << burst << ", datagram " << i << " to the first socket";
        }
        for (std::size_t i = 0; i < to_b.size(); ++i) {
            ASSERT_EQ(got_b[i].bytes, to_b[i]) << "burst " << burst << ", datagram " << i << " to the second";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpBurst,
                         ::testing::Values(BurstCase{"GsoAndGro", true, true}, BurstCase{"GsoOnly", true, false},
                                           BurstCase{"GroOnly", false, true}, BurstCase{"Neither", false, false}),
                         [](const auto& info) { return info.param.name; });

// The endpoint seals each packet straight into the batch's free end: a datagram written
// there and committed leaves as written, between ones copied in, and room that was written
// but not committed (a packet that went to the relay instead) leaves nothing behind.
TEST(UdpBatchTest, DatagramsSealedInItsRoomLeaveAsWrittenAmongCopiedOnes) {
    Socket sender, a;
    const bool gro = p2p::detail::enable_gro(a.fd);
    bool gso = p2p::detail::gso_available(sender.fd);
    UdpBatch batch(128, 1452);
    const auto to = loopback_v4(a.port);
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < 100; ++i) {
        const std::size_t len = i == 60 ? 900 : 1452;  // a shorter one ends a GSO run
        auto d = numbered_datagram(i, len);
        if (i % 5 == 4) {
            ASSERT_TRUE(batch.push(as_sa(to), sizeof to, d));
        } else {
            auto room = batch.room();
            ASSERT_GE(room.size(), len);
            if (i % 7 == 3) {
                // Written, then given up: the same room comes back.
                std::fill(room.begin(), room.end(), std::uint8_t{0xee});
                ASSERT_EQ(batch.room().data(), room.data());
            }
            std::memcpy(room.data(), d.data(), len);
            batch.commit(as_sa(to), sizeof to, len);
            // The next room starts right after it, so the run stays back to back.
            if (!batch.full()) ASSERT_EQ(batch.room().data(), room.data() + len);
        }
        sent.push_back(std::move(d));
    }
    EXPECT_EQ(p2p::detail::send_batch(sender.fd, batch, gso), sent.size());
    const auto got = drain(a, gro, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i].bytes, sent[i]) << "datagram " << i;
}

// A datagram that waited in the socket counts as received when it arrived: that wait is
// ours, and QUIC reports it to the peer as ACK delay instead of letting it inflate the
// peer's round trip. Without stamps it counts from the read.
TEST(UdpReceiverTest, AStampedDatagramCountsFromItsArrivalNotFromTheRead) {
    using namespace std::chrono_literals;
    using Clock = p2p::detail::UdpReceiver::Clock;
    for (const bool gro : {false, true}) {
        SCOPED_TRACE(gro ? "with GRO" : "without GRO");
        Socket sender, stamped, plain;
        if (gro && !p2p::detail::enable_gro(stamped.fd)) GTEST_SKIP() << "no UDP GRO here";
        if (gro) ASSERT_TRUE(p2p::detail::enable_gro(plain.fd));
        if (!p2p::detail::UdpReceiver::enable_timestamps(stamped.fd)) GTEST_SKIP() << "no receive stamps here";
        // The kernel switches stamping on for the whole system a moment after the first
        // socket asks (and off after the last one closed): until then a datagram is stamped
        // when it is read. Probes until one shows its arrival.
        bool live = false;
        for (int probe = 0; probe < 50 && !live; ++probe) {
            const auto to = loopback_v4(stamped.port);
            const std::uint8_t byte = 1;
            ASSERT_EQ(::sendto(sender.fd, &byte, 1, 0, as_sa(to), sizeof to), 1);
            std::this_thread::sleep_for(20ms);
            p2p::detail::UdpReceiver receiver(1, 2'048);
            pollfd p{stamped.fd, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 1000), 0);
            ASSERT_EQ(receiver.receive(stamped.fd), 1u);
            live = receiver.received(0) < Clock::now() - 15ms;
        }
        ASSERT_TRUE(live) << "no datagram was stamped with its arrival";
        const auto before = Clock::now();
        UdpBatch batch(8, 1452);
        for (const auto* s : {&stamped, &plain}) {
            const auto to = loopback_v4(s->port);
            const std::vector<std::uint8_t> bytes(1200, 7);
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(batch.push(as_sa(to), sizeof to, bytes));
        }
        bool gso = false;
        ASSERT_EQ(p2p::detail::send_batch(sender.fd, batch, gso), 6u);
        const auto sent = Clock::now();
        std::this_thread::sleep_for(120ms);

        for (const auto* s : {&stamped, &plain}) {
            p2p::detail::UdpReceiver receiver(8, gro ? 65'536 : 2'048);
            std::size_t datagrams = 0;
            const auto read_at = Clock::now();
            while (datagrams < 3) {
                pollfd p{s->fd, POLLIN, 0};
                ASSERT_GT(::poll(&p, 1, 1000), 0);
                const std::size_t n = receiver.receive(s->fd);
                const auto returned = Clock::now();
                for (std::size_t i = 0; i < n; ++i) {
                    p2p::detail::for_each_segment(receiver.bytes(i), receiver.segment_size(i),
                                                  [&](std::span<const std::uint8_t>) { ++datagrams; });
                    const auto at = receiver.received(i);
                    EXPECT_LE(at, returned);
                    if (s == &stamped) {
                        // It arrived between the send's start and its end (a little slack
                        // for the two clocks' conversion), well before the read.
                        EXPECT_GE(at, before - 5ms);
                        EXPECT_LE(at, sent + 5ms);
                        EXPECT_LT(at, read_at - 100ms);
                    } else {
                        EXPECT_GE(at, read_at);
                    }
                }
            }
            EXPECT_EQ(datagrams, 3u);
        }
    }
}

TEST(UdpBatchTest, AFullBatchTakesNoMoreAndAClearedOneStartsAgain) {
    UdpBatch batch(3, 100);
    const auto to = loopback_v4(5000);
    const std::vector<std::uint8_t> big(250, 1);  // cut at the datagram size
    EXPECT_TRUE(batch.push(as_sa(to), sizeof to, big));
    EXPECT_TRUE(batch.push(as_sa(to), sizeof to, big));
    EXPECT_TRUE(batch.push(as_sa(to), sizeof to, big));
    EXPECT_TRUE(batch.full());
    EXPECT_FALSE(batch.push(as_sa(to), sizeof to, big));
    EXPECT_TRUE(batch.room().empty());
    EXPECT_EQ(batch.entries[2].offset, 200u);
    EXPECT_EQ(batch.entries[2].len, 100u);
    batch.clear();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.room().size(), 100u);
}

} // namespace
