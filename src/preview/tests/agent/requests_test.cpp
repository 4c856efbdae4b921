// The request loop over a fake host: admission and its refusals, the lane's arrival
// order, Stop before admission and while waiting, the deadline and its text, the events
// around each request and the answer's addresses mapped back.
#include "preview/agent/requests.hpp"

#include "core/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <map>
#include <set>

namespace gateway {
// Runs the request loop against an in-memory host and checks what it returned, which operations
// ran, which events were emitted and what is left in the shared agent state. `launch` starts
// requests as detached coroutines that write into one `Results`, while operations marked "wait"
// sit in `FakeHost::op` until a test adds their name to `released`. That lets a test build up a
// queue, look at it, and then drain it with `until`. The coroutines hold references to the host
// and results, so a test that launches them waits for all their answers before its locals go away.
// Simpler cases call `run` directly through `block_on`.
inline void PrintTo(const RpcFailure& f, std::ostream* os) { *os << f.code << " " << f.message << " " << f.data.dump(); }
} // namespace gateway

namespace preview::agent {

inline void PrintTo(const AgentEvent& e, std::ostream* os) { *os << to_json(e).dump(); }

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::settle;

// `page` and `url` steer only `has_page` and `page_url`; `op` looks at neither, so a test that
// wants an operation to fail for lack of a page has to pass that failure in its args.
class FakeHost final : public RequestHost {
public:
    // Handed out by reference through `agent()`, so a test can set a Stop in `stopped` or read
    // `lanes` while requests are in flight.
    AgentState state;
    bool page = true;
    std::optional<std::string> url = "http://localhost:5174/now";
    std::vector<AgentEvent> events;
    std::vector<std::string> ran;           // args "name" of each operation, in order
    std::set<std::string> released;         // operations that may finish
    // The deadline exactly as `op` received it, which is how a test sees the value computed from
    // deadline_ms.
    std::vector<std::pair<std::string, Deadline>> deadlines;
    std::vector<PortPair> pairs;

    AgentState& agent() override { return state; }
    asio::awaitable<bool> has_page(std::string) override { co_return page; }
    asio::awaitable<std::optional<std::string>> page_url(std::string) override { co_return page ? url : std::nullopt; }
    void emit(const AgentEvent& event) override { events.push_back(event); }
    std::vector<PortPair> forwards_of(std::string host_id) override {
        return host_id == "m1" ? pairs : std::vector<PortPair>{};
    }

