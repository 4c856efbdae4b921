// The serving loop of a live connection against fake-gw on its Unix socket: answers byte
// for byte, notifications, a daemon that stops reading while a large request is half
// written, the line limit, health pings (silence, a changed version), the daemon's
// questions to the page and the browser agent, and the connection's own requests. The
// clock is the test's: ticks, ping verdicts and page-question limits pass only when the
// test advances it.
#include "gateway/gateway_manager.hpp"
#include "gateway/page_requests.hpp"

#include "gateway_fakes.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <set>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using gateway::Answer;
using gateway::GatewayError;
using gateway_test::eventually;
using gateway_test::FakeClock;
using gateway_test::RecordingSink;
using nlohmann::json;

using gateway_test::parse;

// The lines the loop dropped as unparseable, whatever the parser's text.
std::vector<core::log::Record> dropped_frames(const core::log::Capture& logs) {
    std::vector<core::log::Record> out;
    for (auto& r : logs.records()) {
        if (r.message.starts_with("dropping unparseable gateway frame: ")) out.push_back(r);
    }
    return out;
}

// Records events, asks the page through its own question table, and offers the browser
// agent the test gives.
class QuestionSink final : public gateway::EventSink {
public:
    explicit QuestionSink(std::shared_ptr<gateway::Clock> clock) : questions(std::move(clock)) {}
    void emit(gateway::GwEventPayload payload) override { events.emit(std::move(payload)); }
    std::shared_ptr<gateway::BrowserProvider> browser() override { return provider; }
    std::optional<gateway::PendingOutcome> page_request(const std::string& host_id, const std::string& method,
                                                        json params) override {
        return questions.start(host_id, method, std::move(params),
                               [this](gateway::GwEventPayload p) { events.emit(std::move(p)); });
    }

    RecordingSink events;
    gateway::PageRequests questions;
    std::shared_ptr<gateway::BrowserProvider> provider;
};

class EchoBrowser final : public gateway::BrowserProvider {
public:
    std::optional<std::string> focus(const std::string&) override { return focused; }
    gateway::PendingOutcome request(std::string, std::string text) override {
        json params = json::parse(text);
        if (params.contains("fail")) co_return std::unexpected(gateway::RpcFailure{-32050, "no tab", {{"tab", 3}}});
        co_return json{{"echo", std::move(params)}};
    }
    void disconnected(const std::string& host_id) override { gone.push_back(host_id); }
    std::optional<std::string> focused;
    std::vector<std::string> gone;
};

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        (void)gateway::activity_epoch::epoch();
        ::setenv("GW_DATA_DIR", (dir / "gw").string().c_str(), 1);
        sink = std::make_shared<QuestionSink>(clock);
    }
    void TearDown() override {
        clock->advance(400s);  // every request still waiting reaches its deadline
        for (auto& f : inflight) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        manager.reset();
    }

    void start(fake_gw::Script script = {}) {
        auto started = fake_gw::FakeGw::start(dir / "gw", std::move(script));
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        gw = std::move(*started);
        gateway::GatewayManager::Options options;
        options.deps.clock = clock;
        options.deps.timing = timing;
        manager = std::make_unique<gateway::GatewayManager>(std::move(options));
        block_on(manager->connect("local", gateway::LocalTarget{}, sink));
        ASSERT_TRUE(sink->events.wait_for("gateway.connected").has_value());
        // The loop waits for its first tick once it serves.
        ASSERT_TRUE(clock->wait_for_sleep_of(3s));
    }

    std::shared_future<Answer> request(std::string method, json params = json::object()) {
        auto f = test_support::spawn_future(core::runtime::executor(),
                                manager->request_from_page("local", std::move(method), std::move(params), std::nullopt))
                     .share();
        inflight.push_back(f);
        return f;
    }
    static Answer await(const std::shared_future<Answer>& f) {
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    std::uint64_t wire_id(const fake_gw::Received& r) { return parse(r.line)["id"].get<std::uint64_t>(); }
    // The next line the daemon received whose text matches.
    std::optional<fake_gw::Received> received_line(const std::string& line) {
        return gw->wait_for([&](const fake_gw::Received& r) { return r.line == line; });
    }
    std::size_t hellos() {
        std::size_t n = 0;
        for (const auto& r : gw->received()) n += r.method() == "hello";
        return n;
    }
    // Waits until the daemon has received `n` pings (besides the handshake's hello) and
    // the loop had time to read their answers.
    void wait_pings(std::size_t n) {
        ASSERT_TRUE(eventually([&] { return hellos() >= n + 1; }));
        std::this_thread::sleep_for(50ms);
    }
    // Lets the loop reach its wait again, then moves the clock by one tick.
    void tick() {
        ASSERT_TRUE(clock->wait_for_sleep_of(3s));
        clock->advance(3s);
    }

    test_support::TempDir dir;
    gateway::Timing timing;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<QuestionSink> sink;
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::unique_ptr<gateway::GatewayManager> manager;
    std::vector<std::shared_future<Answer>> inflight;
};

TEST_F(Serve, AnswersAreDeliveredByteForByteAndNotificationsReachThePage) {
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("fs.list", R"({ "entries" : [ 1, 2.50 ] })"));
    script.rules.push_back(fake_gw::Rule::fail("fs.read", -32001, "no such file"));
    fake_gw::Rule bare;
    bare.method = "fs.stat";
    bare.lines = {R"({"id":$ID})"};
    script.rules.push_back(bare);
    start(script);

    EXPECT_EQ(await(request("fs.list"))->text, R"({ "entries" : [ 1, 2.50 ] })");
    EXPECT_EQ(await(request("fs.read")), Answer(std::unexpected(GatewayError::rpc(-32001, "no such file"))));
    EXPECT_EQ(await(request("fs.stat"))->text, "null");

    gw->push(1, R"(  {"method":"sessions.changed","params":{"b" : 1,"a":2}}  )");
    gw->push(1, R"({"id":5,"method":"tick"})");  // a numeric id beside a method: a notification
    auto changed = sink->events.wait_for("sessions.changed");
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->params.text, R"({"b" : 1,"a":2})");
    auto tick = sink->events.wait_for("tick");
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ(tick->params.text, "null");
}

