// Terminal streams to machines reached peer to peer. Through a spawned kestrafin-relay to
// fake-gw serving QUIC in terminal mode: a terminal on a new stream of the connection the
// machine's actor published (no second QUIC connection, and closing it leaves that
// connection alone), a connection of its own when none is published (closed once the
// terminal ends) with terminal_end on one more, and the auth line on every own link,
// an SSH host reached through its fallback included. Over the scripted endpoint: the 2 s
// allowed for a stream of the shared connection, the retry on a link of its own after a
// link failure, refusals that are final, and a call that is dropped.
#include "terminal/terminal_manager.hpp"

#include "attach_request.hpp"
#include "gateway_fakes.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "gw_net/endpoint_pool.hpp"
#include "gw_protocol/pairing.hpp"
#include "p2p/testing/fake_endpoint.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using p2p::testing::FakeConnection;
using p2p::testing::FakeEndpoint;
using test_support::Process;
constexpr auto k_p2p_wait = 20s;

using terminal_test::k_attach_line;
const std::string k_account_line = R"({"id":1,"method":"auth","params":{"account":true}})";

std::string token_line(const std::string& token) {
    return R"({"id":1,"method":"auth","params":{"token":")" + token + R"("}})";
}

using terminal_test::attach_params;

terminal::Input typed(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// The page's side of a terminal: the output bytes run together, the JSON messages in order.
class PageOutput final : public terminal::OutputChannel {
public:
    bool send_bytes(std::vector<std::uint8_t> bytes) override {
        std::lock_guard lock(m_mutex);
        m_bytes.append(bytes.begin(), bytes.end());
        m_cv.notify_all();
        return true;
    }
    bool send_json_text(std::string text) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(std::move(text));
        m_cv.notify_all();
        return true;
    }
    bool output_holds(std::string_view text) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, k_p2p_wait, [&] { return m_bytes.find(text) != std::string::npos; });
    }
    bool got_message(std::string_view text) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, k_p2p_wait, [&] { return std::ranges::find(m_messages, text) != m_messages.end(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_bytes;
    std::vector<std::string> m_messages;
};

// The peer-to-peer route through `pool`, signed in, no built-in relays.
gateway::P2pRouteOptions route_over(std::shared_ptr<gw_net::EndpointPool> pool) {
    gateway::P2pRouteOptions route;
    route.endpoint = [pool](std::vector<url::Url> relays)
        -> asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> { co_return co_await pool->endpoint(relays); };
    route.signed_in = [] { return true; };
    route.is_built_in = [](const url::Url&) { return false; };
    return route;
}

// Sets an environment variable for the life of the guard.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class ThroughARelay : public ::testing::Test {
protected:
    void SetUp() override {
        relay = Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow-all"});
        auto first = relay->next_line(k_p2p_wait);
        ASSERT_TRUE(first && first->starts_with("listening ")) << relay->output();
        const std::string relay_url = "http://" + first->substr(10);
        auto pairing_text = fake_gw::enable_p2p(dir.path() / "gw", relay_url);
        ASSERT_TRUE(pairing_text) << pairing_text.error();
        fake_gw::Script script;
        script.terminal = true;
        auto started = fake_gw::FakeGw::start(dir.path() / "gw", script);
        ASSERT_TRUE(started) << started.error();
        gw = std::move(*started);
        auto pairing = gw_protocol::pairing::decode(*pairing_text);
        ASSERT_TRUE(pairing && pairing->token && pairing->endpoint());
        target.relays = {url::Url::parse(relay_url).value()};
        target.token = pairing->token;
        target.endpoint = pairing->endpoint()->key;
        options.p2p = gateway::relay_p2p_dialer(route_over(gw_net::EndpointPool::from_key(p2p::SecretKey::generate())));
    }

    // A gateway manager whose machine "m" has `target`: with the real connection actor
    // (which dials the machine and publishes its connection), or with one that does not.
    std::shared_ptr<gateway::GatewayManager> machine(bool with_actor) {
        gateway::GatewayManager::Options o;
        o.deps.p2p = options.p2p;
        if (!with_actor) o.runner = gateway_test::idle_actor();
        auto manager = std::make_shared<gateway::GatewayManager>(std::move(o));
        block_on(manager->connect("m", target, sink));
        return manager;
    }

    terminal::OpenRequest request() {
        terminal::OpenRequest r;
        r.host_id = "m";
        r.cols = 80;
        r.rows = 24;
        return r;
    }

    std::vector<std::string> lines_on(std::uint64_t conn) { return fake_gw::lines_on(gw->received(), conn); }

    test_support::TempDir dir;
    std::unique_ptr<Process> relay;
    std::unique_ptr<fake_gw::FakeGw> gw;
    gateway::P2pTarget target;
    terminal::UpgradeOptions options;
    std::shared_ptr<gateway_test::RecordingSink> sink = std::make_shared<gateway_test::RecordingSink>();
    std::shared_ptr<terminal::TerminalManager> terminals = std::make_shared<terminal::TerminalManager>();
};

