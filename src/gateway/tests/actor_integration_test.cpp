// The connection actor against fake-gw: on its Unix socket in a temporary GW_DATA_DIR,
// through the fake `ssh` running it as `gw pipe`, and behind an injected peer-to-peer
// connector that reaches its socket. The clock is the test's, so back-off waits and
// handshake limits are read off exactly and pass only when the test advances time.
#include "gateway/gateway_manager.hpp"

#include "gateway_fakes.hpp"

#include "core/io_error.hpp"
#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "platform/unix/socket.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using gateway::GatewayError;
using gateway_test::eventually;
using gateway_test::FakeClock;
using gateway_test::RecordingSink;
using nlohmann::json;

using gateway_test::parse;

// Connects every peer-to-peer dial to a Unix socket, as the peer-to-peer route would hand
// a stream to the daemon.
class SocketP2pDialer final : public gateway::P2pDialer {
public:
    // Takes the socket of the fake daemon that is to stand at the far end; the relays and key of a
    // dialled target are not used to find it.
    explicit SocketP2pDialer(std::filesystem::path socket) : m_socket(std::move(socket)) {}
    asio::awaitable<std::expected<gateway::Dialed, std::string>> dial_p2p(const gateway::P2pTarget& target) override {
        // Counted before connecting, so a dial that fails is counted too.
        ++dials;
        auto halves = co_await platform::unix::connect_socket(m_socket);
        if (!halves) co_return std::unexpected("p2p connect failed: " + core::io_error_text(halves.error()));
        gateway::Dialed dialed;
        dialed.target = target;
        dialed.read = std::move(halves->read);
        dialed.write = std::move(halves->write);
        co_return dialed;
    }
    // Atomic so that the test's thread can read the count while a dial is running elsewhere.
    std::atomic<int> dials{0};

private:
    std::filesystem::path m_socket;
};

// The relay and key are fixed fillers. What varies is the token: with one the handshake sends it,
// with none it asks for the account form.
gateway::P2pTarget p2p_target(std::optional<std::string> token) {
    gateway::P2pTarget t;
    t.relays.push_back(url::Url::parse("https://relay.example/").value());
    t.token = std::move(token);
    t.endpoint.fill(3);
    return t;
}

// Overwrites an existing value. It changes the whole process, so tests set what they need before
// the manager dials.
void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Gives each test its own directory, clock, event sink and manager. Tests start fake daemons with
// serve, point the manager at them with connect, and then follow what happens through the events
// in the sink and the sleeps on the clock.
class Actor : public ::testing::Test {
protected:
    void SetUp() override {
        (void)gateway::activity_epoch::epoch();
        // This is the directory that serve("gw") uses, which is how a LocalTarget finds that
        // daemon. Tests that serve under another name set the variable again.
        set_env("GW_DATA_DIR", (dir / "gw").string());
        set_env("HOME", (dir / "home").string());
        std::filesystem::create_directories(dir / "home");
        // Short enough for the SSH test whose remote gw stalls for 30 s to give up on the probe
        // and fall back within its 20 s wait.
        timing.ssh_probe = 2s;
    }

    // Copies clock, timing and p2p from the fixture at this moment. A test that replaces one of
    // them must do so before the manager is made, or reset the manager so that the next connect
    // makes a new one.
    void start_manager() {
        gateway::GatewayManager::Options options;
        options.deps.clock = clock;
        options.deps.timing = timing;
        options.deps.p2p = p2p;
        manager = std::make_unique<gateway::GatewayManager>(std::move(options));
    }

    // Starts a fake daemon whose data directory is the named one under the test's own. An empty
    // script leaves the daemon with its default answers.
    std::unique_ptr<fake_gw::FakeGw> serve(const std::string& name, fake_gw::Script script = {}) {
        auto gw = fake_gw::FakeGw::start(dir / name, std::move(script));
        EXPECT_TRUE(gw.has_value()) << (gw ? "" : gw.error());
        return std::move(*gw);
    }

    // Makes the manager on first use, which lets a test change the fixture's members beforehand.
    // It does not wait for the connection itself to succeed; tests wait for an event to learn the
    // outcome.
    void connect(const std::string& host, gateway::ConnectTarget target) {
        if (!manager) start_manager();
        block_on(manager->connect(host, std::move(target), sink));
    }

