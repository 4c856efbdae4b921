// The QUIC route of port links over the scripted endpoint: the two request lines, the
// connection slot (one dial for concurrent opens, the stale and closed connections
// replaced, removal during a dial), the dial's failures, and the stream set-up's answers,
// refusals and limits.
#include "gw_net/forward_quic.hpp"

#include <test_support/asio.hpp>
#include <core/log.hpp>
#include <core/notify.hpp>
#include <core/runtime.hpp>
#include <p2p/testing/fake_endpoint.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace asio::experimental::awaitable_operators;
using gw_net::forward::Gateway;
using gw_net::forward::LinkError;
using gw_net::forward::PoolRoute;
using gw_net::forward::QuicLinkTiming;
using gw_net::forward::Upgraded;
using p2p::testing::FakeConnection;
using p2p::testing::FakeEndpoint;
using Opened = std::expected<Upgraded, LinkError>;

// This number appears in the expected error texts below, as in "net.connect 80: ...". No socket is
// opened for it, since the streams are fakes.
constexpr std::uint16_t k_port = 80;
// The ids 1 and 2 match those that quic_request_lines gives to "auth" and "net.connect", and the
// line feed ends each answer.
const std::string k_auth_ok = "{\"id\":1,\"result\":{\"ok\":true}}\n";
const std::string k_connect_ok = "{\"id\":2,\"result\":{}}\n";

std::string text_of(const std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the daemon does on one stream once both request lines are in.
enum class Act {
    accept,          // both answers, then "HELLO" in the same write
    malformed,       // a line that is not JSON
    end,             // the stream ends
    silent,          // nothing
    auth_only,       // the first answer only
    too_long,        // 65,537 bytes without a line feed
    close_conn,      // the peer closes the connection
    reset,           // the stream is reset
    auth_refused,    // -32002 "invalid token"
    connect_refused  // auth accepted, then -32000 "connection refused"
};

// The debug lines of failed attempts ("stream to gateway failed: ..."), each checked to
// name the machine. The test's logger takes debug lines.
std::vector<std::string> failed_attempts(const core::log::Capture& logs) {
    // Records keep their order, so the first entry belongs to the first attempt and the second to
    // the retry. Lines from other targets or with other texts are skipped.
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.target != "gw_net::forward" || !r.message.starts_with("stream to gateway failed: ")) continue;
        EXPECT_EQ(r.field("machine"), "m1");
        out.push_back(r.message);
    }
    return out;
}

// The two tests that count failed attempts call this before they make their Capture, as those
// lines are logged at debug level.
void take_debug_lines() { (void)core::log::install(core::log::Options{core::log::Filter::parse("debug").value(), false}); }

// Runs an open to its end (an expected of a stream is no default-constructible result).
Opened run(asio::awaitable<Opened> open) {
    // The optional gives block_on a result type that can be default-constructed. It is filled
    // whenever the coroutine returns, so the dereference below has a value. The inner awaitable is
    // taken by value and so lives in the coroutine's own frame.
    auto task = [](asio::awaitable<Opened> inner) -> asio::awaitable<std::optional<Opened>> {
        co_return co_await std::move(inner);
    };
    return std::move(*core::runtime::block_on(task(std::move(open))));
}

