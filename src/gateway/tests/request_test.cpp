// The request path against stub actors and a clock the test advances: the deadline of
// each kind of "wait_ms", the foreground guard, the stretch while a long line arrives,
// background requests waiting for foreground ones, the version gate, a full queue, and
// what a request gets when its reply slot or its actor goes away.
#include "gateway/gateway_manager.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "core/select.hpp"

#include <test_support/asio.hpp>
#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using gateway::Answer;
using gateway::GatewayError;
using gateway_test::eventually;
using gateway_test::FakeClock;
using gateway_test::StubActors;

// Polls with a zero timeout, so it neither blocks nor consumes the result; it works for plain and
// shared futures alike.
template <class F>
bool ready(F& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

// Runs a real GatewayManager whose actor for "m1" is a stub: the test takes each queued command
// itself and decides whether to answer it, drop it or let its deadline pass. Deadlines follow the
// fake clock, while the waits on futures use real time.
class Requests : public ::testing::Test {
protected:
    // Connects one machine and waits for its stub to start, because the helpers below index stub 0
    // without checking that it exists.
    void SetUp() override {
        (void)gateway::activity_epoch::epoch();
        clock = std::make_shared<FakeClock>();
        stubs = std::make_shared<StubActors>();
        gateway::GatewayManager::Options options;
        options.deps.clock = clock;
        options.runner = stubs->runner();
        manager = std::make_unique<gateway::GatewayManager>(std::move(options));
        core::runtime::block_on(manager->connect("m1", gateway::LocalTarget{}, std::make_shared<gateway_test::RecordingSink>()));
        ASSERT_TRUE(stubs->wait_for(1));
    }
    // Every request ends (its deadline passes) before the manager and the clock go.
    void TearDown() override {
        // 400 s is past the 300 s hard limit measured below, so even a request stretched by line
        // activity is due after this one step.
        clock->advance(400s);
        for (auto& f : inflight) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        for (auto& done : inflight_native) EXPECT_TRUE(done());
        for (std::size_t i = 0; i < stubs->count(); ++i) stubs->end(i);
    }

    // Spawns the request on the runtime and returns without waiting for it to reach the queue. The
    // future is shared because both the test and TearDown wait on it.
    std::shared_future<Answer> page_request(std::string method, nlohmann::json params, std::string host = "m1") {
        std::shared_future<Answer> f =
            test_support::spawn_future(core::runtime::executor(),
                           manager->request_from_page(std::move(host), std::move(method), std::move(params), "p1"))
                .share();
        inflight.push_back(f);
        return f;
    }
    // Does for native requests what inflight does for page requests. Their result types differ, so
    // only a closure that waits up to 10 s of real time is stored; the caller keeps the typed
    // future.
    template <class T>
    std::shared_future<T> track(std::future<T> f) {
        auto shared = f.share();
        inflight_native.push_back([shared] { return shared.wait_for(10s) == std::future_status::ready; });
        return shared;
    }
    std::shared_ptr<StubActors::Actor> actor() { return stubs->actor(0); }
    // Reads the counter in the activity record of the actor's context; the tests use it to see
    // which requests count as foreground while they wait.
    std::uint64_t foreground() { return actor()->context.activity->foreground.load(); }

    // Members are destroyed in reverse order, so the manager goes before the stubs and the clock
    // it was given.
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<StubActors> stubs;
    std::unique_ptr<gateway::GatewayManager> manager;
    std::vector<std::shared_future<Answer>> inflight;
    std::vector<std::function<bool()>> inflight_native;
};

// Moves the request out together with its reply slot, so whoever holds the result decides when the
// slot is dropped. A command of another kind makes std::get throw.
gateway::RequestCommand as_request(gateway::ActorCommand command) {
    return std::move(std::get<gateway::RequestCommand>(command));
}

// The clock never moves here, so the error cannot come from a deadline.
TEST_F(Requests, UnknownMachineIsNotConnectedAtOnce) {
    auto f = page_request("session.list", nlohmann::json::object(), "nowhere");
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().error(), GatewayError::not_connected("nowhere"));
}

