// Terminal streams against fake-gw on a Unix socket: the lines written, the reply scan
// with its refusals and link failures, the bytes behind the reply, frame writing, and the
// route choice between a published peer-to-peer connection and a link of its own (with
// stand-ins for the peer-to-peer connection and dialer, and the fake OpenSSH client for
// an SSH host's fallback).
#include "terminal/stream.hpp"

#include "attach_request.hpp"
#include "gateway_fakes.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using fake_gw::Rule;
using terminal::UpgradeRefusal;

using terminal_test::attach_params;
using terminal_test::k_attach_line;

std::string bytes_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Runs on the executor of the coroutine that awaits it. The path is taken by value, so it lives in
// the coroutine frame while the connect is suspended. A failed connect comes back as the error's
// text, the form in which open_bi and dial_p2p pass it on.
asio::awaitable<std::expected<gw_net::StreamHalves, std::string>> connect_to(std::filesystem::path path) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor);
    // as_tuple returns the error code as a value; with use_awaitable alone a failed connect would
    // throw out of the coroutine.
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                                              as_tuple(use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return gw_net::socket_halves(std::move(socket));
}

// A published peer-to-peer connection whose streams are new connections to fake-gw.
class SocketPeer final : public gateway::PeerConnection {
public:
    // Picks what open_bi does: connect to the socket, wait so long that the caller's limit must
    // end it, or return an error without connecting.
    enum class Opens : std::uint8_t { at_once, never, failing };
    SocketPeer(std::filesystem::path socket, Opens opens = Opens::at_once) : m_socket(std::move(socket)), m_opens(opens) {}

    // Reports whatever the test last stored in closed; nothing in this class sets the flag itself.
    bool is_closed() const override { return closed.load(); }
    asio::awaitable<std::expected<gw_net::StreamHalves, std::string>> open_bi() override {
        // Counted before the outcome is chosen, so an open that hangs or fails counts as much as
        // one that connects.
        ++opened;
        if (m_opens == Opens::failing) co_return std::unexpected(std::string("stream limit reached"));
        if (m_opens == Opens::never) {
            auto executor = co_await asio::this_coro::executor;
            // A timer on real time, not on the fixture's fake clock, so advancing the fake clock
            // cannot end this wait. What the test sees is then the caller's own limit. as_tuple
            // lets a cancelled wait return as a value and the coroutine run on to its co_return.
            asio::steady_timer forever(executor, 1h);
            co_await forever.async_wait(as_tuple(use_awaitable));
            co_return std::unexpected(std::string("gave up"));
        }
        co_return co_await connect_to(m_socket);
    }

    // Atomic because a test reads and writes these from its own thread, while open_bi may be
    // running on the runtime's executor.
    std::atomic<bool> closed{false};
    std::atomic<int> opened{0};

private:
    std::filesystem::path m_socket;
    Opens m_opens;
};

// The peer-to-peer dial: a connection of its own to fake-gw, reporting the target it
// was given as reached.
class SocketDialer final : public gateway::P2pDialer {
public:
    explicit SocketDialer(std::filesystem::path socket) : m_socket(std::move(socket)) {}
    asio::awaitable<std::expected<gateway::Dialed, std::string>> dial_p2p(const gateway::P2pTarget& target) override {
        // Counted before the connect, so the number is of dials tried, whether or not they reached
        // the socket.
        ++calls;
        auto halves = co_await connect_to(m_socket);
        if (!halves) co_return std::unexpected(halves.error());
        gateway::Dialed dialed;
        // Hands out the dialer's own connection object, so a test can compare pointers:
        // opened->connection equal to dialer->connection means a dialled link, equal to the
        // published peer means the shared one.
        dialed.connection = connection;
        dialed.target = target;
        dialed.read = std::move(halves->read);
        dialed.write = std::move(halves->write);
        co_return dialed;
    }

