// The argument readers, through a test-only command that reads a signed integer, a u16,
// a channel, a record, an optional text, a free JSON value and a managed state: every
// text the page can be rejected with, and the values handed to the body.
#include "dispatch/command_call.hpp"

#include "dispatch/command_dispatch.hpp"

#include <dispatch/testing/fakes.hpp>

#include <core/result.hpp>

#include <gtest/gtest.h>

namespace kestrafin {
namespace {

using testing::json_body;
using testing::make_call;
using testing::RecordingSink;
using testing::rejection_text;

// Runs the argument readers end to end: `run` wraps a payload in a call, hands it to
// `run_sync_body` with `test_args` as the body, and takes the reply from a recording sink.
// `test_args` reads in a fixed order and stops at the first failure, so most failure tests start
// from `good_args()`, spoil one entry and compare the rejection text. Success shows in three
// places: the JSON reply, the message on the recording channel and the counter in the managed
// state. GoogleTest builds a new fixture for each test, so counts and sent messages start from
// nothing.
struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
};

// The unnamed tag parameter only carries the type to read, since C++ cannot choose an overload by
// its return type.
core::json::Result<Bounds> read_json(const core::json::Value& value, core::json::Tag<Bounds>) {
    Bounds b;
    // The name passed here reaches the page: a `bounds` of 1 is refused with "expected struct
    // Bounds". All four fields are required, so leaving out `width` fails even though the struct
    // has defaults.
    auto status = core::json::read_record(value, "Bounds",
                                          {core::json::required("x", b.x), core::json::required("y", b.y),
                                           core::json::required("width", b.width),
                                           core::json::required("height", b.height)},
                                          core::json::UnknownKeys::ignore);
    if (!status) return std::unexpected(status.error());
    return b;
}

// Held through a shared pointer by both the registry and the fixture, so a test sees the
// increments the body makes.
struct Counter {
    int calls = 0;
};

// The test-only command: count (i64), port (u16), onEvent (channel), bounds (record),
// label (optional text), extra (free JSON value), then the managed state `counter`.
CommandOutcome test_args(CommandCall& call) {
    // The order of these reads is part of what the tests check: KF_TRY leaves the body at the
    // first failure, so an empty payload is always reported against `count`.
    auto count = KF_TRY(call.arg<std::int64_t>("count"));
    auto port = KF_TRY(call.arg<std::uint16_t>("port"));
    // "__CHANNEL__:42" becomes a channel with id 42. A string in another format is refused with a
    // text of its own, without the "invalid args" opening that a non-string gets.
    auto channel = KF_TRY(call.channel("onEvent"));
    auto bounds = KF_TRY(call.arg<Bounds>("bounds"));
    auto label = KF_TRY(call.optional_arg<std::string>("label"));
    auto extra = KF_TRY(call.arg<nlohmann::json>("extra"));
    // Read last, so a missing state is reported only when the page's arguments are all good.
    auto counter = KF_TRY(call.state<Counter>("counter"));
    // Side effects start only after every read has succeeded; this is why a failed call leaves the
    // counter at 0.
    counter->calls++;
    channel.send(nlohmann::json{{"count", count}});
    // nlohmann::json keeps object keys sorted, so the reply's text is alphabetical whatever the
    // order here. An absent label is written as null.
    return reply_json(nlohmann::json{{"count", count},
                                     {"port", port},
                                     {"channel", channel.id()},
                                     {"width", bounds.width},
                                     {"label", label ? nlohmann::json(*label) : nlohmann::json()},
                                     {"extra", extra}});
}

// Valid for every read in `test_args`. The `unread` key is one the body never asks for, which
// shows that surplus keys do no harm.
nlohmann::json good_args() {
    return {{"count", -5},
            {"port", 8123},
            {"onEvent", "__CHANNEL__:42"},
            {"bounds", {{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}}},
            {"label", "hello"},
            {"extra", {1, "two"}},
            {"unread", true}};
}

class CommandCallTest : public ::testing::Test {
protected:
    // The default member initializers below run before this body, so the services and the registry
    // already exist when they are joined here.
    CommandCallTest() {
        m_services->states = m_states;
        m_counter = m_states->manage(std::make_shared<Counter>());
    }

