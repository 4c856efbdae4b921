// Version texts, ratings, the expected version with its fallback, the compat event and
// the version-skew block.
#include "gateway/compat.hpp"

#include "core/log.hpp"

#include <test_support/asio.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace gateway;

// Reads digits up to the first other character and needs at least one. The first two lines sit on
// either side of the 64-bit limit: the largest value is returned, and one more gives nothing
// instead of wrapping round to 0. A sign is not a digit, so "+5" fails.
TEST(Version, LeadingDigits) {
    EXPECT_EQ(leading_digits("18446744073709551615x"), 18446744073709551615ull);
    EXPECT_EQ(leading_digits("18446744073709551616"), std::nullopt);
    EXPECT_EQ(leading_digits("+5"), std::nullopt);
    EXPECT_EQ(leading_digits("12ab"), 12u);
    EXPECT_EQ(leading_digits(""), std::nullopt);
}

TEST(Version, NumericParts) {
    struct Case {
        const char* text;
        std::optional<Version> parts;
    };
    // Outer blanks and a single "v" or "V" are dropped, missing parts become 0 and a fourth part
    // is ignored. Each part that is present must start with digits: "1.2.3-beta" gives 3 for its
    // last part, while "1.x", "1." and "0..1" fail as a whole. A part too large for 64 bits also
    // fails the whole text and is not read as 0.
    for (auto c : {Case{"1.2.3-beta", Version{1, 2, 3}}, Case{"v7", Version{7, 0, 0}}, Case{"1.2.3.4", Version{1, 2, 3}},
                   Case{" V0.1.10 ", Version{0, 1, 10}}, Case{"0.1", Version{0, 1, 0}}, Case{"1.4.0-rc.1", Version{1, 4, 0}},
                   Case{"0.1.10+b42", Version{0, 1, 10}}, Case{"1.x", std::nullopt}, Case{"1.", std::nullopt},
                   Case{"", std::nullopt}, Case{"beta", std::nullopt}, Case{"0..1", std::nullopt},
                   Case{"vv1", std::nullopt}, Case{"1.2.99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(numeric_parts(c.text), c.parts) << c.text;
    }
}

TEST(Version, BuildNumber) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> build;
    };
    // The build is the first dot-separated piece after the plus that is a "b" followed by a
    // number. Pieces that do not fit are skipped: "bb.b3" gives 3, and a number that overflows
    // gives way to the next piece, 4. After the "b" a plus sign is accepted but a minus is not,
    // and a blank in front of the "b" spoils the piece.
    for (auto c : {Case{"0.1.10+b42", 42}, Case{"0.1.10+sha.3f2c.b7", 7}, Case{"1.0.0+b", std::nullopt},
                   Case{"1.0.0+bb.b3", 3}, Case{"1.0.0+b-3", std::nullopt}, Case{"1.0.0 + b3", std::nullopt},
                   Case{"1.0.0+b+7", 7}, Case{"1.0.0+..b2", 2}, Case{"1.0.0", std::nullopt},
                   Case{"1.0.0+b99999999999999999999.b4", 4}, Case{" 1.0.0+b5 ", 5}}) {
        EXPECT_EQ(build_number(c.text), c.build) << c.text;
    }
}

TEST(Rating, AgainstExpected) {
    struct Case {
        std::optional<std::string_view> gateway;
        std::string_view expected;
        Rating rating;
    };
    // Below 1.0 a different minor is incompatible (0.2.0 against 0.1.10); from 1.0 on only the
    // major has to match, so 1.7.0 satisfies 1.2.0 while 1.2.0 is merely outdated for 1.7.0.
    // Builds decide between equal versions: b4, or no build at all, is outdated against b5, and an
    // expected version without a build accepts b1. No gateway version is too_old, but an
    // unreadable one on either side is incompatible.
    for (auto c : {Case{"0.1.10", "0.1.10", Rating::compatible}, Case{"0.1.11", "0.1.10", Rating::compatible},
                   Case{"0.1.9", "0.1.10", Rating::outdated}, Case{"0.2.0", "0.1.10", Rating::incompatible},
                   Case{"1.0.0", "0.1.10", Rating::incompatible}, Case{std::nullopt, "0.1.10", Rating::too_old},
                   Case{"0.1.10+b4", "0.1.10+b5", Rating::outdated}, Case{"0.1.10+b5", "0.1.10+b5", Rating::compatible},
                   Case{"0.1.10+b9", "0.1.10+b5", Rating::compatible}, Case{"0.1.10", "0.1.10+b5", Rating::outdated},
                   Case{"0.1.10+b1", "0.1.10", Rating::compatible}, Case{"1.7.0", "1.2.0", Rating::compatible},
                   Case{"1.2.0", "1.7.0", Rating::outdated}, Case{"2.0.0", "1.7.0", Rating::incompatible},
                   Case{"garbage", "0.1.10", Rating::incompatible}, Case{"0.1.10", "garbage", Rating::incompatible}}) {
        EXPECT_EQ(compute_compat(c.gateway, c.expected), c.rating) << c.gateway.value_or("none") << " vs " << c.expected;
    }
}