    // Waits for the n-th event of that name, counted from 1, and returns its parsed params. If it
    // never comes the test is marked failed and gets a JSON null, so the comparison that follows
    // has something to work on.
    json event_params(const std::string& method, std::size_t n = 1) {
        auto e = sink->wait_for(method, n);
        EXPECT_TRUE(e.has_value()) << "no " << method << " #" << n;
        return e ? RecordingSink::params(*e) : json();
    }

    std::vector<std::string> lines_of(const fake_gw::FakeGw& gw) {
        std::vector<std::string> out;
        for (auto& r : gw.received()) out.push_back(r.line);
        return out;
    }

    test_support::TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    gateway::Timing timing;
    // The default route refuses to dial, so a test that needs peer-to-peer has to put a
    // SocketP2pDialer here first.
    std::shared_ptr<gateway::P2pDialer> p2p = gateway::unbuilt_p2p_dialer();
    // Declared last so that it is destroyed first, while the clock, the sink and the temporary
    // directory still exist.
    std::unique_ptr<gateway::GatewayManager> manager;
};

// Compared as text rather than as parsed JSON, so the order of the keys and the explicit null are
// part of what is checked.
const std::string k_compatible_compat =
    R"({"expected_gw_version":"0.1.10","gateway_platform":"linux-x86_64","gateway_version":"0.1.10","local_platform":null,"state":"compatible"})";

// The token file's surrounding blanks are stripped, and a file with nothing else in it counts as
// no token: the key is then missing from hello instead of being empty.
TEST_F(Actor, FirstHelloCarriesTheTrimmedAdminTokenExactly) {
    struct Case {
        std::string name;
        std::optional<std::string> token_file;  // written as is
        std::string hello;
    } cases[] = {
        {"padded token", " \t tok-123  \n",
         R"({"id":1,"method":"hello","params":{"admin_token":"tok-123","client_version":"0.1.10","protocol":1}})"},
        {"blank token file", "  \n", R"({"id":1,"method":"hello","params":{"client_version":"0.1.10","protocol":1}})"},
        {"no token file", std::nullopt, R"({"id":1,"method":"hello","params":{"client_version":"0.1.10","protocol":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_gw::Script script;
        // The fake daemon would otherwise write a token file of its own, and the case without a
        // file would send that token.
        script.admin_token.reset();
        // The position in the table, taken from the address of the element, gives each case its
        // own directory: gw-0, gw-1 and gw-2. This needs c to be a reference into the array, not a
        // copy.
        auto name = "gw-" + std::to_string(&c - cases);
        set_env("GW_DATA_DIR", (dir / name).string());
        auto gw = serve(name, script);
        // Written before connecting, because the token has to be there when the hello is put
        // together.
        if (c.token_file) dir.write(name + "/gw.token", *c.token_file);
        // A fresh sink keeps the events of earlier cases out of the counts and lists checked
        // below.
        sink = std::make_shared<RecordingSink>();
        // Drops the previous case's manager, so that connect builds a new one whose wire ids start
        // at 1 again, as the expected lines require.
        manager.reset();
        connect("local", gateway::LocalTarget{});
        auto hello = gw->wait_for_method("hello");
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(hello->line, c.hello);
        EXPECT_EQ(sink->wait_for("gateway.compat")->params.text, k_compatible_compat);
        EXPECT_EQ(event_params("gateway.connected"),
                  parse(R"({"features":{},"gateway_platform":"linux-x86_64","gateway_version":"0.1.10","protocol":1})"));
        // The full list is compared, so an extra event or the two in the other order would fail.
        EXPECT_EQ(sink->methods(), (std::vector<std::string>{"gateway.compat", "gateway.connected"}));
    }
}

// Checks that a rating belongs to one connection: it is there while the machine is serving and
// falls back to the default value once the connection is lost.
TEST_F(Actor, TheRatingIsUnknownAgainAfterEveryAttempt) {
    auto gw = serve("gw");
    connect("local", gateway::LocalTarget{});
    ASSERT_TRUE(sink->wait_for("gateway.connected").has_value());
    auto serving = block_on(manager->serving_machines());
    ASSERT_EQ(serving.size(), 1u);
    EXPECT_EQ(serving[0].compat, (gateway::CompatInfo{"0.1.10", "0.1.10", "linux-x86_64", gateway::Rating::compatible}));
    gw->close(1);
    // Losing a connection after a good handshake is not fatal, so the machine will be tried again.
    EXPECT_EQ(event_params("gateway.connection_error"),
              (json{{"fatal", false}, {"message", "connection closed by peer"}, {"needs_sign_in", false}}));
    // The retry sleeps on the test's clock, which is not advanced here, so no new connection can
    // restore the rating before these checks. The machine stays listed, but not among the serving
    // ones.
    auto all = block_on(manager->machines());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].compat, gateway::CompatInfo{});
    EXPECT_TRUE(block_on(manager->serving_machines()).empty());
}