    std::atomic<int> calls{0};
    // Serves as an identity to compare with. The bytes of a dialled link run over the halves from
    // connect_to, and an open_bi on this object would only return a connect error, since its path
    // does not exist.
    std::shared_ptr<gateway::PeerConnection> connection = std::make_shared<SocketPeer>("/nonexistent");

private:
    std::filesystem::path m_socket;
};

class Streams : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Replaces the gateway and what depends on its socket path. The old one is dropped first, and
    // the run counter gives the new one a directory of its own (gw1, then gw2). Rules added to the
    // old gateway are gone and the new dialer counts from 0, but the clock stays the same object.
    // A peer built on the old socket path has to be built anew.
    void start(fake_gw::Script script) {
        gw.reset();
        auto started = fake_gw::FakeGw::start(dir / ("gw" + std::to_string(++m_runs)), std::move(script));
        // A fatal assertion returns from start alone, leaving gw null; when it fails during SetUp,
        // gtest does not run the test body.
        ASSERT_TRUE(started.has_value()) << started.error();
        gw = std::move(*started);
        dialer = std::make_shared<SocketDialer>(gw->socket_path());
        options.p2p = dialer;
        options.clock = clock;
    }

    gateway::ConnectTarget socket_target() { return gateway::SocketTarget{gw->socket_path()}; }

    // Fills the endpoint key with a counter, so two targets made in one test have different keys
    // (bytes of 1, then bytes of 2) and a connection published for the first does not match the
    // second. A null token makes a target that signs in with the account.
    gateway::P2pTarget p2p_target(std::optional<std::string> token) {
        gateway::P2pTarget t;
        t.token = std::move(token);
        t.endpoint.fill(static_cast<std::uint8_t>(++m_keys));
        return t;
    }

    // Blocks the test thread until the upgrade has its outcome. A test that must advance the fake
    // clock in the middle of a request cannot use this and spawns the upgrade instead.
    std::expected<terminal::OpenedStream, UpgradeRefusal> request(gateway::ConnectTarget target,
                                                                 std::string method = "pty.attach",
                                                                 nlohmann::json params = attach_params()) {
        return core::runtime::block_on(terminal::upgrade_request(std::move(target), std::move(method), std::move(params), options));
    }

    // Connections are counted from 1 in the order the current gateway took them, so after a new
    // start the numbers begin again.
    std::vector<std::string> lines_on(std::uint64_t conn) { return fake_gw::lines_on(gw->received(), conn); }

    test_support::TempDir dir;
    std::unique_ptr<fake_gw::FakeGw> gw;
    // Time on this clock moves when a test advances it, so a slow machine cannot make the limit on
    // opening a shared stream run out by itself.
    std::shared_ptr<gateway_test::FakeClock> clock = std::make_shared<gateway_test::FakeClock>();
    std::shared_ptr<SocketDialer> dialer;
    terminal::UpgradeOptions options;

private:
    int m_runs = 0;
    int m_keys = 0;
};

TEST_F(Streams, AnOwnLinkCarriesTheRequestLineAloneAndTheLocalTargetToo) {
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"session_id":"s"})"));
    auto opened = request(socket_target());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->result, (nlohmann::json{{"session_id", "s"}}));
    // A plain socket link has no peer connection that must be kept alive beside the stream.
    EXPECT_EQ(opened->connection, nullptr);
    EXPECT_EQ(lines_on(1), std::vector<std::string>{std::string(k_attach_line)});

    ::setenv("GW_DATA_DIR", gw->socket_path().parent_path().c_str(), 1);
    // The local target finds its socket through GW_DATA_DIR, set above to the directory of the
    // fake's socket. It therefore reaches the same gateway, as its second connection, and sends no
    // auth line either.
    ASSERT_TRUE(request(gateway::LocalTarget{}).has_value());
    EXPECT_EQ(lines_on(2), std::vector<std::string>{std::string(k_attach_line)});
    ::unsetenv("GW_DATA_DIR");
}