// io.run() returns once the coroutine has finished and no work is left, so get() finds the value
// ready.
std::string run_expected(const BundledGwSource& source) {
    asio::io_context io;
    auto fut = test_support::spawn_future(io, expected_gw_version(source));
    io.run();
    return fut.get();
}

// The sidecar's presence and its version are set separately, so a sidecar that exists but cannot
// be read is source(std::nullopt, true).
BundledGwSource source(std::optional<std::string> version, bool sidecar) {
    BundledGwSource s;
    s.sidecar_path = [sidecar]() -> std::optional<std::filesystem::path> {
        if (sidecar) return std::filesystem::path("/opt/kestrafin/gw");
        return std::nullopt;
    };
    // The captured version lives in the lambda and not in the coroutine's frame, so the source
    // must outlive the awaitable. run_expected sees to that by holding it by reference until the
    // run is over.
    s.version = [version]() -> asio::awaitable<std::optional<std::string>> { co_return version; };
    return s;
}

// The bundled text comes back whole, build suffix included, which the rating needs for its
// comparison of builds.
TEST(ExpectedVersion, BundledVersionWins) {
    EXPECT_EQ(run_expected(source("0.1.12+b3", true)), "0.1.12+b3");
}

TEST(ExpectedVersion, FallbacksAndTheirLogLines) {
    // Collects the log lines of all the calls below, so each message is searched for by its own
    // text.
    core::log::Capture capture;
    EXPECT_EQ(run_expected(source("weird", true)), "0.1.10");
    auto unparseable = capture.find(
        "bundled gw reported an unparseable version; rating gateways against the gw version this app was built with");
    ASSERT_EQ(unparseable.size(), 1u);
    // A version that cannot be parsed is logged at debug, while one that cannot be read at all is
    // a warning further down.
    EXPECT_EQ(unparseable[0].level, core::log::Level::debug);
    EXPECT_EQ(unparseable[0].field("bundled"), "weird");
    EXPECT_EQ(unparseable[0].field("fallback"), "0.1.10");

    EXPECT_EQ(run_expected(source(std::nullopt, false)), "0.1.10");
    auto none = capture.find("no bundled gw sidecar; rating gateways against the gw version this app was built with");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].field("fallback"), "0.1.10");

    // Unreadable although present: warned once per run, and every rating asks again.
    int asked = 0;
    BundledGwSource flaky = source(std::nullopt, true);
    flaky.version = [&asked]() -> asio::awaitable<std::optional<std::string>> {
        ++asked;
        if (asked < 3) co_return std::nullopt;
        co_return std::string("0.1.11");
    };
    // The first two calls get no version and fall back; the third gets "0.1.11". The failures are
    // therefore not cached, yet the two of them leave a single warning.
    EXPECT_EQ(run_expected(flaky), "0.1.10");
    EXPECT_EQ(run_expected(flaky), "0.1.10");
    EXPECT_EQ(run_expected(flaky), "0.1.11");
    auto warned = capture.find("could not read the bundled gw sidecar's version; rating gateways against the gw version "
                               "this app was built with until a retry succeeds");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, core::log::Level::warn);
}

