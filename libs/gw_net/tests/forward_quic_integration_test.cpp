// The QUIC route of port links against the fake daemon in its own process, through a
// spawned kestrafin-relay: streams to a loopback port, refusals that leave the
// connection and its other streams alone, the daemon's scripted answers to
// "net.connect", two opens at once sharing one dial, a daemon that offers only the second
// protocol id, a daemon that went away, and both dial time-out texts.
#include "gw_net/forward_quic.hpp"

#include "relay_daemon.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>
#include <gw_protocol/pairing.hpp>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using gw_net::forward::Gateway;
using gw_net::forward::PoolRoute;
using gw_net::forward::QuicLinkTiming;
using gw_net::forward::Upgraded;
using test_support::Process;
constexpr auto k_wait = 20s;
constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A loopback port that greets every connection with `greeting` (nothing by default) and
// then echoes what it receives.
class EchoPort {
public:
    explicit EchoPort(std::string greeting = {})
        : m_greeting(std::move(greeting)), m_acceptor(core::runtime::executor(), {asio::ip::address_v4::loopback(), 0}) {
        core::runtime::spawn(accept_loop(this));
    }
    ~EchoPort() {
        std::error_code ignored;
        m_acceptor.close(ignored);
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    static asio::awaitable<void> accept_loop(EchoPort* self) {
        for (;;) {
            auto [ec, socket] = co_await self->m_acceptor.async_accept(k_tuple);
            if (ec) co_return;
            core::runtime::spawn(echo(std::make_shared<asio::ip::tcp::socket>(std::move(socket)), self->m_greeting));
        }
    }
    static asio::awaitable<void> echo(std::shared_ptr<asio::ip::tcp::socket> socket, std::string greeting) {
        if (!greeting.empty()) {
            auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(greeting), k_tuple);
            (void)n;
            if (ec) co_return;
        }
        std::vector<char> chunk(16 * 1024);
        for (;;) {
            auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), k_tuple);
            if (ec) co_return;
            auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(chunk.data(), n), k_tuple);
            (void)wn;
            if (wec) co_return;
        }
    }
    std::string m_greeting;
    asio::ip::tcp::acceptor m_acceptor;
};

// A port nothing listens on.
std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

std::string text_of(std::span<const std::byte> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Writes `text` through the stream and reads the same number of bytes back (the buffered
// ones first).
std::string round_trip(Upgraded& up, const std::string& text) {
    auto task = [&]() -> asio::awaitable<std::string> {
        auto wrote = co_await up.send.write_all(std::as_bytes(std::span(text)));
        if (!wrote) co_return "write: " + wrote.error();
        std::string got = text_of(up.buffered);
        up.buffered.clear();
        std::vector<std::byte> buf(4096);
        while (got.size() < text.size()) {
            auto n = co_await up.recv.read(buf);
            if (!n) co_return got + " read: " + n.error();
            if (*n == 0) co_return got + " (end)";
            got += text_of(std::span(buf).first(*n));
        }
        co_return got;
    };
    return core::runtime::block_on(task());
}

class QuicDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        auto failed = programs.start(dir.path());
        ASSERT_FALSE(failed) << *failed;
        relay_url = programs.relay_url;
        machine = programs.machine;
        token = programs.token;
        timing->dial = 3s;
        timing->first_answer_with_token = timing->first_answer_without_token = 1500ms;
    }

    // A daemon of its own for each call, with a fresh recording.
    void serve(const std::string& script_json = "{}") {
        std::filesystem::remove(programs.recording());
        ASSERT_TRUE(programs.serve(script_json)) << programs.daemon->output();
    }

    // How many streams the daemon saw begin, by their "auth" lines.
    std::size_t auths() const {
        std::ifstream in(programs.recording());
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        std::size_t n = 0;
        for (auto at = text.find("\"method\":\"auth\""); at != std::string::npos;
             at = text.find("\"method\":\"auth\"", at + 1))
            ++n;
        return n;
    }

    std::shared_ptr<Gateway> gateway(std::optional<std::string> with_token) {
        return std::make_shared<Gateway>("m1", "pairing", std::vector{url::Url::parse(relay_url).value()}, machine,
                                         std::move(with_token), std::nullopt);
    }

    std::expected<Upgraded, gw_net::forward::LinkError> open(const std::shared_ptr<Gateway>& to, std::uint16_t port) {
        auto task = [](std::shared_ptr<PoolRoute> r, std::shared_ptr<Gateway> g,
                       std::uint16_t p) -> asio::awaitable<std::optional<std::expected<Upgraded, gw_net::forward::LinkError>>> {
            co_return co_await r->open(std::move(g), p);
        };
        return std::move(*core::runtime::block_on(task(route, to, port)));
    }

    test_support::TempDir dir;
    forward_test::RelayDaemon programs;
    std::string relay_url;
    gw_protocol::EndpointKey machine{};
    std::string token;
    std::shared_ptr<QuicLinkTiming> timing = std::make_shared<QuicLinkTiming>();
    std::shared_ptr<gw_net::EndpointPool> pool = gw_net::EndpointPool::from_key(p2p::SecretKey::generate());
    std::shared_ptr<PoolRoute> route = std::make_shared<PoolRoute>(pool, timing);
};