TEST_F(Streams, TheReplyScanSkipsWhatIsNotTheAnswerAndReadsRefusals) {
    // The request has id 2, id 1 being the auth line's. The scan passes over a line unless its id
    // is the integer 2: in "unreadable lines" the string "2", -2, 2.0 and 3 are skipped, errors
    // though they carry, and the seventh line gives the result 7. An error under id 1 is the
    // exception: it ends the scan as a refusal without a code, even on this link, which sent no
    // auth line.
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        // What the reply must come to. A reply without result or error is a null result. A code
        // that is no 64-bit signed integer becomes 0, as with 1.5 or 9223372036854775808, one
        // above the largest; the lowest value is kept. A missing or non-string message becomes
        // "request failed", but an empty string stays empty.
        std::expected<nlohmann::json, UpgradeRefusal> outcome;
    } cases[] = {
        {"notification first", {R"({"method":"session.changed","params":{}})", R"({"id":2,"result":{"a":1}})"},
         nlohmann::json{{"a", 1}}},
        {"unreadable lines", {"garbage", "[2]", R"({"id":"2","error":{}})", R"({"id":-2,"error":{}})",
                              R"({"id":2.0,"error":{}})", R"({"id":3,"error":{}})", R"({"id":2,"result":7})"},
         nlohmann::json(7)},
        {"auth answer skipped", {R"({"id":1,"result":{}})", R"({"id":2,"result":true})"}, nlohmann::json(true)},
        {"neither result nor error", {R"({"id":2})"}, nlohmann::json(nullptr)},
        {"empty error", {R"({"id":2,"error":{}})"}, std::unexpected(UpgradeRefusal{0, "request failed"})},
        {"unknown method", {R"({"id":2,"error":{"code":-32601,"message":"method not found: pty.attach"}})"},
         std::unexpected(UpgradeRefusal{-32601, "method not found: pty.attach"})},
        {"positive code", {R"({"id":2,"error":{"code":7,"message":"busy"}})"}, std::unexpected(UpgradeRefusal{7, "busy"})},
        {"fractional code", {R"({"id":2,"error":{"code":1.5,"message":"m"}})"}, std::unexpected(UpgradeRefusal{0, "m"})},
        {"code out of range", {R"({"id":2,"error":{"code":9223372036854775808,"message":"m"}})"},
         std::unexpected(UpgradeRefusal{0, "m"})},
        {"lowest code", {R"({"id":2,"error":{"code":-9223372036854775808,"message":"m"}})"},
         std::unexpected(UpgradeRefusal{INT64_MIN, "m"})},
        {"empty message", {R"({"id":2,"error":{"code":-1,"message":""}})"}, std::unexpected(UpgradeRefusal{-1, ""})},
        {"message not a string", {R"({"id":2,"error":{"code":-1,"message":5}})"},
         std::unexpected(UpgradeRefusal{-1, "request failed"})},
        {"auth refused", {R"({"id":1,"error":{"code":-32002}})"},
         std::unexpected(UpgradeRefusal{std::nullopt, "Sign in with the account this machine is linked to"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rule rule;
        rule.method = "pty.attach";
        rule.lines = c.lines;
        // The rule answers one request and is then spent, so the next case meets its own rule and
        // not this one.
        rule.times = 1;
        gw->add_rule(rule);
        auto opened = request(socket_target());
        if (c.outcome) {
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            EXPECT_EQ(opened->result, *c.outcome);
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error(), c.outcome.error());
        }
    }
}

TEST_F(Streams, LinkFailuresCarryTheirTextsAndTheFlag) {
    // Calls upgrade_on directly on a freshly dialled link. upgrade_request would return an
    // UpgradeRefusal, which has no link_failure flag to check.
    auto on_own_link = [&](Rule rule) {
        gw->add_rule(std::move(rule));
        auto dialed = core::runtime::block_on(gateway::dial(socket_target(), options));
        EXPECT_TRUE(dialed.has_value());
        terminal::Link link{std::move(dialed->read), std::move(dialed->write), nullptr, socket_target()};
        return core::runtime::block_on(terminal::upgrade_on(std::move(link), "pty.attach", attach_params()));
    };
    Rule close;
    close.method = "pty.attach";
    close.close = true;
    close.times = 1;
    auto closed = on_own_link(close);
    ASSERT_FALSE(closed.has_value());
    // The flag is true because the link ended before any reply came; on a shared stream this is
    // the kind of failure that is tried again on an own link.
    EXPECT_EQ(closed.error(), (terminal::LinkRefusal{{std::nullopt, "the gateway closed the connection"}, true}));

    // A line that is still unfinished when more than 1 MiB is buffered is too long; a long
    // line that ends in time is not.
    Rule too_long;
    too_long.method = "pty.attach";
    // 1,048,576 + 65,536 = 1,114,112 bytes of result, so more than 1 MiB is buffered before the
    // line's end arrives.
    too_long.result_bytes = 1'048'576 + 65'536;
    too_long.times = 1;
    auto long_reply = on_own_link(too_long);
    ASSERT_FALSE(long_reply.has_value());
    EXPECT_EQ(long_reply.error(), (terminal::LinkRefusal{{std::nullopt, "the gateway's reply is too long"}, true}));
    Rule long_enough = too_long;
    // 1,000,000 bytes and the JSON around them stay below 1,048,576, so the line ends before the
    // limit is passed. The copied rule keeps its method and its single use.
    long_enough.result_bytes = 1'000'000;
    auto fits = on_own_link(long_enough);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->result.get<std::string>().size(), 1'000'000u);

    // The daemon's own refusal is no link failure.
    auto refused = on_own_link(Rule::fail("pty.attach", -32000, "no"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().link_failure);

    // A write on a link whose far end is gone.
    asio::local::stream_protocol::socket a(core::runtime::executor()), b(core::runtime::executor());
    // Two sockets joined to each other, without the fake gateway. Once b is closed, the first
    // write on a fails with EPIPE, so the failure comes while the request is being sent and not
    // while the reply is awaited.
    asio::local::connect_pair(a, b);
    b.close();
    // Built with empty halves first, because socket_halves consumes the socket and yields both
    // halves together; they are then moved in.
    terminal::Link broken{gw_net::BoxedReader(), gw_net::BoxedWriter(), nullptr, socket_target()};
    auto halves = gw_net::socket_halves(std::move(a));
    broken.read = std::move(halves.read);
    broken.write = std::move(halves.write);
    auto lost = core::runtime::block_on(terminal::upgrade_on(std::move(broken), "pty.attach", attach_params()));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), (terminal::LinkRefusal{{std::nullopt, "connection lost: Broken pipe (os error 32)"}, true}));
}