    // The synchronous road replies before it returns, so the count can be checked at once and
    // `wait` has nothing to wait for.
    Reply run(Payload payload) {
        auto sink = std::make_shared<RecordingSink>();
        Call call = make_call("test_args", std::move(payload), sink);
        // `make_call` leaves the channels unset, so a body that sends needs them added here.
        call.channels = m_channels;
        run_sync_body(m_services, std::move(call), test_args);
        EXPECT_EQ(sink->count(), 1u);
        return *sink->wait();
    }
    // The placeholder turns an unexpected success, or a rejection that is not a string, into a
    // readable mismatch.
    std::string failure(Payload payload) { return rejection_text(run(std::move(payload))).value_or("<no rejection>"); }
    // Starts from a fresh set of good arguments, so one spoiled value cannot carry over into the
    // next case.
    std::string failure_with(const char* key, nlohmann::json value) {
        auto args = good_args();
        args[key] = std::move(value);
        return failure(args);
    }

    std::shared_ptr<AppServices> m_services = std::make_shared<AppServices>();
    std::shared_ptr<testing::MapStates> m_states = std::make_shared<testing::MapStates>();
    std::shared_ptr<testing::RecordingChannels> m_channels = std::make_shared<testing::RecordingChannels>();
    std::shared_ptr<Counter> m_counter;
};

TEST_F(CommandCallTest, ReadsEveryKindOfArgument) {
    auto reply = run(good_args());
    // `width` went in as the integer 300 and comes back as 300.0 because it passed through a
    // double.
    EXPECT_EQ(json_body(reply),
              R"({"channel":42,"count":-5,"extra":[1,"two"],"label":"hello","port":8123,"width":300.0})");
    EXPECT_EQ(m_counter->calls, 1);
    auto sent = m_channels->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 42u);
    EXPECT_EQ(std::get<nlohmann::json>(sent[0].second), (nlohmann::json{{"count", -5}}));
}

TEST_F(CommandCallTest, OptionalArgumentIsAbsentWhenMissingOrNull) {
    auto args = good_args();
    args.erase("label");
    // Searches for the one entry instead of comparing the whole body, so the other values do not
    // matter here.
    EXPECT_EQ(json_body(run(args)).value_or("").find(R"("label":null)") != std::string::npos, true);
    args["label"] = nullptr;
    EXPECT_EQ(json_body(run(args)).value_or("").find(R"("label":null)") != std::string::npos, true);
}

// For a free JSON value null is a value like others; only a missing key is an error.
TEST_F(CommandCallTest, FreeJsonArgumentTakesNullButMustBePresent) {
    EXPECT_TRUE(json_body(run([] {
        auto a = good_args();
        a["extra"] = nullptr;
        return a;
    }())));
    auto args = good_args();
    args.erase("extra");
    EXPECT_EQ(failure(args), "invalid args `extra` for command `test_args`: command test_args missing required key extra");
}

struct FailureCase {
    const char* key;
    nlohmann::json value;
    const char* text;
};

