// fake-gw peer to peer: `fake-gw p2p --enable` and serving QUIC streams through a spawned
// kestrafin-relay, read with the gateway's own line reader.
#include "fake_gw/fake_gw.hpp"

#include <core/runtime.hpp>
#include <gw_protocol/bounded_lines.hpp>
#include <gw_protocol/pairing.hpp>
#include <p2p/endpoint.hpp>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using ::testing::HasSubstr;
// Upper bound for a single wait on a process or a connection's end, not for a whole test: each
// wait gets the full time anew.
constexpr auto k_wait = 20s;

// The process goes into the caller's pointer, so the relay runs for as long as the test holds it.
// Port 0 leaves the choice of port to the system, which is why the address has to be read from the
// first line of output.
std::string start_relay(std::unique_ptr<Process>& relay) {
    relay = Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow-all"});
    auto first = relay->next_line(k_wait);
    if (!first || !first->starts_with("listening ")) return {};
    return "http://" + first->substr(10);
}

// A relay of its own and `data` enabled for peer to peer through it: the pairing string,
// empty when either failed.
std::string enabled_through_relay(std::unique_ptr<Process>& relay, const std::filesystem::path& data) {
    // The relay has to be up first: its port is known only once it has printed its address, and
    // the pairing is made from that URL.
    auto url = start_relay(relay);
    if (url.empty()) return {};
    auto pairing = fake_gw::enable_p2p(data, url);
    return pairing ? *pairing : std::string();
}

// A view without a copy, so the string must outlive the span. In `converse` it does: `lines` is a
// by-value parameter and lives in the coroutine frame across the write.
std::span<const std::uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// One stream: writes `lines` at once, then reads `answers` lines back.
asio::awaitable<std::vector<std::string>> converse(p2p::ConnectionHandle conn, std::string lines, std::size_t answers) {
    // May come back with fewer than `answers` lines, so callers compare the size or the whole
    // vector before relying on an index.
    std::vector<std::string> out;
    auto s = co_await conn->open_bi();
    if (!s) {
        ADD_FAILURE() << s.error().text();
        co_return out;
    }
    (void)co_await s->send.write_all(bytes(lines));
    // The reader works on the stream by reference, so `s` must stay alive as long as `reader`
    // does; declaring it first ensures that.
    gw_protocol::BoundedLines<p2p::RecvStream&> reader(s->recv, 64 * 1024, 64 << 20);
    for (std::size_t i = 0; i < answers; ++i) {
        auto line = co_await reader.next_line();
        // There are two ways to get no line: the read fails, or it succeeds with nothing to give.
        // Both end the loop and keep what was read so far.
        if (!line || !*line) break;
        out.push_back(**line);
    }
    co_return out;
}

// Each client makes its own key, and the gateway's record of a request is compared with that key's
// id. The endpoint is a member so that it outlives `dial` together with the connection opened from
// it.
struct P2pClient {
    p2p::EndpointHandle endpoint;
    p2p::SecretKey key = p2p::SecretKey::generate();
    p2p::ConnectionHandle conn;

    // Returns false at the first step that fails and sets `conn` only on success. Only a failed
    // connect also records a test failure with its reason.
    bool dial(const std::string& pairing_text) {
        auto pairing = gw_protocol::pairing::decode(pairing_text);
        if (!pairing) return false;
        auto to = pairing->endpoint();
        if (!to) return false;
        p2p::RelayMap relays;
        // The relays come from the pairing itself, so a test passes the client nothing but the
        // pairing string.
        for (const auto& r : to->relays) relays.push_back({r, std::nullopt});
        auto bound = p2p::bind_endpoint(key, relays);
        if (!bound) return false;
        endpoint = *bound;
        // Both protocols are offered at once and the gateway's side settles which is used: the
        // first test ends up with this one, the scripted test with the other.
        const std::string primary = "tarnwick-gw/1";
        const std::vector<std::string> more = {"kestrafin-gw/1"};
        // The lambda has to be a named object: its captures live in the closure, not in the
        // coroutine frame. `block_on` finishes the coroutine before the closure and the captured
        // locals go away.
        auto task = [&]() -> asio::awaitable<bool> {
            auto c = co_await endpoint->connect(*to, primary, more);
            if (!c) {
                ADD_FAILURE() << c.error().text();
                co_return false;
            }
            conn = *c;
            co_return true;
        };
        return core::runtime::block_on(task());
    }
};