// GW_DATA_DIR still points at the unused "gw" directory, so the token in the hello can only come
// from the directory of the socket itself.
TEST_F(Actor, ASocketTargetReadsTheTokenBesideTheSocket) {
    auto gw = serve("other");  // writes "fake-admin-token" to other/gw.token
    connect("s", gateway::SocketTarget{gw->socket_path()});
    auto hello = gw->wait_for_method("hello");
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(parse(hello->line)["params"]["admin_token"], "fake-admin-token");
}

TEST_F(Actor, NotificationsDuringTheHandshakeReachThePageBeforeTheRating) {
    fake_gw::Script script;
    fake_gw::Rule hello;
    hello.method = "hello";
    // The lines go out in this order in answer to hello, with $ID replaced by the request's id.
    // The second one carries an id of its own, and the page gets it as an event like the
    // notification before it.
    hello.lines = {R"({"method":"sessions.changed","params":{"n":1}})", R"({"id":"q1","method":"visual.check","params":{}})",
                   R"({"id":$ID,"result":{"gateway_version":"0.1.9","protocol":1}})"};
    script.rules.push_back(hello);
    auto gw = serve("gw", script);
    connect("local", gateway::LocalTarget{});
    ASSERT_TRUE(sink->wait_for("gateway.connected").has_value());
    // Lines that arrive ahead of the hello answer must not be dropped or held back until the
    // connection is rated.
    EXPECT_EQ(sink->methods(),
              (std::vector<std::string>{"sessions.changed", "visual.check", "gateway.compat", "gateway.connected"}));
    EXPECT_EQ(event_params("sessions.changed"), parse(R"({"n":1})"));
    // The parts of the version are compared as numbers: 0.1.9 is older than the expected 0.1.10,
    // although it would sort after it as text.
    EXPECT_EQ(event_params("gateway.compat")["state"], "outdated");
}