TEST_F(Streams, BytesBehindTheReplyComeFirstOnTheReadSide) {
    // These bytes follow the reply line directly and may arrive in the same read, so the scan has
    // to hand on what it read past the newline. The length 5 is given because the literal holds
    // zero bytes, and a string built from the bare pointer would stop after the first byte.
    gw->add_rule(Rule::raw_stream("pty.attach", "{}", std::string("\x05\0\0\0\0", 5) + "tail"));
    auto opened = request(socket_target());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    gw->push_bytes(1, "later");
    // 5 header bytes + 4 of "tail" + 5 of "later" = 14, so this one read spans the bytes kept from
    // the scan and those that come from the socket afterwards.
    std::vector<std::uint8_t> got(14);
    // read_exact returns an error code, so false means that the whole buffer was filled.
    EXPECT_FALSE(core::runtime::block_on(opened->read.read_exact(asio::buffer(got))));
    EXPECT_EQ(bytes_text(got), std::string("\x05\0\0\0\0", 5) + "tail" + "later");

    // The stream ending inside a read that must complete is "early eof".
    gw->close(1);
    // The 14 bytes before have been consumed, so this read still lacks its one byte when the
    // stream ends.
    std::vector<std::uint8_t> more(1);
    auto ec = core::runtime::block_on(opened->read.read_exact(asio::buffer(more)));
    EXPECT_EQ(ec, terminal::early_eof());
    EXPECT_EQ(ec.message(), "early eof");
}

