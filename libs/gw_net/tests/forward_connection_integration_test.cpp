// Forwarded connections end to end: loopback clients through an open forward to loopback
// servers, over the in-process QUIC route (each stream a loopback connection to the port,
// as the daemon splices it), and the accept loop driven through a listener that fails.
#include "gw_net/forward_connection.hpp"

#include "forward_fixture.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

#include <test_support/asio.hpp>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace forward_test;
using gw_net::forward::Forwarder;
using gw_net::forward::Host;
using gw_net::forward::LinkError;
using gw_net::forward::Timing;
using core::runtime::block_on;

// Runs forwarded connections through real loopback sockets, with a fake route in place of the
// machine's link. One fixture opens a forward to a small server and checks bytes, counters,
// revision, last error and the route's log of how streams ended. The other starts accept_loop
// directly on listeners that the test controls, and watches pauses, rebinding and stopping.
// Results that other tasks produce are waited for with eventually, because a connection's
// bookkeeping can finish after the client has seen its end.
class ForwardQuic : public ::testing::Test {
protected:
    void start(Server::Handler handler, Timing timing = {}) {
        m_server = std::make_unique<Server>(std::move(handler));
        m_fwd.emplace(Forwarder::create({Host{"m", "box", pairing_text(), std::nullopt}}, m_route, timing));
        // Local port 0 lets the system choose, so the test does not depend on a fixed port; the
        // choice is kept for the clients.
        auto opened = block_on(m_fwd->open("m", m_server->port(), 0, false));
        ASSERT_TRUE(opened) << opened.error();
        m_local = opened->local;
    }
    void TearDown() override {
        // A test that skips before start leaves m_fwd empty.
        if (m_fwd) m_fwd->close_all();
    }

    gw_net::forward::ForwardInfo info() const { return m_fwd->list_rev().second.at(0); }
    std::uint64_t revision() const { return m_fwd->list_rev().first; }
    // active falls when a connection has ended, so final byte counts and the route's log are read
    // after this.
    bool settled() const { return info().active == 0; }

    // Members are destroyed in reverse, so the forwarder goes before the server and the route it
    // uses.
    std::shared_ptr<FakeQuicRoute> m_route = std::make_shared<FakeQuicRoute>();
    std::unique_ptr<Server> m_server;
    std::optional<Forwarder> m_fwd;
    std::uint16_t m_local = 0;
};

// Sends `size` bytes, a repeating pattern, then stops sending.
void pour(int fd, std::size_t size) {
    std::string chunk(64 * 1024, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    while (size > 0) {
        std::size_t n = std::min(size, chunk.size());
        // A failed write ends the loop, which is how the SIZE_MAX pours below finish once the
        // connection is gone.
        if (!write_fd(fd, std::string_view(chunk).substr(0, n))) return;
        size -= n;
    }
}

TEST_F(ForwardQuic, CarriesBytesBothWaysCountsThemAndEndsWithoutAReset) {
    // The client stops sending first; the machine side sees the end of the stream and
    // goes on sending until it is done.
    constexpr std::size_t download = 1 << 20;
    // drain_fd returns at the end of the stream, so the reply starts after the client's shutdown
    // has crossed the forward.
    start([](int fd) {
        std::string got = drain_fd(fd).bytes;
        write_fd(fd, "echo:" + got);
        pour(fd, download);
        ::shutdown(fd, SHUT_WR);
    });
    const auto rev = revision();
    Client client(m_local);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(eventually([&] { return info().active == 1; }));
    // The start of a connection raises the revision once and its end once more, hence rev + 2
    // below.
    EXPECT_EQ(revision(), rev + 1);
    client.send("hello");
    client.shutdown_send();
    auto got = client.drain();
    EXPECT_EQ(got.end, End::eof);
    // echo: and hello are 5 bytes each; with the download of 1048576 that makes 1048586.
    ASSERT_EQ(got.bytes.size(), 10 + download);
    EXPECT_EQ(got.bytes.substr(0, 10), "echo:hello");

    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(revision(), rev + 2);
    EXPECT_EQ(info().bytes_up, 5u);
    EXPECT_EQ(info().bytes_down, 10 + download);
    EXPECT_EQ(info().last_error, std::nullopt);
    // finish alone means the sending side ended normally, with no reset or stop recorded.
    EXPECT_EQ(m_route->log->get(), std::vector<std::string>{"finish"});
}

TEST_F(ForwardQuic, ServesTheIpv6LoopbackToo) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    start(Server::echo());
    Client client(m_local, true);
    ASSERT_TRUE(client.connected());
    client.send("over six");
    client.shutdown_send();
    EXPECT_EQ(client.drain().bytes, "over six");
}