TEST_F(ThroughARelay, ATerminalTakesANewStreamOfTheConnectionTheActorPublished) {
    auto gateway = machine(true);
    ASSERT_TRUE(gateway_test::eventually([&] { return gateway::shared_connection(target.endpoint) != nullptr; }, k_p2p_wait));
    ASSERT_EQ(gw->quic_connection_count(), 1u);

    auto output = std::make_shared<PageOutput>();
    auto opened = block_on(terminal::terminal_open(gateway, terminals, request(), output));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->shell, "/bin/sh");
    auto attach = gw->wait_for_method("pty.attach");
    ASSERT_TRUE(attach);
    // The actor's own stream is the first of the connection; the terminal's the second.
    EXPECT_EQ(attach->quic_conn, 1u);
    EXPECT_EQ(attach->quic_stream, 2u);
    EXPECT_EQ(lines_on(attach->conn), (std::vector<std::string>{token_line(*target.token), k_attach_line}));
    EXPECT_EQ(gw->quic_connection_count(), 1u);

    ASSERT_TRUE(block_on(terminal::send(terminals, opened->id, typed("echo kf-$((6*7))\n"))));
    EXPECT_TRUE(output->output_holds("kf-42"));

    // Closing lets go of the stream alone; the actor's connection goes on.
    block_on(terminal::terminal_close(terminals, opened->id));
    EXPECT_TRUE(gw->wait_for_end(attach->conn, k_p2p_wait));
    EXPECT_TRUE(gw->quic_connections_ended().empty());
    EXPECT_NE(gateway::shared_connection(target.endpoint), nullptr);
    EXPECT_EQ(gw->quic_connection_count(), 1u);
}

TEST_F(ThroughARelay, WithoutAPublishedConnectionATerminalHasOneOfItsOwnUntilItEnds) {
    auto gateway = machine(false);
    auto output = std::make_shared<PageOutput>();
    auto opened = block_on(terminal::terminal_open(gateway, terminals, request(), output));
    ASSERT_TRUE(opened) << opened.error();
    auto attach = gw->wait_for_method("pty.attach");
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->quic_conn, 1u);
    EXPECT_EQ(attach->quic_stream, 1u);
    EXPECT_EQ(lines_on(attach->conn), (std::vector<std::string>{token_line(*target.token), k_attach_line}));
    ASSERT_TRUE(output->got_message(R"({"type":"ready"})"));

    // terminal_end reaches the daemon on one more connection, which goes with the reply.
    auto ended = block_on(terminal::terminal_end(terminals, opened->id));
    ASSERT_TRUE(ended) << ended.error();
    auto end = gw->wait_for_method("pty.end");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->quic_conn, 2u);
    EXPECT_EQ(lines_on(end->conn).front(), token_line(*target.token));
    EXPECT_TRUE(gw->wait_for_quic_end(2, k_p2p_wait));

    // The hung-up shell ends the terminal, and its connection closes with it.
    EXPECT_TRUE(output->got_message(R"({"code":129,"type":"exit"})"));
    EXPECT_TRUE(gw->wait_for_quic_end(1, k_p2p_wait));
    EXPECT_EQ(gw->quic_connection_count(), 2u);
}

