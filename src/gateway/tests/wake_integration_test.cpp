// The page's wake command and the program's endpoint pool: before the pool exists the wake
// leaves it uncreated; once it exists and has bound its endpoint, the endpoint is told
// that the network changed.
#include "gateway/commands.hpp"
#include "gateway/gateway_manager.hpp"

#include <dispatch/testing/fakes.hpp>
#include <gw_net/endpoint_pool.hpp>
#include <p2p/testing/fake_endpoint.hpp>
#include <relay/relay.hpp>
#include <test_support/temp_dir.hpp>

#include <core/runtime.hpp>

#include <gtest/gtest.h>

namespace {

class Wake : public ::testing::Test {
protected:
    kestrafin::Reply wake() {
        auto reply = std::make_shared<kestrafin::testing::RecordingSink>();
        dispatcher->dispatch(kestrafin::testing::make_call("gateway_wake", nlohmann::json::object(), reply));
        auto got = reply->wait();
        EXPECT_TRUE(got.has_value());
        return got ? *got : kestrafin::Reply{};
    }
    std::shared_ptr<kestrafin::Dispatcher> dispatcher = [] {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(gateway::register_commands(registry).has_value());
        auto states = std::make_shared<kestrafin::testing::MapStates>();
        states->manage(std::make_shared<gateway::GatewayManager>());
        kestrafin::AppServices app{std::make_shared<kestrafin::testing::RecordingEvents>(), states};
        return std::make_shared<kestrafin::Dispatcher>(std::move(app), std::move(registry));
    }();
};

// Both steps in one case: the pool is the process's own and is never taken away again.
TEST_F(Wake, NeverCreatesThePoolAndTellsItsEndpointOnceItExists) {
    ASSERT_EQ(relay::POOL().get(), nullptr);
    auto reply = wake();
    ASSERT_TRUE(std::holds_alternative<kestrafin::JsonBody>(reply));
    EXPECT_EQ(std::get<kestrafin::JsonBody>(reply).text, "null");
    EXPECT_EQ(relay::POOL().get(), nullptr);

    test_support::TempDir dir;
    relay::KeyStore keys(dir.path() / "relay.key");
    auto fake = p2p::testing::FakeEndpoint::create();
    auto pool = relay::POOL().get_or_create(keys, fake->bind_fn());
    ASSERT_TRUE(pool) << pool.error();
    // Created but nothing bound yet: nothing to tell.
    (void)wake();
    EXPECT_EQ(fake->network_changes(), 0u);
    std::vector<url::Url> relays{url::Url::parse("https://r.relay.test/").value()};
    ASSERT_TRUE(core::runtime::block_on((*pool)->endpoint(relays)));
    (void)wake();
    EXPECT_EQ(fake->network_changes(), 1u);
}

} // namespace
