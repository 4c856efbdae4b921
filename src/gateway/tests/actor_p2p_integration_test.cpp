// The connection actor over its real peer-to-peer route: a spawned kestrafin-relay, a
// spawned fake-gw serving peer to peer, and in the test the manager, its actor and the
// program's kind of endpoint pool. The actor's first lines on the stream, a second stream
// on the connection it publishes, a refused token, a daemon that offers only the second
// protocol id, a daemon that went away and came back, and the connect's time limit while
// the daemon is absent or the relay does not admit this client, with the actor's back-off.
#include "gateway/dial.hpp"
#include "gateway/gateway_manager.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "gw_net/endpoint_pool.hpp"
#include "gw_protocol/pairing.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using gateway_test::eventually;
using gateway_test::FakeClock;
using gateway_test::RecordingSink;
using nlohmann::json;
using test_support::Process;
constexpr auto k_wait = 20s;
constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Writes `lines` on a stream and reads `count` lines back.
asio::awaitable<std::vector<std::string>> converse(gw_net::StreamHalves& stream, std::string lines, std::size_t count) {
    std::vector<std::string> out;
    std::string_view rest = lines;
    while (!rest.empty()) {
        auto [ec, n] = co_await stream.write.async_write_some(asio::buffer(rest.data(), rest.size()), k_tuple);
        if (ec) co_return out;
        rest.remove_prefix(n);
    }
    std::string buf;
    std::vector<char> chunk(4096);
    while (out.size() < count) {
        if (auto nl = buf.find('\n'); nl != std::string::npos) {
            out.push_back(buf.substr(0, nl));
            buf.erase(0, nl + 1);
            continue;
        }
        auto [ec, got] = co_await stream.read.async_read_some(asio::buffer(chunk), k_tuple);
        if (ec || got == 0) break;
        buf.append(chunk.data(), got);
    }
    co_return out;
}

class QuicActor : public ::testing::Test {
protected:
    void SetUp() override {
        (void)gateway::activity_epoch::epoch();
        relay_url = start_relay({"--allow-all"}, relay);
        ASSERT_FALSE(relay_url.empty());
        auto enable = Process::start({FAKE_GW_EXE, "p2p", "--enable", "--relay-url", relay_url, "--data-dir", data().string()});
        ASSERT_EQ(enable->wait(k_wait), 0) << enable->output();
        auto out = enable->output();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        auto pairing = gw_protocol::pairing::decode(out.substr(out.rfind('\n') + 1));
        ASSERT_TRUE(pairing && pairing->token && pairing->endpoint()) << out;
        token = *pairing->token;
        machine = pairing->endpoint()->key;
    }