// Enabling runs in a separate process and serving in this one, with only the data directory in
// common. The equal pairing strings therefore show that the pairing was kept on disk.
TEST(FakeGwP2p, EnableGivesAPairingAndServeAnswersEveryStreamBehindAuth) {
    std::unique_ptr<Process> relay;
    auto url = start_relay(relay);
    ASSERT_FALSE(url.empty());
    test_support::TempDir dir;
    auto data = dir.path() / "gw";

    auto enable = Process::start({FAKE_GW_EXE, "p2p", "--enable", "--relay-url", url, "--data-dir", data.string()});
    ASSERT_EQ(enable->wait(k_wait), 0) << enable->output();
    auto out = enable->output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The pairing is the last line of output. With a single line `rfind` returns npos, and npos +
    // 1 wraps to 0, so the whole text is taken.
    const std::string pairing_text = out.substr(out.rfind('\n') + 1);
    auto pairing = gw_protocol::pairing::decode(pairing_text);
    ASSERT_TRUE(pairing) << pairing_text;
    EXPECT_EQ(pairing->relays, std::vector<std::string>{url});
    ASSERT_TRUE(pairing->token);

    auto gw = fake_gw::FakeGw::start(data);
    ASSERT_TRUE(gw) << gw.error();
    EXPECT_EQ((*gw)->pairing(), pairing_text);

    P2pClient client;
    ASSERT_TRUE(client.dial(pairing_text));
    EXPECT_EQ(client.conn->alpn(), "tarnwick-gw/1");
    const std::string auth = "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"" + *pairing->token + "\"}}\n";
    // The four conversations run one after another, each on a new stream of the same connection.
    // The stream numbers checked below depend on this order.
    auto task = [&]() -> asio::awaitable<void> {
        auto good = co_await converse(client.conn, auth + "{\"id\":2,\"method\":\"hello\",\"params\":{}}\n", 2);
        EXPECT_EQ(good.size(), 2u);
        // A plain `if` guards the indexing because the ASSERT macros expand to `return`, which a
        // coroutine may not contain.
        if (good.size() == 2) {
            EXPECT_EQ(good[0], "{\"id\":1,\"result\":{\"ok\":true}}");
            EXPECT_THAT(good[1], HasSubstr("\"gateway_version\":\"0.1.10\""));
        }
        auto wrong = co_await converse(client.conn, "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"nope\"}}\n", 1);
        EXPECT_EQ(wrong, std::vector<std::string>{"{\"id\":1,\"error\":{\"code\":-32002,\"message\":\"invalid token\"}}"});
        // The first stream's successful auth does not carry over: a new stream that skips auth is
        // refused, with its own id 7 in the answer.
        auto none = co_await converse(client.conn, "{\"id\":7,\"method\":\"hello\",\"params\":{}}\n", 1);
        EXPECT_EQ(none, std::vector<std::string>{"{\"id\":7,\"error\":{\"code\":-32002,\"message\":\"auth required\"}}"});
        auto account = co_await converse(client.conn, "{\"id\":1,\"method\":\"auth\",\"params\":{\"account\":true}}\n", 1);
        EXPECT_EQ(account, std::vector<std::string>{"{\"id\":1,\"result\":{\"ok\":true}}"});
    };
    core::runtime::block_on(task());

    // Every line is recorded with its QUIC connection, stream and client.
    EXPECT_EQ((*gw)->quic_connection_count(), 1u);
    // Two "hello" lines were sent, on streams 1 and 3; the one expected here is the first.
    auto hello = (*gw)->wait_for_method("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->quic_conn, 1u);
    EXPECT_EQ(hello->quic_stream, 1u);
    EXPECT_EQ(hello->client_id, client.key.id_text());
    auto lines = (*gw)->received();
    // Two lines from the first stream and one from each of the other three make 5, refused ones
    // included. Index 4 is thus the account auth on stream 4.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].quic_stream, 4u);

    // The connection ends with the client's last handle.
    EXPECT_TRUE((*gw)->quic_connections_ended().empty());
    // The copies passed to `converse` are gone by now, so this drops the last handle. The endpoint
    // stays alive, so it is the connection's end that is seen, not the endpoint's.
    client.conn.reset();
    EXPECT_TRUE((*gw)->wait_for_quic_end(1, k_wait));
    EXPECT_EQ((*gw)->quic_connections_ended(), std::vector<std::uint64_t>{1});
}

TEST(FakeGwP2p, ServeTellsWhenAQuicConnectionOpensAndEnds) {
    std::unique_ptr<Process> relay;
    test_support::TempDir dir;
    auto data = dir.path() / "gw";
    auto pairing = enabled_through_relay(relay, data);
    ASSERT_FALSE(pairing.empty());
    auto daemon = Process::start({FAKE_GW_EXE, "serve", "--data-dir", data.string()});
    // Dialing has to wait for this line, since the daemon is a separate process and may not be
    // serving yet.
    ASSERT_TRUE(daemon->wait_for("listening", k_wait)) << daemon->output();
    P2pClient client;
    ASSERT_TRUE(client.dial(pairing));
    EXPECT_TRUE(daemon->wait_for("quic connection 1 opened", k_wait)) << daemon->output();
    client.conn.reset();
    EXPECT_TRUE(daemon->wait_for("quic connection 1 ended", k_wait)) << daemon->output();
}

TEST(FakeGwP2p, ScriptedProtocolsAreTheOnlyOnesAccepted) {
    std::unique_ptr<Process> relay;
    test_support::TempDir dir;
    auto data = dir.path() / "gw";
    auto pairing = enabled_through_relay(relay, data);
    ASSERT_FALSE(pairing.empty());
    fake_gw::Script script;
    // Only the client's second choice is listed, so a connection that reports it shows that the
    // script's list decides, not the client's preference.
    script.p2p_alpns = {"kestrafin-gw/1"};
    auto gw = fake_gw::FakeGw::start(data, script);
    ASSERT_TRUE(gw) << gw.error();
    P2pClient client;
    ASSERT_TRUE(client.dial(pairing));
    EXPECT_EQ(client.conn->alpn(), "kestrafin-gw/1");
}

} // namespace
