// The gateway link's peer-to-peer route: the sign-in gate, the endpoint's failure, the
// connect's failure and its 20-second deadline over the scripted endpoint; and through a
// spawned kestrafin-relay to fake-gw serving peer to peer, the first stream's lines and a
// second stream on the published connection.
#include "gateway/dial.hpp"
#include "gateway_fakes.hpp"

#include <core/runtime.hpp>
#include <gw_net/endpoint_pool.hpp>
#include <gw_protocol/pairing.hpp>
#include <p2p/testing/fake_endpoint.hpp>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/asio.hpp>

#include <asio/write.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using p2p::testing::FakeEndpoint;
using Outcome = std::expected<gateway::Dialed, std::string>;
// With this token an await returns the error code as the first element of a tuple and does not
// throw, which is why the results below are unpacked with auto [ec, n].
constexpr auto k_as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Writes every byte of `text`; the error of the write that failed.
asio::awaitable<std::error_code> write_all(gw_net::BoxedWriter& write, std::string text) {
    // text is taken by value, so it lives in the coroutine's frame and the view stays valid across
    // each wait.
    std::string_view rest = text;
    while (!rest.empty()) {
        // One write may take only part of the buffer. If 4 of the 6 bytes of "hello\n" are taken,
        // "o\n" is left for the next round. An empty text writes nothing and succeeds.
        auto [ec, n] = co_await write.async_write_some(asio::buffer(rest.data(), rest.size()), k_as_tuple);
        if (ec) co_return ec;
        rest.remove_prefix(n);
    }
    co_return std::error_code{};
}

// value() throws on a text that does not parse, so a mistyped address ends the test right there.
url::Url url_of(const std::string& text) { return url::Url::parse(text).value(); }

// Runs the dial and keeps its text: "ok" or the failure.
std::string outcome_text(asio::awaitable<Outcome> dial) {
    // The dial is passed as a parameter and not captured, so the coroutine's own frame holds it
    // until it is awaited.
    auto task = [](asio::awaitable<Outcome> inner) -> asio::awaitable<std::string> {
        auto got = co_await std::move(inner);
        co_return got ? std::string("ok") : got.error();
    };
    return core::runtime::block_on(task(std::move(dial)));
}

// The settings and fakes behind one dialer. The option callbacks hold a pointer to this object and
// read signed_in and endpoint_failure at the time of the call, so a test can change these fields
// after construction. For the same reason a Route must stay in place and outlive the dialer made
// from its options.
struct Route {
    std::shared_ptr<FakeEndpoint> fake = FakeEndpoint::create();
    // The pool binds through the fake, so fake->binds() shows how often a dial really asked for an
    // endpoint. fake has to be declared first, as this initializer uses it.
    std::shared_ptr<gw_net::EndpointPool> pool = gw_net::EndpointPool::from_key(p2p::SecretKey::generate(), fake->bind_fn());
    bool signed_in = false;
    std::optional<std::string> endpoint_failure;
    gateway::P2pRouteOptions options;

    Route() {
        options.endpoint = [this](std::vector<url::Url> relays)
            -> asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> {
            // Fails before the pool is touched, so nothing is bound.
            if (endpoint_failure) co_return std::unexpected(*endpoint_failure);
            co_return co_await pool->endpoint(relays);
        };
        options.signed_in = [this] { return signed_in; };
        // A relay counts as built in when its address contains "built-in", which is true of
        // k_builtin and not of k_own.
        options.is_built_in = [](const url::Url& relay) { return relay.href().find("built-in") != std::string::npos; };
    }
};

// Each call makes up a new peer key. No such peer has to exist, because the fake endpoint scripts
// the connect.
gateway::P2pTarget target(std::vector<std::string> relays, std::optional<std::string> token) {
    gateway::P2pTarget t;
    for (const auto& r : relays) t.relays.push_back(url_of(r));
    t.token = std::move(token);
    t.endpoint = p2p::SecretKey::generate().public_key();
    return t;
}

// outcome is the full text expected from outcome_text: "ok" or the refusal.
struct GateCase {
    std::string name;
    std::vector<std::string> relays;
    std::optional<std::string> token;
    bool signed_in;
    std::string outcome;
};

class SignInGate : public ::testing::TestWithParam<GateCase> {};

constexpr const char* k_sign_in = "Sign in to reach machines over the Kestrafin relay";
const std::string k_own = "https://relay.example.test/";
const std::string k_builtin = "https://built-in.relay.test/";