    // Starts a relay with `args`; its URL, or nothing when it did not start.
    std::string start_relay(std::vector<std::string> args, std::unique_ptr<Process>& into) {
        std::vector<std::string> argv{KF_RELAY_EXE, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        into = Process::start(argv);
        auto first = into->next_line(k_wait);
        if (!first || !first->starts_with("listening ")) {
            ADD_FAILURE() << into->output();
            return {};
        }
        return "http://" + first->substr(10);
    }

    std::filesystem::path data() const { return dir.path() / "gw"; }
    std::filesystem::path record() const { return dir.path() / "record"; }

    void serve(const std::string& script_json = "{}") {
        const auto script = dir.path() / "script.json";
        std::ofstream(script) << script_json;
        daemon = Process::start({FAKE_GW_EXE, "serve", "--data-dir", data().string(), "--script", script.string(),
                                 "--record", record().string()});
        ASSERT_TRUE(daemon->wait_for("listening", k_wait)) << daemon->output();
    }

    // The lines the daemon received on its `conn`-th stream.
    std::vector<std::string> lines_on(std::uint64_t conn) const {
        auto all = fake_gw::read_recording(record());
        return all ? fake_gw::lines_on(*all, conn) : std::vector<std::string>{};
    }

    // The manager whose actors dial through the test's endpoint pool, signed out, with
    // `connect_limit` over the connect and the first stream.
    void start_manager(std::shared_ptr<gateway::Clock> actor_clock, std::chrono::milliseconds connect_limit = 20s) {
        gateway::P2pRouteOptions route;
        route.endpoint = [pool = pool](std::vector<url::Url> relays)
            -> asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> {
            co_return co_await pool->endpoint(relays);
        };
        route.signed_in = [] { return false; };
        route.is_built_in = [](const url::Url&) { return false; };
        route.limit = connect_limit;
        gateway::GatewayManager::Options options;
        options.deps.clock = std::move(actor_clock);
        options.deps.timing = timing;
        options.deps.p2p = gateway::relay_p2p_dialer(std::move(route));
        manager = std::make_unique<gateway::GatewayManager>(std::move(options));
    }

    gateway::P2pTarget target(std::optional<std::string> with_token) const {
        gateway::P2pTarget t;
        t.relays = {url::Url::parse(relay_url).value()};
        t.token = std::move(with_token);
        t.endpoint = machine;
        return t;
    }

    void connect(gateway::P2pTarget to) { block_on(manager->connect("p2p:m", std::move(to), sink)); }

    json event_params(const std::string& method, std::size_t n = 1) {
        auto e = sink->wait_for(method, n, k_wait);
        EXPECT_TRUE(e.has_value()) << "no " << method << " #" << n;
        return e ? RecordingSink::params(*e) : json();
    }

    std::string auth_line(std::uint64_t id) const {
        return "{\"id\":" + std::to_string(id) + ",\"method\":\"auth\",\"params\":{\"token\":\"" + token + "\"}}";
    }

    test_support::TempDir dir;
    std::unique_ptr<Process> relay;
    std::unique_ptr<Process> daemon;
    std::string relay_url;
    std::string token;
    gw_protocol::EndpointKey machine{};
    std::shared_ptr<gw_net::EndpointPool> pool = gw_net::EndpointPool::from_key(p2p::SecretKey::generate());
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    gateway::Timing timing;
    std::unique_ptr<gateway::GatewayManager> manager;
};

TEST_F(QuicActor, AuthThenHelloOnTheStreamAndASecondStreamOnThePublishedConnection) {
    serve();
    start_manager(clock);
    connect(target(token));
    ASSERT_TRUE(sink->wait_for("gateway.connected", 1, k_wait).has_value());
    auto first = lines_on(1);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], auth_line(1));
    EXPECT_EQ(first[1], R"({"id":2,"method":"hello","params":{"client_version":"0.1.10","protocol":1}})");

    // The connection the actor serves carries a terminal's kind of stream too, once it is
    // published (right behind "gateway.connected").
    ASSERT_TRUE(eventually([&] { return gateway::shared_connection(machine) != nullptr; }));
    auto second = block_on(gateway::dial_stream(machine));
    ASSERT_TRUE(second);
    auto answers = block_on(converse(*second, auth_line(1) + "\n" + R"({"id":2,"method":"x.y","params":{}})" "\n", 2));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], R"({"id":1,"result":{"ok":true}})");
    EXPECT_NE(answers[1].find("-32601"), std::string::npos) << answers[1];
    EXPECT_EQ(lines_on(2).size(), 2u);

    // The actor's end takes its entry along.
    manager.reset();
    EXPECT_FALSE(block_on(gateway::dial_stream(machine)));
}

TEST_F(QuicActor, ADaemonSpeakingOnlyTheSecondIdIsServed) {
    serve(R"({"p2p_alpns":["kestrafin-gw/1"]})");
    start_manager(clock);
    connect(target(token));
    ASSERT_TRUE(sink->wait_for("gateway.connected", 1, k_wait).has_value());
    ASSERT_TRUE(eventually([&] { return gateway::shared_connection(machine) != nullptr; }));
    EXPECT_TRUE(block_on(gateway::dial_stream(machine)));
}

