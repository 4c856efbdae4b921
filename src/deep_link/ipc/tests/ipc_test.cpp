// The deep-link commands through the dispatcher's roads: the state and argument failures,
// the reply bodies in their key order, and the icon fetch's refusal as a JSON string.
#include "deep_link/ipc.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gtest/gtest.h>

namespace {

using namespace kestrafin;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// `app` shares the `states` pointer, so whatever a test manages through `states` is visible to the
// command bodies even though `app` was built earlier.
class DeepLinkIpc : public ::testing::Test {
protected:
    std::shared_ptr<kestrafin::testing::MapStates> states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<AppServices> app =
        std::make_shared<AppServices>(AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states});

    // Runs a body through the dispatcher and waits for the sink. A missing reply becomes a "no
    // reply" rejection, so the test fails on a readable comparison instead of dereferencing an
    // empty result.
    Reply sync(std::string command, Payload payload, const SyncBody& body) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        run_sync_body(app, kestrafin::testing::make_call(std::move(command), std::move(payload), sink), body);
        auto reply = sink->wait();
        return reply ? *reply : Reply{Rejection{nlohmann::json("no reply")}};
    }
    // Counterpart of sync() for coroutine bodies, with the same "no reply" fallback; the wait
    // matters more here, as a coroutine may finish after run_async_body returns.
    Reply async(std::string command, Payload payload, AsyncBody body) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        run_async_body(app, kestrafin::testing::make_call(std::move(command), std::move(payload), sink), std::move(body));
        auto reply = sink->wait();
        return reply ? *reply : Reply{Rejection{nlohmann::json("no reply")}};
    }
};

// Nothing is managed in this test, so the body stops at its state lookup and the dispatcher's
// wording comes back unchanged.
TEST_F(DeepLinkIpc, UnmanagedStateIsTheDispatchersText) {
    EXPECT_EQ(rejection_text(sync("deep_link_take", nlohmann::json::object(), deep_link::deep_link_take_command)),
              "state not managed for field `links` on command `deep_link_take`. You must call `.manage()` before "
              "using this command");
}

TEST_F(DeepLinkIpc, TakeRepliesWithReceptionsInDeclaredKeyOrder) {
    auto links = states->manage(std::make_shared<deep_link::DeepLinks>());
    // The id is random and the time comes from the real clock, so the expected text below is built
    // from the reception that accept() returns.
    auto accepted = links->accept("kestrafin://plugin/acme.tool/a/b?z=1&y=2", std::chrono::steady_clock::now());
    ASSERT_TRUE(accepted.has_value());
    // A raw byte payload instead of JSON shows that the command replies without reading arguments.
    auto body = json_body(sync("deep_link_take", Bytes{1}, deep_link::deep_link_take_command));
    ASSERT_TRUE(body.has_value());
    // The link gives z before y, but the query is a std::map, so y is written first.
    EXPECT_EQ(*body, R"([{"id":")" + accepted->id + R"(","pluginId":"acme.tool","path":"a/b","segments":["a","b"],)" +
                         R"("query":{"y":"2","z":"1"},"receivedAtMs":)" + std::to_string(accepted->received_at_ms) +
                         "}]");
    // The first take emptied the queue, so the second replies with an empty array, not null.
    EXPECT_EQ(json_body(sync("deep_link_take", nlohmann::json::object(), deep_link::deep_link_take_command)), "[]");
}

TEST_F(DeepLinkIpc, ProviderLinkTakeReadsTheIdFirst) {
    // Neither the id nor the state is present here; the rejection names the id, which pins the
    // order of the two lookups.
    EXPECT_EQ(rejection_text(sync("provider_link_take", nlohmann::json::object(), deep_link::provider_link_take_command)),
              "invalid args `id` for command `provider_link_take`: command provider_link_take missing required key id");
    auto links = states->manage(std::make_shared<deep_link::DeepLinks>());
    // The link carries no id and has an empty entry in its models list; the stored parameters come
    // out with "id" equal to the preset and with models "a,b".
    auto r = links->accept("kestrafin://provider/add?preset=acme&models=a,,b", std::chrono::steady_clock::now());
    ASSERT_TRUE(r.has_value());
    auto body = json_body(sync("provider_link_take", nlohmann::json{{"id", r->id}}, deep_link::provider_link_take_command));
    EXPECT_EQ(body, R"({"query":{"id":"acme","models":"a,b","preset":"acme"}})");
    // Taking removes the entry, so the same id finds nothing the second time.
    EXPECT_EQ(json_body(sync("provider_link_take", nlohmann::json{{"id", r->id}}, deep_link::provider_link_take_command)),
              "null");
}

TEST_F(DeepLinkIpc, IconFetchRefusalIsAJsonString) {
    // Plain http breaks the https-only rule; the error's message arrives as the whole rejection
    // text.
    EXPECT_EQ(rejection_text(async("provider_icon_fetch", nlohmann::json{{"raw", "http://icons.example/i.png"}},
                                   deep_link::provider_icon_fetch_command)),
              "Invalid icon URL");
    // A number fails in the argument conversion, so the body returns before provider_icon_fetch is
    // called.
    EXPECT_EQ(rejection_text(async("provider_icon_fetch", nlohmann::json{{"raw", 5}}, deep_link::provider_icon_fetch_command)),
              "invalid args `raw` for command `provider_icon_fetch`: invalid type: integer `5`, expected a string");
}

// Checks only that a body is present under each command id; the bodies themselves are run by the
// tests above.
TEST(DeepLinkIpcRegistration, RegistersTheThreeBodies) {
    CommandRegistry registry;
    ASSERT_TRUE(deep_link::register_commands(registry).has_value());
    EXPECT_TRUE(registry.has_body(CommandId::deep_link_take));
    EXPECT_TRUE(registry.has_body(CommandId::provider_link_take));
    EXPECT_TRUE(registry.has_body(CommandId::provider_icon_fetch));
}

} // namespace