    // Holds until its name is released (or forever for "hold"), then answers or fails.
    asio::awaitable<Outcome> op(std::string, BrowserRequest request, Deadline deadline) override {
        // Args without a "name" give the empty string here instead of a throw, so a request sent
        // without args still completes.
        const std::string name = request.args.value("name", "");
        ran.push_back(name);
        deadlines.emplace_back(name, deadline);
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        // Without "wait" in the args the loop body never runs and the operation answers straight
        // away.
        while (request.args.value("wait", false) && !released.contains(name)) {
            timer.expires_after(2ms);
            // `as_tuple` delivers a cancelled timer as an error code instead of an exception, so
            // the operation can end with an ordinary failed outcome.
            auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            // The cancellation state is checked besides `ec`, because a cancel that comes when the
            // timer has already expired leaves `ec` clear.
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (ec || cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(failed("cancelled"));
        }
        // Looked at only after the wait, so one request can both hold its lane and then fail.
        if (request.args.contains("fail")) co_return std::unexpected(failed(request.args["fail"].get<std::string>()));
        // Port 51740 begins with the digits of 5174, so a mapping that replaced bare text would
        // show up as a changed second list entry.
        co_return json{{"name", name}, {"url", "http://localhost:5174/a"}, {"list", {"127.0.0.1:5174", "localhost:51740"}}};
    }
};

std::string params(const std::string& session, const std::string& name, bool wait, std::uint64_t deadline_ms = 60000,
                   json extra = json::object()) {
    // `extra` goes in first, so a "name" inside it is overwritten by the argument. "wait" is added
    // only when true, and "origins" is left out.
    json args = extra;
    args["name"] = name;
    if (wait) args["wait"] = true;
    return json{{"session_id", session}, {"op", "click"}, {"args", args}, {"deadline_ms", deadline_ms}}.dump();
}

// Refused requests are entered here too; `finished` keeps the order in which answers came, which
// the map cannot show.
struct Results {
    std::map<std::string, Outcome> by_name;
    std::vector<std::string> finished;
};

// Starts one request as a task of its own on `ex`.
void launch(asio::any_io_executor ex, FakeHost& host, Results& results, std::string name, std::string text) {
    // `name` and `text` are captured by copy because the coroutine goes on after `launch` has
    // returned; `co_spawn` keeps the closure alive until then. `host` and `results` are references
    // and must outlive the task.
    asio::co_spawn(ex, [&host, &results, name, text]() -> asio::awaitable<void> {
        std::string host_id = "m1";
        auto out = co_await run(host, host_id, text);
        results.by_name.insert_or_assign(name, std::move(out));
        results.finished.push_back(name);
    }, asio::detached);
}

template <class F>
asio::awaitable<void> until(F done) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // Gives up after 2000 rounds of 2 ms, about 4 s, and reports nothing; a condition that never
    // came true shows in the expectations that follow. If it already holds, there is no wait at
    // all.
    for (int i = 0; i < 2000 && !done(); ++i) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Nine is one running request plus eight waiting ones: r0 runs, r1 to r8 wait, r9 is refused. When
// r0 ends, one place is free and r10 takes it.
TEST(AgentRequests, NineAdmittedInArrivalOrderTheTenthRefusedAndRoomAgainAfterOneEnds) {
    FakeHost host;
    Results results;
    // Findings are copied out of the coroutine and checked after it, since a gtest ASSERT leaves
    // with a plain `return`, which a coroutine does not allow.
    bool refused_at_once = false;
    std::vector<std::string> ran_first;
    std::size_t count_while_full = 0;
    bool r10_waiting = false;
    core::runtime::block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 10; ++i) {
            const std::string name = "r" + std::to_string(i);
            launch(ex, host, results, name, params("s", name, true));
            // Lets each request reach the lane before the next is launched, so that r0 to r9
            // arrive in the order of their numbers.
            co_await settle();
        }
        // Only the tenth has an answer: refused at once, with no event.
        refused_at_once = results.finished == std::vector<std::string>{"r9"};
        ran_first = host.ran;
        // The count includes the running request, not only those waiting behind it.
        count_while_full = host.state.lanes.at("s")->count;
        // Another session is not held up.
        launch(ex, host, results, "other", params("t", "other", false));
        co_await settle();

