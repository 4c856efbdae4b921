// The webview's sink: events reach the managed GwEvents (and are dropped without one),
// the browser agent is the preview agent's provider, and the page is asked through a
// "gateway.request" event.
#include "events/webview_event_sink.hpp"

#include "events/gw_events.hpp"
#include "gateway/page_requests.hpp"
#include "preview/agent/provider.hpp"

#include "core/json_read.hpp"

#include "test_support/asio.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

namespace {

using gateway::GwEventPayload;

class RecordingChannel : public events::PageChannel {
public:
    std::expected<void, std::string> send_json(std::string body) override {
        bodies.push_back(std::move(body));
        return {};
    }
    std::vector<std::string> bodies;
};

TEST(WebviewEventSink, EmitsIntoTheManagedGatewayEvents) {
    auto states = std::make_shared<core::StateRegistry>();
    // A scheduler that never fires: only the registration flushes.
    auto gw_events = std::make_shared<events::GwEvents>([](auto, auto) {});
    ASSERT_TRUE(states->manage(gw_events));
    events::WebviewEventSink sink(states);

    sink.emit(GwEventPayload::from_raw("local", "gateway.connected", "null"));
    sink.emit(GwEventPayload::make("local", "gateway.health", {{"healthy", false}}));
    auto channel = std::make_shared<RecordingChannel>();
    gw_events->register_channel(channel);

    ASSERT_EQ(channel->bodies.size(), 1u);
    EXPECT_EQ(channel->bodies[0],
              R"([{"host_id":"local","method":"gateway.connected","params":null},)"
              R"({"host_id":"local","method":"gateway.health","params":{"healthy":false}}])");
}

TEST(WebviewEventSink, DropsEventsWhileNoGatewayEventsAreManaged) {
    events::WebviewEventSink without_registry(nullptr);
    without_registry.emit(GwEventPayload::from_raw("local", "m", "1"));
    events::WebviewEventSink empty(std::make_shared<core::StateRegistry>());
    empty.emit(GwEventPayload::from_raw("local", "m", "1"));
}

// The sink lives in the gateway manager's connections and the manager is a managed state:
// neither the sink nor its browser agent may keep the states alive, or the manager and its
// actors would outlive the application that dropped them.
TEST(WebviewEventSink, NeitherItNorItsBrowserAgentKeepsTheStatesAlive) {
    auto states = std::make_shared<core::StateRegistry>();
    auto gw_events = std::make_shared<events::GwEvents>([](auto, auto) {});
    ASSERT_TRUE(states->manage(gw_events));
    std::weak_ptr<core::StateRegistry> watched = states;
    auto sink = std::make_shared<events::WebviewEventSink>(states);
    auto browser = sink->browser();
    states.reset();
    EXPECT_TRUE(watched.expired());

    // Afterwards events are dropped and the agent still answers.
    sink->emit(GwEventPayload::from_raw("local", "gateway.connected", "null"));
    auto channel = std::make_shared<RecordingChannel>();
    gw_events->register_channel(channel);
    EXPECT_TRUE(channel->bodies.empty());
    ASSERT_NE(sink->browser(), nullptr);
    EXPECT_EQ(browser->focus("local"), std::nullopt);
}

// Without the agent's states (an application not set up, or gone) there is no focus and a
// request is refused; the states are looked up only once the request runs.
TEST(WebviewEventSink, BrowserAgentWithoutItsStatesHasNoFocusAndRefusesRequests) {
    events::WebviewEventSink sink(std::make_shared<core::StateRegistry>());
    auto browser = sink.browser();
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->focus("local"), std::nullopt);
    asio::io_context io;
    auto outcome = test_support::run(io, browser->request("local", R"({"session_id":"s","op":"snapshot","deadline_ms":1000})"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              (gateway::RpcFailure{-32000, std::string(preview::agent::not_ready_text), nullptr}));
}

TEST(WebviewEventSink, AsksThePageThroughAGatewayRequestEvent) {
    auto states = std::make_shared<core::StateRegistry>();
    auto gw_events = std::make_shared<events::GwEvents>([](auto, auto) {});
    ASSERT_TRUE(states->manage(gw_events));
    events::WebviewEventSink sink(states);

    auto pending = sink.page_request("m1", "visual.check", {{"shot", 1}});
    ASSERT_TRUE(pending.has_value());
    auto channel = std::make_shared<RecordingChannel>();
    gw_events->register_channel(channel);
    ASSERT_EQ(channel->bodies.size(), 1u);
    auto batch = core::json::parse(channel->bodies[0]).value();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]["host_id"], "m1");
    EXPECT_EQ(batch[0]["method"], "gateway.request");
    EXPECT_EQ(batch[0]["params"]["method"], "visual.check");
    EXPECT_EQ(batch[0]["params"]["params"], nlohmann::json({{"shot", 1}}));
    const std::string id = batch[0]["params"]["request_id"];

    asio::io_context io;
    std::optional<gateway::QuestionOutcome> got;
    asio::co_spawn(io, std::move(*pending), [&](std::exception_ptr, gateway::QuestionOutcome o) { got = std::move(o); });
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gateway::PageRequests::global().answer(id, nlohmann::json("seen")));
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, gateway::QuestionOutcome(nlohmann::json("seen")));
}

} // namespace