TEST_F(ThroughARelay, EveryOwnLinkToAPeerBeginsWithTheAuthLine) {
    const std::string ssh_dir = (dir.path() / "home").string();
    std::filesystem::create_directories(dir.path() / "home/.ssh");
    const char* path = std::getenv("PATH");
    gateway::P2pTarget account = target;
    account.token.reset();
    struct Case {
        std::string name;
        gateway::ConnectTarget to;
        std::string auth;
    } cases[] = {
        {"pairing token", target, token_line(*target.token)},
        {"no token: the account", account, k_account_line},
        // The SSH host's pipe cannot be used here; its fallback is the peer.
        {"SSH host's fallback", gateway::SshTarget{"box.invalid", "/srv/gw", target}, token_line(*target.token)},
    };
    ScopedEnv with_ssh("PATH", std::string(KF_FAKE_SSH_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    ScopedEnv home("HOME", ssh_dir);
    std::uint64_t quic = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t seen = gw->received().size();
        auto opened = block_on(terminal::upgrade_request(c.to, "pty.attach", attach_params(), options));
        ASSERT_TRUE(opened) << opened.error().message;
        ++quic;
        EXPECT_NE(opened->connection, nullptr);
        auto lines = gw->received();
        ASSERT_GT(lines.size(), seen);
        const auto& first = lines[seen];
        EXPECT_EQ(first.quic_conn, quic);
        EXPECT_EQ(first.quic_stream, 1u);
        EXPECT_EQ(lines_on(first.conn), (std::vector<std::string>{c.auth, k_attach_line}));
        // Dropping the stream and its handle closes the connection.
        opened = std::unexpected(terminal::UpgradeRefusal{});
        EXPECT_TRUE(gw->wait_for_quic_end(quic, k_p2p_wait));
    }
    EXPECT_EQ(gw->quic_connection_count(), quic);
}

// --- over the scripted endpoint ---

class OverTheScriptedEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        // Debug lines reach the capture only through a logger that lets them pass.
        (void)core::log::install(core::log::Options{core::log::Filter::parse("debug").value(), false});
        options.p2p = gateway::relay_p2p_dialer(route_over(pool));
        options.clock = clock;
        target.relays = {url::Url::parse("http://relay.test/").value()};
        target.token = "tok";
        target.endpoint = p2p::SecretKey::generate().public_key();
        // The machine's actor connection: the first connect, published as the actor does.
        auto dialed = block_on(options.p2p->dial_p2p(target));
        ASSERT_TRUE(dialed) << dialed.error();
        actor = std::make_unique<gateway::Dialed>(std::move(*dialed));
        published.emplace(gateway::SharedConnection::publish(target.endpoint, actor->connection));
        shared = fake->connections().at(0);
    }

    // Starts an upgrade on the runtime.
    std::future<std::expected<terminal::OpenedStream, terminal::UpgradeRefusal>> start() {
        return test_support::spawn_future(core::runtime::executor(),
                              terminal::upgrade_request(target, "pty.attach", attach_params(), options));
    }

    // The n-th stream (from 0) of a connection, once it has the two request lines.
    std::shared_ptr<p2p::testing::FarEnd> lines_came(FakeConnection& connection, std::size_t index) {
        auto far = block_on(connection.stream(index));
        block_on(far->wait_written(k_lines.size()));
        EXPECT_EQ(far->written(), k_lines);
        return far;
    }

    // A connect of its own (the n-th, from 0) and its first stream with the lines.
    std::shared_ptr<p2p::testing::FarEnd> own_link(std::size_t connect) {
        // A connect is recorded before its connection is.
        EXPECT_TRUE(gateway_test::eventually([&] { return fake->connections().size() > connect; }));
        return lines_came(*fake->connections().at(connect), 0);
    }

    static void answer(p2p::testing::FarEnd& far, std::string_view reply) {
        far.send(R"({"id":1,"result":{"ok":true}})" "\n");
        far.send(std::string(reply) + "\n");
    }

    const std::string k_lines = token_line("tok") + "\n" + k_attach_line + "\n";
    std::shared_ptr<FakeEndpoint> fake = FakeEndpoint::create();
    std::shared_ptr<gw_net::EndpointPool> pool = gw_net::EndpointPool::from_key(p2p::SecretKey::generate(), fake->bind_fn());
    std::shared_ptr<gateway_test::FakeClock> clock = std::make_shared<gateway_test::FakeClock>();
    terminal::UpgradeOptions options;
    gateway::P2pTarget target;
    std::unique_ptr<gateway::Dialed> actor;
    std::optional<gateway::SharedConnection> published;
    std::shared_ptr<FakeConnection> shared;
};

TEST_F(OverTheScriptedEndpoint, AStreamThatDoesNotOpenInTwoSecondsGivesWayToALinkOfItsOwn) {
    core::log::Capture logs;
    shared->script_open(FakeConnection::Open::hang);
    auto pending = start();
    ASSERT_TRUE(clock->wait_for_sleep_of(2s));
    clock->advance(1999ms);
    EXPECT_NE(pending.wait_for(50ms), std::future_status::ready);
    EXPECT_EQ(fake->connects().size(), 1u);
    clock->advance(1ms);
    answer(*own_link(1), R"({"id":2,"result":{"session_id":"s"}})");
    auto opened = pending.get();
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->result, (nlohmann::json{{"session_id", "s"}}));
    EXPECT_NE(opened->connection, actor->connection);
    EXPECT_EQ(logs.find("stream on the shared connection did not open in time").size(), 1u);
}