// One fake endpoint with a pool, a route and a gateway built on it. Members are initialised in the
// order they are declared, and that order matters: the pool needs the fake's bind function, and
// the route needs the pool and the timing.
struct Rig {
    std::shared_ptr<FakeEndpoint> fake = FakeEndpoint::create();
    std::shared_ptr<gw_net::EndpointPool> pool =
        gw_net::EndpointPool::from_key(p2p::SecretKey::generate(), fake->bind_fn());
    // The route shares this object, so a test can still change a limit after the Rig is built. The
    // first-answer limit (300 ms) is shorter than the whole set-up (1,000 ms), so a silent daemon
    // runs into the former, and one that answers "auth" alone runs into the latter.
    std::shared_ptr<QuicLinkTiming> timing = [] {
        auto t = std::make_shared<QuicLinkTiming>();
        t->dial = std::chrono::milliseconds(200);
        t->setup_with_token = t->setup_without_token = std::chrono::milliseconds(1'000);
        t->first_answer_with_token = t->first_answer_without_token = std::chrono::milliseconds(300);
        return t;
    }();
    std::shared_ptr<PoolRoute> route = std::make_shared<PoolRoute>(pool, timing);
    gw_protocol::EndpointKey machine = p2p::SecretKey::generate().public_key();
    std::shared_ptr<Gateway> gateway;

    // Passing nullopt gives a gateway without a token, which makes the request lines use the
    // account form of "auth".
    explicit Rig(std::optional<std::string> token = std::string("tok")) {
        gateway = std::make_shared<Gateway>("m1", "pairing", std::vector{url::Url::parse("https://r.relay.test/").value()},
                                            machine, std::move(token), std::nullopt);
    }

    // The exact bytes expected on the wire; their length also tells the scripted daemon how much
    // to wait for.
    std::string lines() const { return gw_net::forward::quic_request_lines(gateway->token(), k_port); }

    // The daemon's side of stream `stream` on the `conn`-th dialled connection.
    asio::awaitable<void> daemon(std::size_t conn, std::size_t stream, Act act) {
        // Indexes start at 0 and wait_connects takes a count, so connection 0 waits for one
        // connect and connection 1 for two.
        co_await fake->wait_connects(conn + 1);
        auto connection = fake->connections().at(conn);
        auto far = co_await connection->stream(stream);
        // Waiting for the full length of both lines proves that the second request is sent without
        // waiting for the answer to the first. A route that held it back would get no answer here.
        co_await far->wait_written(lines().size());
        switch (act) {
        // One send carries both answers and the port's first bytes, so the reader has to cut at
        // the second line feed and keep "HELLO" for the caller.
        case Act::accept: far->send(k_auth_ok + k_connect_ok + "HELLO"); break;
        case Act::malformed: far->send("not json\n"); break;
        case Act::end: far->finish(); break;
        case Act::silent: break;
        case Act::auth_only: far->send(k_auth_ok); break;
        // One byte more than 64 KiB (65,536), with no line feed that could end the reply.
        case Act::too_long: far->send(std::string(65'537, 'x')); break;
        case Act::close_conn: connection->close_by_peer(7, "daemon going away"); break;
        case Act::reset: far->reset(9); break;
        case Act::auth_refused:
            far->send("{\"id\":1,\"error\":{\"code\":-32002,\"message\":\"invalid token\"}}\n");
            break;
        case Act::connect_refused:
            far->send(k_auth_ok + "{\"id\":2,\"error\":{\"code\":-32000,\"message\":\"connection refused\"}}\n");
            break;
        }
    }

    // Entry i plays on stream 0 of connection i, one after the other. The list must have one entry
    // for each dial the open makes: a surplus entry would wait for a connect that does not come.
    asio::awaitable<void> script(std::vector<Act> acts) {
        for (std::size_t i = 0; i < acts.size(); ++i) co_await daemon(i, 0, acts[i]);
    }

    Opened open_with(std::vector<Act> acts) {
        auto task = [this](std::vector<Act> list) -> asio::awaitable<Opened> {
            // The && runs the open and the daemon side together and finishes when both have. The
            // script yields nothing, so the result is the open's alone.
            co_return co_await (route->open(gateway, k_port) && script(std::move(list)));
        };
        return run(task(std::move(acts)));
    }

    // Reads the gateway's slot under its lock, as an open may be changing it. The result is null
    // when the slot is empty; otherwise it is the fake's own object, so tests can compare it with
    // an entry of connections().
    std::shared_ptr<FakeConnection> cached() {
        auto task = [&]() -> asio::awaitable<std::shared_ptr<FakeConnection>> {
            auto held = co_await gateway->conn_lock().lock();
            auto* peer = dynamic_cast<gw_net::forward::PeerConnection*>(gateway->conn().get());
            co_return peer ? std::dynamic_pointer_cast<FakeConnection>(peer->handle()) : nullptr;
        };
        return core::runtime::block_on(task());
    }
};

TEST(QuicRequestLines, AuthThenNetConnectEachWithALineFeed) {
    // The quote inside the token must come out escaped, or the line would no longer be valid JSON.
    EXPECT_EQ(gw_net::forward::quic_request_lines(std::string("t\"k"), 8080),
              "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"t\\\"k\"}}\n"
              "{\"id\":2,\"method\":\"net.connect\",\"params\":{\"port\":8080}}\n");
    EXPECT_EQ(gw_net::forward::quic_request_lines(std::string(), 1),
              "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"\"}}\n"
              "{\"id\":2,\"method\":\"net.connect\",\"params\":{\"port\":1}}\n");
    // Only an absent token selects the account form. The port is the largest a 16-bit number can
    // hold.
    EXPECT_EQ(gw_net::forward::quic_request_lines(std::nullopt, 65535),
              "{\"id\":1,\"method\":\"auth\",\"params\":{\"account\":true}}\n"
              "{\"id\":2,\"method\":\"net.connect\",\"params\":{\"port\":65535}}\n");
}

TEST(QuicRoute, OpensAStreamAfterBothLinesAndKeepsTheBytesBehindTheAnswers) {
    Rig rig;
    auto opened = rig.open_with({Act::accept});
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(text_of(opened->buffered), "HELLO");
    auto connects = rig.fake->connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].peer.key, rig.machine);
    ASSERT_EQ(connects[0].peer.relays.size(), 1u);
    EXPECT_EQ(connects[0].peer.relays[0].href(), "https://r.relay.test/");
    auto conn = rig.fake->connections().at(0);
    auto far = conn->streams().at(0);
    // The daemon saw both lines before it answered anything, and nothing more.
    EXPECT_EQ(far->written(), rig.lines());
    // The halves carry the port's bytes.
    auto task = [&]() -> asio::awaitable<std::string> {
        // The string is a local of the coroutine, so the bytes that write_all is given stay alive
        // while it is suspended.
        std::string up = "to the port";
        auto wrote = co_await opened->send.write_all(std::as_bytes(std::span(up)));
        EXPECT_TRUE(wrote);
        far->send("from the port");
        std::vector<std::byte> buf(64);
        auto n = co_await opened->recv.read(buf);
        co_return n ? text_of(std::span(buf).first(*n)) : n.error();
    };
    EXPECT_EQ(core::runtime::block_on(task()), "from the port");
    EXPECT_EQ(far->written(), rig.lines() + "to the port");
    // A successful open leaves its connection in the slot for the next one.
    EXPECT_EQ(rig.cached(), conn);
}

TEST(QuicRoute, TwoOpensAtOnceMakeOneDialAndShareTheConnection) {
    Rig rig;
    std::optional<Opened> a, b;
    auto one = [&rig](std::optional<Opened>& out) -> asio::awaitable<void> {
        auto got = co_await rig.route->open(rig.gateway, k_port);
        out.emplace(std::move(got));
    };
    auto task = [&]() -> asio::awaitable<bool> {
        // Both daemon calls name connection 0, with streams 0 and 1. If the second open dialled
        // for itself, stream 1 would not appear there and its daemon side would be left waiting.
        co_await (one(a) && one(b) && rig.daemon(0, 0, Act::accept) && rig.daemon(0, 1, Act::accept));
        // Each result is checked twice: that the optional was filled, then that the open inside it
        // succeeded.
        co_return a && *a && b && *b;
    };
    EXPECT_TRUE(core::runtime::block_on(task()));
    EXPECT_EQ(rig.fake->connects().size(), 1u);
    EXPECT_EQ(rig.fake->connections().at(0)->streams().size(), 2u);
}

struct RefusalCase {
    std::string name;
    std::optional<std::string> token;
    Act act;
    std::string error;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// A refusal is an answer on a working connection: the open ends at once, without a
// second attempt, and the connection stays cached for the machine's other streams.
TEST_P(Refusals, EndTheOpenAtOnceAndKeepTheConnection) {
    const auto& c = GetParam();
    take_debug_lines();
    core::log::Capture logs;
    Rig rig(c.token);
    // A single act is enough, because a refusal must not lead to a second dial.
    auto opened = rig.open_with({c.act});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full(), c.error);
    // Exactly one failed attempt is logged, with the same text the caller receives.
    EXPECT_EQ(failed_attempts(logs), std::vector<std::string>{"stream to gateway failed: " + c.error});
    ASSERT_EQ(rig.fake->connects().size(), 1u);
    auto conn = rig.fake->connections().at(0);
    // No close reason means that neither side has closed the connection.
    EXPECT_FALSE(conn->close_reason());
    EXPECT_EQ(conn->streams().size(), 1u);
    EXPECT_EQ(rig.cached(), conn);
    // The next open reuses it.
    auto task = [&]() -> asio::awaitable<bool> {
        // Connection 0 again, but stream 1: the refused open used up stream 0.
        auto next = co_await (rig.route->open(rig.gateway, k_port) && rig.daemon(0, 1, Act::accept));
        co_return next.has_value();
    };
    EXPECT_TRUE(core::runtime::block_on(task()));
    EXPECT_EQ(rig.fake->connects().size(), 1u);
}

// The same -32002 answer reads differently by form: with a token it becomes a fixed sentence about
// the pairing token, without one the daemon's message and code are passed on, as "invalid token
// (-32002)".
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(RefusalCase{"TokenRefused", std::string("tok"), Act::auth_refused,
                                  "the gateway rejected the pairing token"},
                      RefusalCase{"AccountRefused", std::nullopt, Act::auth_refused, "invalid token (-32002)"},
                      RefusalCase{"PortRefused", std::string("tok"), Act::connect_refused,
                                  "net.connect 80: connection refused (-32000)"}),
    [](const auto& info) { return info.param.name; });