TEST_F(ForwardQuic, MachineEndingFirstLetsTheClientGoOnSending) {
    std::promise<std::string> received;
    start([&](int fd) {
        write_fd(fd, "bye");
        ::shutdown(fd, SHUT_WR);
        // Reads on after its own shutdown, so the value is set only when the client's end arrives.
        received.set_value(drain_fd(fd).bytes);
    });
    Client client(m_local);
    EXPECT_EQ(client.read_n(3), "bye");
    // End of file arrives while the client's own sending side is still open.
    EXPECT_EQ(client.drain(300ms).end, End::eof);
    client.send("still here");
    client.shutdown_send();
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "still here");
    ASSERT_TRUE(eventually([&] { return settled(); }));
    // A clean end: the socket closed normally, with no reset behind the end of file.
    EXPECT_EQ(client.drain(300ms).end, End::eof);
}

TEST_F(ForwardQuic, ClosingTheForwardMidDownloadResetsTheClient) {
    start([](int fd) { pour(fd, SIZE_MAX); });
    Client client(m_local);
    // Enough bytes to prove that the download is running before the forward is closed.
    EXPECT_EQ(client.read_n(100'000).size(), 100'000u);
    const auto rev = revision();
    // Kept before the close, because the forward then leaves the table and info() would have no
    // row to read.
    const auto stats = m_fwd->shared()->forwards.at("f1").stats;
    m_fwd->close("f1");
    EXPECT_EQ(client.drain().end, End::reset);
    ASSERT_TRUE(eventually([&] { return stats->active.load() == 0; }));
    // One for the close, one for the connection's end.
    EXPECT_EQ(revision(), rev + 2);
    EXPECT_EQ(stats->last_error(), std::nullopt);
}

TEST_F(ForwardQuic, RemovingTheMachineWhilePumpingResetsSilently) {
    core::log::Capture logs;
    start([](int fd) { pour(fd, SIZE_MAX); });
    Client client(m_local);
    EXPECT_EQ(client.read_n(100'000).size(), 100'000u);
    // An empty list drops the machine, which closes its gateway's connection; the forward's own
    // entry is untouched.
    m_fwd->set_machines({});
    EXPECT_EQ(client.drain().end, End::reset);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    for (const auto& r : logs.records()) {
        EXPECT_FALSE(r.message.starts_with("forwarded connection reset") || r.message.starts_with("forward refused"))
            << r.message;
    }
    EXPECT_EQ(info().last_error, std::nullopt);
    // The stream's log stays empty here, unlike the pump failure test, where a reset and a stop
    // are recorded.
    EXPECT_TRUE(m_route->log->get().empty());

    // The forward stays; its next connection finds no machine.
    Client next(m_local);
    // The listener still accepts, so the client connects and is then reset when no machine is
    // found for it.
    EXPECT_EQ(next.drain().end, End::reset);
    ASSERT_TRUE(eventually([&] { return info().last_error.has_value(); }));
    EXPECT_EQ(info().last_error, "the machine is no longer paired");
}

TEST_F(ForwardQuic, AFailedOpenIsShownUntilAnOpenSucceeds) {
    core::log::Capture logs;
    start(Server::echo());
    m_route->fail_with(LinkError::context("dialling the gateway", LinkError::of("relay said no")));
    {
        Client client(m_local);
        EXPECT_EQ(client.drain().end, End::reset);
    }
    // Waits for both: the count and the error need not change in the same instant.
    ASSERT_TRUE(eventually([&] { return settled() && info().last_error.has_value(); }));
    EXPECT_EQ(info().last_error, "dialling the gateway: relay said no");
    auto refused = logs.find("forward refused: dialling the gateway: relay said no");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, core::log::Level::debug);
    // The machine field carries the host's name, box, not its id m.
    EXPECT_EQ(refused[0].field("machine"), "box");
    EXPECT_EQ(refused[0].field("remote"), std::to_string(m_server->port()));

    m_route->fail_with(std::nullopt);
    const auto rev = revision();
    Client client(m_local);
    client.send("works");
    client.shutdown_send();
    EXPECT_EQ(client.drain().bytes, "works");
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(info().last_error, std::nullopt);
    EXPECT_EQ(revision(), rev + 3);  // start, cleared error, end
}

TEST_F(ForwardQuic, RemovalBeforeTheStreamOpensFailsTheOpenWithMachineRemoved) {
    start(Server::echo());
    // Holds the open back, and the count of 1 shows it has begun, so the removal falls between its
    // start and its end.
    m_route->hold(true);
    Client client(m_local);
    ASSERT_TRUE(eventually([&] { return m_route->opens.load() == 1; }));
    m_fwd->set_machines({});
    EXPECT_EQ(client.drain().end, End::reset);
    ASSERT_TRUE(eventually([&] { return settled() && info().last_error.has_value(); }));
    // Shown as an error, while a removal during pumping leaves none: here the open itself failed.
    EXPECT_EQ(info().last_error, "machine removed");
}

TEST_F(ForwardQuic, APumpFailureResetsAndStopsTheStreamAndResetsTheClient) {
    core::log::Capture logs;
    start([](int fd) {
        write_fd(fd, "first");
        // Gives first time to reach the client, as a reset can discard bytes not yet delivered.
        std::this_thread::sleep_for(100ms);
        // Linger on with time 0 makes close send a reset instead of a normal end.
        linger off{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::shutdown(fd, SHUT_RD);
    });
    Client client(m_local);
    EXPECT_EQ(client.read_n(5), "first");
    EXPECT_EQ(client.drain().end, End::reset);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    auto reset = logs.find("forwarded connection reset: stream read failed: Connection reset by peer");
    EXPECT_EQ(reset.size(), 1u);
    // Both halves of the stream are ended, the sending one by reset and the receiving one by stop.
    EXPECT_EQ(m_route->log->get(), (std::vector<std::string>{"reset 0", "stop 0"}));
    // last_error is for opens that fail; a break while pumping goes to the log alone.
    EXPECT_EQ(info().last_error, std::nullopt);
}

// Large reads and writes that go on without waiting while the kernel lets them: a burst
// still arrives whole and in order both ways, is counted, and the client's end after it
// still finishes the stream.
TEST_F(ForwardQuic, ALargeBurstArrivesWholeAndInOrderBothWaysAndTheEndFollowsIt) {
    start(Server::echo());
    Client client(m_local);
    // 25165824 bytes, so the burst takes many reads and writes.
    const std::string burst = numbered_bytes(24 << 20);
    expect_echoed_whole(client.fd(), burst);
    client.shutdown_send();
    // The burst was read in full already, so the end is all that may remain.
    auto rest = client.drain();
    EXPECT_EQ(rest.end, End::eof);
    EXPECT_EQ(rest.bytes, "");
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(info().bytes_up, burst.size());
    EXPECT_EQ(info().bytes_down, burst.size());
    EXPECT_EQ(m_route->log->get(), std::vector<std::string>{"finish"});
}

// A client that does not read stalls only its own connection.
TEST_F(ForwardQuic, ASlowReaderStallsOnlyItsOwnConnection) {
    auto server = std::make_shared<PourOrEcho>();
    start(server->handler());
    expect_a_slow_reader_stalls_only_itself(m_local, *server, [&] { return info().bytes_down; });
}

// The accept loop, started directly on a listener that the test controls.

class FailingListener final : public gw_net::forward::Listener {
public:
    FailingListener(std::optional<asio::ip::tcp::acceptor> inner, asio::ip::tcp::endpoint address, int failures,
                    std::shared_ptr<std::atomic<bool>> dropped)
        : m_inner(std::move(inner)), m_address(address), m_failures(failures), m_dropped(std::move(dropped)) {}
    // Tells the test when the loop lets go of this listener, as it does to bind again.
    ~FailingListener() override { *m_dropped = true; }

    std::expected<asio::ip::tcp::endpoint, std::error_code> local_address() const override {
        if (m_no_address) return std::unexpected(std::error_code(EBADF, std::system_category()));
        return m_address;
    }
    asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> accept() override {
        // The first m_failures calls fail at once, with no waiting of their own, and later ones go
        // to the real acceptor if there is one.
        if (m_failures > 0) {
            --m_failures;
            failed_at = std::chrono::steady_clock::now().time_since_epoch().count();
            co_return std::unexpected(std::error_code(EMFILE, std::system_category()));
        }
        if (!m_inner) {
            // No socket behind it: wait until cancelled.
            auto executor = co_await asio::this_coro::executor;
            // Stands for an accept with no client: the hour is not meant to pass, and cancelling
            // the wait returns its error.
            asio::steady_timer forever(executor, std::chrono::hours(1));
            auto [ec] = co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            co_return std::unexpected(ec ? ec : asio::error::operation_aborted);
        }
        auto [ec, socket] = co_await m_inner->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ec);
        // Read before the socket is moved away, so the test can query options on the loop's own
        // descriptor.
        accepted_fd = socket.native_handle();
        co_return std::move(socket);
    }

    bool m_no_address = false;
    std::atomic<int> accepted_fd{-1};  // of the last connection handed out
    std::atomic<std::chrono::steady_clock::rep> failed_at{0};  // of the last failure

private:
    std::optional<asio::ip::tcp::acceptor> m_inner;
    asio::ip::tcp::endpoint m_address;
    int m_failures;
    std::shared_ptr<std::atomic<bool>> m_dropped;
};

class AcceptLoop : public ::testing::Test {
protected:
    // Relies on m_route being declared before m_fwd, so that the route exists when the forwarder
    // is created.
    AcceptLoop() : m_fwd(Forwarder::create({Host{"m", "box", pairing_text(), std::nullopt}}, m_route, timing())) {}

    static Timing timing() {
        Timing t;
        // Ten pauses of 5 ms take about 50 ms, where the real 100 ms would take a second.
        t.accept_pause = std::chrono::milliseconds(5);
        return t;
    }

    // Starts the loop on `listener`; the future is ready once the loop has ended.
    std::future<void> run(std::unique_ptr<gw_net::forward::Listener> listener, std::uint16_t remote) {
        // Each run subscribes anew and starts from the current value, so tests that reuse m_stop
        // set it back to false first.
        auto loop = gw_net::forward::accept_loop(std::move(listener), "m", m_fwd.shared(), m_stats, m_stop.subscribe(), remote);
        return test_support::spawn_future(core::runtime::executor(), std::move(loop));
    }

    std::shared_ptr<FakeQuicRoute> m_route = std::make_shared<FakeQuicRoute>();
    Forwarder m_fwd;
    // Uses the forwarder's revision without being in its table, so errors are read from here and
    // not through list_rev.
    std::shared_ptr<gw_net::forward::Stats> m_stats = std::make_shared<gw_net::forward::Stats>(m_fwd.shared()->revision);
    core::WatchSender<bool> m_stop = core::watch(false).first;
    std::shared_ptr<std::atomic<bool>> m_dropped = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(AcceptLoop, RebindsOnTheTenthConsecutiveFailureNotTheNinth) {
    // With 9 failures the tenth accept succeeds on the first listener; with 10 the loop drops it
    // and binds the address anew.
    for (int failures : {9, 10}) {
        SCOPED_TRACE(failures);
        core::log::Capture logs;
        Server echo(Server::echo());
        auto acceptor = gw_net::forward::listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        ASSERT_TRUE(acceptor);
        // Read before the acceptor is moved, since the listener and the client both need it.
        const auto address = acceptor->local_endpoint();
        *m_dropped = false;
        auto ended = run(std::make_unique<FailingListener>(std::move(*acceptor), address, failures, m_dropped), echo.port());
        ASSERT_TRUE(eventually([&] { return logs.find("accept failed: Too many open files (os error 24)").size() ==
                                            static_cast<std::size_t>(failures); }));
        const bool rebound = failures == 10;
        if (rebound) {
            ASSERT_TRUE(eventually([&] { return !logs.find("forward listening again").empty(); }));
        }
        Client client(address.port());
        client.send("through");
        client.shutdown_send();
        EXPECT_EQ(client.drain().bytes, "through");
        // Both rounds serve the client, so this flag tells them apart: by now a rebind has
        // destroyed the first listener.
        EXPECT_EQ(m_dropped->load(), rebound);
        auto again = logs.find("forward listening again");
        ASSERT_EQ(again.size(), rebound ? 1u : 0u);
        if (rebound) {
            EXPECT_EQ(again[0].field("remote"), std::to_string(echo.port()));
            EXPECT_EQ(again[0].field("addr"), fmt::format("127.0.0.1:{}", address.port()));
        }
        EXPECT_EQ(logs.find("accept failed: Too many open files (os error 24)")[0].field("remote"),
                  std::to_string(echo.port()));
        m_stop.send(true);
        EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
        // Stop would otherwise stay true and could end the next round's loop early.
        m_stop.send(false);
    }
}

TEST_F(AcceptLoop, AcceptedSocketsGetNoDelayAndAZeroLingerTime) {
    Server echo(Server::echo());
    auto acceptor = gw_net::forward::listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(acceptor);
    const auto address = acceptor->local_endpoint();
    auto raw = std::make_unique<FailingListener>(std::move(*acceptor), address, 0, m_dropped);
    // The loop owns the listener once it runs; the raw pointer is good only until the loop lets go
    // of it.
    auto* listener = raw.get();
    auto ended = run(std::move(raw), echo.port());
    Client client(address.port());
    client.send("x");
    EXPECT_EQ(client.read_n(1), "x");  // the connection is open and pumping
    const int fd = listener->accepted_fd.load();
    ASSERT_GE(fd, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    ::linger lingering{};
    len = sizeof lingering;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, &len), 0);
    EXPECT_EQ(lingering.l_onoff, 1);
    // A zero linger makes an early close reset the client. The clean end below still has to arrive
    // as end of file.
    EXPECT_EQ(lingering.l_linger, 0);
    client.shutdown_send();
    EXPECT_EQ(client.drain().end, End::eof);
    m_stop.send(true);
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

TEST_F(AcceptLoop, ARebindFindingThePortTakenRetriesEachSecondAndKeepsTheError) {
    core::log::Capture logs;
    Server echo(Server::echo());
    const std::uint16_t port = free_port();
    auto other = std::make_unique<Holder>("127.0.0.1", port);
    ASSERT_TRUE(other->ok());
    asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), port);
    // No acceptor and ten failures take the loop straight to its rebind, which meets the port held
    // above.
    auto ended = run(std::make_unique<FailingListener>(std::nullopt, address, 10, m_dropped), echo.port());

    const std::string taken = fmt::format("listening on localhost:{} again: Address already in use (os error 98)", port);
    ASSERT_TRUE(eventually([&] { return m_stats->last_error() == taken; }));
    const auto rev = m_fwd.shared()->revision->get();
    // Longer than the one-second wait, so at least one more attempt falls inside.
    std::this_thread::sleep_for(1500ms);
    // Retried, but the same text does not raise the revision again.
    EXPECT_EQ(m_fwd.shared()->revision->get(), rev);
    EXPECT_TRUE(logs.find("forward listening again").empty());

    const auto freed = std::chrono::steady_clock::now();
    other.reset();
    ASSERT_TRUE(eventually([&] { return !logs.find("forward listening again").empty(); }, 3s));
    // The next attempt is at most a second away; the rest is slack.
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 1500ms);
    EXPECT_EQ(m_stats->last_error(), taken);

    // A connection that opens its stream clears it.
    Client client(port);
    client.send("back");
    client.shutdown_send();
    EXPECT_EQ(client.drain().bytes, "back");
    ASSERT_TRUE(eventually([&] { return m_stats->last_error() == std::nullopt; }));
    m_stop.send(true);
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

