// Forwards over QUIC end to end: loopback clients through an open forward, over a real
// peer-to-peer connection relayed by a spawned kestrafin-relay, to the fake daemon in its
// own process, which splices each stream to a loopback server. Bulk bytes both ways with
// either side ending first, a forward closed during a download, a machine removed while
// its connection pumps, and the daemon's refusal of a port shown until a stream opens.
#include "gw_net/forwarder.hpp"

#include "forward_fixture.hpp"
#include "relay_daemon.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "test_support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace {

using namespace forward_test;
using gw_net::forward::Forwarder;
using gw_net::forward::Host;
using core::runtime::block_on;

// A pattern that a shifted or dropped chunk cannot match.
std::string pattern(std::size_t size, std::size_t seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed + i / 4093) % 251);
    return out;
}

// Sends the bytes of `pattern(size, seed)`.
void pour(int fd, std::size_t size, std::size_t seed) { write_fd(fd, pattern(size, seed)); }

// Sends until the connection fails.
void pour_forever(int fd) {
    const std::string bytes = pattern(1 << 20, 7);
    while (write_fd(fd, bytes)) {
    }
}

// How the forwarder reaches the daemon's endpoint: over a pool around an endpoint bound
// beforehand, as the program does, or over one that binds from a key on first use. Either
// way our endpoint takes only the relay (`bind_relay_only`).
enum class Origin { bound, key };


class ForwardOverRelay : public ::testing::Test {
protected:
    void SetUp() override {
        auto failed = m_programs.start(m_dir.path());
        ASSERT_FALSE(failed) << *failed;
        ASSERT_TRUE(m_programs.serve()) << m_programs.daemon->output();
    }
    void TearDown() override {
        if (m_fwd) m_fwd->close_all();
    }

    // Opens a forward to `remote` on the daemon's machine.
    void open(std::uint16_t remote) {
        const auto key = p2p::SecretKey::generate();
        gw_net::forward::PoolOrigin origin = gw_net::forward::PoolKey{key, bind_relay_only};
        if (m_origin == Origin::bound) {
            auto relay = url::Url::parse(m_programs.relay_url);
            ASSERT_TRUE(relay);
            auto bound = bind_relay_only(key, {{*relay, gw_net::k_relay_discovery_port}}, {});
            ASSERT_TRUE(bound) << bound.error().text();
            origin = *bound;
        }
        m_fwd.emplace(Forwarder::create_from({Host{"m", "box", m_programs.pairing, std::nullopt}}, std::move(origin)));
        auto opened = block_on(m_fwd->open("m", remote, 0, false));
        ASSERT_TRUE(opened) << opened.error();
        m_local = opened->local;
    }
    void start(Server::Handler handler) {
        m_server = std::make_unique<Server>(std::move(handler));
        open(m_server->port());
    }

    gw_net::forward::ForwardInfo info() const { return m_fwd->list_rev().second.at(0); }
    std::uint64_t revision() const { return m_fwd->list_rev().first; }
    bool settled() const { return info().active == 0; }

    // The lines the daemon received, each stream's as "<method> <params>" in the order
    // they came.
    std::map<std::uint64_t, std::vector<std::string>> received_by_stream() const {
        std::map<std::uint64_t, std::vector<std::string>> out;
        auto lines = fake_gw::read_recording(m_programs.recording());
        if (!lines) return out;
        for (const auto& line : *lines) {
            auto value = nlohmann::json::parse(line.line, nullptr, false);
            out[line.conn].push_back(line.method().value_or("?") + " " +
                                     (value.is_object() && value.contains("params") ? value["params"].dump() : ""));
        }
        return out;
    }

    static constexpr std::chrono::seconds k_limit{20};
    Origin m_origin = Origin::bound;
    test_support::TempDir m_dir;
    RelayDaemon m_programs;
    std::unique_ptr<Server> m_server;
    std::optional<Forwarder> m_fwd;
    std::uint16_t m_local = 0;
};

// The bulk case with each origin of the endpoint pool.
class ForwardOverRelayFrom : public ForwardOverRelay, public ::testing::WithParamInterface<Origin> {
protected:
    void SetUp() override {
        m_origin = GetParam();
        ForwardOverRelay::SetUp();
    }
};

TEST_P(ForwardOverRelayFrom, CarriesBulkBytesBothWaysAndTheClientsEndLetsTheDownloadFinish) {
    constexpr std::size_t upload = 6 << 20;
    constexpr std::size_t download = 3 << 20;
    start([](int fd) {
        // The client's end reaches the port as an end of file; the answer follows it.
        const std::string got = drain_fd(fd, k_limit).bytes;
        write_fd(fd, got == pattern(upload, 1) ? "same\n" : fmt::format("differs ({} bytes)\n", got.size()));
        pour(fd, download, 2);
        ::shutdown(fd, SHUT_WR);
    });
    const auto rev = revision();
    Client client(m_local);
    ASSERT_TRUE(client.connected());
    std::thread sender([&] {
        client.send(pattern(upload, 1));
        client.shutdown_send();
    });
    auto got = client.drain(k_limit);
    sender.join();
    EXPECT_EQ(got.end, End::eof) << "carried up " << info().bytes_up << ", down " << info().bytes_down;
    ASSERT_EQ(got.bytes.substr(0, 5), "same\n") << got.bytes.substr(0, 40);
    EXPECT_TRUE(got.bytes.substr(5) == pattern(download, 2)) << got.bytes.size() << " bytes";

    ASSERT_TRUE(eventually([&] { return settled(); }, k_limit));
    // The connection's start and end; no error was there to clear.
    EXPECT_EQ(revision(), rev + 2);
    EXPECT_EQ(info().bytes_up, upload);
    EXPECT_EQ(info().bytes_down, 5 + download);
    EXPECT_EQ(info().last_error, std::nullopt);
    // A clean end closes normally: nothing but the end of file follows.
    EXPECT_EQ(client.drain(300ms).end, End::eof);

    // One stream, which began with "auth" (the pairing's token) and "net.connect".
    const std::map<std::uint64_t, std::vector<std::string>> expected{
        {1, {"auth {\"token\":\"" + m_programs.token + "\"}",
             "net.connect {\"port\":" + std::to_string(m_server->port()) + "}"}}};
    EXPECT_EQ(received_by_stream(), expected);
}

