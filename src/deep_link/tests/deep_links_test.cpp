// DeepLinks with simulated time and a counting random source: the duplicate window, the
// rate limit, the bounded queue and provider parameters, ids and the JSON forms.
#include "deep_link/deep_links.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

namespace deep_link {
namespace {

using namespace std::chrono_literals;
using test_support::HasError;
using test_support::HasValue;

// The tests drive DeepLinks through accept and take while no real time passes. Each test moves the
// monotonic clock by hand, and that clock decides the duplicate window and the rate limit; the
// wall clock supplies the reception timestamp. The random source yields a predictable id for each
// draw, so whole records can be compared as text. The fixture shares both fakes with the DeepLinks
// object, so a change made in the middle of a test takes effect at the next accept.
class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return monotonic; }
    std::chrono::system_clock::time_point wall_now() const override { return wall; }
    std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'700'000'000'123)};
};

class CountingRandom final : public RandomSource {
public:
    // Byte 0 is the number of the draw and byte i is 0xA0 + i, so the first id reads 01a1a2 and so
    // on up to af. Ids stay distinct for 255 draws, after which the first byte wraps.
    bool fill(std::span<std::uint8_t> out) override {
        // A failed draw is not counted and leaves the buffer untouched.
        if (broken) return false;
        ++draws;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i == 0 ? draws : 0xA0 + i);
        return true;
    }
    int draws = 0;
    bool broken = false;
};

class DeepLinksTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<CountingRandom> random = std::make_shared<CountingRandom>();
    // Declared after the two fakes because members are initialised in order and this one is built
    // from them.
    DeepLinks links{clock, random};

    // Passes the fake's current time explicitly, just as receive passes the monotonic time of the
    // DeepLinks clock.
    std::expected<Reception, Refusal> accept(std::string_view link) { return links.accept(link, clock->monotonic); }
    void advance(std::chrono::milliseconds d) { clock->monotonic += d; }
    static std::string plugin(int n) { return "kestrafin://plugin/acme.tool/item/" + std::to_string(n); }
};

TEST_F(DeepLinksTest, AcceptedPluginLinkHasItsRecord) {
    auto r = accept("kestrafin://plugin/acme.tool/open/a%20b?z=1&a=2");
    ASSERT_THAT(r, HasValue());
    EXPECT_EQ(r->id, "01a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(r->plugin_id, "acme.tool");
    // The %20 in the link is decoded in both the path and the segments.
    EXPECT_EQ(r->path, "open/a b");
    EXPECT_EQ(r->received_at_ms, 1'700'000'000'123u);
    // The query keys come out sorted, a before z, although the link has them the other way round.
    EXPECT_EQ(r->to_json().dump(),
              R"({"id":"01a1a2a3a4a5a6a7a8a9aaabacadaeaf","pluginId":"acme.tool","path":"open/a b",)"
              R"("segments":["open","a b"],"query":{"a":"2","z":"1"},"receivedAtMs":1700000000123})");
}

TEST_F(DeepLinksTest, WallClockBeforeTheEpochGivesZero) {
    // Five seconds before the epoch would be negative and cannot be held in an unsigned count, so
    // zero is expected.
    clock->wall = std::chrono::system_clock::time_point(-5s);
    EXPECT_EQ(accept(plugin(1))->received_at_ms, 0u);
}

TEST_F(DeepLinksTest, RefusalsCarryTheirKind) {
    EXPECT_THAT(accept("kestrafin://plugin/Bad"), HasError(Refusal::invalid("no plugin id after /plugin/")));
    // The host comes back in lower case although the link spells it with a capital.
    EXPECT_THAT(accept("kestrafin://Settings/x"), HasError(Refusal::host_owned("settings")));
    EXPECT_EQ(Refusal::invalid("a \"q\"").debug_form(), R"(Invalid("a \"q\""))");
    EXPECT_EQ(Refusal::rate_limited().debug_form(), "RateLimited");
    EXPECT_EQ(Refusal::duplicate().debug_form(), "Duplicate");
    // Neither counts towards the rate limit or the duplicate window.
    EXPECT_THAT(accept("kestrafin://Settings/x"), HasError(Refusal::host_owned("settings")));
}

TEST_F(DeepLinksTest, SameTextWithinTwoSecondsIsADuplicate) {
    ASSERT_THAT(accept(plugin(1)), HasValue());
    // At 1999 ms the first sighting still counts. One more millisecond makes 2000, which is
    // already outside the window.
    advance(1999ms);
    EXPECT_THAT(accept(plugin(1)), HasError(Refusal::duplicate()));
    // The duplicate window counts from the first sighting, not from the refused one.
    advance(1ms);
    EXPECT_THAT(accept(plugin(1)), HasValue());
    // Two accepted links are queued; the refused duplicate in between left no entry.
    EXPECT_EQ(links.take().size(), 2u);
}

