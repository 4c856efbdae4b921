// The program's own endpoint: one pool from the relay key, bound once; a key that cannot
// be had leaves the pool uncreated.
#include "relay/relay.hpp"

#include <core/runtime.hpp>
#include <gw_net/endpoint_pool.hpp>
#include <p2p/testing/fake_endpoint.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// A text that does not parse makes value() throw, so a bad literal fails the test instead of
// shortening the list.
std::vector<url::Url> urls(const std::vector<std::string>& texts) {
    std::vector<url::Url> out;
    for (const auto& t : texts) out.push_back(url::Url::parse(t).value());
    return out;
}

// Two calls share one cell and one key store, so the second must reuse the first call's pool and
// endpoint and only add the relay that is new.
TEST(RelayEndpoint, IsBoundOnceFromTheRelayKeyAndGrowsItsRelays) {
    test_support::TempDir dir;
    relay::KeyStore keys(dir.path() / "relay.key");
    relay::PoolCell cell;
    auto fake = p2p::testing::FakeEndpoint::create();
    EXPECT_EQ(cell.get(), nullptr);

    auto first_relays = urls({"https://a.relay.test"});
    auto first = core::runtime::block_on(relay::endpoint(first_relays, cell, keys, fake->bind_fn()));
    ASSERT_TRUE(first) << first.error();
    auto pool = cell.get();
    ASSERT_NE(pool, nullptr);
    auto second_relays = urls({"https://a.relay.test", "https://b.relay.test"});
    // This bind function is never used: get_or_create returns the stored pool before it looks at
    // the key or the bind.
    auto second = core::runtime::block_on(relay::endpoint(second_relays, cell, keys, fake->bind_fn()));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(cell.get(), pool);

    auto binds = fake->binds();
    ASSERT_EQ(binds.size(), 1u);
    // The store hands back its cached key, so this is the key the pool was made from.
    auto key = keys.get();
    ASSERT_TRUE(key);
    EXPECT_EQ(binds[0].id, key->id_text());
    // Only the first call's relay is part of the bind; b.relay.test arrives later as an insertion.
    // The closing slash comes from URL normalisation.
    EXPECT_EQ(binds[0].relays, std::vector<std::string>{"https://a.relay.test/"});
    EXPECT_EQ(fake->inserted_relays(), std::vector<std::string>{"https://b.relay.test/"});
}

TEST(RelayEndpoint, AKeyThatCannotBeHadIsTheErrorAndCreatesNoPool) {
    test_support::TempDir dir;
    // A directory in the key's place makes the read fail. A merely missing file would lead to a
    // new key and a working pool.
    std::filesystem::create_directories(dir.path() / "relay.key" / "inside");
    relay::KeyStore keys(dir.path() / "relay.key");
    relay::PoolCell cell;
    auto fake = p2p::testing::FakeEndpoint::create();
    auto relays = urls({"https://a.relay.test"});
    auto got = core::runtime::block_on(relay::endpoint(relays, cell, keys, fake->bind_fn()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("reading relay.key: ")) << got.error();
    // get_or_create returns the key's error before it makes a pool, so the cell stays empty and
    // nothing is bound.
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(fake->binds().empty());
}

// The pool stays (it is made from the key once); its endpoint is bound again next time.
TEST(RelayEndpoint, ABindThatFailsGivesItsTextAndTheNextCallBindsAgain) {
    test_support::TempDir dir;
    relay::KeyStore keys(dir.path() / "relay.key");
    relay::PoolCell cell;
    auto fake = p2p::testing::FakeEndpoint::create();
    fake->script_bind_failure("no UDP socket");
    auto relays = urls({"https://a.relay.test"});
    auto got = core::runtime::block_on(relay::endpoint(relays, cell, keys, fake->bind_fn()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "binding the peer-to-peer endpoint: no UDP socket");
    auto pool = cell.get();
    // The pool is stored in the cell before its endpoint is awaited, so a failed bind does not
    // take it away.
    ASSERT_NE(pool, nullptr);

    auto again = core::runtime::block_on(relay::endpoint(relays, cell, keys, fake->bind_fn()));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(cell.get(), pool);
    // The failed attempt is counted as well: one failure and one success make two.
    EXPECT_EQ(fake->binds().size(), 2u);
}

} // namespace