TEST_F(ForwardOverRelay, TheMachineEndingFirstLetsTheClientGoOnSending) {
    std::promise<std::string> received;
    start([&](int fd) {
        pour(fd, 1 << 20, 3);
        ::shutdown(fd, SHUT_WR);
        received.set_value(drain_fd(fd, k_limit).bytes);
    });
    Client client(m_local);
    auto first = client.drain(k_limit);
    EXPECT_EQ(first.end, End::eof);
    EXPECT_TRUE(first.bytes == pattern(1 << 20, 3)) << first.bytes.size() << " bytes";
    const std::string late = pattern(2 << 20, 4);
    client.send(late);
    client.shutdown_send();
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(k_limit), std::future_status::ready);
    EXPECT_TRUE(future.get() == late);
    ASSERT_TRUE(eventually([&] { return settled(); }, k_limit));
    EXPECT_EQ(info().bytes_up, late.size());
    EXPECT_EQ(client.drain(300ms).end, End::eof);
}

TEST_F(ForwardOverRelay, ClosingTheForwardMidDownloadResetsTheClient) {
    start([](int fd) { pour_forever(fd); });
    Client client(m_local);
    EXPECT_EQ(client.read_n(1 << 20, k_limit).size(), std::size_t{1} << 20);
    const auto rev = revision();
    const auto stats = m_fwd->shared()->forwards.at("f1").stats;
    m_fwd->close("f1");
    EXPECT_EQ(client.drain(k_limit).end, End::reset);
    ASSERT_TRUE(eventually([&] { return stats->active.load() == 0; }, k_limit));
    // One for the close, one for the connection's end.
    EXPECT_EQ(m_fwd->list_rev().first, rev + 2);
    EXPECT_EQ(stats->last_error(), std::nullopt);
    EXPECT_GE(stats->bytes_down.load(), std::uint64_t{1} << 20);
}

TEST_F(ForwardOverRelay, RemovingTheMachineWhilePumpingResetsSilentlyAndClosesItsConnection) {
    core::log::Capture logs;
    start([](int fd) { pour_forever(fd); });
    const auto gateway = m_fwd->shared()->gateway("m");
    Client client(m_local);
    EXPECT_EQ(client.read_n(1 << 20, k_limit).size(), std::size_t{1} << 20);
    m_fwd->set_machines({});
    EXPECT_EQ(client.drain(k_limit).end, End::reset);
    ASSERT_TRUE(eventually([&] { return settled(); }, k_limit));
    for (const auto& r : logs.records()) {
        EXPECT_FALSE(r.message.starts_with("forwarded connection reset") || r.message.starts_with("forward refused"))
            << r.message;
    }
    EXPECT_EQ(info().last_error, std::nullopt);
    // The slot was free while pumping: its connection was taken out and closed.
    EXPECT_TRUE(gateway->is_removed());
    {
        auto held = gateway->conn_lock().try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(gateway->conn(), nullptr);
    }

    // The forward stays; its next connection finds no machine.
    Client next(m_local);
    EXPECT_EQ(next.drain(k_limit).end, End::reset);
    ASSERT_TRUE(eventually([&] { return info().last_error.has_value(); }, k_limit));
    EXPECT_EQ(info().last_error, "the machine is no longer paired");
}

TEST_F(ForwardOverRelay, TheDaemonsRefusalIsShownUntilAStreamOpens) {
    // Held without listening while the forward picks its own port, so it cannot take this
    // one: until then a connect to it is refused.
    const std::uint16_t port = free_port();
    std::optional<Holder> bound_only(std::in_place, "127.0.0.1", port, true, false);
    ASSERT_TRUE(bound_only->ok());
    open(port);
    {
        Client client(m_local);
        EXPECT_EQ(client.drain(k_limit).end, End::reset);
    }
    ASSERT_TRUE(eventually([&] { return settled() && info().last_error.has_value(); }, k_limit));
    EXPECT_EQ(info().last_error, fmt::format("net.connect {}: connection refused (-32000)", port));

    // Something listens there now: the daemon's connect is taken, the stream opens.
    bound_only.reset();
    Holder listening("127.0.0.1", port);
    ASSERT_TRUE(listening.ok());
    Client client(m_local);
    ASSERT_TRUE(eventually([&] { return !info().last_error.has_value(); }, k_limit));
}

INSTANTIATE_TEST_SUITE_P(Origins, ForwardOverRelayFrom, ::testing::Values(Origin::bound, Origin::key),
                         [](const auto& info) { return info.param == Origin::bound ? "BoundEndpoint" : "SecretKey"; });

} // namespace