struct SetupCase {
    std::string name;
    Act act;
    std::string error;  // the second attempt's; empty: starts with "net.connect 80: "
};

class SetupFailures : public ::testing::TestWithParam<SetupCase> {};

// Other set-up failures try once more on a newly dialled connection; the failed one is
// closed with "redial" and the second attempt's error is returned.
TEST_P(SetupFailures, RetryOnceOnANewConnection) {
    const auto& c = GetParam();
    take_debug_lines();
    core::log::Capture logs;
    Rig rig;
    // The act is given twice, once for each connection, so that the retry fails the same way and
    // its error can be checked.
    auto opened = rig.open_with({c.act, c.act});
    ASSERT_FALSE(opened);
    // One debug line for each failed attempt, the last with the error returned.
    auto lines = failed_attempts(logs);
    // Two lines mean one retry and no third attempt.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "stream to gateway failed: " + opened.error().full());
    if (c.error.empty()) {
        EXPECT_TRUE(opened.error().full().starts_with("net.connect 80: ")) << opened.error().full();
    } else {
        EXPECT_EQ(opened.error().full(), c.error);
    }
    ASSERT_EQ(rig.fake->connects().size(), 2u);
    // The connection of the first attempt must be closed by the time the open returns, whatever
    // made it fail.
    auto first = rig.fake->connections().at(0)->close_reason();
    ASSERT_TRUE(first);
    // In the close_conn case the peer had already closed the connection, so the local "redial"
    // reason is not asked for there.
    if (c.act != Act::close_conn) {
        EXPECT_EQ(first->kind, p2p::CloseReason::Kind::local);
        EXPECT_EQ(first->code, 0u);
        EXPECT_EQ(first->reason, "redial");
    }
}