TEST_F(OverTheScriptedEndpoint, AStreamThatFailsToOpenGivesWayToALinkOfItsOwn) {
    core::log::Capture logs;
    shared->script_open(FakeConnection::Open::fail, "the peer's stream limit is 0");
    auto pending = start();
    answer(*own_link(1), R"({"id":2,"result":{}})");
    ASSERT_TRUE(pending.get());
    EXPECT_EQ(logs.find("stream on the shared connection failed to open: the peer's stream limit is 0").size(), 1u);
}

TEST_F(OverTheScriptedEndpoint, ALinkFailureBeforeTheReplyIsTriedOnceMoreOnALinkOfItsOwn) {
    struct Case {
        std::string name;
        std::function<void(p2p::testing::FarEnd&)> fail;
        std::string log;
    } cases[] = {
        {"the stream ends after the auth answer",
         [](p2p::testing::FarEnd& far) {
             far.send(R"({"id":1,"result":{"ok":true}})" "\n");
             far.finish();
         },
         "stream on the shared connection failed (the gateway closed the connection); dialling one of its own"},
        {"the stream is reset", [](p2p::testing::FarEnd& far) { far.reset(7); },
         "stream on the shared connection failed (connection lost: Connection reset by peer (os error 104)); dialling "
         "one of its own"},
    };
    std::size_t stream = 1;  // the actor's stream is the first
    std::size_t connect = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::log::Capture logs;
        auto pending = start();
        c.fail(*lines_came(*shared, stream++));
        answer(*own_link(connect++), R"({"id":2,"result":{"n":2}})");
        auto opened = pending.get();
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->result, (nlohmann::json{{"n", 2}}));
        EXPECT_EQ(logs.find(c.log).size(), 1u);
    }
    EXPECT_FALSE(shared->close_reason());
}

TEST_F(OverTheScriptedEndpoint, RefusalsOnTheSharedStreamAndOnTheOwnLinkAreFinal) {
    // The daemon refusing on the shared stream: no link of its own.
    auto refused = start();
    answer(*lines_came(*shared, 1), R"({"id":2,"error":{"code":-32000,"message":"no"}})");
    auto first = refused.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), (terminal::UpgradeRefusal{-32000, "no"}));
    EXPECT_EQ(fake->connects().size(), 1u);

    // A link failure on the shared stream, then on the own link: no third try.
    auto lost = start();
    lines_came(*shared, 2)->finish();
    own_link(1)->finish();
    auto second = lost.get();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (terminal::UpgradeRefusal{std::nullopt, "the gateway closed the connection"}));
    EXPECT_EQ(fake->connects().size(), 2u);
    EXPECT_EQ(shared->streams().size(), 3u);
}

TEST_F(OverTheScriptedEndpoint, AnOpenThatRunsOutOfTimeLetsGoOfItsStreamAndNotOfTheConnection) {
    gateway::GatewayManager::Options o;
    o.deps.p2p = options.p2p;
    o.deps.clock = clock;
    o.runner = gateway_test::idle_actor();
    auto gateway = std::make_shared<gateway::GatewayManager>(std::move(o));
    block_on(gateway->connect("m", target, std::make_shared<gateway_test::RecordingSink>()));
    terminal::TerminalManager::Options t;
    t.clock = clock;
    auto terminals = std::make_shared<terminal::TerminalManager>(std::move(t));
    terminal::OpenRequest r;
    r.host_id = "m";
    r.cols = 80;
    r.rows = 24;
    core::log::Capture logs;
    auto pending = test_support::spawn_future(core::runtime::executor(),
                                  terminal::terminal_open(gateway, terminals, r, std::make_shared<PageOutput>()));
    auto far = lines_came(*shared, 1);
    ASSERT_TRUE(clock->wait_for_sleep_of(15s));
    clock->advance(15s);
    auto opened = pending.get();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Timed out reaching the machine.");
    EXPECT_TRUE(gateway_test::eventually([&] { return far->finished() || far->reset_code().has_value(); }));
    EXPECT_FALSE(shared->close_reason());
    // The dropped call dials nothing more.
    EXPECT_EQ(fake->connects().size(), 1u);
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(block_on(terminals->ids()).empty());
}

} // namespace