TEST_F(Serve, SlowAnswersAreLoggedNetOfTheTimeTheDaemonMayHoldThem) {
    start();
    gw->add_rule(fake_gw::Rule::silent("poll"));
    struct Case {
        std::string name;
        json params;
        bool slow;
    } cases[] = {
        {"held 2000 ms", {{"wait_ms", 2000}}, false},
        {"not held", json::object(), true},
        {"held -5 counts as 0", {{"wait_ms", -5}}, true},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::log::Capture logs;
        auto answer = request("poll", c.params);
        auto seen = gw->wait_for([&](const fake_gw::Received& r) {
            return r.method() == "poll" && wire_id(r) > n;
        });
        ASSERT_TRUE(seen.has_value());
        n = wire_id(*seen);
        std::this_thread::sleep_for(20ms);  // the frame is out
        clock->advance(2500ms);
        gw->push(1, R"({"id":)" + std::to_string(n) + R"(,"result":1})");
        EXPECT_EQ(await(answer)->text, "1");
        auto slow = logs.find("daemon was slow to answer");
        ASSERT_EQ(slow.size(), c.slow ? 1u : 0u);
        if (c.slow) {
            EXPECT_EQ(slow[0].field("round_trip_ms"), "2500");
            EXPECT_EQ(slow[0].field("held_ms"), "0");
            EXPECT_EQ(slow[0].field("method"), "poll");
        }
    }
}

TEST_F(Serve, ALineThatIsNeitherAnswerNorNotificationIsLoggedByItsLengthAndStart) {
    start();
    core::log::Capture logs;
    const std::string line = R"({"result":")" + std::string(100'000, 'y') + R"("})";
    gw->push(1, line);
    gw->push(1, R"({"method":"after","params":null})");
    ASSERT_TRUE(sink->events.wait_for("after").has_value());
    auto neither = logs.find("frame is neither a response nor a notification");
    ASSERT_EQ(neither.size(), 1u);
    EXPECT_EQ(neither[0].field("bytes"), std::to_string(line.size()));
    EXPECT_EQ(neither[0].field("frame"), line.substr(0, 256));
}

TEST_F(Serve, RequestsAreFramedWithGrowingWireIdsAfterTheHandshake) {
    start();
    auto a = request("alpha", {{"wait_ms", 20}, {"b", 1}});
    EXPECT_TRUE(received_line(R"({"id":2,"method":"alpha","params":{"b":1,"wait_ms":20}})").has_value());
    // fake-gw refuses methods it does not know.
    EXPECT_EQ(await(a), Answer(std::unexpected(GatewayError::rpc(-32601, "method not found: alpha"))));
    auto b = request("beta", nullptr);
    EXPECT_TRUE(received_line(R"({"id":3,"method":"beta","params":null})").has_value());
    EXPECT_EQ(await(b), Answer(std::unexpected(GatewayError::rpc(-32601, "method not found: beta"))));
}

TEST_F(Serve, ADaemonThatStopsReadingStillGetsAnsweredAndNotified) {
    start();
    // The first request is held by the test; then the daemon reads nothing more while a
    // 64 MiB request is on its way.
    gw->add_rule(fake_gw::Rule::silent("held"));
    auto held = request("held");
    auto seen = gw->wait_for_method("held");
    ASSERT_TRUE(seen.has_value());
    gw->stop_reading(1);
    auto big = request("fs.write", {{"data", std::string(64 * 1024 * 1024, 'x')}});
    auto after = request("after");
    std::this_thread::sleep_for(200ms);  // the writer fills the socket's buffers and waits

    gw->push(seen->conn, R"({"method":"sessions.changed","params":{"n":1}})");
    gw->push(seen->conn, R"({"id":)" + std::to_string(wire_id(*seen)) + R"(,"result":{"ok":true}})");
    // Building and queueing the 64 MiB frame takes seconds on a slow or busy build.
    EXPECT_TRUE(sink->events.wait_for("sessions.changed", 1, 30s).has_value())
        << "conn " << seen->conn << " of " << gw->connection_count();
    EXPECT_EQ(await(held)->text, R"({"ok":true})");
    // Ticks still run; the busy slot makes no ping.
    tick();
    tick();
    EXPECT_FALSE(sink->events.wait_for("gateway.health", 1, 100ms).has_value());
    EXPECT_EQ(after.wait_for(0s), std::future_status::timeout);  // still behind the big frame
    EXPECT_FALSE(gw->wait_for_method("after", 100ms).has_value());
    EXPECT_EQ(hellos(), 1u);  // the handshake's
}

TEST_F(Serve, ALineOverTheLimitEndsTheConnectionAndFailsEveryWaitingRequest) {
    start();
    gw->add_rule(fake_gw::Rule::silent("held"));
    auto held = request("held");
    ASSERT_TRUE(gw->wait_for_method("held").has_value());
    core::log::Capture logs;
    gw->push(1, std::string(64 * 1024 * 1024 + 1, 'x'));
    EXPECT_EQ(await(held), Answer(std::unexpected(GatewayError::transport("connection lost"))));
    auto lost = sink->events.wait_for("gateway.connection_error");
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(RecordingSink::params(*lost)["message"], "read error: frame exceeds byte limit");
    auto failing = logs.find("failing in-flight request: connection lost");
    ASSERT_EQ(failing.size(), 1u);
    EXPECT_EQ(failing[0].field("method"), "held");
}

// A line that is not UTF-8 (a Latin-1 byte in a notification, in an answer) is dropped
// with its length, and the requests before and after it are answered on the same link.
TEST_F(Serve, ALineThatIsNotUtf8IsDroppedAndTheLinkServesOn) {
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("first", "1"));
    script.rules.push_back(fake_gw::Rule::answer("second", "2"));
    start(script);
    EXPECT_EQ(await(request("first"))->text, "1");
    core::log::Capture logs;
    const std::string bad = "{\"method\":\"sessions.changed\",\"params\":{\"title\":\"caf\xe9\"}}";
    gw->push(1, bad);
    gw->push(1, "{\"id\":99,\"result\":\"\xff\"}\r");
    gw->push(1, R"({"method":"after","params":null})");
    ASSERT_TRUE(sink->events.wait_for("after").has_value());
    EXPECT_EQ(await(request("second"))->text, "2");

    auto dropped = dropped_frames(logs);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].message, "dropping unparseable gateway frame: invalid utf-8 sequence of 1 bytes from index " +
                                      std::to_string(bad.find('\xe9')));
    EXPECT_EQ(dropped[0].level, core::log::Level::warn);
    EXPECT_EQ(dropped[0].field("host_id"), "local");
    EXPECT_EQ(dropped[0].field("bytes"), std::to_string(bad.size()));
    EXPECT_EQ(dropped[1].field("bytes"), "22");  // without the carriage return before the line feed
    EXPECT_FALSE(sink->events.wait_for("sessions.changed", 1, 100ms).has_value());
    EXPECT_FALSE(sink->events.wait_for("gateway.connection_error", 1, 0ms).has_value());
    EXPECT_EQ(gw->connection_count(), 1u);
}