// A positive integer wait_ms adds at most 25 s to the base of 8 s: 20000 gives 20 + 8 = 28 s,
// 60000 gives 25 + 8 = 33 s. Zero, negative, fractional or string values add nothing, and such a
// request counts as foreground.
TEST_F(Requests, DeadlineGrowsWithTheCappedLongPollWaitAndTimeoutsReport8000) {
    struct Case {
        std::string name;
        nlohmann::json params;
        std::chrono::seconds deadline;
        std::uint64_t foreground;
    } cases[] = {
        {"wait 20000", {{"wait_ms", 20000}}, 28s, 0},
        {"wait 60000 capped", {{"wait_ms", 60000}}, 33s, 0},
        {"wait 25000 exactly", {{"wait_ms", 25000}}, 33s, 0},
        {"negative wait", {{"wait_ms", -5}}, 8s, 1},
        {"wait as a string", {{"wait_ms", "20000"}}, 8s, 1},
        {"zero wait", {{"wait_ms", 0}}, 8s, 1},
        {"fractional wait", {{"wait_ms", 1.5}}, 8s, 1},
        {"no wait", nlohmann::json::object(), 8s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = page_request("session.events", c.params);
        auto command = stubs->next_command(0);
        ASSERT_TRUE(command.has_value());
        auto request = as_request(std::move(*command));
        // The cap shapes the deadline only: the actor still sees the 60000 the page sent.
        EXPECT_EQ(request.params, c.params);
        EXPECT_EQ(request.page, std::optional<std::string>("p1"));
        EXPECT_EQ(foreground(), c.foreground);
        // The timer must be armed before the clock moves, or the deadline could be counted from
        // the later time. The two steps after this pin it to the millisecond, for example pending
        // at 27.999 s and over at 28 s.
        ASSERT_TRUE(clock->wait_for_sleep_of(c.deadline));
        clock->advance(c.deadline - 1ms);
        EXPECT_FALSE(f.wait_for(50ms) == std::future_status::ready);
        clock->advance(1ms);
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        // The error names the base of 8000 ms even when the request was given 28 or 33 s.
        EXPECT_EQ(f.get().error(), GatewayError::timeout("m1", 8000));
        // Giving up closes the reply slot, which is how the holder of the command can tell that
        // nobody waits any more.
        EXPECT_TRUE(request.reply.is_closed());
        EXPECT_EQ(foreground(), 0u);
    }
}

TEST_F(Requests, AnswerIsDeliveredRawAndDecodedForNativeCallers) {
    auto f = page_request("fs.read", {{"path", "/a"}});
    auto request = as_request(*stubs->next_command(0));
    // The odd spacing and "b" before "a" would not survive parsing and writing the JSON again, so
    // equal text shows that the answer was passed through untouched.
    ASSERT_TRUE(std::move(request.reply).send(Answer(gateway::OwnedRaw{R"({"b":1, "a":[2]})"})).has_value());
    EXPECT_EQ(f.get()->text, R"({"b":1, "a":[2]})");

    // The native call parses the answer, so text that is not JSON becomes a transport error here,
    // where a page would receive it as it is. It also carries no page id.
    auto native = track(test_support::spawn_future(core::runtime::executor(), manager->request("m1", "x", nlohmann::json::object())));
    auto second = as_request(*stubs->next_command(0));
    EXPECT_EQ(second.page, std::nullopt);
    ASSERT_TRUE(std::move(second.reply).send(Answer(gateway::OwnedRaw{"not json"})).has_value());
    auto decoded = native.get();
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), GatewayError::Kind::transport);
    EXPECT_TRUE(decoded.error().message().starts_with("undecodable answer: ")) << decoded.error().message();
}

TEST_F(Requests, ALineArrivingSlowlyStretchesTheDeadlineUpToTheHardLimit) {
    auto& activity = *actor()->context.activity;
    auto f = page_request("session.events", nlohmann::json::object());
    auto request = as_request(*stubs->next_command(0));
    ASSERT_TRUE(clock->wait_for_sleep_of(8s));
    // Re-armed (or finished) once the timer has looked at the new time.
    auto settled = [&] {
        // An entry with no time left belongs to a timer that is due but has not run yet. Advancing
        // again before it runs would let the clock skip one of its checks.
        return eventually([&] {
            if (ready(f)) return true;
            auto p = clock->pending();
            return !p.empty() && p.front() > 0s;
        });
    };
    // A chunk of a long line every second: the request lives on past 8 s ...
    auto now = 0s;
    for (; now < 20s; now += 1s) {
        // The stamp is taken before the clock moves, so each check sees a read that is 1 s old in
        // an unfinished line. After 20 rounds the request is 12 s past its normal deadline.
        activity.last_read_ms = gateway::activity_stamp(clock->now());
        activity.mid_line = true;
        clock->advance(1s);
        ASSERT_TRUE(settled());
        ASSERT_FALSE(ready(f)) << "at " << now.count();
    }
    // ... and ends within the activity window once the chunks stop.
    clock->advance(3s);
    // The last stamp was made at 19 s and the clock now stands at 23 s. With mid_line still set,
    // it is the 4 s without a read that ends the request.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().error(), GatewayError::timeout("m1", 8000));
}