TEST_F(QuicDaemon, StreamsReachThePortAndRefusalsLeaveTheOthersFlowing) {
    serve();
    EchoPort echo;
    auto machine_gw = gateway(token);
    auto first = open(machine_gw, echo.port());
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(round_trip(*first, "ping"), "ping");

    const std::uint16_t refused = closed_port();
    auto no_port = open(machine_gw, refused);
    ASSERT_FALSE(no_port);
    EXPECT_EQ(no_port.error().full(), "net.connect " + std::to_string(refused) + ": connection refused (-32000)");

    auto second = open(machine_gw, echo.port());
    ASSERT_TRUE(second) << second.error().full();
    // The refusal cut nothing: both streams still flow, a large one included.
    EXPECT_EQ(round_trip(*first, "still here"), "still here");
    const std::string big(1 << 20, 'b');
    EXPECT_EQ(round_trip(*second, big), big);

    auto wrong = gateway(std::string("not the token"));
    auto rejected = open(wrong, echo.port());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().full(), "the gateway rejected the pairing token");
    EXPECT_EQ(round_trip(*first, "after"), "after");
}

// What the daemon answers to "net.connect", scripted. A failure that is not the daemon's
// refusal costs a second attempt on a new connection; a refusal ends the open at once and
// the connection serves the machine's next stream.
TEST_F(QuicDaemon, ScriptedAnswersToNetConnect) {
    timing->setup_with_token = 2s;
    EchoPort greeter("FIRST");
    auto rule = [](const std::string& members) {
        return R"({"rules":[{"method":"net.connect",)" + members + "}]}";
    };
    struct Case {
        std::string name;
        std::string script;
        std::string error;  // empty: accepted
        std::size_t attempts;
    } cases[] = {
        {"no answer", rule(R"("no_answer":true)"), "gateway did not answer in time", 2},
        {"too long", rule(R"("unterminated_bytes":70000)"), "gateway reply too long", 2},
        {"not json", rule(R"("lines":["hello there"])"), "gateway sent a malformed reply", 2},
        {"error null", rule(R"("lines":["{\"id\":$ID,\"error\":null}"],"times":1)"),
         "net.connect " + std::to_string(greeter.port()) + ":  (0)", 1},
        {"answer and first bytes in one write", rule(R"("with_port_bytes":true)"), "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        programs.daemon.reset();
        serve(c.script);
        core::log::Capture logs;
        auto machine_gw = gateway(token);
        auto opened = open(machine_gw, greeter.port());
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << opened.error().full();
            // The greeting came behind the answer, before anything was read from the stream.
            EXPECT_EQ(text_of(opened->buffered), "FIRST");
            opened->buffered.clear();
            EXPECT_EQ(round_trip(*opened, "echo"), "echo");
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().full(), c.error);
        }
        EXPECT_EQ(auths(), c.attempts);
        EXPECT_EQ(logs.find("connected to gateway").size(), c.attempts);
        if (c.attempts == 1 && !c.error.empty()) {
            // The refusal left the connection cached: the next stream needs no dial.
            auto next = open(machine_gw, greeter.port());
            ASSERT_TRUE(next) << next.error().full();
            EXPECT_EQ(logs.find("connected to gateway").size(), 1u);
        }
    }
}

TEST_F(QuicDaemon, TwoOpensAtOnceMakeOneDial) {
    serve();
    EchoPort echo;
    core::log::Capture logs;
    auto machine_gw = gateway(token);
    using Opened = std::expected<Upgraded, gw_net::forward::LinkError>;
    std::optional<Opened> a, b;
    auto one = [](std::shared_ptr<PoolRoute> r, std::shared_ptr<Gateway> g, std::uint16_t p,
                  std::optional<Opened>* out) -> asio::awaitable<void> {
        auto opened = co_await r->open(g, p);
        out->emplace(std::move(opened));
    };
    auto both = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (one(route, machine_gw, echo.port(), &a) && one(route, machine_gw, echo.port(), &b));
    };
    core::runtime::block_on(both());
    ASSERT_TRUE(a && *a) << (a ? a->error().full() : "");
    ASSERT_TRUE(b && *b) << (b ? b->error().full() : "");
    EXPECT_EQ(logs.find("connected to gateway").size(), 1u);
    EXPECT_EQ(auths(), 2u);
    EXPECT_EQ(round_trip(**a, "one"), "one");
    EXPECT_EQ(round_trip(**b, "two"), "two");
}

TEST_F(QuicDaemon, ADaemonSpeakingOnlyTheSecondIdIsReached) {
    serve(R"({"p2p_alpns":["kestrafin-gw/1"]})");
    EchoPort echo;
    auto opened = open(gateway(token), echo.port());
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(round_trip(*opened, "second id"), "second id");
}

TEST_F(QuicDaemon, AConnectionToADaemonThatWentAwayIsReplaced) {
    serve();
    EchoPort echo;
    auto machine_gw = gateway(token);
    {
        auto opened = open(machine_gw, echo.port());
        ASSERT_TRUE(opened) << opened.error().full();
    }
    programs.daemon.reset();  // killed: its connection looks alive until a stream gets no answer
    serve();
    auto again = open(machine_gw, echo.port());
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(round_trip(*again, "new daemon"), "new daemon");
}

TEST_F(QuicDaemon, NoDaemonTimesOutWhileTheRelayAdmitsUs) {
    auto opened = open(gateway(token), 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full(), "dialling the gateway timed out");
}

TEST_F(QuicDaemon, ARelayThatDoesNotAdmitUsGivesItsText) {
    // A second relay that admits only the daemon.
    const auto allow = dir.path() / "allow";
    std::ofstream(allow) << gw_protocol::endpoint_key_text(machine) << "\n";
    auto strict = Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow", allow.string()});
    auto first = strict->next_line(k_wait);
    ASSERT_TRUE(first && first->starts_with("listening ")) << strict->output();
    relay_url = "http://" + first->substr(10);
    auto opened = open(gateway(token), 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full(), "the relay is unreachable or did not admit this device");
}

} // namespace