// Two cases differ only in how far the daemon gets. Silent misses the first-answer limit at 300
// ms; auth_only meets it and then runs out the whole 1,000 ms set-up. For StreamReset the empty
// error means that just the prefix of the text is checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFailures,
    ::testing::Values(SetupCase{"Malformed", Act::malformed, "gateway sent a malformed reply"},
                      SetupCase{"EndOfStream", Act::end, "net.connect 80: stream ended before the reply"},
                      SetupCase{"NoAuthReply", Act::silent, "no auth reply in time"},
                      SetupCase{"NoSecondReply", Act::auth_only, "gateway did not answer in time"},
                      SetupCase{"TooLong", Act::too_long, "gateway reply too long"},
                      SetupCase{"ConnectionClosed", Act::close_conn,
                                "closed by the peer with code 7: daemon going away"},
                      SetupCase{"StreamReset", Act::reset, ""}),
    [](const auto& info) { return info.param.name; });

// Each form of "auth" has its own pair of limits: here the token's first-answer limit is
// far shorter than its whole set-up, and the account's whole set-up far shorter than its
// first-answer limit, so the text tells which limit ended the silent daemon's attempts.
TEST(QuicRoute, TheTokenAndTheAccountFormsKeepTheirOwnLimits) {
    for (auto [token, error] : {std::pair<std::optional<std::string>, std::string>{"tok", "no auth reply in time"},
                                {std::nullopt, "gateway did not answer in time"}}) {
        SCOPED_TRACE(error);
        Rig rig(token);
        // With a token each attempt should end at 100 ms, about 200 ms for both; with the account
        // form at 300 ms, about 600 ms for both. A route that used the wrong 5,000 ms limit would
        // give the other text or pass the 4,000 ms bound below.
        rig.timing->first_answer_with_token = std::chrono::milliseconds(100);
        rig.timing->setup_with_token = std::chrono::milliseconds(5'000);
        rig.timing->first_answer_without_token = std::chrono::milliseconds(5'000);
        rig.timing->setup_without_token = std::chrono::milliseconds(300);
        const auto start = std::chrono::steady_clock::now();
        auto opened = rig.open_with({Act::silent, Act::silent});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().full(), error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4'000));
    }
}

TEST(QuicRoute, ASecondAttemptThatWorksReturnsItsStream) {
    Rig rig;
    // The first connection gets the malformed line and the redialled one a full answer, so the
    // caller sees no trace of the failure.
    auto opened = rig.open_with({Act::malformed, Act::accept});
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(rig.fake->connects().size(), 2u);
    // The slot must hold the second connection, not the one that failed.
    EXPECT_EQ(rig.cached(), rig.fake->connections().at(1));
}

TEST(QuicRoute, AConnectionTheDaemonClosedIsReplacedAtTheNextOpen) {
    Rig rig;
    ASSERT_TRUE(rig.open_with({Act::accept}));
    // The close comes after the first open has finished, so the slot still holds this connection
    // when the next open starts.
    rig.fake->connections().at(0)->close_by_peer(0, "restarting");
    auto task = [&]() -> asio::awaitable<bool> {
        // Connection 1, stream 0: the next open has to dial again before the daemon can answer.
        auto next = co_await (rig.route->open(rig.gateway, k_port) && rig.daemon(1, 0, Act::accept));
        co_return next.has_value();
    };
    EXPECT_TRUE(core::runtime::block_on(task()));
    EXPECT_EQ(rig.fake->connects().size(), 2u);
    EXPECT_EQ(rig.cached(), rig.fake->connections().at(1));
}

// What the fake endpoint is told to do and the text that must come of it. A bind_failure stops the
// dial before connect matters, and online is what the endpoint reports about its relay.
struct DialCase {
    std::string name;
    std::optional<std::string> bind_failure;
    FakeEndpoint::Connect connect;
    bool online;
    std::string error;
};

class DialFailures : public ::testing::TestWithParam<DialCase> {};

// A dial that fails ends the open at once, with the slot left empty.
TEST_P(DialFailures, EndTheOpenAtOnce) {
    const auto& c = GetParam();
    Rig rig;
    // The fake is scripted before the open, which is what sets off the bind and the connect.
    if (c.bind_failure) rig.fake->script_bind_failure(*c.bind_failure);
    rig.fake->script_connect(c.connect, "no such peer");
    rig.fake->set_online(c.online);
    // The open runs without a daemon side, since no stream comes into being and a script would
    // have nothing to answer.
    auto opened = run(rig.route->open(rig.gateway, k_port));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full(), c.error);
    // One connect at most shows there was no retry. The bound is not an exact 1 because a failed
    // bind leaves no endpoint to connect with.
    EXPECT_LE(rig.fake->connects().size(), 1u);
    EXPECT_EQ(rig.cached(), nullptr);
}

// The first two cases hang alike until the 200 ms dial limit; the online flag alone decides
// whether the gateway or the relay is blamed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialFailures,
    ::testing::Values(
        DialCase{"TimedOutOnline", std::nullopt, FakeEndpoint::Connect::hang, true, "dialling the gateway timed out"},
        DialCase{"TimedOutOffline", std::nullopt, FakeEndpoint::Connect::hang, false,
                 "the relay is unreachable or did not admit this device"},
        DialCase{"Refused", std::nullopt, FakeEndpoint::Connect::fail, true, "dialling the gateway: no such peer"},
        DialCase{"NoEndpoint", std::string("no relay answers"), FakeEndpoint::Connect::succeed, true,
                 "binding the peer-to-peer endpoint: no relay answers"}),
    [](const auto& info) { return info.param.name; });