// An answer that refuses the handshake will not change by asking again soon, so the error is fatal
// and the long wait is used from the first failure on. Only the case with a different protocol
// number also reports both numbers to the page.
TEST_F(Actor, RefusedHandshakesAreFatalAndWaitThirtySeconds) {
    struct Case {
        std::string name;
        std::string answer;
        std::string message;
        bool mismatch_event;
    } cases[] = {
        {"protocol 2", R"({"id":$ID,"result":{"protocol":2,"gateway_version":"0.1.10"}})",
         "protocol mismatch: client=1, gateway=2", true},
        {"no protocol", R"({"id":$ID,"result":{"gateway_version":"0.1.10"}})", "hello response missing `protocol` field",
         false},
        {"fractional protocol", R"({"id":$ID,"result":{"protocol":1.0}})", "hello response missing `protocol` field", false},
        {"hello error", R"({"id":$ID,"error":{"code":-32000,"message":"not today"}})", "gateway rejected hello: not today",
         false},
        {"hello error without message", R"({"id":$ID,"error":{"code":-32000}})", "gateway rejected hello: hello rejected",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_gw::Script script;
        fake_gw::Rule hello;
        hello.method = "hello";
        hello.lines = {c.answer};
        script.rules.push_back(hello);
        auto name = "gw-" + std::to_string(&c - cases);
        set_env("GW_DATA_DIR", (dir / name).string());
        auto gw = serve(name, script);
        sink = std::make_shared<RecordingSink>();
        // A new clock for each case, so that a 30 s sleep left by the one before cannot satisfy
        // the last check.
        clock = std::make_shared<FakeClock>();
        manager.reset();
        connect("local", gateway::LocalTarget{});
        // Whole objects are compared, so this also checks that a fatal error of this kind carries
        // no needs_sign_in.
        EXPECT_EQ(event_params("gateway.connection_error"), (json{{"fatal", true}, {"message", c.message}}));
        if (c.mismatch_event) {
            EXPECT_EQ(event_params("gateway.protocol_mismatch"), (json{{"client", 1}, {"gateway", 2}}));
        }
        EXPECT_TRUE(clock->wait_for_sleep_of(30s));
    }
}

// A daemon that answers hello with "method not found" is older than the handshake, which is not
// the same as refusing it. The connection stays up so that the daemon can still be updated, while
// ordinary requests are turned away.
TEST_F(Actor, HelloLessDaemonIsRatedTooOldAndBlockedButStaysConnected) {
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::fail("hello", -32601, "method not found: hello"));
    auto gw = serve("gw", script);
    connect("local", gateway::LocalTarget{});
    // With no hello result there is no version or platform to report, so both are null and the
    // connected event has null params.
    EXPECT_EQ(sink->wait_for("gateway.compat")->params.text,
              R"({"expected_gw_version":"0.1.10","gateway_platform":null,"gateway_version":null,"local_platform":null,"state":"too_old"})");
    EXPECT_EQ(sink->wait_for("gateway.connected")->params.text, "null");

    // Refused by the manager itself: the error text names the expected version and says "unknown"
    // for the one the daemon never gave.
    auto refused = block_on(manager->request("local", "session.list", json::object()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "gateway is incompatible (gateway unknown, app expects 0.1.10)");

    // The update path passes the gate and reaches the daemon (which has no such method).
    auto update = test_support::spawn_future(core::runtime::executor(), manager->request("local", "gateway.update_status", json::object()));
    // A real-time limit, so that a request that is never answered fails the test instead of
    // blocking it.
    ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
    auto outcome = update.get();
    ASSERT_FALSE(outcome.has_value());
    // The daemon's own error comes back unchanged, which shows that the request went over the wire
    // instead of stopping at the gate.
    EXPECT_EQ(outcome.error(), GatewayError::rpc(-32601, "method not found: gateway.update_status"));
    EXPECT_TRUE(gw->wait_for_method("gateway.update_status").has_value());
    // Still the first connection: neither the rating nor the refused request made the manager dial
    // again.
    EXPECT_EQ(gw->connection_count(), 1u);
    for (auto& m : sink->methods()) EXPECT_NE(m, "gateway.connection_error");
}

TEST_F(Actor, SilentHelloIsLostAfterFiveSeconds) {
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::silent("hello"));
    auto gw = serve("gw", script);
    connect("local", gateway::LocalTarget{});
    ASSERT_TRUE(gw->wait_for_method("hello").has_value());
    // The sleep must have begun before the clock moves. Advanced too early, the limit would be
    // counted from the later time and would not run out.
    ASSERT_TRUE(clock->wait_for_sleep_of(5s));
    clock->advance(5s);
    EXPECT_EQ(event_params("gateway.connection_error"),
              (json{{"fatal", false}, {"message", "hello handshake with `local` timed out after 5000ms"}, {"needs_sign_in", false}}));
    // A timeout is not fatal, so the next attempt follows after the shortest wait.
    EXPECT_TRUE(clock->wait_for_sleep_of(500ms));
}