TEST_F(Requests, StretchingNeverPassesTheHardLimit) {
    auto& activity = *actor()->context.activity;
    auto f = page_request("session.events", nlohmann::json::object());
    auto request = as_request(*stubs->next_command(0));
    ASSERT_TRUE(clock->wait_for_sleep_of(8s));
    auto elapsed = 0s;
    // The bound of 310 s keeps the loop finite if the limit fails to apply; the check on elapsed
    // then reports it.
    while (!ready(f) && elapsed < 310s) {
        activity.last_read_ms = gateway::activity_stamp(clock->now());
        activity.mid_line = true;
        clock->advance(1s);
        elapsed += 1s;
        // Waiting for the timer after every second keeps elapsed exact; otherwise the loop could
        // count further seconds before the timeout shows.
        ASSERT_TRUE(eventually([&] {
            if (ready(f)) return true;
            auto p = clock->pending();
            return !p.empty() && p.front() > 0s;
        }));
    }
    EXPECT_EQ(elapsed, 300s);
    EXPECT_EQ(f.get().error(), GatewayError::timeout("m1", 8000));
}

TEST_F(Requests, ACompleteLineThenSilenceDoesNotStretchTheDeadline) {
    auto& activity = *actor()->context.activity;
    auto f = page_request("session.events", nlohmann::json::object());
    auto request = as_request(*stubs->next_command(0));
    ASSERT_TRUE(clock->wait_for_sleep_of(8s));
    clock->advance(7s);
    activity.last_read_ms = gateway::activity_stamp(clock->now());
    // The read is only 1 s old at the deadline, as in the stretching test, but the line is
    // complete, so the request ends at 8 s.
    activity.mid_line = false;
    clock->advance(1s);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().error(), GatewayError::timeout("m1", 8000));
}

TEST_F(Requests, BackgroundRequestWaitsForForegroundIdleBeforeItsDeadlineStarts) {
    auto fg = page_request("session.list", nlohmann::json::object());
    auto fg_request = as_request(*stubs->next_command(0));
    auto bg = track(test_support::spawn_future(core::runtime::executor(),
                                   manager->request_background("m1", "session.events", nlohmann::json::object())));
    // A long poll is no foreground request: it does not hold the background one back.
    auto poll = page_request("session.events", {{"wait_ms", 20000}});
    auto poll_request = as_request(*stubs->next_command(0));
    // The background command has not even reached the queue, so the actor cannot see it while
    // "session.list" is unanswered.
    EXPECT_FALSE(stubs->next_command(0, 100ms).has_value());
    clock->advance(5s);
    // At 5 s these have 3 s and 23 s left; a third entry would mean that the background deadline
    // was already running.
    EXPECT_EQ(clock->pending().size(), 2u);  // the foreground request's and the long poll's deadlines
    ASSERT_TRUE(std::move(fg_request.reply).send(Answer(gateway::OwnedRaw{"1"})).has_value());
    EXPECT_EQ(fg.get()->text, "1");
    auto bg_command = stubs->next_command(0);
    ASSERT_TRUE(bg_command.has_value());
    // Kept alive to the end of the test: dropping the reply slot would end the request with a
    // transport error instead of the timeout expected below.
    auto bg_request = as_request(std::move(*bg_command));
    EXPECT_EQ(bg_request.method, "session.events");
    // Its own 8 s start now, not when it was issued.
    EXPECT_TRUE(clock->wait_for_sleep_of(8s));
    ASSERT_TRUE(std::move(poll_request.reply).send(Answer(gateway::OwnedRaw{"2"})).has_value());
    EXPECT_EQ(poll.get()->text, "2");
    clock->advance(8s);
    EXPECT_EQ(bg.get().error(), GatewayError::timeout("m1", 8000));
}