TEST_F(AcceptLoop, StopEndsAPausedLoopAfterItsPauseAndARebindWaitAtOnce) {
    // The real pause of 100 ms, which does not watch stop.
    {
        Timing real;
        // A default Timing holds the real pause, which replaces the fixture's 5 ms.
        m_fwd.shared()->timing.accept_pause = real.accept_pause;
        // One failure is short of the ten that lead to a rebind, so port 1 is not bound.
        auto raw = std::make_unique<FailingListener>(std::nullopt, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 1), 1, m_dropped);
        auto* listener = raw.get();
        auto ended = run(std::move(raw), 9);
        // failed_at is 0 until the accept fails, so the stop is sent when the pause is starting or
        // under way.
        ASSERT_TRUE(eventually([&] { return listener->failed_at.load() != 0; }));
        const std::chrono::steady_clock::time_point failed_at{std::chrono::steady_clock::duration(listener->failed_at.load())};
        m_stop.send(true);
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
        // 95 and not 100 leaves 5 ms for timer and clock rounding.
        EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 95ms);
    }
    // Waiting a second between attempts to bind again: stop ends it at once.
    {
        m_stop.send(false);
        const std::uint16_t port = free_port();
        Holder other("127.0.0.1", port);
        auto ended = run(std::make_unique<FailingListener>(std::nullopt, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                           10, m_dropped),
                         9);
        // The error shows that a bind has failed, so the loop is in the wait between attempts.
        ASSERT_TRUE(eventually([&] { return m_stats->last_error().has_value(); }));
        const auto stopped = std::chrono::steady_clock::now();
        m_stop.send(true);
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
        // Half the one-second wait, so sitting out a full wait would fail.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
    }
}