TEST_F(Streams, WriteFrameWritesTheWholeFrame) {
    gw->add_rule(Rule::raw_stream("pty.attach", "{}"));
    auto opened = request(socket_target());
    ASSERT_TRUE(opened.has_value());
    // Two big-endian 16-bit numbers: 0x0050 is 80 and 0x0018 is 24.
    const std::vector<std::uint8_t> size{0x00, 0x50, 0x00, 0x18};
    EXPECT_FALSE(core::runtime::block_on(terminal::write_frame(opened->write, 1, size)));
    // An empty payload still makes a frame: the type byte and a length of zero.
    EXPECT_FALSE(core::runtime::block_on(terminal::write_frame(opened->write, 0, {})));
    // Each frame is a type byte, a four-byte big-endian length and the payload. The first takes 1
    // + 4 + 4 = 9 bytes, the empty one 5, together 14. The explicit count keeps the zero bytes in
    // the string.
    const std::string expected("\x01\x00\x00\x00\x04\x00\x50\x00\x18\x00\x00\x00\x00\x00", 14);
    EXPECT_EQ(gw->wait_for_bytes(1, expected.size()), expected);

    // A writer that takes nothing.
    struct Stuck final : gw_net::ByteWriter {
        asio::awaitable<gw_net::IoResult> write_some(std::span<const asio::const_buffer>) override {
            // Success with no bytes taken. A loop that simply wrote the remainder again would
            // never finish on such a writer, so write_frame must report it as an error.
            co_return gw_net::IoResult{std::error_code{}, 0};
        }
    };
    gw_net::BoxedWriter stuck(std::make_unique<Stuck>());
    auto ec = core::runtime::block_on(terminal::write_frame(stuck, 0, size));
    EXPECT_EQ(ec, terminal::write_zero());
    EXPECT_EQ(ec.message(), "write zero");
}

TEST_F(Streams, TerminalRequestWordsRefusals) {
    gw->add_rule(Rule::fail("pty.attach", -32601, "method not found"));
    gw->add_rule(Rule::fail("pty.end", -32000, "no such session"));
    // The code -32601, JSON-RPC's "method not found", is replaced by advice to update the gateway.
    // The other refusal below keeps the daemon's own message.
    auto unknown = core::runtime::block_on(terminal::terminal_request(socket_target(), "pty.attach", attach_params(), options));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "Update the gateway on this machine to use persistent terminals, then reconnect.");
    auto other = core::runtime::block_on(terminal::terminal_request(socket_target(), "pty.end", nlohmann::json::object(), options));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "no such session");
    // No socket was ever made at this path, so the failure comes from the connect, before any
    // request is written.
    auto unreachable = core::runtime::block_on(terminal::terminal_request(gateway::SocketTarget{dir / "none.sock"}, "pty.end",
                                                      nlohmann::json::object(), options));
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error(), "connect failed: No such file or directory (os error 2)");
}

// --- peer to peer ---

TEST_F(Streams, APublishedConnectionCarriesTheStreamWithTheAuthLineFirst) {
    gw->add_rule(Rule::raw_stream("pty.attach", "{}"));
    auto target = p2p_target("tok");
    auto peer = std::make_shared<SocketPeer>(gw->socket_path());
    // Published under the same endpoint key that the request's target carries, which is how the
    // upgrade finds it. The returned handle is held in a variable until the test ends.
    auto published = gateway::SharedConnection::publish(target.endpoint, peer);
    auto opened = request(target);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->connection, peer);
    EXPECT_EQ(peer->opened.load(), 1);
    // No dial at all: the stream came from the published peer, which the pointer comparison above
    // shows too.
    EXPECT_EQ(dialer->calls.load(), 0);
    EXPECT_EQ(lines_on(1), (std::vector<std::string>{R"({"id":1,"method":"auth","params":{"token":"tok"}})",
                                                     std::string(k_attach_line)}));
}