TEST_F(Requests, BlockedMachinePassesOnlyUpdatesAndDetach) {
    actor()->context.compat->send(gateway::CompatInfo{"0.2.0", "0.1.10", "linux-x86_64", gateway::Rating::incompatible});
    // Refused before it is queued: the error arrives without the clock moving, and the queue stays
    // empty.
    auto refused = page_request("session.list", nlohmann::json::object());
    ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
    auto error = refused.get().error();
    EXPECT_EQ(error, GatewayError::incompatible("0.2.0", "0.1.10"));
    EXPECT_EQ(error.text(), "gateway is incompatible (gateway 0.2.0, app expects 0.1.10)");
    EXPECT_FALSE(stubs->next_command(0, 50ms).has_value());
    // Besides the update methods and the detach, "hello" passes too. Each command is dropped after
    // its method is read, which also ends the page's request.
    for (std::string method : {"gateway.upload_chunk", "gateway.update_status", "hello", "session.detach"}) {
        auto passed = page_request(method, nlohmann::json::object());
        auto command = stubs->next_command(0);
        ASSERT_TRUE(command.has_value()) << method;
        EXPECT_EQ(as_request(std::move(*command)).method, method);
    }
    // Outdated machines are not held back; nor are unrated ones (they wait in the queue).
    actor()->context.compat->send(gateway::CompatInfo{"0.1.9", "0.1.10", std::nullopt, gateway::Rating::outdated});
    auto outdated = page_request("session.list", nlohmann::json::object());
    EXPECT_TRUE(stubs->next_command(0).has_value());
}

TEST_F(Requests, DroppedRequestLeavesNothingInAFullQueue) {
    std::vector<std::shared_future<Answer>> queued;
    for (std::size_t i = 0; i < gateway::k_command_queue_capacity; ++i) {
        queued.push_back(page_request("fill", {{"i", i}}));
    }
    // The fillers are only spawned above, so the queue must be seen full before "late" is sent;
    // otherwise "late" could find room.
    ASSERT_TRUE(eventually([&] { return actor()->context.commands.size() == gateway::k_command_queue_capacity; }));
    auto strand = core::runtime::executor();
    auto give_up = std::make_shared<core::Notify>();
    auto ask = [&]() -> asio::awaitable<std::optional<std::string>> {
        auto r = co_await manager->request_from_page("m1", "late", nlohmann::json::object(), "p1");
        co_return r ? "answered" : r.error().text();
    };
    auto quit = [give_up]() -> asio::awaitable<std::optional<std::string>> {
        if (auto woken = co_await give_up->notified(); !woken) co_return std::nullopt;
        co_return "gave up";
    };
    // The first branch to finish decides the result. When quit wins, ask is abandoned while its
    // send still waits for room, which is the case under test.
    auto race = [&]() -> asio::awaitable<std::string> {
        std::vector<asio::awaitable<std::optional<std::string>>> branches;
        branches.push_back(ask());
        branches.push_back(quit());
        auto done = co_await core::select(std::move(branches));
        co_return done.at(0).value;
    };
    auto late = test_support::spawn_future(strand, race());
    EXPECT_FALSE(late.wait_for(50ms) == std::future_status::ready);
    give_up->notify_one();
    // The coroutines refer to lambdas and locals of this test, so the race has to finish before
    // they go out of scope.
    EXPECT_EQ(late.get(), "gave up");
    std::size_t drained = 0;
    // Taking commands out makes room, so a send left behind by the abandoned request could now
    // slip in; both the method check and the count would catch it.
    while (auto command = actor()->context.commands.try_receive()) {
        EXPECT_NE(as_request(std::move(*command)).method, "late");
        ++drained;
    }
    EXPECT_EQ(drained, gateway::k_command_queue_capacity);
}

TEST_F(Requests, DroppedReplySlotIsATransportErrorAndAGoneActorIsNotConnected) {
    auto f = page_request("x", nlohmann::json::object());
    {
        // The command dies at the end of this block with its reply slot unused, while the queue is
        // still open.
        auto request = as_request(*stubs->next_command(0));
    }
    EXPECT_EQ(f.get().error(), GatewayError::transport("gateway actor dropped the response channel"));

    auto g = page_request("y", nlohmann::json::object());
    // Held in an optional so that the slot can be dropped at a chosen moment, after the queue is
    // closed. The same drop then reads as a gone actor and gives not_connected instead of a
    // transport error.
    std::optional<gateway::RequestCommand> request = as_request(*stubs->next_command(0));
    actor()->context.commands.close();
    request.reset();
    EXPECT_EQ(g.get().error(), GatewayError::not_connected("m1"));
    // With the queue already closed, the command cannot be handed over at all, and the caller gets
    // the same error.
    auto h = page_request("z", nlohmann::json::object());
    EXPECT_EQ(h.get().error(), GatewayError::not_connected("m1"));
}

} // namespace
