// The program's browser provider behind a real gateway connection to fake-gw, whose hello
// announces the browser feature: a pushed "browser.request" runs over the managed states
// (the page on the fake shell) and is answered on its id; preview_agent_focus tells the
// daemon once per change, and the connection tells the stored focus again after a
// reconnect.
#include "preview/agent/focus.hpp"
#include "preview/agent/provider.hpp"
#include "preview/agent_state.hpp"
#include "preview/preview_state.hpp"

#include "../fake_shell.hpp"

#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "gateway/gateway_manager.hpp"
#include "ports/port_forwards.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using nlohmann::json;
using preview::testing::FakeShell;

// value() throws when the text can't be parsed, so a malformed line fails the test instead of
// passing as null.
json parse(const std::string& text) { return core::json::parse(text).value(); }

// The sink a connection gets: the real provider over the test's states, and the
// connection events counted.
class AgentSink final : public gateway::EventSink {
public:
    // Holds the registry and not the states themselves; the provider is built from it when the
    // connection asks for one.
    explicit AgentSink(std::shared_ptr<const core::StateRegistry> states) : m_states(std::move(states)) {}
    void emit(gateway::GwEventPayload payload) override {
        // The events can arrive on another thread than the one waiting in wait_for, so the list is
        // touched only under the mutex.
        std::lock_guard lock(m_mutex);
        m_methods.push_back(payload.method);
        m_cv.notify_all();
    }
    std::shared_ptr<gateway::BrowserProvider> browser() override { return preview::agent::provider(m_states); }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, json) override {
        return std::nullopt;
    }
    // Counts from the sink's creation, not from the call: n = 2 for "gateway.connected" means the
    // second connection, and is met at once if that has already happened. Gives false after 10
    // seconds.
    bool wait_for(const std::string& method, std::size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 10s, [&] { return std::count(m_methods.begin(), m_methods.end(), method) >= long(n); });
    }

private:
    std::shared_ptr<const core::StateRegistry> m_states;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_methods;
};

// `sink` is built from `states`, which must therefore be declared before it.
class AgentProvider : public ::testing::Test {
protected:
    // The gateway directory is put in the environment before anything connects, and the fake
    // daemon starts in that same directory, so the connection finds it there.
    void SetUp() override {
        ::setenv("GW_DATA_DIR", (dir / "gw").string().c_str(), 1);
        // The registry shares these objects with the test, so a change made through `agent` or
        // `shell` is what the provider sees at its next request.
        ASSERT_TRUE(states->manage(agent));
        ASSERT_TRUE(states->manage(preview));
        ASSERT_TRUE(states->manage(std::make_shared<ports::PortForwards>()));
        shell->pages["preview-s"].url = "http://localhost:3000/";
        // The op is found by searching the expression for its run call. Any other script gets a
        // null value, which is enough for what these tests do.
        shell->evaluator = [](std::string_view, std::string_view script) -> std::optional<std::string> {
            if (script.find("run(\"snapshot\"") != std::string_view::npos)
                return json(R"({"ok":{"tree":"- heading \"Hello\""}})").dump();
            return json(R"({"ok":null})").dump();
        };
        fake_gw::Script script;
        fake_gw::Rule hello;
        hello.method = "hello";
        // The browser feature in this answer is what makes the connection offer the provider to
        // the daemon.
        hello.result = R"({"features":{"browser":1},"gateway_version":"0.1.10","protocol":1})";
        script.rules.push_back(hello);
        script.rules.push_back(fake_gw::Rule::answer("browser.serve", "true"));
        script.rules.push_back(fake_gw::Rule::answer("browser.focus", "true"));
        auto started = fake_gw::FakeGw::start(dir / "gw", std::move(script));
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        gw = std::move(*started);
    }
    // The manager goes first, while the daemon, the sink and the states that its connection uses
    // are still alive.
    void TearDown() override { manager.reset(); }

    void connect() {
        manager = std::make_unique<gateway::GatewayManager>(gateway::GatewayManager::Options{});
        block_on(manager->connect("local", gateway::LocalTarget{}, sink));
        ASSERT_TRUE(sink->wait_for("gateway.connected", 1));
    }
    // The "browser.focus" params the daemon received, in order.
    std::vector<json> focus_sent() const {
        // Taken from the raw lines, so the list shows what really went over the connection,
        // repeats included.
        std::vector<json> out;
        for (const auto& r : gw->received())
            if (r.method() == "browser.focus") out.push_back(parse(r.line)["params"]);
        return out;
    }
    // Returns only when the coroutine has ended, which is why focus_sent can be compared straight
    // after a call.
    void focus(std::optional<std::string> session) {
        block_on(preview::agent::preview_agent_focus(*agent, *manager, "local", std::move(session)));
    }

    test_support::TempDir dir;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<preview::agent::AgentState> agent = std::make_shared<preview::agent::AgentState>();
    std::shared_ptr<preview::PreviewState> preview = std::make_shared<preview::PreviewState>(shell);
    std::shared_ptr<core::StateRegistry> states = std::make_shared<core::StateRegistry>();
    std::shared_ptr<AgentSink> sink = std::make_shared<AgentSink>(states);
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::unique_ptr<gateway::GatewayManager> manager;
};