TEST(QuicRoute, AMachineRemovedByTheEndOfTheDialClosesTheNewConnection) {
    Rig rig;
    // Removal is marked before the dial begins, yet a connection is still made, as the lookup
    // below relies on. The mark takes effect once the dial is done, and the new connection is
    // closed instead of stored.
    rig.gateway->set_removed();
    auto got = core::runtime::block_on(Gateway::connection(rig.gateway, rig.pool, nullptr, rig.timing));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), "machine removed");
    auto reason = rig.fake->connections().at(0)->close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->reason, "machine removed");
    EXPECT_EQ(rig.cached(), nullptr);
}

// An endpoint whose connects complete only when the test lets them.
class GatedEndpoint final : public p2p::Endpoint {
public:
    const gw_protocol::EndpointKey& id() const override { return m_id; }
    void insert_relay(const p2p::RelayNode&) override {}
    void network_change() override {}
    bool is_online() const override { return true; }
    asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> connect(p2p::PeerAddress peer, std::string alpn,
                                                                             std::vector<std::string>) override {
        // Counted before the wait at the gate, so the test can see that a dial is under way while
        // it is still held back.
        ++connects;
        if (auto woken = co_await m_gate.notified(); !woken) co_return std::unexpected(p2p::Error::closed());
        auto made = std::make_shared<FakeConnection>(peer.key, alpn);
        // Stored before the coroutine returns, so the test can read it once the dial's future is
        // ready.
        connection = made;
        co_return made;
    }
    asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> accept() override {
        co_return std::unexpected(p2p::Error::closed());
    }
    void open_gate() { m_gate.notify_one(); }