TEST_F(CommandCallTest, WrongValuesFailWithTheReaderTexts) {
    // A wrong JSON kind gives "invalid type", while an integer outside the range gives "invalid
    // value": a u16 ends at 65535, so 70000 and -1 both fail that way.
    const FailureCase cases[] = {
        {"count", "5", "invalid args `count` for command `test_args`: invalid type: string \"5\", expected i64"},
        {"count", 1.5, "invalid args `count` for command `test_args`: invalid type: floating point `1.5`, expected i64"},
        {"count", nullptr, "invalid args `count` for command `test_args`: invalid type: null, expected i64"},
        {"count", true, "invalid args `count` for command `test_args`: invalid type: boolean `true`, expected i64"},
        {"port", -1, "invalid args `port` for command `test_args`: invalid value: integer `-1`, expected u16"},
        {"port", 70000, "invalid args `port` for command `test_args`: invalid value: integer `70000`, expected u16"},
        {"port", nlohmann::json::array(), "invalid args `port` for command `test_args`: invalid type: sequence, expected u16"},
        {"onEvent", 5, "invalid args `onEvent` for command `test_args`: invalid type: integer `5`, expected a string"},
        {"onEvent", nullptr, "invalid args `onEvent` for command `test_args`: invalid type: null, expected a string"},
        {"onEvent", "abc", "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
        {"onEvent", "__CHANNEL__:", "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
        {"onEvent", "__CHANNEL__:x1", "invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` format"},
        {"onEvent", "__channel__:1", "invalid channel value `__channel__:1`, expected a string in the `__CHANNEL__:ID` format"},
        {"bounds", 1, "invalid args `bounds` for command `test_args`: invalid type: integer `1`, expected struct Bounds"},
        {"bounds", {{"x", 1}, {"y", 2}, {"height", 3}}, "invalid args `bounds` for command `test_args`: missing field `width`"},
        {"label", 5, "invalid args `label` for command `test_args`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_with(c.key, c.value), c.text) << c.key << " = " << c.value.dump();
    EXPECT_EQ(m_counter->calls, 0);
}

TEST_F(CommandCallTest, MissingKeyOrNonObjectPayloadFailsOnTheFirstArgument) {
    const char* text = "invalid args `count` for command `test_args`: command test_args missing required key count";
    EXPECT_EQ(failure(nlohmann::json::object()), text);
    EXPECT_EQ(failure(nlohmann::json::array({1, 2})), text);
    // A string payload equal to the key's name still counts as lacking the key.
    EXPECT_EQ(failure(nlohmann::json("count")), text);
    EXPECT_EQ(failure(nlohmann::json()), text);
    // Only the first failure is reported.
    EXPECT_EQ(failure(nlohmann::json{{"port", "bad"}}), text);
}

TEST_F(CommandCallTest, BytesPayloadFailsForEveryArgument) {
    EXPECT_EQ(failure(Bytes{1, 2}),
              "invalid args `count` for command `test_args`: command test_args expected a value for key count but the "
              "IPC call used a bytes payload");
    auto sink = std::make_shared<RecordingSink>();
    // Even an optional argument, which may be missing from a JSON payload, fails on a bytes
    // payload, here an empty one.
    run_sync_body(m_services, make_call("test_optional", Bytes{}, sink), [](CommandCall& call) -> CommandOutcome {
        KF_TRY(call.optional_arg<std::string>("label"));
        return reply_null();
    });
    EXPECT_EQ(rejection_text(*sink->wait()),
              "invalid args `label` for command `test_optional`: command test_optional expected a value for key label "
              "but the IPC call used a bytes payload");
}

TEST_F(CommandCallTest, UnmanagedStateNamesItsField) {
    // Swaps in an empty registry; the counter stays in the old one, so every argument reads well
    // and only the state lookup fails.
    m_services->states = std::make_shared<testing::MapStates>();
    EXPECT_EQ(failure(good_args()),
              "state not managed for field `counter` on command `test_args`. You must call `.manage()` before using "
              "this command");
}

TEST_F(CommandCallTest, AsynchronousRoadReadsTheSameWay) {
    auto sink = std::make_shared<RecordingSink>();
    Call call = make_call("test_args", nlohmann::json{{"port", 1}}, sink);
    // The coroutine calls the same plain function, so both roads go through identical reads.
    run_async_body(m_services, std::move(call), [](CommandCall& c) -> asio::awaitable<CommandOutcome> {
        co_return test_args(c);
    });
    auto reply = sink->wait();
    // `wait` gives nullopt after its deadline, so the reply must be checked before it is
    // dereferenced.
    ASSERT_TRUE(reply);
    EXPECT_EQ(rejection_text(*reply),
              "invalid args `count` for command `test_args`: command test_args missing required key count");
}

TEST(CallHeaders, AreFoundWithoutRegardToCase) {
    Call call;
    call.headers = {{"Content-Type", "application/octet-stream"}, {"device-stream", "7"}};
    EXPECT_EQ(call.header("device-stream"), "7");
    EXPECT_EQ(call.header("Device-Stream"), "7");
    EXPECT_EQ(call.header("content-type"), "application/octet-stream");
    // The whole name must match; a stored name that is merely its beginning does not count.
    EXPECT_FALSE(call.header("device-streams"));
}

} // namespace
} // namespace kestrafin