TEST_F(AgentProvider, APushedRequestIsAnsweredOnItsIdWithItsEventsSent) {
    connect();
    // The request is pushed only once the connection has said that it serves the browser.
    ASSERT_TRUE(gw->wait_for_method("browser.serve").has_value());

    // The 1 is the number of the connection; after a reconnect it would be 2.
    gw->push(1, R"({"id":"b1","method":"browser.request","params":{"session_id":"s","op":"snapshot","deadline_ms":5000}})");
    auto answered = gw->wait_for([](const fake_gw::Received& r) { return r.line.find(R"("id":"b1")") != std::string::npos; });
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->line, R"({"id":"b1","result":{"tree":"- heading \"Hello\""}})");
    // An empty function run on the shell's main thread works as a barrier: events queued there
    // earlier have been delivered when it returns.
    block_on(shell->on_main([] {}));
    ASSERT_EQ(shell->events.size(), 2u);
    // The start event has no address yet; the end event below carries the page's.
    EXPECT_EQ(shell->events[0].payload,
              R"({"host_id":"local","session_id":"s","op":"snapshot","phase":"start","url":null,"element":null,"error":null})");
    EXPECT_EQ(shell->events[1].payload,
              R"({"host_id":"local","session_id":"s","op":"snapshot","phase":"end","url":"http://localhost:3000/",)"
              R"("element":null,"error":null})");

    // The raw params reach the strict reader: a repeated key is refused.
    gw->push(1, R"({"id":"b2","method":"browser.request","params":{"session_id":"s","session_id":"t","op":"snapshot","deadline_ms":5000}})");
    auto refused = gw->wait_for([](const fake_gw::Received& r) { return r.line.find(R"("id":"b2")") != std::string::npos; });
    ASSERT_TRUE(refused.has_value());
    auto error = parse(refused->line)["error"];
    EXPECT_EQ(error["code"], -32602);
    EXPECT_TRUE(std::string(error["message"]).starts_with("invalid browser.request: duplicate field `session_id`"))
        << error.dump();

    // Stop in the preview: the next request is refused with the longer text.
    {
        std::lock_guard lock(agent->mutex);
        agent->stopped.insert("s");
    }
    // The params may also come as an array, in the order session, op, args, deadline.
    gw->push(1, R"({"id":"b3","method":"browser.request","params":["s","snapshot",{},5000]})");
    auto stopped = gw->wait_for([](const fake_gw::Received& r) { return r.line.find(R"("id":"b3")") != std::string::npos; });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(parse(stopped->line)["error"],
              (json{{"code", -32043}, {"message", "The user took over the browser (Stop in the preview). Don't use it again until they write to you."}}));
    block_on(shell->on_main([] {}));
    // Still the two events of the first request: neither refused request sent a start or an end.
    EXPECT_EQ(shell->events.size(), 2u);
}

TEST_F(AgentProvider, FocusIsSentOncePerChangeAndAgainAfterAReconnect) {
    // The stored focus goes with the first handshake.
    {
        // Written straight into the state before there is a connection, so only the handshake can
        // have sent it.
        std::lock_guard lock(agent->mutex);
        agent->focus["local"] = "s-0";
    }
    connect();
    ASSERT_TRUE(gw->wait_for_method("browser.focus").has_value());
    EXPECT_EQ(focus_sent(), (std::vector<json>{{{"session_id", "s-0"}}}));

    focus("s-1");
    focus("s-1");
    focus(std::nullopt);
    focus(std::nullopt);
    focus("s-2");
    // Five calls give three messages after the first one, because a call that repeats the stored
    // value sends nothing. Clearing the focus is a change too and goes out as null.
    EXPECT_EQ(focus_sent(), (std::vector<json>{{{"session_id", "s-0"}},
                                              {{"session_id", "s-1"}},
                                              {{"session_id", nullptr}},
                                              {{"session_id", "s-2"}}}));

    // The connection drops and comes back: the daemon hears the stored focus again.
    gw->close(1);
    ASSERT_TRUE(sink->wait_for("gateway.connected", 2));
    // Filtered by connection number, since the messages from connection 1 are still in the list
    // and would match at once.
    ASSERT_TRUE(gw->wait_for([](const fake_gw::Received& r) { return r.conn == 2 && r.method() == "browser.focus"; }, 10s));
    EXPECT_EQ(focus_sent().back(), (json{{"session_id", "s-2"}}));
}

TEST_F(AgentProvider, FocusForAMachineNotConnectedIsKeptAndSentWhenItConnects) {
    // The manager is made here without the fixture's `connect`, so that the focus can be set while
    // nothing is connected.
    manager = std::make_unique<gateway::GatewayManager>(gateway::GatewayManager::Options{});
    // A first focus of none differs from no entry at all.
    focus(std::nullopt);
    {
        std::lock_guard lock(agent->mutex);
        // The map holds optionals, so an entry without a value (no chat has the focus) is distinct
        // from a missing entry (nothing was ever told).
        ASSERT_TRUE(agent->focus.contains("local"));
        EXPECT_EQ(agent->focus.at("local"), std::nullopt);
    }
    focus("s-7");
    EXPECT_TRUE(gw->received().empty());
    block_on(manager->connect("local", gateway::LocalTarget{}, sink));
    ASSERT_TRUE(sink->wait_for("gateway.connected", 1));
    ASSERT_TRUE(gw->wait_for_method("browser.focus").has_value());
    // Only the latest focus is sent on connecting; the earlier one of none was replaced and is
    // never heard by the daemon.
    EXPECT_EQ(focus_sent(), (std::vector<json>{{{"session_id", "s-7"}}}));
}

} // namespace
