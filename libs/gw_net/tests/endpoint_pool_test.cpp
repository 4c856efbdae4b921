// The endpoint pool over the scripted endpoint: one bind, relays added once each in the
// order first asked for, failed binds retried, network changes passed on; and the
// gateway dial's protocol ids, against the fake and against a real endpoint.
#include "gw_net/endpoint_pool.hpp"

#include <core/runtime.hpp>
#include <p2p/testing/fake_endpoint.hpp>

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace {

using namespace asio::experimental::awaitable_operators;
using p2p::testing::FakeEndpoint;
using Strings = std::vector<std::string>;

// Drives EndpointPool and connect_gateway over a fake endpoint that records binds, inserted relays
// and dials. The table test makes a list of endpoint calls on one pool and compares the fake's
// record and the pool's own list after each. Separate tests cover a failed bind, two first calls
// at once and the protocol ids offered in a dial, the last also between two endpoints joined by a
// datagram hub.
std::vector<url::Url> urls(const Strings& texts) {
    std::vector<url::Url> out;
    for (const auto& t : texts) out.push_back(url::Url::parse(t).value());
    return out;
}

const std::string A = "https://a.relay.test/";
const std::string B = "https://b.relay.test/";

struct Step {
    Strings asked;
    Strings inserted_after;  // every relay inserted into the endpoint so far
    Strings list_after;      // the pool's relay list afterwards
};

struct PoolCase {
    std::string name;
    bool around = false;       // a pool around an endpoint bound elsewhere
    std::vector<Step> steps;
    Strings bound_with;        // the relays of the one bind (key pools)
};

class PoolTable : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolTable, BindsOnceAndInsertsOnlyWhatIsMissing) {
    const auto& c = GetParam();
    auto fake = FakeEndpoint::create();
    auto key = p2p::SecretKey::generate();
    std::shared_ptr<gw_net::EndpointPool> pool;
    if (c.around) {
        // Binds the endpoint here, so this bind is in binds_before and the pool must add none.
        auto bound = fake->bind_fn()(key, {}, {});
        ASSERT_TRUE(bound);
        pool = gw_net::EndpointPool::around(*bound);
    } else {
        pool = gw_net::EndpointPool::from_key(key, fake->bind_fn());
    }
    const std::size_t binds_before = fake->binds().size();
    for (const auto& step : c.steps) {
        auto relays = urls(step.asked);
        auto got = core::runtime::block_on(pool->endpoint(relays));
        ASSERT_TRUE(got) << got.error();
        // The same endpoint comes back at each step, even where relays are added.
        EXPECT_EQ(got->get(), static_cast<p2p::Endpoint*>(fake.get()));
        EXPECT_EQ(fake->inserted_relays(), step.inserted_after);
        EXPECT_EQ(core::runtime::block_on(pool->relays()), step.list_after);
    }
    auto binds = fake->binds();
    if (c.around) {
        EXPECT_EQ(binds.size(), binds_before);
    } else {
        // Relays of the first call go into the bind itself, so inserted_relays shows only those
        // added later.
        ASSERT_EQ(binds.size(), 1u);
        EXPECT_EQ(binds[0].relays, c.bound_with);
        EXPECT_EQ(binds[0].id, key.id_text());
        EXPECT_TRUE(binds[0].incoming_alpns.empty());
    }
}

// Reading ThenMore: asking for A binds with A and inserts nothing; asking for A and B then inserts
// B alone, and the list becomes A, B. Around a bound endpoint there is no bind to carry A, so the
// first step inserts it and the second finds it present.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolTable,
    ::testing::Values(
        PoolCase{"ThenMore", false, {{{A}, {}, {A}}, {{A, B}, {B}, {A, B}}}, {A}},
        PoolCase{"SameSetOtherOrder", false, {{{A, B}, {}, {A, B}}, {{B, A}, {}, {A, B}}}, {A, B}},
        PoolCase{"AroundABoundEndpoint", true, {{{A}, {A}, {A}}, {{A}, {A}, {A}}}, {}},
        PoolCase{"NoRelays", false, {{{}, {}, {}}}, {}},
        PoolCase{"RepeatsInOneCall", false, {{{A, A}, {}, {A}}}, {A}}),
    [](const auto& info) { return info.param.name; });