        // Only r0 is let go; r1 then runs and holds the lane in its place, so r10 meets eight
        // requests and makes the ninth.
        host.released.insert("r0");
        auto r0_done = [&] { return results.by_name.contains("r0"); };
        co_await until(r0_done);
        launch(ex, host, results, "r10", params("s", "r10", true));
        co_await settle();
        r10_waiting = !results.by_name.contains("r10");  // admitted: waiting, not refused
        // Naming r9 here has no effect, as it was refused and never entered `op`.
        for (int i = 1; i <= 10; ++i) host.released.insert("r" + std::to_string(i));
        // Twelve answers: r0 to r10 make eleven, and "other" is the twelfth.
        auto all_done = [&] { return results.finished.size() == 12; };
        co_await until(all_done);
    }());
    EXPECT_TRUE(refused_at_once);
    EXPECT_EQ(ran_first, std::vector<std::string>{"r0"});
    EXPECT_EQ(count_while_full, 9u);
    EXPECT_TRUE(r10_waiting);
    ASSERT_FALSE(results.by_name.at("r9").has_value());
    EXPECT_EQ(results.by_name.at("r9").error(), (RpcFailure{busy_code, std::string(busy_text), nullptr}));
    EXPECT_TRUE(results.by_name.at("other").has_value());
    EXPECT_EQ(host.ran, (std::vector<std::string>{"r0", "other", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r10"}));
    for (const char* name : {"r0", "r1", "r8", "r10"}) EXPECT_TRUE(results.by_name.at(name).has_value()) << name;
    // A lane goes away with its last request, so sessions that have fallen idle leave nothing
    // behind in the state.
    EXPECT_TRUE(host.state.lanes.empty());
    // One start and one end per admitted request, none for the refused one.
    std::size_t starts = 0, ends = 0;
    // Anything that is not "start" is counted as an end. The expected 11 is r0 to r8, r10 and
    // "other".
    for (const AgentEvent& e : host.events) (e.phase == "start" ? starts : ends)++;
    EXPECT_EQ(starts, 11u);
    EXPECT_EQ(ends, 11u);
}

// A Stop is looked at twice: on arrival, and again when a waiting request gets its turn. Each has
// its own text, and a running operation is not interrupted.
TEST(AgentRequests, StopBeforeAdmissionAndWhileWaiting) {
    FakeHost host;
    Results results;
    core::runtime::block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        launch(ex, host, results, "first", params("s", "first", true));
        co_await settle();
        // The "element" marks this request's events, so they can be told from those of "first".
        launch(ex, host, results, "waiting", params("s", "waiting", false, 60000, {{"element", "Save button"}}));
        co_await settle();
        // Set while "first" is running and "waiting" is queued, so both checks are met in one run.
        host.state.stopped.insert("s");
        launch(ex, host, results, "late", params("s", "late", false));
        co_await settle();
        host.released.insert("first");
        auto all_done = [&] { return results.finished.size() == 3; };
        co_await until(all_done);
    }());
    // "late" comes first because it is refused on arrival, while "waiting" learns of the Stop only
    // after "first" has left the lane.
    EXPECT_EQ(results.finished, (std::vector<std::string>{"late", "first", "waiting"}));
    EXPECT_EQ(results.by_name.at("late").error(), (RpcFailure{stopped_code, std::string(stopped_text), nullptr}));
    // The running one went on to its end; the waiting one never ran.
    EXPECT_TRUE(results.by_name.at("first").has_value());
    EXPECT_EQ(results.by_name.at("waiting").error(),
              (RpcFailure{stopped_code, std::string(stopped_while_waiting_text), nullptr}));
    EXPECT_EQ(host.ran, std::vector<std::string>{"first"});
    // Two events each for "first" and "waiting", none for "late". The waiting request's start
    // comes at its turn, after the end of "first", hence index 2.
    ASSERT_EQ(host.events.size(), 4u);
    EXPECT_EQ(host.events[2], (AgentEvent{"m1", "s", "click", "start", std::nullopt, "Save button", std::nullopt}));
    EXPECT_EQ(host.events[3], (AgentEvent{"m1", "s", "click", "end", "http://localhost:5174/now", "Save button",
                                          std::string(stopped_while_waiting_text)}));
    EXPECT_TRUE(host.state.lanes.empty());

    // Stop lifted: admitted again.
    host.state.stopped.erase("s");
    auto again = core::runtime::block_on(run(host, "m1", params("s", "again", false)));
    EXPECT_TRUE(again.has_value());
}

// The time allowed never drops below one second, and a sum past the clock's range becomes
// `Deadline::max()` instead of wrapping into the past.
TEST(AgentRequests, DeadlineIsAtLeastASecondAndSaturates) {
    const Deadline now = std::chrono::steady_clock::now();
    EXPECT_EQ(deadline_after(now, 0), now + 1s);
    EXPECT_EQ(deadline_after(now, 999), now + 1s);
    EXPECT_EQ(deadline_after(now, 1000), now + 1s);
    EXPECT_EQ(deadline_after(now, 2500), now + 2500ms);
    EXPECT_EQ(deadline_after(now, 18446744073709551615u), Deadline::max());
    EXPECT_EQ(deadline_after(now, 9223372036854775807u), Deadline::max());
    // Here the duration is small but the starting point is 10 ms from the clock's end, so the sum
    // has to be checked and not just the duration.
    EXPECT_EQ(deadline_after(Deadline::max() - 10ms, 2000), Deadline::max());

    struct Case {
        std::uint64_t ms;
        const char* text;
    };
    // The text divides the value sent by 1000 and drops the remainder: 999 gives 0 s and 2500
    // gives 2 s. The one-second minimum does not show in it.
    for (const Case& c : {Case{0, "`wait` didn't finish in 0 s."}, Case{999, "`wait` didn't finish in 0 s."},
                          Case{2500, "`wait` didn't finish in 2 s."},
                          Case{18446744073709551615u, "`wait` didn't finish in 18446744073709551 s."}})
        EXPECT_EQ(timeout_text("wait", c.ms), c.text) << c.ms;
}

