// The webview's sink: events reach the managed GwEvents (and are dropped without one),
// the browser agent is the preview agent's stand-in, and the page is not asked.
#include "events/webview_event_sink.hpp"

#include "events/gw_events.hpp"
#include "preview/agent/provider.hpp"

#include "test_support/asio.hpp"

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

TEST(WebviewEventSink, BrowserAgentHasNoFocusAndRefusesRequests) {
    events::WebviewEventSink sink(std::make_shared<core::StateRegistry>());
    auto browser = sink.browser();
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->focus("local"), std::nullopt);
    asio::io_context io;
    auto outcome = test_support::run(io, browser->request("local", nlohmann::json::object()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              (gateway::RpcFailure{-32000, std::string(preview::agent::k_unavailable), nullptr}));
    EXPECT_FALSE(sink.page_request("local", "visual.check", nlohmann::json::object()).has_value());
}

} // namespace