// Commands queued while the machine was away wait in the connection's backlog while the
// first of them fills the writer slot; when that connection drops, each of them is still
// answered once, with "connection lost", not left without an answer.
TEST_F(Serve, CommandsInTheBacklogAreAnsweredWhenTheConnectionDrops) {
    start();
    gw->close(1);
    ASSERT_TRUE(sink->events.wait_for("gateway.connection_error").has_value());
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
    // The next connection says hello and then reads nothing more.
    fake_gw::Rule mute = fake_gw::Rule::answer("hello", R"({"gateway_version":"0.1.10","protocol":1})");
    mute.stop_reading = true;
    gw->add_rule(mute);
    core::log::Capture logs;
    // Queued one after another, the big frame first.
    auto big = request("fs.write", {{"data", std::string(8 * 1024 * 1024, 'x')}});
    std::this_thread::sleep_for(100ms);
    std::vector<std::shared_future<Answer>> behind;
    for (int i = 0; i < 3; ++i) {
        behind.push_back(request("behind." + std::to_string(i)));
        std::this_thread::sleep_for(20ms);
    }
    clock->advance(500ms);
    ASSERT_TRUE(gw->wait_for_connections(2));
    ASSERT_TRUE(sink->events.wait_for("gateway.connected", 2).has_value());
    std::this_thread::sleep_for(200ms);  // the big frame fills the socket's buffers
    EXPECT_EQ(big.wait_for(0s), std::future_status::timeout);
    gw->close(2);

    auto first = await(big);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), GatewayError::Kind::transport) << first.error().text();
    for (auto& f : behind) EXPECT_EQ(await(f), Answer(std::unexpected(GatewayError::transport("connection lost"))));
    // They never reached the writer slot: only the big frame was in flight.
    for (const auto& r : logs.find("failing in-flight request: connection lost")) EXPECT_EQ(r.field("method"), "fs.write");
}

// The daemon ends its side of the stream while a write to it waits for room: the end of
// the stream stops that write, and the loop, resumed as the write lets go, runs on to its
// end at once. The connection is lost then, not left waiting for the stopped write.
TEST_F(Serve, AnEndOfStreamWhileAWriteWaitsForRoomLosesTheConnection) {
    start();
    gw->stop_reading(1);
    auto big = request("fs.write", {{"data", std::string(8 * 1024 * 1024, 'x')}});
    std::this_thread::sleep_for(200ms);  // the big frame fills the socket's buffers
    ASSERT_EQ(big.wait_for(0s), std::future_status::timeout);
    gw->end_sending(1);

    auto answer = await(big);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), GatewayError::transport("connection lost"));
    auto lost = sink->events.wait_for("gateway.connection_error");
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(RecordingSink::params(*lost)["message"], "connection closed by peer");
}

TEST_F(Serve, AClosedStreamIsLostAndRemovingTheMachineEndsTheLoopQuietly) {
    start();
    gw->add_rule(fake_gw::Rule::silent("held"));
    auto held = request("held");
    ASSERT_TRUE(gw->wait_for_method("held").has_value());
    gw->close(1);
    EXPECT_EQ(await(held), Answer(std::unexpected(GatewayError::transport("connection lost"))));
    EXPECT_EQ(RecordingSink::params(*sink->events.wait_for("gateway.connection_error"))["message"],
              "connection closed by peer");
}

TEST_F(Serve, SilenceAfterAPingEndsTheConnectionWithTheHealthEvent) {
    start();
    gw->add_rule(fake_gw::Rule::silent("hello"));
    tick();  // the ping goes out
    wait_pings(1);
    auto ping = gw->received();
    ASSERT_FALSE(ping.empty());
    auto last_hello = std::find_if(ping.rbegin(), ping.rend(), [](const fake_gw::Received& r) { return r.method() == "hello"; });
    EXPECT_EQ(last_hello->line, R"({"id":)" + std::to_string(wire_id(*last_hello)) +
                              R"(,"method":"hello","params":{"client_version":"0.1.10","protocol":1}})");
    tick();  // 3 s later, nothing read for 3 s: dead
    auto health = sink->events.wait_for("gateway.health");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->params.text, R"({"healthy":false})");
    auto lost = sink->events.wait_for("gateway.connection_error");
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(RecordingSink::params(*lost)["message"], "health ping to `local` timed out (no pong within 3000ms)");
    auto methods = sink->events.methods();
    auto h = std::find(methods.begin(), methods.end(), "gateway.health");
    auto e = std::find(methods.begin(), methods.end(), "gateway.connection_error");
    EXPECT_LT(h, e);
}

TEST_F(Serve, BytesArrivingKeepAnUnansweredPingAlive) {
    start();
    gw->add_rule(fake_gw::Rule::silent("hello"));
    tick();
    wait_pings(1);
    ASSERT_TRUE(clock->wait_for_sleep_of(3s));
    clock->advance(2s);
    gw->push(1, R"({"method":"note","params":{}})");
    ASSERT_TRUE(sink->events.wait_for("note").has_value());
    clock->advance(1s);  // the tick: ping 3 s old, but a line came 1 s ago
    ASSERT_TRUE(clock->wait_for_sleep_of(3s));
    EXPECT_FALSE(sink->events.wait_for("gateway.health", 1, 100ms).has_value());
    clock->advance(3s);  // now nothing for 4 s
    EXPECT_TRUE(sink->events.wait_for("gateway.health").has_value());
}

TEST_F(Serve, AWakeChecksAtOnceAndAnsweredPingsKeepTheLink) {
    start();
    block_on(manager->wake());
    wait_pings(1);
    for (std::size_t i = 0; i < 3; ++i) {
        tick();
        wait_pings(i + 2);
    }
    EXPECT_FALSE(sink->events.wait_for("gateway.health", 1, 100ms).has_value());
    EXPECT_FALSE(sink->events.wait_for("gateway.connection_error", 1, 10ms).has_value());
    EXPECT_EQ(sink->events.methods(), (std::vector<std::string>{"gateway.compat", "gateway.connected"}));
}