TEST(AgentRequests, AnOperationPastItsDeadlineIsAbandonedWithTheTextOfTheValueSent) {
    FakeHost host;
    const auto began = std::chrono::steady_clock::now();
    // "slow" is never released, so only the deadline can end it; the 0 sent becomes one second of
    // real waiting.
    auto out = core::runtime::block_on(run(host, "m1", params("s", "slow", true, 0)));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(out.has_value());
    // The caller gets the timeout text, not the "cancelled" failure that the abandoned operation
    // returns.
    EXPECT_EQ(out.error(), (RpcFailure{failed_code, "`click` didn't finish in 0 s.", nullptr}));
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[1].error, "`click` didn't finish in 0 s.");
    EXPECT_TRUE(host.state.lanes.empty());

    // A huge deadline_ms neither overflows nor times out at once.
    auto huge = core::runtime::block_on(run(host, "m1", params("s", "huge", false, 18446744073709551615u)));
    EXPECT_TRUE(huge.has_value());
    EXPECT_EQ(host.deadlines.back().second, Deadline::max());
}

TEST(AgentRequests, UnreadableParamsAreRefusedWithTheReadersTextAndNoEvent) {
    FakeHost host;
    struct Case {
        std::string params;
        std::string message;
    };
    // Column 60, counted from 1, is the colon after the second `session_id`, so the repeat is
    // reported before its value is read.
    const Case cases[] = {
        {R"({"session_id":"s","op":"click"})", "invalid browser.request: missing field `deadline_ms`"},
        {R"({"session_id":"s","op":"click","deadline_ms":1,"session_id":"t"})",
         "invalid browser.request: duplicate field `session_id` at line 1 column 60"},
        {R"({"session_id":"s","op":"click","deadline_ms":-4})",
         "invalid browser.request: invalid value: integer `-4`, expected u64"},
        {"null", "invalid browser.request: invalid type: null, expected struct BrowserRequest"},
    };
    for (const Case& c : cases) {
        auto out = core::runtime::block_on(run(host, "m1", c.params));
        ASSERT_FALSE(out.has_value()) << c.params;
        EXPECT_EQ(out.error(), (RpcFailure{invalid_params_code, c.message, nullptr})) << c.params;
    }
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(host.ran.empty());
    // Without "args" and "origins", and in the array form, a request is read.
    EXPECT_TRUE(core::runtime::block_on(run(host, "m1", R"({"session_id":"s","op":"click","deadline_ms":5000})")));
    EXPECT_TRUE(core::runtime::block_on(run(host, "m1", R"(["s","click",{"name":"arr"},5000])")));
    // The array form is read by position: session, op, args, deadline. The name "arr" arriving in
    // `op` shows that the third element became the args.
    EXPECT_EQ(host.ran.back(), "arr");
}

TEST(AgentRequests, AnswersAreMappedBackFailuresAndEventsAreNot) {
    FakeHost host;
    // Port 5174 in an answer is written back as 5173; `FakeHost` gives this pair for "m1" only.
    host.pairs = {{5174, 5173}};
    auto ok = core::runtime::block_on(run(host, "m1", params("s", "ok", false)));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)["url"], "http://localhost:5173/a");
    EXPECT_EQ((*ok)["list"], (json{"127.0.0.1:5173", "localhost:51740"}));
    auto bad = core::runtime::block_on(run(host, "m1", params("s", "bad", false, 60000, {{"fail", "no localhost:5174"}})));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "no localhost:5174");
    // Another machine has no forwards: nothing rewritten.
    auto other = core::runtime::block_on(run(host, "m2", params("s", "other", false)));
    EXPECT_EQ((*other)["url"], "http://localhost:5174/a");
    EXPECT_EQ(host.events.back().url, "http://localhost:5174/now");
}

// With no page there is no start event, but the end is still sent with the error, so a listener
// must accept an end that had no start.
TEST(AgentRequests, WithoutAPageOnlyTheEndIsSentWithNoAddress) {
    FakeHost host;
    host.page = false;
    auto out = core::runtime::block_on(run(host, "m1", params("s", "x", false, 60000, {{"fail", std::string(no_page_text)}})));
    ASSERT_FALSE(out.has_value());
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0], (AgentEvent{"m1", "s", "click", "end", std::nullopt, std::nullopt, std::string(no_page_text)}));
}

} // namespace
} // namespace preview::agent