// Nothing listens on the socket, so each dial fails at once and the waits between attempts can be
// read off the clock.
TEST_F(Actor, WithoutADaemonTheWaitsDoubleToThirtySecondsAndAWakeDialsAtOnce) {
    connect("local", gateway::LocalTarget{});
    const auto missing = "connect failed: " + core::io_error_text(std::make_error_code(std::errc::no_such_file_or_directory));
    // Each wait is twice the one before up to a cap: 16000 ms doubled would be 32000 ms, so 30000
    // ms is used from there on.
    std::vector<std::chrono::milliseconds> waits{500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        // Events are counted from 1, so the failure that precedes waits[i] is number i + 1.
        EXPECT_EQ(event_params("gateway.connection_error", i + 1),
                  (json{{"fatal", false}, {"message", missing}, {"needs_sign_in", false}}));
        // Waits for the sleep to be in place before moving the clock by exactly its length; a
        // longer back-off than expected would leave the next failure missing.
        ASSERT_TRUE(clock->wait_for_sleep_of(waits[i]));
        clock->advance(waits[i]);
    }
    // The eight waits lie between nine failures, and the ninth is again followed by the full 30 s.
    ASSERT_TRUE(sink->wait_for("gateway.connection_error", waits.size() + 1).has_value());
    ASSERT_TRUE(clock->wait_for_sleep_of(30s));
    // A wake ends the 30 s wait at once; the next failure waits 500 ms again.
    block_on(manager->wake());
    ASSERT_TRUE(sink->wait_for("gateway.connection_error", waits.size() + 2).has_value());
    EXPECT_TRUE(clock->wait_for_sleep_of(500ms));
    // So does connecting the same unconnected target again, and a daemon that appears
    // then is reached.
    auto gw = serve("gw");
    // The daemon is started first, so the dial that this call sets off can already succeed. The
    // clock is not advanced, which shows that the pending wait was cut short.
    block_on(manager->connect("local", gateway::LocalTarget{}, sink));
    EXPECT_TRUE(sink->wait_for("gateway.connected").has_value());
}

TEST_F(Actor, ANewTargetAbandonsTheAttemptAndIsDialledAtOnce) {
    fake_gw::Script silent;
    silent.rules.push_back(fake_gw::Rule::silent("hello"));
    auto stuck = serve("stuck", silent);
    auto good = serve("good");
    connect("m", gateway::SocketTarget{stuck->socket_path()});
    // Makes sure that the first attempt is in the middle of its handshake when the target changes;
    // the silent rule keeps it there.
    ASSERT_TRUE(stuck->wait_for_method("hello").has_value());
    connect("m", gateway::SocketTarget{good->socket_path()});
    // The page is told why the attempt ended, and since the error is not fatal the new address is
    // dialled without a wait.
    EXPECT_EQ(event_params("gateway.connection_error"), (json{{"fatal", false}, {"message", "reconnecting to the machine's new address"}}));
    EXPECT_TRUE(sink->wait_for("gateway.connected").has_value());
    auto hello = good->wait_for_method("hello");
    ASSERT_TRUE(hello.has_value());
    // The wire ids keep counting across attempts.
    EXPECT_EQ(parse(hello->line)["id"], 2);
    // The abandoned attempt's stream was closed.
    EXPECT_TRUE(eventually([&] { return stuck->received().size() == 1; }));
}

// The clock stands still after the first failure, so the connection can only come about if the new
// target ends the 500 ms wait.
TEST_F(Actor, ANewTargetEndsTheWaitBetweenAttempts) {
    connect("m", gateway::SocketTarget{dir / "none" / "gw.sock"});
    ASSERT_TRUE(sink->wait_for("gateway.connection_error").has_value());
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
    auto good = serve("good");
    connect("m", gateway::SocketTarget{good->socket_path()});
    EXPECT_TRUE(sink->wait_for("gateway.connected").has_value());
}

// A stream from the peer-to-peer route has to identify itself before hello: with the pairing token
// if the target has one, otherwise by asking for the account check.
TEST_F(Actor, PeerToPeerStreamsSendAuthFirst) {
    struct Case {
        std::string name;
        std::optional<std::string> token;
        std::string auth;
    } cases[] = {
        {"pairing token", "pair-tok", R"({"id":1,"method":"auth","params":{"token":"pair-tok"}})"},
        {"account form", std::nullopt, R"({"id":1,"method":"auth","params":{"account":true}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = "p2p-" + std::to_string(&c - cases);
        auto gw = serve(name);
        // Set before the manager is reset and made anew, since the manager takes over its dialer
        // when it is built.
        p2p = std::make_shared<SocketP2pDialer>(gw->socket_path());
        sink = std::make_shared<RecordingSink>();
        manager.reset();
        connect("p2p:x", p2p_target(c.token));
        ASSERT_TRUE(sink->wait_for("gateway.connected").has_value());
        auto lines = lines_of(*gw);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.auth);
        // Auth used id 1, so hello has id 2. It carries no admin_token on this route.
        EXPECT_EQ(lines[1], R"({"id":2,"method":"hello","params":{"client_version":"0.1.10","protocol":1}})");
    }
}