TEST_F(Serve, APingAnswerWithAnotherVersionReRatesAndBlocks) {
    start();
    fake_gw::Rule hello;
    hello.method = "hello";
    hello.result = R"({"gateway_platform":"linux-x86_64","gateway_version":"0.0.3","protocol":1})";
    gw->add_rule(hello);
    core::log::Capture logs;
    tick();
    wait_pings(1);
    auto compat = sink->events.wait_for("gateway.compat", 2);
    ASSERT_TRUE(compat.has_value());
    EXPECT_EQ(RecordingSink::params(*compat)["state"], "incompatible");
    EXPECT_EQ(RecordingSink::params(*compat)["gateway_version"], "0.0.3");
    ASSERT_TRUE(eventually([&] { return !logs.find("gateway version changed under a live connection — re-rated").empty(); }));
    EXPECT_EQ(logs.find("gateway version changed under a live connection — re-rated")[0].field("state"), "incompatible");
    auto refused = await(request("fs.list"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), GatewayError::Kind::incompatible);
    // The same version again changes nothing.
    tick();
    wait_pings(2);
    EXPECT_FALSE(sink->events.wait_for("gateway.compat", 3, 100ms).has_value());
}

TEST_F(Serve, UnknownQuestionsAreRefusedAtOnce) {
    start();
    gw->push(1, R"({"id":"q-7","method":"agent.frobnicate","params":{"x":1}})");
    EXPECT_TRUE(received_line(
        R"({"error":{"code":-32601,"message":"this client doesn't run agent.frobnicate"},"id":"q-7"})"));
}

TEST_F(Serve, VisualChecksAreAskedOfThePageAndAnsweredOnce) {
    start();
    struct Case {
        std::string name;
        std::function<bool(const std::string& id)> answer;  // what the page does
        bool wait_out;                                      // let 15 s pass instead
        std::string line;                                   // what the daemon gets, for question id "q"
    } cases[] = {
        {"result", [&](const std::string& id) { return sink->questions.answer(id, json{{"ok", true}}); }, false,
         R"({"id":"q","result":{"ok":true}})"},
        {"error without code",
         [&](const std::string& id) {
             return sink->questions.answer(id, gateway::page_answer_outcome(std::nullopt, gateway::PageAnswerError{std::nullopt, "nope"}));
         },
         false, R"({"error":{"code":-32000,"message":"nope"},"id":"q"})"},
        {"no answer", nullptr, true, R"({"error":{"code":-32000,"message":"the app didn't answer"},"id":"q"})"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        gw->push(1, R"({"id":"q","method":"visual.check","params":{"n":)" + std::to_string(n) + "}}");
        auto asked = sink->events.wait_for("gateway.request", n);
        ASSERT_TRUE(asked.has_value());
        auto params = RecordingSink::params(*asked);
        EXPECT_EQ(params["method"], "visual.check");
        EXPECT_EQ(params["params"], (json{{"n", n}}));
        const std::string id = params["request_id"];
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        if (c.wait_out) {
            ASSERT_TRUE(eventually([&] {
                auto pending = clock->pending();
                return std::find(pending.begin(), pending.end(), 15s) != pending.end();
            }));
            clock->advance(15s);
        } else {
            EXPECT_TRUE(c.answer(id));
        }
        EXPECT_TRUE(received_line(c.line).has_value());
        // A second answer, or one after the limit, finds nothing.
        EXPECT_FALSE(sink->questions.answer(id, json(1)));
        EXPECT_EQ(sink->questions.size(), 0u);
    }
}

TEST_F(Serve, BrowserQuestionsGoToTheAgentAndItIsOfferedWhenTheDaemonHasTheFeature) {
    auto browser = std::make_shared<EchoBrowser>();
    browser->focused = "s-9";
    sink->provider = browser;
    fake_gw::Script script;
    fake_gw::Rule hello;
    hello.method = "hello";
    hello.times = 1;
    hello.result = R"({"features":{"browser":1},"gateway_platform":"linux-x86_64","gateway_version":"0.1.10","protocol":1})";
    script.rules.push_back(hello);
    script.rules.push_back(fake_gw::Rule::answer("browser.serve", "true"));
    script.rules.push_back(fake_gw::Rule::answer("browser.focus", "true"));
    start(script);
    auto serve = gw->wait_for_method("browser.serve");
    ASSERT_TRUE(serve.has_value());
    auto serve_params = parse(serve->line)["params"];
    EXPECT_EQ(serve_params["app_version"], "0.1.10");
    EXPECT_EQ(serve_params["platform"], "linux-x86_64");
    EXPECT_EQ(serve_params["instance"], gateway::app_instance::instance());
    EXPECT_TRUE(std::string(serve_params["instance"]).starts_with("app-"));
    EXPECT_EQ(std::string(serve_params["instance"]).size(), 20u);
    auto focus = gw->wait_for_method("browser.focus");
    ASSERT_TRUE(focus.has_value());
    EXPECT_EQ(parse(focus->line)["params"], (json{{"session_id", "s-9"}}));
    EXPECT_LT(wire_id(*serve), wire_id(*focus));

    gw->push(1, R"({"id":"b1","method":"browser.request","params":{"go":1}})");
    EXPECT_TRUE(received_line(R"({"id":"b1","result":{"echo":{"go":1}}})").has_value());
    gw->push(1, R"({"id":"b2","method":"browser.request","params":{"fail":1}})");
    EXPECT_TRUE(received_line(R"({"error":{"code":-32050,"data":{"tab":3},"message":"no tab"},"id":"b2"})").has_value());

    gw->close(1);
    ASSERT_TRUE(sink->events.wait_for("gateway.connection_error").has_value());
    EXPECT_TRUE(eventually([&] { return browser->gone == std::vector<std::string>{"local"}; }));
}

TEST_F(Serve, TheBrowserIsOfferedOnlyForAPositiveIntegerFeature) {
    for (std::string feature : {"0", "true", "1.5", "\"1\"", "null"}) {
        SCOPED_TRACE(feature);
        sink = std::make_shared<QuestionSink>(clock);
        sink->provider = std::make_shared<EchoBrowser>();
        fake_gw::Script script;
        fake_gw::Rule hello;
        hello.method = "hello";
        hello.result = R"({"features":{"browser":)" + feature + R"(},"gateway_version":"0.1.10","protocol":1})";
        script.rules.push_back(hello);
        manager.reset();
        gw.reset();
        start(script);
        auto probe = request("probe");
        EXPECT_TRUE(gw->wait_for_method("probe").has_value());
        (void)await(probe);
        EXPECT_FALSE(gw->wait_for_method("browser.serve", 10ms).has_value());
    }
}

// Dropping the manager ends an actor that waits to redial: it must not wake later, dial
// the daemon and serve for a manager that is gone.
TEST_F(Serve, DroppingTheManagerEndsAnActorWaitingToRedial) {
    start();
    gw.reset();  // the connection is lost; the actor waits out its back-off
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
    manager.reset();
    EXPECT_TRUE(eventually([&] {
        auto left = clock->pending();
        return std::find(left.begin(), left.end(), std::chrono::steady_clock::duration(500ms)) == left.end();
    }));
}

TEST_F(Serve, InternalRequestsRefusedByTheConnectionCapAreResentWithBackOff) {
    auto browser = std::make_shared<EchoBrowser>();
    sink->provider = browser;
    fake_gw::Script script;
    fake_gw::Rule hello;
    hello.method = "hello";
    hello.times = 1;
    hello.result = R"({"features":{"browser":2},"gateway_version":"0.1.10","protocol":1})";
    script.rules.push_back(hello);
    fake_gw::Rule busy = fake_gw::Rule::fail("browser.serve", -32035, "too many in-flight requests");
    busy.times = 6;
    script.rules.push_back(busy);
    script.rules.push_back(fake_gw::Rule::fail("browser.focus", -32000, "focus refused"));
    core::log::Capture logs;
    start(script);
    ASSERT_TRUE(eventually([&] { return !logs.find("actor request failed").empty(); }));
    auto focus_failed = logs.find("actor request failed");
    EXPECT_EQ(focus_failed[0].field("method"), "browser.focus");
    // Five resends, 100, 200, 400, 800 and 1600 ms after each refusal, then it gives up.
    for (auto delay : {100ms, 200ms, 400ms, 800ms, 1600ms}) {
        ASSERT_TRUE(clock->wait_for_sleep_of(delay)) << delay.count();
        clock->advance(delay);
    }
    ASSERT_TRUE(eventually([&] { return logs.find("actor request failed").size() == 2; }));
    auto gave_up = logs.find("actor request failed")[1];
    EXPECT_EQ(gave_up.field("method"), "browser.serve");
    EXPECT_EQ(gave_up.field("code"), "-32035");
    std::size_t serves = 0;
    for (const auto& r : gw->received()) serves += r.method() == "browser.serve";
    EXPECT_EQ(serves, 6u);
}

} // namespace

namespace {

// Subscriptions across reconnects: the page's attaches, their cursors, the re-attach of
// every subscription on each new connection within the attach window, refusals and
// their back-off, and what a detach or a page registration while disconnected changes.
class Subscriptions : public Serve {
protected:
    std::shared_future<Answer> attach(const std::string& id, json extra = json::object(),
                                      std::optional<std::string> page = "p1") {
        extra["subscription_id"] = id;
        auto f = test_support::spawn_future(core::runtime::executor(),
                                manager->request_from_page("local", "session.attach", std::move(extra), std::move(page)))
                     .share();
        inflight.push_back(f);
        return f;
    }
    // The daemon answers the page's first `n` attaches.
    void start_answering(int n) {
        fake_gw::Script script;
        fake_gw::Rule ok = fake_gw::Rule::answer("session.attach", "null");
        ok.times = n;
        script.rules.push_back(ok);
        start(script);
    }
    // Ends the connection from the daemon's side and lets the actor dial again after
    // `wait`, the back-off: it starts at 500 ms and doubles with every loss of a link that
    // served less than Timing::backoff_reset_after.
    void reconnect(std::chrono::milliseconds wait = 500ms) {
        const std::size_t conns = gw->connection_count();
        const std::size_t errors = count("gateway.connection_error");
        const std::size_t connected = count("gateway.connected");
        gw->close(conns);
        ASSERT_TRUE(sink->events.wait_for("gateway.connection_error", errors + 1).has_value());
        ASSERT_TRUE(clock->wait_for_sleep_of(wait)) << wait.count();
        clock->advance(wait);
        ASSERT_TRUE(gw->wait_for_connections(conns + 1));
        ASSERT_TRUE(sink->events.wait_for("gateway.connected", connected + 1).has_value());
    }
    std::size_t count(const std::string& method) {
        std::size_t n = 0;
        for (const auto& m : sink->events.methods()) n += m == method;
        return n;
    }
    // The attaches the daemon received on connection `conn`, in order.
    std::vector<json> attaches_on(std::uint64_t conn) {
        std::vector<json> out;
        for (const auto& r : gw->received()) {
            if (r.conn == conn && r.method() == "session.attach") out.push_back(parse(r.line));
        }
        return out;
    }
    bool attaches_reach(std::uint64_t conn, std::size_t n) {
        return eventually([&] { return attaches_on(conn).size() >= n; });
    }
    void refuse(std::uint64_t conn, std::uint64_t id, std::int64_t code = -32035,
                const std::string& message = "too many in-flight requests") {
        gw->push(conn, R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" +
                           std::to_string(id) + "}");
    }
};

TEST_F(Subscriptions, AReconnectResumesAfterTheLastEventAndForgetsAGoneSession) {
    start_answering(3);
    EXPECT_EQ(await(attach("S1", {{"session_id", "x"}, {"since_seq", 40}})).value().text, "null");
    gw->push(1, R"({"method":"event","params":{"subscription_id":"S1","seq":41}})");
    ASSERT_TRUE(sink->events.wait_for("event").has_value());
    core::log::Capture logs;
    reconnect();
    ASSERT_TRUE(attaches_reach(2, 1));
    auto again = attaches_on(2)[0];
    EXPECT_EQ(again["params"], (json{{"session_id", "x"}, {"since_seq", 41}, {"subscription_id", "S1"}}));
    auto resubscribing = logs.find("resubscribing");
    ASSERT_FALSE(resubscribing.empty());
    EXPECT_EQ(resubscribing[0].field("count"), "1");
    EXPECT_EQ(resubscribing[0].field("why"), "reconnect");

    gw->push(2, R"({"method":"detached","params":{"reason":"session_gone","subscription_id":"S1"}})");
    ASSERT_TRUE(sink->events.wait_for("detached").has_value());
    reconnect(1000ms);  // the second link served no time on the test's clock
    auto probe = request("probe");
    ASSERT_TRUE(gw->wait_for([](const fake_gw::Received& r) { return r.conn == 3 && r.method() == "probe"; }));
    (void)await(probe);
    EXPECT_TRUE(attaches_on(3).empty());
}

// A daemon that replays an event that is not UTF-8 on every attach: the line is dropped
// each time and the connection stays up; no redial follows.
TEST_F(Subscriptions, AReplayedLineThatIsNotUtf8LeavesTheConnectionUp) {
    fake_gw::Script script;
    fake_gw::Rule replay = fake_gw::Rule::answer("session.attach", "null");
    replay.then = {"{\"method\":\"event\",\"params\":{\"subscription_id\":\"S1\",\"seq\":7,\"text\":\"\xe9t\xe9\"}}"};
    script.rules.push_back(replay);
    script.rules.push_back(fake_gw::Rule::answer("probe", "true"));
    start(script);
    core::log::Capture logs;
    EXPECT_EQ(await(attach("S1", {{"session_id", "x"}})).value().text, "null");
    ASSERT_TRUE(eventually([&] { return dropped_frames(logs).size() >= 1; }));
    reconnect();
    ASSERT_TRUE(attaches_reach(2, 1));
    ASSERT_TRUE(eventually([&] { return dropped_frames(logs).size() >= 2; }));
    const std::size_t errors = count("gateway.connection_error");
    // Any redial would come after the floor of the back-off.
    for (int i = 0; i < 4; ++i) {
        clock->advance(500ms);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(await(request("probe"))->text, "true");
    EXPECT_EQ(count("gateway.connection_error"), errors);
    EXPECT_EQ(count("gateway.connected"), 2u);
    EXPECT_EQ(gw->connection_count(), 2u);
    EXPECT_EQ(hellos(), 2u);
    EXPECT_EQ(count("event"), 0u);
}

// A daemon that answers every re-attach with a replay line over the limit ends each link
// right after its handshake: the waits between the dials double up to the cap instead of
// starting again from 500 ms after each handshake. Once a link has served for
// backoff_reset_after, its loss starts the back-off again from 500 ms.
TEST_F(Subscriptions, ALinkEndedByAnOverLimitReplayOnEveryAttachIsRedialledAtAGrowingInterval) {
    timing.backoff_max = 2s;
    timing.backoff_reset_after = 10s;
    fake_gw::Script script;
    fake_gw::Rule first = fake_gw::Rule::answer("session.attach", "null");
    first.times = 1;
    script.rules.push_back(first);
    fake_gw::Rule replay = fake_gw::Rule::answer("session.attach", "null");
    replay.then = {std::string(64 * 1024 * 1024 + 1, 'x')};
    script.rules.push_back(replay);
    start(script);
    ASSERT_TRUE(await(attach("S1")).has_value());
    gw->close(1);
    ASSERT_TRUE(sink->events.wait_for("gateway.connection_error").has_value());

    std::size_t conns = 1;
    for (auto wait : {500ms, 1000ms, 2000ms, 2000ms}) {
        SCOPED_TRACE(wait.count());
        ASSERT_TRUE(clock->wait_for_sleep_of(wait));
        clock->advance(wait - 1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(gw->connection_count(), conns);  // not before the wait is over
        clock->advance(1ms);
        ASSERT_TRUE(gw->wait_for_connections(++conns));
        ASSERT_TRUE(attaches_reach(conns, 1));
        auto lost = sink->events.wait_for("gateway.connection_error", conns, 60s);
        ASSERT_TRUE(lost.has_value());
        EXPECT_EQ(RecordingSink::params(*lost)["message"], "read error: frame exceeds byte limit");
    }

    // The daemon mends; its link serves long enough, and the next loss waits 500 ms again.
    fake_gw::Script mended;
    mended.rules.push_back(fake_gw::Rule::answer("session.attach", "null"));
    gw->set_script(mended);
    ASSERT_TRUE(clock->wait_for_sleep_of(2000ms));
    clock->advance(2000ms);
    ASSERT_TRUE(gw->wait_for_connections(++conns));
    ASSERT_TRUE(sink->events.wait_for("gateway.connected", conns).has_value());
    ASSERT_TRUE(attaches_reach(conns, 1));
    ASSERT_TRUE(clock->wait_for_sleep_of(3s));
    clock->advance(timing.backoff_reset_after);
    // The link is alive: the tick's ping reached the daemon, and no health verdict came.
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& r : gw->received()) n += r.conn == conns && r.method() == "hello";
        return n >= 2;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count("gateway.health"), 0u);
    gw->close(conns);
    ASSERT_TRUE(sink->events.wait_for("gateway.connection_error", conns).has_value());
    EXPECT_TRUE(clock->wait_for_sleep_of(500ms));
    EXPECT_EQ(count("gateway.connection_error"), conns);
}

TEST_F(Subscriptions, CapRefusalsBackOffThenTheSlowScheduleAndAPlainFailureDrops) {
    start_answering(2);
    ASSERT_TRUE(await(attach("S")).has_value());
    ASSERT_TRUE(await(attach("T")).has_value());
    gw->add_rule(fake_gw::Rule::silent("session.attach"));
    reconnect();
    ASSERT_TRUE(attaches_reach(2, 2));
    auto wire_of = [&](const std::string& sub, std::size_t nth) -> std::optional<std::uint64_t> {
        std::size_t seen = 0;
        for (const auto& a : attaches_on(2)) {
            if (a["params"]["subscription_id"] == sub && seen++ == nth) return a["id"].get<std::uint64_t>();
        }
        return std::nullopt;
    };
    // T fails plainly: dropped, with the daemon's code and message.
    refuse(2, *wire_of("T", 0), -32000, "no such session");
    auto failed = sink->events.wait_for("detached");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->params.text,
              R"({"code":-32000,"message":"no such session","reason":"attach_failed","subscription_id":"T"})");
    // S is refused by the cap six times: resent 100, 200, 400, 800 and 1600 ms later.
    for (std::size_t n = 0; n < 5; ++n) {
        auto delay = std::chrono::milliseconds(100 << n);
        refuse(2, *wire_of("S", n));
        ASSERT_TRUE(clock->wait_for_sleep_of(delay)) << delay.count();
        clock->advance(delay);
        ASSERT_TRUE(eventually([&] { return wire_of("S", n + 1).has_value(); })) << n;
    }
    core::log::Capture logs;
    refuse(2, *wire_of("S", 5));
    auto refused = sink->events.wait_for("detached", 2);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->params.text, R"({"reason":"attach_refused","subscription_id":"S"})");
    ASSERT_TRUE(eventually([&] {
        return !logs.find("re-attach still refused by the connection cap; retrying on the slow schedule").empty();
    }));
    EXPECT_EQ(logs.find("re-attach still refused by the connection cap; retrying on the slow schedule")[0].field("attempts"),
              "6");
    // The slow schedule tries again 500 ms later, and S is still the page's.
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
    clock->advance(500ms);
    ASSERT_TRUE(eventually([&] { return wire_of("S", 6).has_value(); }));
}

TEST_F(Subscriptions, FortySubscriptionsReattachWithinAWindowThatHalvesUnderRefusals) {
    start_answering(40);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(await(attach("s" + std::to_string(i))).has_value());
    gw->add_rule(fake_gw::Rule::silent("session.attach"));
    reconnect();
    std::set<std::uint64_t> answered;
    auto out = [&] {
        std::vector<std::uint64_t> ids;
        for (const auto& a : attaches_on(2)) {
            auto id = a["id"].get<std::uint64_t>();
            if (!answered.contains(id)) ids.push_back(id);
        }
        return ids;
    };
    auto settles_at = [&](std::size_t total) {
        bool reached = attaches_reach(2, total);
        std::this_thread::sleep_for(50ms);
        return reached && attaches_on(2).size() == total;
    };
    EXPECT_TRUE(settles_at(16));
    // One answer makes room for one more.
    auto first = out().front();
    gw->push(2, R"({"id":)" + std::to_string(first) + R"(,"result":null})");
    answered.insert(first);
    EXPECT_TRUE(settles_at(17));
    // Refusals halve the window, at most once per 500 ms: 16 -> 8 -> 4 -> 2 -> 2.
    std::size_t total = 17;
    for (std::size_t window : {8u, 4u, 2u, 2u}) {
        for (auto id : out()) {
            refuse(2, id);
            answered.insert(id);
        }
        total += window;
        EXPECT_TRUE(settles_at(total)) << "window " << window;
        clock->advance(600ms);
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(Subscriptions, AnAbandonedReadIsCancelledAtTheDaemonAndAWriteIsNot) {
    start();
    gw->add_rule(fake_gw::Rule::silent("session.list"));
    gw->add_rule(fake_gw::Rule::silent("fs.write"));
    auto list = request("session.list");
    auto write = request("fs.write");
    auto list_line = gw->wait_for_method("session.list");
    ASSERT_TRUE(list_line.has_value());
    ASSERT_TRUE(gw->wait_for_method("fs.write").has_value());
    clock->advance(8s);
    EXPECT_EQ(await(list).error().kind(), GatewayError::Kind::timeout);
    EXPECT_EQ(await(write).error().kind(), GatewayError::Kind::timeout);
    auto cancel = gw->wait_for_method("rpc.cancel");
    ASSERT_TRUE(cancel.has_value());
    EXPECT_EQ(parse(cancel->line)["params"], (json{{"request_id", wire_id(*list_line)}}));
    clock->advance(3s);  // another tick changes nothing
    std::this_thread::sleep_for(50ms);
    std::size_t cancels = 0;
    for (const auto& r : gw->received()) cancels += r.method() == "rpc.cancel";
    EXPECT_EQ(cancels, 1u);
}

TEST_F(Subscriptions, ADetachAndARegistrationWhileDisconnectedComeBeforeTheReattach) {
    start_answering(10);
    ASSERT_TRUE(await(attach("S1")).has_value());
    ASSERT_TRUE(await(attach("S2")).has_value());
    ASSERT_TRUE(await(attach("S3", json::object(), std::nullopt)).has_value());
    gw->close(1);
    ASSERT_TRUE(sink->events.wait_for("gateway.connection_error").has_value());
    // While the actor waits to redial: S1 is detached and a new page registers.
    auto detach = test_support::spawn_future(core::runtime::executor(),
                                 manager->request_from_page("local", "session.detach", {{"subscription_id", "S1"}}, "p1"))
                      .share();
    inflight.push_back(detach);
    block_on(manager->release_other_pages("p2"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
    clock->advance(500ms);
    ASSERT_TRUE(gw->wait_for_connections(2));
    EXPECT_EQ(await(detach)->text, "null");  // nothing to detach on the new connection
    ASSERT_TRUE(attaches_reach(2, 1));
    std::this_thread::sleep_for(50ms);
    auto attaches = attaches_on(2);
    ASSERT_EQ(attaches.size(), 1u);
    EXPECT_EQ(attaches[0]["params"]["subscription_id"], "S3");
}

TEST_F(Subscriptions, ADaemonReRatedCompatibleReattachesWhatWasHeld) {
    start_answering(10);
    ASSERT_TRUE(await(attach("S")).has_value());
    fake_gw::Script old;
    old.version = "0.0.3";
    gw->set_script(old);
    core::log::Capture logs;
    reconnect();
    EXPECT_EQ(RecordingSink::params(*sink->events.wait_for("gateway.compat", 2))["state"], "incompatible");
    const std::string holding = "gateway blocked by version skew; holding subscriptions instead of resubscribing";
    ASSERT_TRUE(eventually([&] { return !logs.find(holding).empty(); }));
    auto held = logs.find(holding);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].field("held"), "1");
    gw->set_script(fake_gw::Script{});
    tick();  // the ping's answer names the current version again
    ASSERT_TRUE(attaches_reach(2, 1));
    EXPECT_EQ(RecordingSink::params(*sink->events.wait_for("gateway.compat", 3))["state"], "compatible");
    auto resubscribing = logs.find("resubscribing");
    ASSERT_FALSE(resubscribing.empty());
    EXPECT_EQ(resubscribing.back().field("why"), "gateway no longer blocked");
}

} // namespace

namespace {

TEST_F(Subscriptions, CommandsAndReattachesTakeTurnsWhileBothWait) {
    start_answering(5);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(await(attach("s" + std::to_string(i))).has_value());
    gw->add_rule(fake_gw::Rule::silent("session.attach"));
    gw->add_rule(fake_gw::Rule::silent("probe"));
    gw->close(1);
    ASSERT_TRUE(sink->events.wait_for("gateway.connection_error").has_value());
    // Three commands wait in the queue while the machine is away.
    for (int i = 0; i < 3; ++i) {
        (void)request("probe", {{"n", i}});
        ASSERT_TRUE(eventually([&] { return inflight.size() == static_cast<std::size_t>(5 + i + 1); }));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
    clock->advance(500ms);
    ASSERT_TRUE(gw->wait_for_connections(2));
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& r : gw->received()) n += r.conn == 2 && r.method() != "hello";
        return n == 8;
    }));
    std::vector<std::string> order;
    std::vector<int> probes;
    for (const auto& r : gw->received()) {
        if (r.conn != 2 || r.method() == "hello") continue;
        order.push_back(*r.method());
        if (r.method() == "probe") probes.push_back(parse(r.line)["params"]["n"].get<int>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"session.attach", "probe", "session.attach", "probe", "session.attach",
                                               "probe", "session.attach", "session.attach"}));
    EXPECT_EQ(probes, (std::vector<int>{0, 1, 2}));  // in queue order
}

} // namespace