TEST(CompatEvent, Params) {
    // Unknown values are sent as null and not left out. The keys are in alphabetical order because
    // the JSON object sorts them, which makes it possible to compare the dumped text.
    CompatInfo info{std::nullopt, "0.1.10", std::nullopt, Rating::too_old};
    EXPECT_EQ(compat_event_params(info, source(std::nullopt, false)).dump(),
              R"({"expected_gw_version":"0.1.10","gateway_platform":null,"gateway_version":null,"local_platform":null,"state":"too_old"})");
    CompatInfo ok{"0.1.10", "0.1.10", "darwin-arm64", Rating::compatible};
    EXPECT_EQ(compat_event_params(ok, source("0.1.10", true)).dump(),
              R"({"expected_gw_version":"0.1.10","gateway_platform":"darwin-arm64","gateway_version":"0.1.10","local_platform":"linux-x86_64","state":"compatible"})");
    // A default CompatInfo holds no rating yet, and its state is null as well.
    EXPECT_EQ(compat_event_params(CompatInfo{}, source(std::nullopt, false))["state"], nullptr);
}

// A latest-value channel as the machine's compat watch behaves: send replaces, get copies.
struct Channel {
    // Starts without a rating, which blocked_refusal takes as no reason to refuse.
    CompatInfo value;
    void send(CompatInfo v) { value = std::move(v); }
    CompatInfo get() const { return value; }
};

struct RecordingSink {
    std::vector<GwEventPayload> events;
    void emit(GwEventPayload p) { events.push_back(std::move(p)); }
};

TEST(CompatEvent, PublishReplacesChannelLogsAndEmits) {
    // publish_compat takes no source as an argument and uses the one set here for the whole
    // process. The last line of the test clears it again, so that it does not reach other tests.
    set_bundled_gw_source(source("0.1.10", false));
    Channel sender;
    const Channel& receiver = sender;
    RecordingSink sink;
    core::log::Capture capture;
    publish_compat(sink, "m1", sender, std::nullopt, std::string("linux"), "0.1.10", Rating::too_old);
    EXPECT_EQ(receiver.get(), (CompatInfo{std::nullopt, "0.1.10", "linux", Rating::too_old}));
    auto skew = capture.find("gateway version skew");
    ASSERT_EQ(skew.size(), 1u);
    EXPECT_EQ(skew[0].field("host_id"), "m1");
    EXPECT_EQ(skew[0].field("state"), "too_old");
    EXPECT_EQ(skew[0].field("expected"), "0.1.10");
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].json(),
              R"({"host_id":"m1","method":"gateway.compat","params":{"expected_gw_version":"0.1.10","gateway_platform":"linux","gateway_version":null,"local_platform":null,"state":"too_old"}})");

    // The channel and the sink get this rating too, but the count of skew lines stays at 1: a
    // compatible gateway is not logged as a skew.
    publish_compat(sink, "m1", sender, std::string("0.1.10"), std::nullopt, "0.1.10", Rating::compatible);
    EXPECT_EQ(capture.find("gateway version skew").size(), 1u);
    set_bundled_gw_source({});
}

TEST(Block, PassListAndRefusal) {
    // The update and upload methods pass, so a gateway that is blocked for its version can still
    // be updated. Names must match exactly: "Hello" differs in case, and "gateway.upload" is only
    // the start of a listed name.
    for (const char* m : {"hello", "gateway.update", "gateway.upload_begin", "gateway.upload_chunk", "gateway.update_status",
                          "gateway.install_upload"}) {
        EXPECT_TRUE(passes_block(m)) << m;
    }
    for (const char* m : {"session.detach", "session.list", "Hello", "gateway.upload", ""}) {
        EXPECT_FALSE(passes_block(m)) << m;
    }
    Channel sender;
    const Channel& receiver = sender;
    EXPECT_EQ(blocked_refusal(receiver), std::nullopt);
    sender.send(CompatInfo{"0.1.9", "0.1.10", std::nullopt, Rating::outdated});
    // Outdated is a milder rating: requests still go through. Only incompatible and too_old are
    // refused here.
    EXPECT_EQ(blocked_refusal(receiver), std::nullopt);
    sender.send(CompatInfo{"0.2.0", "0.1.10", std::nullopt, Rating::incompatible});
    EXPECT_EQ(blocked_refusal(receiver), GatewayError::incompatible("0.2.0", "0.1.10"));
    sender.send(CompatInfo{std::nullopt, "0.1.10", std::nullopt, Rating::too_old});
    // A gateway that gave no version is refused with the word "unknown" in its place.
    auto refusal = blocked_refusal(sender);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text(), "gateway is incompatible (gateway unknown, app expects 0.1.10)");
}

} // namespace
