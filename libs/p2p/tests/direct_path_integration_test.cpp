// Direct paths between two endpoints in processes of their own (`p2p_test_peer`) on
// loopback, with a spawned `kestrafin-relay`: a connection starts on the relay, moves to
// the direct path, falls back to the relay when the direct packets stop and returns when
// they flow again, without losing or reordering a byte.
#include <test_support/process.hpp>

#include "p2p/secret_key.hpp"

#include "p2p_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::Process;
constexpr auto k_wait = 20s;
constexpr std::string_view k_alpn = "kestrafin-test/1";

struct Peers {
    p2p_test::LocalRelay relay = p2p_test::LocalRelay::start(KF_RELAY_EXE, k_wait);
    std::string url = relay.url;
    p2p::SecretKey server_key = p2p::SecretKey::generate();
    std::unique_ptr<Process> server;

    explicit Peers(std::vector<std::string> server_extra = {}) {
        if (url.empty()) return;
        std::vector<std::string> argv = {KF_PEER_EXE, "--key", server_key.secret_text(), "--relay", url, "--quic",
                                         std::string(k_alpn), "--fast-paths", "1"};
        argv.insert(argv.end(), server_extra.begin(), server_extra.end());
        server = Process::start(argv);
        EXPECT_TRUE(server->wait_for("online", k_wait)) << server->output();
    }

    std::unique_ptr<Process> dial(std::vector<std::string> extra) {
        std::vector<std::string> argv = {KF_PEER_EXE, "--key", p2p::SecretKey::generate().secret_text(),
                                         "--relay", url, "--quic", std::string(k_alpn), "--fast-paths", "1",
                                         "--connect", server_key.id_text()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto p = Process::start(argv);
        EXPECT_TRUE(p->wait_for("connected", k_wait)) << p->output();
        return p;
    }
};

TEST(DirectPath, StartsOnTheRelayAndIsDirectWithinTwoSecondsOnBothSides) {
    Peers s;
    ASSERT_TRUE(s.server);
    auto client = s.dial({"--echo-bytes", "1048576"});
    // The first path said is the relay's: the connection was made through it.
    auto first = client->wait_for("path ", 2s);
    ASSERT_TRUE(first) << client->output();
    EXPECT_EQ(*first, "path relay");
    EXPECT_TRUE(client->wait_for("path direct ", 2s)) << client->output();
    // The echo may end on the relay before the path is direct: its line counts wherever it
    // came.
    EXPECT_TRUE(client->wait_for_count("echo ok 1048576", 1, k_wait)) << client->output();
    EXPECT_TRUE(s.server->wait_for("path direct ", 2s)) << s.server->output();
}

TEST(DirectPath, SixtyFourMebibytesArriveWholeAndInOrderAcrossAForcedSwitchToTheRelayAndBack) {
    Peers s;
    ASSERT_TRUE(s.server);
    // Paced so that the transfer spans both switches.
    auto client = s.dial({"--echo-bytes", std::to_string(64 << 20), "--echo-rate", std::to_string(12 << 20)});
    ASSERT_TRUE(client->wait_for("path direct ", 2s)) << client->output();
    client->signal(SIGUSR1);
    ASSERT_TRUE(client->wait_for("direct dropped", k_wait)) << client->output();
    ASSERT_TRUE(client->wait_for("path relay", 5s)) << client->output();
    client->signal(SIGUSR2);
    ASSERT_TRUE(client->wait_for("direct restored", k_wait)) << client->output();
    ASSERT_TRUE(client->wait_for("path direct ", 10s)) << client->output();
    // Lines are taken in order: the echo ends after the connection is direct again.
    auto end = client->wait_for("echo ", 60s);
    ASSERT_TRUE(end) << client->output();
    EXPECT_EQ(*end, fmt::format("echo ok {}", 64 << 20)) << client->output();
    // The accepting side followed: relay, direct, relay, direct.
    EXPECT_TRUE(s.server->wait_for_count("path direct ", 2, 5s)) << s.server->output();
    EXPECT_EQ(s.server->count("path relay"), 2u) << s.server->output();
}

// The connection went direct and never back to the relay. Whether a first "path relay"
// comes before the direct path is a matter of timing: the connection can already be
// direct when its path is first reported.
void expect_no_relay_after_direct(const std::string& out) {
    const auto direct = out.find("path direct");
    ASSERT_NE(direct, std::string::npos) << out;
    EXPECT_EQ(out.find("path relay", direct), std::string::npos) << out;
}

TEST(DirectPath, TwoConnectionsSendingAtOnceThroughOneEndpointEachGetEveryByteBackInOrder) {
    // The accepting endpoint writes both connections' packets in its turns, each flush's
    // datagrams leaving as one batch to that connection's address. Paced so that the two
    // transfers overlap on the direct path.
    Peers s;
    ASSERT_TRUE(s.server);
    const std::string bytes = std::to_string(32 << 20);
    const std::vector<std::string> echo = {"--echo-bytes", bytes, "--echo-rate", std::to_string(16 << 20),
                                           "--echo-when-direct", "1"};
    auto a = s.dial(echo);
    auto b = s.dial(echo);
    EXPECT_TRUE(s.server->wait_for_count("path direct ", 2, k_wait)) << s.server->output();
    for (auto* client : {a.get(), b.get()}) {
        auto end = client->wait_for("echo ", 60s);
        ASSERT_TRUE(end) << client->output();
        EXPECT_EQ(*end, "echo ok " + bytes) << client->output();
        expect_no_relay_after_direct(client->output());
    }
}

TEST(DirectPath, AnUnpacedEchoLosingPacketsInsideItsBurstsBothWaysArrivesWholeAndInOrder) {
    // Unpaced on the direct path, each side's packets leave in bursts of up to one GSO
    // message; one in 97 of them is lost on the way in, so losses fall inside bursts, at
    // their ends and in the acknowledgements. The echo compares every byte.
    Peers s({"--lose-one-in", "97"});
    ASSERT_TRUE(s.server);
    const std::string bytes = std::to_string(32 << 20);
    auto client = s.dial({"--echo-bytes", bytes, "--echo-when-direct", "1", "--lose-one-in", "89"});
    auto end = client->wait_for("echo ", 60s);
    ASSERT_TRUE(end) << client->output();
    EXPECT_EQ(*end, "echo ok " + bytes) << client->output();
    // The losses never send it back to the relay.
    expect_no_relay_after_direct(client->output());
}

TEST(DirectPath, WithDirectPacketsDroppedFromTheStartTheConnectionStaysOnTheRelayAndWorks) {
    Peers s;
    ASSERT_TRUE(s.server);
    auto client = s.dial({"--drop-direct", "1", "--echo-bytes", std::to_string(8 << 20)});
    EXPECT_TRUE(client->wait_for("echo ok", k_wait)) << client->output();
    // Longer than finding a path takes when it can be found.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(client->count("path direct"), 0u) << client->output();
    EXPECT_EQ(s.server->count("path direct"), 0u) << s.server->output();
    EXPECT_EQ(client->count("path relay"), 1u) << client->output();
}

} // namespace