TEST_F(DeepLinksTest, EleventhLinkWithinAMinuteIsRateLimitedButStillRemembered) {
    // The ten acceptances fall at 0, 5 and so on up to 45 seconds, and the last advance leaves the
    // clock at 50.
    for (int i = 0; i < 10; ++i) {
        ASSERT_THAT(accept(plugin(i)), HasValue()) << i;
        advance(5s);
    }
    EXPECT_THAT(accept(plugin(10)), HasError(Refusal::rate_limited()));
    // A refused link still entered the duplicate window.
    EXPECT_THAT(accept(plugin(10)), HasError(Refusal::duplicate()));
    // 60 seconds after the first acceptance its slot frees up (now at 50 s; the first was at 0 s).
    advance(10s);
    EXPECT_THAT(accept(plugin(11)), HasValue());
    // The slot freed at 60 seconds went to the link before this one. The next acceptance, from
    // second 5, still counts until 65.
    EXPECT_THAT(accept(plugin(12)), HasError(Refusal::rate_limited()));
}

TEST_F(DeepLinksTest, QueueKeepsTheNewestSixteenAndDropsProviderParameters) {
    std::vector<std::string> ids;
    for (int i = 0; i < 17; ++i) {
        auto link = "kestrafin://provider/add?preset=p" + std::to_string(i);
        auto r = accept(link);
        ASSERT_THAT(r, HasValue()) << i;
        ids.push_back(r->id);
        // Nine links pass within a few milliseconds, then the jump after i = 8 clears the minute
        // and the other eight follow. Neither group reaches ten.
        advance(i % 9 == 8 ? 61s : 1ms);  // stay under the rate limit
    }
    auto taken = links.take();
    ASSERT_EQ(taken.size(), 16u);
    // Seventeen receptions went into sixteen places, so the oldest, ids[0], is gone.
    EXPECT_EQ(taken.front().id, ids[1]);
    EXPECT_EQ(taken.back().id, ids[16]);
    // The parameters of a reception pushed out of the queue go with it, while those of ids[1]
    // survive the take above.
    EXPECT_EQ(provider_link_take(ids[0], links), std::nullopt);
    auto second = provider_link_take(ids[1], links);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->query.at("preset"), "p1");
}

TEST_F(DeepLinksTest, ProviderLinkReceptionAndParameters) {
    auto r = accept("kestrafin://provider/add?name=Acme&chat=https://api.acme.example/v1/");
    ASSERT_THAT(r, HasValue());
    EXPECT_EQ(r->plugin_id, "");
    EXPECT_EQ(r->path, "provider/add");
    EXPECT_EQ(r->segments, (std::vector<std::string>{"provider", "add"}));
    // The reception does not carry the parameters; they are handed out separately, by id.
    EXPECT_TRUE(r->query.empty());
    // The id "acme" is derived from the name, and the trailing slash of the chat address is
    // dropped.
    EXPECT_EQ(provider_link_take_json(r->id, links).dump(),
              R"({"query":{"chat":"https://api.acme.example/v1","id":"acme","name":"Acme"}})");
    // Parameters can be taken once. A second take looks the same as an unknown id.
    EXPECT_TRUE(provider_link_take_json(r->id, links).is_null());
    EXPECT_TRUE(provider_link_take_json("unknown", links).is_null());
    // Taking the parameters leaves the reception queued.
    EXPECT_EQ(links.take().size(), 1u);
}

TEST_F(DeepLinksTest, TakeEmptiesTheQueue) {
    ASSERT_THAT(accept(plugin(1)), HasValue());
    ASSERT_THAT(accept(plugin(2)), HasValue());
    auto first = deep_link_take(links);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["path"], "item/1");
    EXPECT_EQ(first[1]["path"], "item/2");
    // An empty queue gives an empty array, not null.
    EXPECT_EQ(deep_link_take(links).dump(), "[]");
}

TEST_F(DeepLinksTest, NoRandomIdRefusesTheLink) {
    random->broken = true;
    EXPECT_THAT(accept(plugin(1)), HasError(Refusal::invalid("Random id unavailable")));
    // The refusal happens before anything is queued.
    EXPECT_TRUE(links.take().empty());
}

TEST(SystemRandom, FillsDifferentIds) {
    SystemRandom random;
    std::array<std::uint8_t, 16> a{}, b{};
    ASSERT_TRUE(random.fill(a));
    ASSERT_TRUE(random.fill(b));
    // Two equal draws of 128 random bits are too unlikely to make this test flaky.
    EXPECT_NE(a, b);
}

} // namespace
} // namespace deep_link