// A listener with one connection ready at once (handed out without waiting), then none.
class ReadyListener final : public gw_net::forward::Listener {
public:
    ReadyListener(asio::ip::tcp::socket ready, std::shared_ptr<std::atomic<bool>> taken)
        : m_ready(std::move(ready)), m_taken(std::move(taken)) {}
    std::expected<asio::ip::tcp::endpoint, std::error_code> local_address() const override {
        return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 1);
    }
    asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> accept() override {
        if (m_ready) {
            *m_taken = true;
            // exchange empties m_ready, so the next accept waits instead of handing out a
            // moved-from socket.
            co_return std::move(*std::exchange(m_ready, std::nullopt));
        }
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer forever(executor, std::chrono::hours(1));
        auto [ec] = co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::unexpected(ec ? ec : asio::error::operation_aborted);
    }

private:
    std::optional<asio::ip::tcp::socket> m_ready;
    std::shared_ptr<std::atomic<bool>> m_taken;
};

TEST_F(AcceptLoop, PicksAtRandomBetweenAConnectionAndStopReadyTogether) {
    auto acceptor = gw_net::forward::listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(acceptor);
    int taken_rounds = 0;
    constexpr int rounds = 40;
    for (int i = 0; i < rounds; ++i) {
        Client client(acceptor->local_endpoint().port());
        asio::ip::tcp::socket accepted = acceptor->accept();
        auto taken = std::make_shared<std::atomic<bool>>(false);
        // True before the loop starts, so stop and the connection are ready in the same pass.
        auto stop = core::watch(true).first;
        auto loop = gw_net::forward::accept_loop(std::make_unique<ReadyListener>(std::move(accepted), taken), "m",
                                                 m_fwd.shared(), m_stats, stop.subscribe(), 9);
        auto ended = test_support::spawn_future(core::runtime::executor(), std::move(loop));
        // The loop ends in either case: after taking the connection it meets a pending accept and
        // a stop still true.
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
        taken_rounds += *taken ? 1 : 0;
    }
    // Taking the first ready branch every time would give 0 or 40.
    EXPECT_GT(taken_rounds, 0);
    // With even odds, 40 equal picks come up about twice in 2^40 runs, so chance hardly fails
    // this.
    EXPECT_LT(taken_rounds, rounds);
}

TEST_F(AcceptLoop, AListenerWithoutAnAddressWarnsAndEnds) {
    core::log::Capture logs;
    auto listener = std::make_unique<FailingListener>(std::nullopt, asio::ip::tcp::endpoint(), 0, m_dropped);
    // Set before the loop gets the listener, since the flag is a plain bool and not atomic.
    listener->m_no_address = true;
    auto ended = run(std::move(listener), 3000);
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    auto warned = logs.find("forward listener has no address: Bad file descriptor (os error 9)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, core::log::Level::warn);
    EXPECT_EQ(warned[0].field("remote"), "3000");
}

} // namespace