namespace {

TEST_F(Subscriptions, ATransientDetachIsRetriedOnADoublingScheduleUntilAnEventComes) {
    start_answering(100);
    ASSERT_TRUE(await(attach("S")).has_value());
    gw->push(1, R"({"method":"detached","params":{"reason":"idle","subscription_id":"S"}})");
    ASSERT_TRUE(sink->events.wait_for("detached").has_value());
    std::size_t seen = attaches_on(1).size();
    // First due 500 ms after the detach; from then on 500, 1000, 2000, 4000, 8000, 8000.
    for (auto interval : {500ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms}) {
        ASSERT_TRUE(clock->wait_for_sleep_of(interval)) << interval.count();
        clock->advance(interval);
        ASSERT_TRUE(attaches_reach(1, seen + 1)) << interval.count();
        seen = attaches_on(1).size();
        std::this_thread::sleep_for(20ms);  // its answer is in
    }
    // An event proves it attached: no more retries.
    gw->push(1, R"({"method":"event","params":{"seq":1,"subscription_id":"S"}})");
    ASSERT_TRUE(sink->events.wait_for("event").has_value());
    clock->advance(20s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(attaches_on(1).size(), seen);
}

} // namespace

// Many callers at once while the daemon also sends notifications: every caller gets its own
// answer, nothing is lost or swapped between the commands the loop takes and the lines it
// reads in between, and each notification reaches the page once, in the daemon's order.
TEST_F(Serve, ABurstOfCallersAndNotificationsIsAnsweredEachWithItsOwn) {
    constexpr int callers = 64;
    fake_gw::Script script;
    for (int i = 0; i < callers; ++i) {
        script.rules.push_back(fake_gw::Rule::answer("burst." + std::to_string(i), R"({"n":)" + std::to_string(i) + "}"));
    }
    start(script);
    std::vector<std::shared_future<Answer>> answers;
    for (int i = 0; i < callers; ++i) {
        answers.push_back(request("burst." + std::to_string(i)));
        if (i % 8 == 0) gw->push(1, R"({"method":"burst.note","params":{"k":)" + std::to_string(i / 8) + "}}");
    }
    for (int i = 0; i < callers; ++i) {
        auto got = await(answers[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(got->text, R"({"n":)" + std::to_string(i) + "}");
    }
    for (int k = 0; k < callers / 8; ++k) {
        auto note = sink->events.wait_for("burst.note", static_cast<std::size_t>(k + 1));
        ASSERT_TRUE(note.has_value()) << k;
    }
    std::vector<std::string> notes;
    for (const auto& e : sink->events.events()) {
        if (e.method == "burst.note") notes.push_back(e.params.text);
    }
    ASSERT_EQ(notes.size(), static_cast<std::size_t>(callers / 8));
    for (int k = 0; k < callers / 8; ++k) EXPECT_EQ(notes[static_cast<std::size_t>(k)], R"({"k":)" + std::to_string(k) + "}");
    // Every request went out once, each on a wire id of its own.
    std::set<std::uint64_t> ids;
    std::size_t sent = 0;
    for (const auto& r : gw->received()) {
        if (!r.method() || !r.method()->starts_with("burst.")) continue;
        ++sent;
        ids.insert(wire_id(r));
    }
    EXPECT_EQ(sent, static_cast<std::size_t>(callers));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(callers));
}

// A frame larger than the socket takes at once is written partly at once and finished by
// the loop's slow write while the daemon reads; the small requests queued behind it go out
// after it, whole and in their order, and all are answered.
TEST_F(Serve, AFrameTooLargeToWriteAtOnceIsFinishedBeforeTheRequestsBehindIt) {
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("fs.write", R"({"written":true})"));
    for (int i = 0; i < 4; ++i) script.rules.push_back(fake_gw::Rule::answer("after." + std::to_string(i), std::to_string(i)));
    start(script);
    const std::string data(8 * 1024 * 1024, 'y');
    // Started in order on one strand, so that they reach the machine's queue in order.
    auto strand = core::runtime::executor();
    auto on_strand = [&](std::string method, json params) {
        auto f = test_support::spawn_future(strand, manager->request_from_page("local", std::move(method), std::move(params), std::nullopt))
                     .share();
        inflight.push_back(f);
        return f;
    };
    auto big = on_strand("fs.write", {{"data", data}});
    std::vector<std::shared_future<Answer>> after;
    for (int i = 0; i < 4; ++i) after.push_back(on_strand("after." + std::to_string(i), json::object()));

    auto wrote = std::shared_future<Answer>(big);
    ASSERT_EQ(wrote.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(wrote.get()->text, R"({"written":true})");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(await(after[static_cast<std::size_t>(i)])->text, std::to_string(i));

    std::vector<std::string> order;
    for (const auto& r : gw->received()) {
        if (!r.method()) continue;
        if (*r.method() == "fs.write") {
            EXPECT_EQ(parse(r.line)["params"]["data"].get<std::string>().size(), data.size());
        }
        if (*r.method() == "fs.write" || r.method()->starts_with("after.")) order.push_back(*r.method());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"fs.write", "after.0", "after.1", "after.2", "after.3"}));
}