TEST(EndpointPool, AFailedBindLeavesItEmptyAndTheNextCallBindsWithItsRelays) {
    auto fake = FakeEndpoint::create();
    // Fails only the first bind, as the second call below succeeds without further scripting.
    fake->script_bind_failure("no UDP socket");
    auto pool = gw_net::EndpointPool::from_key(p2p::SecretKey::generate(), fake->bind_fn());
    auto first_relays = urls({A});
    auto first = core::runtime::block_on(pool->endpoint(first_relays));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "binding the peer-to-peer endpoint: no UDP socket");
    EXPECT_TRUE(core::runtime::block_on(pool->relays()).empty());
    // Nothing bound: a network change goes nowhere.
    core::runtime::block_on(pool->network_change());
    EXPECT_EQ(fake->network_changes(), 0u);

    auto second_relays = urls({B});
    auto second = core::runtime::block_on(pool->endpoint(second_relays));
    ASSERT_TRUE(second) << second.error();
    // The failed attempt is counted too. The second bind carries B alone, so the relays of the
    // failed call are not kept.
    ASSERT_EQ(fake->binds().size(), 2u);
    EXPECT_EQ(fake->binds()[1].relays, Strings{B});
    core::runtime::block_on(pool->network_change());
    EXPECT_EQ(fake->network_changes(), 1u);
}

TEST(EndpointPool, ConcurrentFirstCallsBindOnce) {
    auto fake = FakeEndpoint::create();
    auto pool = gw_net::EndpointPool::from_key(p2p::SecretKey::generate(), fake->bind_fn());
    auto a = urls({A});
    auto b = urls({B});
    auto task = [&]() -> asio::awaitable<void> {
        // The operator starts both calls and waits for both, so one can arrive while the other is
        // still binding.
        auto [x, y] = co_await (pool->endpoint(a) && pool->endpoint(b));
        EXPECT_TRUE(x && y);
        if (x && y) {
            EXPECT_EQ(*x, *y);
        }
    };
    core::runtime::block_on(task());
    EXPECT_EQ(fake->binds().size(), 1u);
    // Whichever call binds carries its own relay; the other's is inserted, so one insert is right
    // in either order.
    EXPECT_EQ(fake->inserted_relays().size(), 1u);
}

TEST(ConnectGateway, OffersBothGatewayIdsPrimaryFirst) {
    auto fake = FakeEndpoint::create();
    auto bound = fake->bind_fn()(p2p::SecretKey::generate(), {}, {});
    ASSERT_TRUE(bound);
    const p2p::PeerAddress to{p2p::SecretKey::generate().public_key(), urls({A})};
    auto conn = core::runtime::block_on(gw_net::connect_gateway(*bound, to));
    ASSERT_TRUE(conn);
    auto connects = fake->connects();
    ASSERT_EQ(connects.size(), 1u);
    // The vector is compared in order, so swapping the two ids fails the test as well as dropping
    // one.
    EXPECT_EQ(connects[0].alpns, (Strings{"tarnwick-gw/1", "kestrafin-gw/1"}));
    EXPECT_EQ(connects[0].peer.key, to.key);
}

TEST(ConnectGateway, ReachesADaemonThatSpeaksOnlyTheSecondId) {
    auto hub = p2p::testing::DatagramHub::create();
    auto client_key = p2p::SecretKey::generate();
    auto daemon_key = p2p::SecretKey::generate();
    auto client = p2p::endpoint_over(client_key, hub->attach(client_key.public_key()));
    p2p::EndpointOptions options;
    // The daemon accepts just the second id, so the dial succeeds only if it offers that id as
    // well.
    options.incoming_alpns = {"kestrafin-gw/1"};
    auto daemon = p2p::endpoint_over(daemon_key, hub->attach(daemon_key.public_key()), options);
    auto conn = core::runtime::block_on(gw_net::connect_gateway(client, {daemon_key.public_key(), {}}));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ((*conn)->alpn(), "kestrafin-gw/1");
}

} // namespace