// Without a sign-in, a dial needs a token and relays of which none is built in: in the third case
// one built-in relay among two is enough to refuse. A signed-in user passes in both situations.
// The number of binds shows that the gate stands before the endpoint is created.
TEST_P(SignInGate, NeedsSignInForBuiltInRelaysOrNoToken) {
    const auto& c = GetParam();
    Route route;
    route.signed_in = c.signed_in;
    auto dialer = gateway::relay_p2p_dialer(route.options);
    const auto to = target(c.relays, c.token);
    EXPECT_EQ(outcome_text(dialer->dial_p2p(to)), c.outcome);
    // A refused dial never binds the endpoint.
    EXPECT_EQ(route.fake->binds().size(), c.outcome == "ok" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignInGate,
    ::testing::Values(GateCase{"OwnRelayWithToken", {k_own}, std::string("t"), false, "ok"},
                      GateCase{"OwnRelayWithoutToken", {k_own}, std::nullopt, false, k_sign_in},
                      GateCase{"BuiltInRelayWithToken", {k_own, k_builtin}, std::string("t"), false, k_sign_in},
                      GateCase{"BuiltInRelaySignedIn", {k_builtin}, std::string("t"), true, "ok"},
                      GateCase{"NoTokenSignedIn", {k_own}, std::nullopt, true, "ok"}),
    [](const auto& info) { return info.param.name; });

TEST(P2pRoute, ADialHoldsTheConnectionTheTargetAndNoToken) {
    Route route;
    auto dialer = gateway::relay_p2p_dialer(route.options);
    const auto to = target({k_own}, std::string("t"));
    auto task = [&]() -> asio::awaitable<std::optional<Outcome>> { co_return co_await dialer->dial_p2p(to); };
    auto dialed = std::move(*core::runtime::block_on(task()));
    ASSERT_TRUE(dialed) << dialed.error();
    ASSERT_TRUE(dialed->connection);
    EXPECT_FALSE(dialed->connection->is_closed());
    // The token "t" only served to pass the gate: the dialed link does not hand it on as an admin
    // token.
    EXPECT_FALSE(dialed->admin_token);
    ASSERT_TRUE(std::holds_alternative<gateway::P2pTarget>(dialed->target));
    EXPECT_EQ(std::get<gateway::P2pTarget>(dialed->target).endpoint, to.endpoint);
    auto connects = route.fake->connects();
    ASSERT_EQ(connects.size(), 1u);
    // Both protocol names are offered, and comparing vectors fixes their order too.
    EXPECT_EQ(connects[0].alpns, (std::vector<std::string>{"tarnwick-gw/1", "kestrafin-gw/1"}));
    EXPECT_EQ(connects[0].peer.key, to.endpoint);
    // The first stream is open: what the link writes reaches the far end.
    auto conn = route.fake->connections().at(0);
    ASSERT_EQ(conn->streams().size(), 1u);
    auto write = [&]() -> asio::awaitable<void> {
        auto ec = co_await write_all(dialed->write, "hello\n");
        EXPECT_FALSE(ec);
    };
    // write captures locals by reference, which is sound because block_on waits for it to finish.
    core::runtime::block_on(write());
    EXPECT_EQ(conn->streams().at(0)->written(), "hello\n");
}

// The endpoint's failure is passed on word for word, while a failed connect gets "p2p connect
// failed: " in front, so the text tells which step failed.
TEST(P2pRoute, FailuresKeepTheirTexts) {
    {
        Route route;
        route.endpoint_failure = "reading relay.key: Permission denied";
        auto dialer = gateway::relay_p2p_dialer(route.options);
        EXPECT_EQ(outcome_text(dialer->dial_p2p(target({k_own}, std::string("t")))),
                  "reading relay.key: Permission denied");
    }
    {
        Route route;
        route.fake->script_connect(FakeEndpoint::Connect::fail, "no relay reaches the peer");
        auto dialer = gateway::relay_p2p_dialer(route.options);
        EXPECT_EQ(outcome_text(dialer->dial_p2p(target({k_own}, std::string("t")))),
                  "p2p connect failed: no relay reaches the peer");
    }
}

// An endpoint whose every connect hands out one scripted connection.
class OneConnectionEndpoint final : public p2p::Endpoint {
public:
    explicit OneConnectionEndpoint(std::shared_ptr<p2p::testing::FakeConnection> c) : m_connection(std::move(c)) {}
    const gw_protocol::EndpointKey& id() const override { return m_id; }
    void insert_relay(const p2p::RelayNode&) override {}
    void network_change() override {}
    bool is_online() const override { return true; }
    // Ignores the peer, the server name and the protocols and succeeds at once, so opening the
    // stream is the only step left that can fail or hang.
    asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> connect(p2p::PeerAddress, std::string,
                                                                             std::vector<std::string>) override {
        co_return m_connection;
    }
    asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> accept() override {
        co_return std::unexpected(p2p::Error::closed());
    }

private:
    gw_protocol::EndpointKey m_id{};
    std::shared_ptr<p2p::testing::FakeConnection> m_connection;
};

TEST(P2pRoute, AStreamThatCannotOpenGivesTheConnectionsText) {
    auto connection = std::make_shared<p2p::testing::FakeConnection>(gw_protocol::EndpointKey{}, "tarnwick-gw/1");
    // The connect itself succeeds here, so the expected text has the prefix of the stream step,
    // "p2p open_bi failed: ".
    connection->script_open(p2p::testing::FakeConnection::Open::fail, "the peer's stream limit is 0");
    auto endpoint = std::make_shared<OneConnectionEndpoint>(connection);
    Route route;
    // Takes the place of Route's own callback, so neither the pool nor the fake endpoint has a
    // part in this dial.
    route.options.endpoint = [endpoint](std::vector<url::Url>)
        -> asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> { co_return endpoint; };
    auto dialer = gateway::relay_p2p_dialer(route.options);
    EXPECT_EQ(outcome_text(dialer->dial_p2p(target({k_own}, std::string("t")))),
              "p2p open_bi failed: the peer's stream limit is 0");
}

// What a dial through `route` ends with once its fake clock has run the 20 seconds out.
std::string text_after_twenty_seconds(Route& route) {
    auto clock = std::make_shared<gateway_test::FakeClock>();
    // Must be set before the dialer is made, since the dialer is built from these options.
    route.options.clock = clock;
    auto dialer = gateway::relay_p2p_dialer(route.options);
    const auto to = target({k_own}, std::string("t"));
    auto run = [&]() -> asio::awaitable<std::string> {
        auto dial = dialer->dial_p2p(to);
        auto got = co_await std::move(dial);
        co_return got ? std::string("ok") : got.error();
    };
    // The dial runs on the executor so that this thread is free to move the clock.
    auto future = test_support::spawn_future(core::runtime::executor(), run());
    // Advancing before the dial has begun its 20 s sleep would spend the time too early and the
    // deadline would not pass. If no such sleep turns up, the text returned matches no expectation
    // and the test fails.
    if (!clock->wait_for_sleep_of(20s)) return "no 20 s deadline";
    clock->advance(20s);
    return future.get();
}

TEST(P2pRoute, AConnectThatHangsEndsAfterTwentySeconds) {
    Route route;
    // This connect never finishes, so only the deadline can end the dial.
    route.fake->script_connect(FakeEndpoint::Connect::hang);
    EXPECT_EQ(text_after_twenty_seconds(route), "p2p connect timed out after 20s");
}

// The one deadline covers the first stream too: a connect that succeeds at once and a
// stream that never opens end with the same text.
TEST(P2pRoute, AStreamThatNeverOpensEndsAfterTheSameTwentySeconds) {
    auto connection = std::make_shared<p2p::testing::FakeConnection>(gw_protocol::EndpointKey{}, "tarnwick-gw/1");
    // The connect is over at once, so the 20 s have to be still running while the stream opens.
    connection->script_open(p2p::testing::FakeConnection::Open::hang);
    auto endpoint = std::make_shared<OneConnectionEndpoint>(connection);
    Route route;
    route.options.endpoint = [endpoint](std::vector<url::Url>)
        -> asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> { co_return endpoint; };
    EXPECT_EQ(text_after_twenty_seconds(route), "p2p connect timed out after 20s");
}

// Writes `lines` and reads `count` lines back.
asio::awaitable<std::vector<std::string>> converse(gw_net::BoxedReader& read, gw_net::BoxedWriter& write,
                                                   std::string lines, std::size_t count) {
    std::vector<std::string> out;
    auto ec = co_await write_all(write, std::move(lines));
    if (ec) co_return out;
    std::string buf;
    std::vector<char> chunk(4096);
    // Takes a complete line out of buf before reading again, because one read may bring both lines
    // or only half of one. Reading first would wait for more data although the second line had
    // already arrived.
    while (out.size() < count) {
        auto nl = buf.find('\n');
        if (nl != std::string::npos) {
            out.push_back(buf.substr(0, nl));
            buf.erase(0, nl + 1);
            continue;
        }
        auto [rec, got] = co_await read.async_read_some(asio::buffer(chunk), k_as_tuple);
        // An error or the end of the stream stops the loop with fewer lines than asked for, so
        // callers check the size before they index.
        if (rec || got == 0) break;
        buf.append(chunk.data(), got);
    }
    co_return out;
}

TEST(P2pRouteThroughARelay, TheFirstStreamAndASecondOnThePublishedConnection) {
    // Port 0 lets the system choose a free port; the relay's first line says which one it got.
    auto relay = test_support::Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow-all"});
    auto first = relay->next_line(20s);
    ASSERT_TRUE(first && first->starts_with("listening ")) << relay->output();
    const std::string relay_url = "http://" + first->substr(10);
    test_support::TempDir dir;
    const auto data = dir.path() / "gw";
    // This command has to finish before the daemon starts: it switches peer-to-peer on in the data
    // directory that "serve" uses next, and it prints the pairing text.
    auto enable = test_support::Process::start({FAKE_GW_EXE, "p2p", "--enable", "--relay-url", relay_url, "--data-dir", data.string()});
    ASSERT_EQ(enable->wait(20s), 0) << enable->output();
    auto out = enable->output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The pairing text is the last line of the output, once the trailing line breaks are gone.
    // With a single line rfind finds nothing, and npos + 1 wraps to 0, so the whole text is taken.
    auto pairing = gw_protocol::pairing::decode(out.substr(out.rfind('\n') + 1));
    ASSERT_TRUE(pairing && pairing->token) << out;
    auto daemon = test_support::Process::start({FAKE_GW_EXE, "serve", "--data-dir", data.string()});
    // Dialing has to wait until the daemon is up.
    ASSERT_TRUE(daemon->wait_for("listening", 20s)) << daemon->output();

    // No bind function is passed here, unlike in Route, so the pool creates a real endpoint.
    auto pool = gw_net::EndpointPool::from_key(p2p::SecretKey::generate());
    gateway::P2pRouteOptions options;
    options.endpoint = [pool](std::vector<url::Url> relays) -> asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> {
        co_return co_await pool->endpoint(relays);
    };
    // Nobody is signed in; the gate opens because the relay is not built in and the target has a
    // token.
    options.signed_in = [] { return false; };
    options.is_built_in = [](const url::Url&) { return false; };
    auto dialer = gateway::relay_p2p_dialer(options);
    gateway::P2pTarget to;
    to.relays = {url_of(relay_url)};
    to.token = pairing->token;
    to.endpoint = pairing->endpoint()->key;

    // Each request ends with a line break because the protocol goes line by line. Two requests are
    // sent, hence two lines are read back.
    const std::string auth = "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"" + *pairing->token + "\"}}\n";
    const std::string hello = "{\"id\":2,\"method\":\"hello\",\"params\":{}}\n";
    auto task = [&]() -> asio::awaitable<void> {
        auto dial = dialer->dial_p2p(to);
        auto dialed = co_await std::move(dial);
        EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error());
        // The ASSERT macros leave with a plain return, which a coroutine may not contain, so
        // failures are noted with EXPECT and left with co_return.
        if (!dialed) co_return;
        auto lines = co_await converse(dialed->read, dialed->write, auth + hello, 2);
        EXPECT_EQ(lines.size(), 2u);
        if (lines.size() == 2) {
            EXPECT_EQ(lines[0], "{\"id\":1,\"result\":{\"ok\":true}}");
            EXPECT_NE(lines[1].find("\"gateway_version\""), std::string::npos) << lines[1];
        }
        {
            // While this object lives, dial_stream finds the connection by the peer's key alone.
            // The block ends its life on purpose, so that the lookup after it can be seen to fail
            // even though dialed still holds the connection itself.
            auto shared = gateway::SharedConnection::publish(to.endpoint, dialed->connection);
            auto second = co_await gateway::dial_stream(to.endpoint);
            EXPECT_TRUE(second);
            if (second) {
                // The new stream sends "auth" and "hello" again and gets its own answers, as
                // signing in on the first stream is not relied on here.
                auto again = co_await converse(second->read, second->write, auth + hello, 2);
                EXPECT_EQ(again.size(), 2u);
                if (!again.empty()) {
                    EXPECT_EQ(again[0], "{\"id\":1,\"result\":{\"ok\":true}}");
                }
            }
        }
        // Unpublished: nothing to open a stream on.
        auto none = co_await gateway::dial_stream(to.endpoint);
        EXPECT_FALSE(none);
    };
    core::runtime::block_on(task());
}

} // namespace