// Only a failed account check is worth an early retry; the other refusals need the user or an
// update, so they are fatal and wait 30 s. The messages the daemon sends here do not appear in the
// events: the page gets a fixed text chosen by the error code and the form of auth.
TEST_F(Actor, AuthRefusalsAndTheirWaits) {
    struct Case {
        std::string name;
        std::optional<std::string> token;
        std::string error;
        json event;
        std::chrono::milliseconds wait;
    } cases[] = {
        {"account check failed", "t", R"({"code":-32003,"message":"x"})",
         {{"fatal", false}, {"message", "Couldn't check your account — try again"}, {"needs_sign_in", false}}, 500ms},
        {"linked to another account", std::nullopt, R"({"code":-32002,"message":"x"})",
         {{"fatal", true}, {"message", "Sign in with the account this machine is linked to"}}, 30s},
        {"token rejected", "t", R"({"code":-32000,"message":"bad token"})",
         {{"fatal", true}, {"message", "gateway rejected token (authentication failed)"}}, 30s},
        {"account form unknown", std::nullopt, R"({"code":-32601,"message":"no auth"})",
         {{"fatal", true},
          {"message", "This machine's gateway is too old to sign in with an account: update it, or pair it with a pairing string"}},
         30s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_gw::Script script;
        fake_gw::Rule auth;
        auth.method = "auth";
        // Puts the case's error object into a reply to the auth request; $ID becomes that
        // request's id.
        auth.lines = {R"({"id":$ID,"error":)" + c.error + "}"};
        script.rules.push_back(auth);
        auto name = "p2p-" + std::to_string(&c - cases);
        auto gw = serve(name, script);
        p2p = std::make_shared<SocketP2pDialer>(gw->socket_path());
        sink = std::make_shared<RecordingSink>();
        clock = std::make_shared<FakeClock>();
        manager.reset();
        connect("p2p:x", p2p_target(c.token));
        EXPECT_EQ(event_params("gateway.connection_error"), c.event);
        EXPECT_TRUE(clock->wait_for_sleep_of(c.wait));
        // After a refusal nothing more may be sent. The wait is in real time and short, because in
        // the good case it always runs to its end.
        EXPECT_FALSE(gw->wait_for_method("hello", 50ms).has_value());
    }
}

// With no token the limit is longer, 12 s instead of 5 s. The silent rule takes the request and
// never answers it, so only the limit can end the attempt.
TEST_F(Actor, AuthAnswerIsAwaitedFiveSecondsWithATokenAndTwelveWithout) {
    // The first pair's type is written out because the element type of the list is deduced from
    // it; the second pair is then converted to the same type.
    for (auto [token, limit] : {std::pair<std::optional<std::string>, std::chrono::seconds>{"t", 5s}, {std::nullopt, 12s}}) {
        SCOPED_TRACE(limit.count());
        fake_gw::Script script;
        script.rules.push_back(fake_gw::Rule::silent("auth"));
        auto name = "p2p-" + std::to_string(limit.count());
        auto gw = serve(name, script);
        p2p = std::make_shared<SocketP2pDialer>(gw->socket_path());
        sink = std::make_shared<RecordingSink>();
        clock = std::make_shared<FakeClock>();
        manager.reset();
        connect("p2p:x", p2p_target(token));
        ASSERT_TRUE(gw->wait_for_method("auth").has_value());
        // Waiting for a sleep of exactly this length checks the limit itself; advancing by it then
        // makes the limit run out.
        ASSERT_TRUE(clock->wait_for_sleep_of(limit));
        clock->advance(limit);
        EXPECT_EQ(event_params("gateway.connection_error"),
                  (json{{"fatal", false}, {"message", "auth handshake timed out"}, {"needs_sign_in", false}}));
    }
}

// Keeps the fixture's default dialer. Its text reaches the page without a prefix, as an ordinary
// failure that will be retried.
TEST_F(Actor, WithoutAPeerToPeerRouteTheDialFailsWithItsText) {
    connect("p2p:x", p2p_target("t"));
    EXPECT_EQ(event_params("gateway.connection_error"),
              (json{{"fatal", false}, {"message", std::string(gateway::k_p2p_not_built)}, {"needs_sign_in", false}}));
}

// --- SSH ---

class SshActor : public Actor {
protected:
    // The base class comes first, because the calls rely on its HOME and its shortened probe
    // limit.
    void SetUp() override {
        Actor::SetUp();
        const char* path = std::getenv("PATH");
        // Puts the fake ssh ahead of the real one in the search path, so that running `ssh` finds
        // it. If PATH is unset, the usual system directories take its place.
        set_env("PATH", std::string(KF_FAKE_SSH_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
        set_env("KF_FAKE_SSH_LOG", (dir / "ssh.log").string());
        set_env("FAKE_GW_RECORD", (dir / "pipe.rec").string());
        remote = dir / "remote";
        // Only the directory is made here; a test that wants a working remote calls install_gw,
        // and one that does not leaves gw missing.
        std::filesystem::create_directories(remote / "bin");
    }

    // Installs `bin/gw` on the "remote" host: fake-gw itself, or any script body.
    void install_gw(const std::string& body = std::string("exec ") + FAKE_GW_EXE + " \"$@\"") {
        auto gw = dir.write("remote/bin/gw", "#!/bin/sh\n" + body + "\n");
        ::chmod(gw.c_str(), 0755);
    }

    // Reads the fake ssh's log, in which an argument ends with a NUL byte and a call with a
    // newline. The bytes `--`, NUL, `box`, NUL, newline give one call with the arguments "--" and
    // "box".
    std::vector<std::vector<std::string>> ssh_calls() {
        std::vector<std::vector<std::string>> calls;
        std::ifstream in(dir / "ssh.log", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        std::string arg;
        for (char ch : text) {
            if (ch == '\0') {
                args.push_back(std::move(arg));
                // A string that has been moved from holds an unspecified value, so it is cleared
                // before the next argument is collected.
                arg.clear();
            } else if (ch == '\n' && arg.empty()) {
                calls.push_back(std::move(args));
                args.clear();
            } else {
                arg += ch;
            }
        }
        return calls;
    }

    // The fallback has no token, so a test that wants the pairing-token form of auth sets its own
    // fallback.
    gateway::SshTarget target() { return gateway::SshTarget{"box", remote.string(), p2p_target(std::nullopt)}; }

    std::filesystem::path remote;
};

// The route takes two ssh calls. The first checks that the remote gw can run as a pipe and fetches
// the token; the second opens the pipe that carries the connection.
TEST_F(SshActor, DialsThroughTheProbeAndThePipeWithTheRemoteToken) {
    install_gw();
    dir.write("remote/gw.token", "remote-token\n");
    connect("ssh:box", target());
    ASSERT_TRUE(sink->wait_for("gateway.connected").has_value());

    const std::string quoted = "'" + remote.string() + "'";
    const std::string pipe = "'" + (remote / "bin/gw").string() + "' pipe --data-dir " + quoted;
    // The probe runs the same pipe command with empty input and its output thrown away, and prints
    // the token only if that succeeded. The closing `true` lets the probe succeed even when there
    // is no token file.
    const std::string probe = pipe + " </dev/null >/dev/null 2>&1 && { cat '" + (remote / "gw.token").string() +
                              "' 2>/dev/null; true; }";
    // Both calls name the same ControlPath, so the second can use the connection that the first
    // one opened instead of logging in again. BatchMode keeps ssh from asking for a password.
    const std::vector<std::string> options{"-E", "/dev/null", "-o", "ControlMaster=auto", "-o", "ControlPersist=60", "-o",
                                           "ControlPath=" + (dir / "home" / ".ssh" / "gw-pipe-%C").string(),
                                           "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", "box"};
    auto calls = ssh_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The remote command is a single last argument after the host, which is why the paths inside
    // it are quoted for the remote shell.
    auto expect = [&](std::string remote_command) {
        auto v = options;
        v.push_back(std::move(remote_command));
        return v;
    };
    EXPECT_EQ(calls[0], expect(probe));
    EXPECT_EQ(calls[1], expect(pipe));

    auto recorded = fake_gw::read_recording(dir / "pipe.rec");
    ASSERT_TRUE(recorded.has_value());
    ASSERT_FALSE(recorded->empty());
    // The first line on the pipe is hello with the remote token, its newline stripped. No auth
    // comes before it, unlike on the peer-to-peer route.
    EXPECT_EQ(recorded->front().line,
              R"({"id":1,"method":"hello","params":{"admin_token":"remote-token","client_version":"0.1.10","protocol":1}})");
}

TEST_F(SshActor, WithoutAUsableSshDirectoryTheCommandsShareNoConnection) {
    install_gw();
    // A plain file in the place of the directory leaves nowhere to put the control socket.
    dir.write("home/.ssh", "a file");
    connect("ssh:box", target());
    ASSERT_TRUE(sink->wait_for("gateway.connected").has_value());
    auto calls = ssh_calls();
    ASSERT_EQ(calls.size(), 2u);
    for (auto& call : calls) {
        // Six arguments for the options and the host, then the remote command, which is left out
        // of the comparison below.
        ASSERT_EQ(call.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(call.begin(), call.end() - 1),
                  (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "--", "box"}));
    }
    auto recorded = fake_gw::read_recording(dir / "pipe.rec");
    ASSERT_TRUE(recorded.has_value() && !recorded->empty());
    // No token file was written on the remote host, so the probe succeeds with nothing to report
    // and hello goes without the key.
    EXPECT_EQ(parse(recorded->front().line)["params"].contains("admin_token"), false);
}

// Whether gw is missing, fails at once or hangs, the attempt moves on to the fallback target by
// itself, and the page sees a plain connection.
TEST_F(SshActor, UnusablePipeFallsBackToPeerToPeerWhichAuthenticates) {
    struct Case {
        std::string name;
        std::optional<std::string> gw_body;  // nothing: no gw installed
    } cases[] = {
        {"gw missing", std::nullopt},
        {"gw fails", std::string("exit 1")},
        {"gw stalls", std::string("sleep 30")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the script of the case before; removing a file that does not exist is not an
        // error.
        std::filesystem::remove(remote / "bin/gw");
        if (c.gw_body) install_gw(*c.gw_body);
        auto name = "p2p-" + std::to_string(&c - cases);
        auto gw = serve(name);
        // Kept under its own type as well, because the p2p member is a pointer to the base class
        // and has no dial count.
        auto dialer = std::make_shared<SocketP2pDialer>(gw->socket_path());
        p2p = dialer;
        sink = std::make_shared<RecordingSink>();
        manager.reset();
        auto t = target();
        t.fallback = p2p_target("fallback-token");
        connect("ssh:box", t);
        // The case that stalls has to sit out the probe limit first, so this wait is given 20 s.
        ASSERT_TRUE(sink->wait_for("gateway.connected", 1, 20s).has_value());
        EXPECT_EQ(dialer->dials.load(), 1);
        auto lines = lines_of(*gw);
        ASSERT_GE(lines.size(), 2u);
        // The token is the fallback's own, and the id is still 1: the failed SSH route used up no
        // wire ids.
        EXPECT_EQ(lines[0], R"({"id":1,"method":"auth","params":{"token":"fallback-token"}})");
        EXPECT_EQ(parse(lines[1])["method"], "hello");
    }
}

// Neither a remote gw nor a peer-to-peer dialer is there. The page gets the failure of the last
// route tried, not that of ssh.
TEST_F(SshActor, UnusablePipeWithoutARouteReportsThePeerToPeerFailure) {
    connect("ssh:box", target());
    EXPECT_EQ(event_params("gateway.connection_error"),
              (json{{"fatal", false}, {"message", std::string(gateway::k_p2p_not_built)}, {"needs_sign_in", false}}));
}

} // namespace