TEST_F(Streams, WithoutALiveConnectionAPeerGetsALinkOfItsOwn) {
    gw->add_rule(Rule::raw_stream("pty.attach", "{}"));
    // Without a token the auth line asks for the account instead, as the expected lines below
    // show.
    auto target = p2p_target(std::nullopt);
    auto opened = request(target);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(dialer->calls.load(), 1);
    EXPECT_EQ(opened->connection, dialer->connection);
    EXPECT_EQ(lines_on(1), (std::vector<std::string>{R"({"id":1,"method":"auth","params":{"account":true}})",
                                                     std::string(k_attach_line)}));

    // A published connection that has closed is passed over.
    auto peer = std::make_shared<SocketPeer>(gw->socket_path());
    // Closed before it is published, so the upgrade finds an entry for the key but must not open a
    // stream on it. opened staying 0 and a second dial show that.
    peer->closed = true;
    auto published = gateway::SharedConnection::publish(target.endpoint, peer);
    ASSERT_TRUE(request(target).has_value());
    EXPECT_EQ(peer->opened.load(), 0);
    EXPECT_EQ(dialer->calls.load(), 2);
}

class SharedFallback : public Streams {
protected:
    void SetUp() override {
        // This override hides the base version, which has to run for gw, dialer and options to be
        // set.
        Streams::SetUp();
        // Debug lines reach the capture only through a logger that lets them pass.
        (void)core::log::install(core::log::Options{core::log::Filter::parse("debug").value(), false});
    }
};

TEST_F(SharedFallback, AStreamThatDoesNotOpenInTwoSecondsOrFailsToOpenGivesWayToAnOwnLink) {
    gw->add_rule(Rule::raw_stream("pty.attach", "{}"));
    {
        core::log::Capture logs;
        auto target = p2p_target("tok");
        auto peer = std::make_shared<SocketPeer>(gw->socket_path(), SocketPeer::Opens::never);
        auto published = gateway::SharedConnection::publish(target.endpoint, peer);
        // Spawned on the runtime so that the test thread stays free to advance the clock while the
        // open hangs.
        auto pending = test_support::spawn_future(core::runtime::executor(),
                                      terminal::upgrade_request(target, "pty.attach", attach_params(), options));
        // The clock may be advanced once the upgrade is asleep on it. Advanced earlier, the 2 s
        // would begin only after the jump, and the steps of 1999 ms and 1 ms would not reach their
        // end.
        ASSERT_TRUE(clock->wait_for_sleep_of(2s));
        EXPECT_EQ(dialer->calls.load(), 0);
        clock->advance(1999ms);
        // 50 ms of real time in which a limit that fires too soon would show; on the fake clock 1
        // ms is still missing.
        EXPECT_NE(pending.wait_for(50ms), std::future_status::ready);
        clock->advance(1ms);
        auto opened = pending.get();
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        EXPECT_EQ(dialer->calls.load(), 1);
        EXPECT_EQ(logs.find("stream on the shared connection did not open in time").size(), 1u);
    }
    {
        core::log::Capture logs;
        auto target = p2p_target("tok");
        auto peer = std::make_shared<SocketPeer>(gw->socket_path(), SocketPeer::Opens::failing);
        auto published = gateway::SharedConnection::publish(target.endpoint, peer);
        ASSERT_TRUE(request(target).has_value());
        // The dialer is the one from the block above, so its count goes on from 1. The log capture
        // is new in each block and is counted afresh.
        EXPECT_EQ(dialer->calls.load(), 2);
        EXPECT_EQ(logs.find("stream on the shared connection failed to open: stream limit reached").size(), 1u);
    }
}