    // Atomic because the dial runs on the runtime's executor while the test's own thread polls the
    // count.
    std::atomic<int> connects{0};
    std::shared_ptr<FakeConnection> connection;  // written before the gate's dial returns

private:
    gw_protocol::EndpointKey m_id{};
    core::Notify m_gate;
};

TEST(QuicRoute, AMachineRemovedWhileTheDialRunsClosesTheNewConnection) {
    Rig rig;
    auto endpoint = std::make_shared<GatedEndpoint>();
    auto pool = gw_net::EndpointPool::around(endpoint);
    // Started as a future rather than with block_on, which leaves this thread free to remove the
    // machine in the middle of the dial.
    auto dialling = test_support::spawn_future(core::runtime::executor(),
                                   Gateway::connection(rig.gateway, pool, nullptr, rig.timing));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 2 ms until the dial has reached the gate; the 10 s limit turns a dial that does
    // not start into a failed assertion instead of a hang.
    while (endpoint->connects.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(endpoint->connects.load(), 1);
    // The order matters: with the gate opened first, the dial could finish and be stored before
    // the removal is marked.
    rig.gateway->set_removed();
    endpoint->open_gate();
    // Waits for the dial to end, after which the endpoint's connection can be read.
    auto got = dialling.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), "machine removed");
    ASSERT_TRUE(endpoint->connection);
    auto reason = endpoint->connection->close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->reason, "machine removed");
    EXPECT_EQ(rig.cached(), nullptr);
}

TEST(QuicRoute, TheSlotIsClosedWithMachineRemovedThroughItsInterface) {
    Rig rig;
    ASSERT_TRUE(rig.open_with({Act::accept}));
    auto task = [&]() -> asio::awaitable<void> {
        auto held = co_await rig.gateway->conn_lock().lock();
        // The exchange empties the slot while the lock is held, so an open that takes the lock
        // afterwards cannot pick up the connection being closed. An empty slot is simply passed
        // over.
        if (auto conn = std::exchange(rig.gateway->conn(), nullptr)) conn->close(0, "machine removed");
    };
    core::runtime::block_on(task());
    auto reason = rig.fake->connections().at(0)->close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->reason, "machine removed");
}

} // namespace
