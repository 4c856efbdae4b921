// The protector over a key store in memory: sealed values open only with their key and
// place, the key is made once and cached, a locked, refusing or slow store never gets a
// key replaced and a caller off the blocking pool waits at most its time.
#include "at_rest/protector.hpp"

#include <at_rest/testing/memory_key_store.hpp>
#include <core/base64.hpp>

#include <gtest/gtest.h>

namespace {

using at_rest::FileKind;
using at_rest::KeyState;
using at_rest::Need;
using at_rest::Protector;
using Mode = at_rest::testing::MemoryKeyStore::Mode;

// Every byte holds the same fill, so keys of different fills differ and each run uses the same
// ones.
at_rest::Key key_of(std::uint8_t fill) {
    at_rest::Key k;
    k.fill(fill);
    return k;
}

TEST(Sealing, OpensOnlyWithTheSameKeyKindPluginAndEntry) {
    const auto key = key_of(1);
    const std::string sealed = Protector::seal(key, FileKind::plugin_secrets, "acme.tool", "token", "the value");
    EXPECT_TRUE(Protector::is_marked(sealed));
    EXPECT_EQ(sealed.find("the value"), std::string::npos);
    EXPECT_EQ(Protector::open(key, FileKind::plugin_secrets, "acme.tool", "token", sealed), "the value");
    // Each seal draws a fresh random nonce and puts it in front of the box, so sealing the same
    // value twice gives different texts.
    EXPECT_NE(Protector::seal(key, FileKind::plugin_secrets, "acme.tool", "token", "the value"), sealed);

    // Each of these calls changes one input. A wrong key fails the tag check directly; kind,
    // plugin and entry fail it through the associated data, which is rebuilt on opening and not
    // stored in the text.
    EXPECT_FALSE(Protector::open(key_of(2), FileKind::plugin_secrets, "acme.tool", "token", sealed));
    EXPECT_FALSE(Protector::open(key, FileKind::plugin_connections, "acme.tool", "token", sealed));
    EXPECT_FALSE(Protector::open(key, FileKind::plugin_secrets, "acme.other", "token", sealed));
    EXPECT_FALSE(Protector::open(key, FileKind::plugin_secrets, "acme.tool", "token2", sealed));
    // The parts of the associated data cannot be shifted into each other.
    EXPECT_FALSE(Protector::open(key, FileKind::plugin_secrets, "acme.tooltoken", "", sealed));

    std::string altered = sealed;
    // The box is 24 nonce + 9 value + 16 tag bytes, 49 in all, or 66 characters. The third from
    // the end lies in the last full group of four, so the text still decodes and the tag check has
    // to refuse it. Choosing between 'A' and 'B' guarantees a real change.
    altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(Protector::open(key, FileKind::plugin_secrets, "acme.tool", "token", altered));
    for (std::string bad : {std::string(at_rest::k_mark), std::string(at_rest::k_mark) + "!!!!", std::string("plain"),
                            sealed.substr(0, at_rest::k_mark.size() + 10)})
        EXPECT_FALSE(Protector::open(key, FileKind::plugin_secrets, "acme.tool", "token", bad)) << bad;

    // An empty value still makes a box of 40 bytes, nonce and tag, exactly the least that open
    // accepts. The result must be an empty string, not nullopt.
    const std::string empty = Protector::seal(key, FileKind::github_token, "", "token", "");
    EXPECT_EQ(Protector::open(key, FileKind::github_token, "", "token", empty), "");
}

TEST(KeyCache, MakesTheKeyOnceAndCachesIt) {
    auto store = std::make_shared<at_rest::testing::MemoryKeyStore>();
    Protector protector(store);
    // With Need::existing, fetch returns before it generates or saves anything.
    EXPECT_EQ(protector.key(Need::existing).state, KeyState::absent);
    EXPECT_EQ(store->stores.load(), 0);
    EXPECT_FALSE(protector.cached());

    auto made = protector.key(Need::create);
    ASSERT_EQ(made.state, KeyState::ready);
    ASSERT_TRUE(store->text());
    EXPECT_EQ(core::base64::decode(*store->text()).value(), std::vector<std::uint8_t>(made.key.begin(), made.key.end()));
    EXPECT_EQ(protector.cached(), made.key);
    const int lookups = store->lookups.load();
    EXPECT_EQ(protector.key(Need::create).key, made.key);
    // An unchanged lookup count shows that the answer came from the cache, not from reading the
    // same key again.
    EXPECT_EQ(store->lookups.load(), lookups);
    EXPECT_EQ(store->stores.load(), 1);

    // Another run finds the same key.
    Protector next(store);
    // This protector has a state of its own with an empty cache, so the key must come from the
    // store.
    EXPECT_EQ(next.key(Need::existing).key, made.key);
}

TEST(KeyCache, NeverReplacesAKeyItCannotRead) {
    auto store = std::make_shared<at_rest::testing::MemoryKeyStore>();
    store->set_mode(Mode::locked);
    Protector locked(store);
    EXPECT_EQ(locked.key(Need::create).state, KeyState::unavailable);
    EXPECT_EQ(store->stores.load(), 0);

    store->set_mode(Mode::working);
    store->set_text("not base64!");
    Protector garbled(store);
    EXPECT_EQ(garbled.key(Need::create).state, KeyState::unavailable);
    // This decodes well, but to 5 bytes, so the size check refuses it where the text before failed
    // to decode.
    store->set_text(core::base64::encode(std::string_view("short")));
    EXPECT_EQ(garbled.key(Need::create).state, KeyState::unavailable);
    EXPECT_EQ(store->stores.load(), 0);

    store->set_text(std::nullopt);
    store->set_mode(Mode::refusing);
    Protector refused(store);
    EXPECT_EQ(refused.key(Need::create).state, KeyState::unavailable);
    // The key is cached only after a successful save; otherwise values could be sealed under a key
    // that is gone when the process ends.
    EXPECT_FALSE(refused.cached());
    // Asked again once the service works.
    store->set_mode(Mode::working);
    EXPECT_EQ(refused.key(Need::create).state, KeyState::ready);
}

TEST(KeyCache, ACallerOffThePoolWaitsAtMostItsTime) {
    auto store = std::make_shared<at_rest::testing::MemoryKeyStore>();
    store->delay = std::chrono::milliseconds(600);
    Protector protector(store, at_rest::Timing{std::chrono::milliseconds(50)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(protector.key(Need::create).state, KeyState::unavailable);
    // The bound lies below the store's 600 ms delay, so a caller that sat through the whole lookup
    // would fail here, while the 50 ms wait has ample slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // The fetch goes on and fills the cache.
    for (int i = 0; i < 100 && !protector.cached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(protector.cached());
    EXPECT_EQ(protector.key(Need::existing).state, KeyState::ready);
    // The call that timed out left its fetch running, and that one fetch made the only save.
    EXPECT_EQ(store->stores.load(), 1);
}

} // namespace