TEST_F(SharedFallback, ALinkFailureBeforeTheReplyRetriesOnceOnAnOwnLinkAndRefusalsAreFinal) {
    core::log::Capture logs;
    auto target = p2p_target("tok");
    auto peer = std::make_shared<SocketPeer>(gw->socket_path());
    auto published = gateway::SharedConnection::publish(target.endpoint, peer);

    // The shared stream closes after the auth answer: one retry on a link of its own.
    Rule close;
    close.method = "pty.attach";
    close.close = true;
    close.times = 1;
    // This rule stays behind the one-shot close rule and answers the second request, so a result
    // of n = 2 proves that the reply came over the own link.
    gw->add_rule(Rule::raw_stream("pty.attach", R"({"n":2})"));
    gw->add_rule(close);  // in front: the first request closes
    auto retried = request(target);
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    EXPECT_EQ(retried->result, (nlohmann::json{{"n", 2}}));
    EXPECT_EQ(dialer->calls.load(), 1);
    EXPECT_EQ(logs.find("stream on the shared connection failed (the gateway closed the connection); dialling one of "
                        "its own").size(),
              1u);

    // The daemon refusing on the shared stream is returned at once.
    start({});
    // start has replaced the gateway, so the peer is built on the new socket path. The dialer is
    // new as well, which is why its count is expected to be 0 below.
    auto peer2 = std::make_shared<SocketPeer>(gw->socket_path());
    auto target2 = p2p_target("tok");
    auto published2 = gateway::SharedConnection::publish(target2.endpoint, peer2);
    gw->add_rule(Rule::fail("pty.attach", -32000, "no"));
    auto refused = request(target2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (UpgradeRefusal{-32000, "no"}));
    EXPECT_EQ(dialer->calls.load(), 0);

    // A link failure on the own link is final: no third try.
    gw->set_script({});
    // Two single-use rules: the first closes the shared stream, the second the own link. A third
    // try would find no close rule left, and the dial count would show it.
    gw->add_rule(close);
    gw->add_rule(close);
    auto lost = request(target2);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), (UpgradeRefusal{std::nullopt, "the gateway closed the connection"}));
    EXPECT_EQ(dialer->calls.load(), 1);
    // One stream for the refused request and one for the lost one; the retry went through the
    // dialer and did not open another here.
    EXPECT_EQ(peer2->opened.load(), 2);
}

TEST_F(Streams, AnSshHostReachedThroughItsFallbackGetsTheAuthLine) {
    const char* path = std::getenv("PATH");
    // Copied into a string before setenv, since the pointer from getenv may no longer be valid
    // once the variable is changed.
    const std::string saved_path = path ? path : "/usr/bin:/bin";
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    ::setenv("PATH", (std::string(KF_FAKE_SSH_DIR) + ":" + saved_path).c_str(), 1);
    // A home directory inside the temporary one, so the user's own SSH files play no part in the
    // test.
    std::filesystem::create_directories(dir / "home/.ssh");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    gw->add_rule(Rule::raw_stream("pty.attach", "{}"));
    gateway::SshTarget target{"box.invalid", "/srv/gw", p2p_target("fallback-token")};
    // Nothing advances the fake clock while request blocks, so waits during the SSH attempt need a
    // clock that runs by itself.
    options.clock = gateway::steady_clock();
    auto opened = request(target);
    ::setenv("PATH", saved_path.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
    // Checked after PATH and HOME are put back: a failing ASSERT returns at once and would leave
    // them changed for the tests that follow in this process.
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // One dial shows that the stream came through the fallback, and the token in the auth line is
    // the fallback target's.
    EXPECT_EQ(dialer->calls.load(), 1);
    EXPECT_EQ(lines_on(1), (std::vector<std::string>{R"({"id":1,"method":"auth","params":{"token":"fallback-token"}})",
                                                     std::string(k_attach_line)}));
}

} // namespace