// The daemon refuses the token with -32002, which asks for the machine's account.
TEST_F(QuicActor, AWrongTokenIsRefusedAndAskedAgainAtTheCap) {
    serve();
    start_manager(clock);
    connect(target(std::string("not the token")));
    EXPECT_EQ(event_params("gateway.connection_error"),
              (json{{"fatal", true}, {"message", "Sign in with the account this machine is linked to"}}));
    EXPECT_TRUE(clock->wait_for_sleep_of(30s));
    EXPECT_EQ(lines_on(1).size(), 1u);  // "auth" only: no hello behind a refusal
    EXPECT_FALSE(block_on(gateway::dial_stream(machine)));
}

TEST_F(QuicActor, SignedOutWithoutATokenTheDialAsksForSignIn) {
    serve();
    start_manager(clock);
    connect(target(std::nullopt));
    EXPECT_EQ(event_params("gateway.connection_error"),
              (json{{"fatal", false}, {"message", "Sign in to reach machines over the Kestrafin relay"},
                    {"needs_sign_in", true}}));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

// Real time, with short health checks: the dead daemon's silence ends the connection and
// the actor dials until the daemon is back, then publishes the new connection.
TEST_F(QuicActor, ADaemonThatWentAwayIsDialledAgainOnANewConnection) {
    serve();
    timing.health_interval = 200ms;
    timing.health_timeout = 300ms;
    timing.backoff_initial = 100ms;
    timing.backoff_max = 400ms;
    start_manager(gateway::steady_clock(), 1s);
    connect(target(token));
    ASSERT_TRUE(sink->wait_for("gateway.connected", 1, k_wait).has_value());
    daemon.reset();
    ASSERT_TRUE(sink->wait_for("gateway.connection_error", 1, k_wait).has_value());
    serve();
    ASSERT_TRUE(sink->wait_for("gateway.connected", 2, k_wait).has_value());
    ASSERT_TRUE(eventually([&] { return gateway::shared_connection(machine) != nullptr; }));
    auto second = block_on(gateway::dial_stream(machine));
    ASSERT_TRUE(second);
    auto answers = block_on(converse(*second, auth_line(1) + "\n", 1));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], R"({"id":1,"result":{"ok":true}})");
}

TEST_F(QuicActor, TheConnectTimesOutWhenTheDaemonIsAbsentOrTheRelayDoesNotAdmitUs) {
    const json timed_out{{"fatal", false}, {"message", "p2p connect timed out after 1s"}, {"needs_sign_in", false}};
    // Nothing serves the machine; the relay admits everyone.
    start_manager(clock, 1s);
    connect(target(token));
    EXPECT_EQ(event_params("gateway.connection_error"), timed_out);
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
    clock->advance(500ms);
    EXPECT_EQ(event_params("gateway.connection_error", 2), timed_out);
    ASSERT_TRUE(clock->wait_for_sleep_of(1s));

    // The daemon serves through a relay that admits only the daemon.
    manager.reset();
    const auto allow = dir.path() / "allow";
    std::ofstream(allow) << gw_protocol::endpoint_key_text(machine) << "\n";
    std::unique_ptr<Process> strict;
    relay_url = start_relay({"--allow", allow.string()}, strict);
    ASSERT_FALSE(relay_url.empty());
    {
        std::ifstream in(data() / "p2p.json");
        json identity = json::parse(in);
        identity["relay"] = relay_url;
        std::ofstream(data() / "p2p.json", std::ios::trunc) << identity.dump() << "\n";
    }
    serve();
    sink = std::make_shared<RecordingSink>();
    clock = std::make_shared<FakeClock>();
    start_manager(clock, 1s);
    connect(target(token));
    EXPECT_EQ(event_params("gateway.connection_error"), timed_out);
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
}

} // namespace
