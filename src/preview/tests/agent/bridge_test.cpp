// The agent page bridge on the fake shell: the expression run_js evaluates, the one
// re-injection of a missing script, the answers it passes on, the evaluation's time
// limit, page_of's two messages and the load waits on a page's counters.
#include "preview/agent/bridge.hpp"

#include "../fake_shell.hpp"

#include "core/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace preview::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

// Short limits keep the tests that run into one quick: an unanswered evaluation ends after 100 ms,
// and a wait that never sees a load stops 50 ms before its deadline. The lower bounds in the load
// tests are worked out from these values, so change them together.
const Timing fast{.eval_limit = 100ms, .settle_pause = 20ms, .after_load = 10ms, .deadline_margin = 50ms};

// The members are initialised in the order they are declared, so `shell` has to stand before
// `preview`, which is built from it.
class AgentBridge : public ::testing::Test {
protected:
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    PreviewState preview{shell};
    AgentState agent;
    Page page{"preview-s"};
    // Nothing clears this list, not even a new call of `answers`, so a size checked in a test
    // counts from the test's start.
    std::vector<std::string> evaluated;

    // The label is "preview-" plus the session id, the same one `page` carries, and page_of finds
    // this page for session "s".
    void SetUp() override { shell->pages["preview-s"].url = "http://localhost:3000/"; }

    // The page answers each evaluation with the next text of `answers` (JSON text of the
    // value, as the shell hands it back); nothing once they are used up.
    void answers(std::vector<std::optional<std::string>> texts) {
        // The queue is held by a shared_ptr because a lambda that isn't mutable can't change its
        // own captures, and because copies of the evaluator then go on taking from one queue.
        auto queue = std::make_shared<std::vector<std::optional<std::string>>>(std::move(texts));
        shell->evaluator = [this, queue](std::string_view, std::string_view script) -> std::optional<std::string> {
            evaluated.emplace_back(script);
            // The script is recorded before this test, so an evaluation that gets no answer still
            // counts in `evaluated`.
            if (queue->empty()) return std::nullopt;
            auto next = queue->front();
            queue->erase(queue->begin());
            return next;
        };
    }
    // The page script returns a string that itself holds JSON, and the shell hands back the JSON
    // text of that string, so an answer is encoded twice: js("garbage") gives "garbage" with its
    // quotes, which the bridge has to unwrap before it reads the content.
    static std::optional<std::string> js(const std::string& answer) { return nlohmann::json(answer).dump(); }

    // Runs the coroutine to its end on the calling thread, so `evaluated` and the shell's log can
    // be read right after it. Null args reach the page as {}.
    std::expected<nlohmann::json, RpcFailure> run(const std::string& op, nlohmann::json args = nullptr) {
        return core::runtime::block_on(run_js(*shell, page, op, std::move(args), fast));
    }
    // Scripts sent without waiting for an answer are found in the shell's log, while expressions
    // with an answer go through the evaluator into `evaluated`. The prefix "eval preview-s " is 15
    // characters long, so substr(15) leaves the bare script.
    std::vector<std::string> injected() const {
        std::vector<std::string> out;
        for (const auto& line : shell->log)
            if (line.rfind("eval preview-s ", 0) == 0) out.push_back(line.substr(15));
        return out;
    }
};

// nlohmann::json keeps an object's keys sorted, which is why "double" comes before "ref" although
// the call names them the other way round.
TEST_F(AgentBridge, EvaluatesTheOpExpressionByteForByte) {
    EXPECT_EQ(run_js_expression("click", {{"ref", "e2"}, {"double", true}}),
              R"((window.__kestrafinAgent ? window.__kestrafinAgent.run("click", {"double":true,"ref":"e2"}) : "__missing__"))");
    EXPECT_EQ(run_js_expression("page", nlohmann::json::object()),
              R"((window.__kestrafinAgent ? window.__kestrafinAgent.run("page", {}) : "__missing__"))");
    EXPECT_EQ(run_js_expression("page", nullptr),
              R"((window.__kestrafinAgent ? window.__kestrafinAgent.run("page", {}) : "__missing__"))");
    // The quote and the line break are escaped, but the two UTF-8 bytes of the accented letter go
    // through as they are.
    EXPECT_EQ(run_js_expression("type", {{"text", "a\"b\n\xC3\xA9"}}),
              "(window.__kestrafinAgent ? window.__kestrafinAgent.run(\"type\", {\"text\":\"a\\\"b\\n\xC3\xA9\"}) : \"__missing__\")");
}

// run_js takes the value out of "ok" and doesn't look into it. A pending promise is therefore an
// ordinary result here, with one evaluation and no poll; polling is left to the caller.
TEST_F(AgentBridge, ReturnsTheOkValueAndPassesPendingOn) {
    answers({js(R"({"ok":{"pending":3}})")});
    auto got = run("eval", {{"expression", "fetch('/')"}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (nlohmann::json{{"pending", 3}}));
    ASSERT_EQ(evaluated.size(), 1u);
    EXPECT_EQ(evaluated[0], run_js_expression("eval", {{"expression", "fetch('/')"}}));
    EXPECT_TRUE(injected().empty());
}

TEST_F(AgentBridge, PassesThePagesErrorsOn) {
    struct Case {
        std::optional<std::string> text;
        std::int64_t code;
        std::string message;
    };
    // The code must be an integer: -32042.5 falls back to -32000 while its message is kept. Text
    // that isn't JSON inside the string counts as unreadable. An empty or blank answer and no
    // answer at all are told apart by their messages, since the first points to a script error and
    // the second to a page still loading.
    const Case cases[] = {
        {js(R"({"error":{"code":-32042,"message":"nothing matches `#x`"}})"), -32042, "nothing matches `#x`"},
        {js(R"({"error":{"code":-32042.5,"message":"odd"}})"), -32000, "odd"},
        {js("garbage"), -32000, "the page answered something unreadable"},
        {std::string(""), -32000, "The page didn't answer (a script error, or it navigated away). Take a snapshot."},
        {std::string("  "), -32000, "The page didn't answer (a script error, or it navigated away). Take a snapshot."},
        {std::nullopt, -32000, "The page didn't answer (it may be loading another page). Take a snapshot."},
    };
    for (const auto& c : cases) {
        answers({c.text});
        auto got = run("page");
        ASSERT_FALSE(got) << c.text.value_or("(no answer)");
        EXPECT_EQ(got.error().code, c.code) << c.message;
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_TRUE(got.error().data.is_null());
    }
}

TEST_F(AgentBridge, PutsAMissingScriptBackOnceAndAsksAgain) {
    answers({js("__missing__"), js(R"({"ok":{"done":true}})")});
    auto got = run("press", {{"key", "Enter"}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (nlohmann::json{{"done", true}}));
    ASSERT_EQ(evaluated.size(), 2u);
    // The retry sends the very same expression, so the op and its args aren't lost when the script
    // had to be put back.
    EXPECT_EQ(evaluated[0], evaluated[1]);
    ASSERT_EQ(injected().size(), 1u);
    EXPECT_EQ(injected()[0], agent_script);
    // Without this check an empty script would also pass the comparison above, since both sides
    // would be empty.
    EXPECT_FALSE(agent_script.empty());
}

// After the re-injection the second answer is read like any other, and "__missing__" isn't JSON,
// so it ends as unreadable. The third answer stays in the queue: reaching it would mean the bridge
// can loop on a page that never keeps the script.
TEST_F(AgentBridge, DoesNotTestForAMissingScriptASecondTime) {
    answers({js("__missing__"), js("__missing__"), js(R"({"ok":1})")});
    auto got = run("page");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the page answered something unreadable");
    EXPECT_EQ(evaluated.size(), 2u);
    EXPECT_EQ(injected().size(), 1u);
}

TEST_F(AgentBridge, FailsWithTheShellsTextWhenThePageIsGone) {
    answers({js(R"({"ok":1})")});
    // The shell has two separate calls that can fail: "evaluate" returns a value, "eval" only runs
    // a script. This one fails before the queued answer can be used.
    shell->failing["evaluate"] = "the webview is gone";
    auto got = run("page");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, -32000);
    EXPECT_EQ(got.error().message, "the webview is gone");

    // "evaluate" has to work again here, because only a "__missing__" answer leads to the
    // injection that is made to fail next.
    shell->failing.clear();
    shell->failing["eval"] = "could not inject";
    answers({js("__missing__")});
    got = run("page");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "could not inject");
}

TEST_F(AgentBridge, DropsAnAnswerThatComesTooLate) {
    // No evaluator is set in this test, so the shell keeps the callback in `unanswered` and the
    // wait ends by its 100 ms limit.
    auto got = core::runtime::block_on(eval(*shell, page, "1", fast));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, -32000);
    EXPECT_EQ(got.error().message, "The page didn't answer (it may be loading another page). Take a snapshot.");
    // The page answers after all, twice: nobody waits, nothing breaks.
    ASSERT_EQ(shell->unanswered.size(), 1u);
    // The coroutine that waited has already returned, so the callback must not depend on anything
    // that lived only as long as that wait.
    shell->unanswered[0]("1");
    shell->unanswered[0]("2");

    // A callback called twice: the first text counts.
    answers({std::string("\"first\"")});
    shell->second_answer = "\"second\"";
    auto answered = core::runtime::block_on(eval(*shell, page, "2", fast));
    ASSERT_TRUE(answered) << answered.error().message;
    // eval hands back the raw JSON text, quotes included; unwrapping it is done by run_js.
    EXPECT_EQ(*answered, "\"first\"");
}

TEST_F(AgentBridge, PageOfTellsAClosedPageFromOneNeverOpened) {
    auto found = core::runtime::block_on(page_of(preview, agent, "s"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->label, "preview-s");

    auto never = core::runtime::block_on(page_of(preview, agent, "t"));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().code, -32000);
    EXPECT_EQ(never.error().message, "No page is open in this chat's browser yet: call browser_navigate first.");

    {
        // The block releases the mutex before page_of runs, since page_of depends on the same set.
        std::lock_guard lock(agent.mutex);
        agent.opened.insert("t");
    }
    auto closed = core::runtime::block_on(page_of(preview, agent, "t"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, -32000);
    EXPECT_EQ(closed.error().message,
              "The page was closed (by the user, or to make room for another). Call browser_navigate to open one again.");
}

// Adds load counters for session "s", so that settle and wait_loaded can be driven by hand without
// a real page load.
class AgentLoadWaits : public AgentBridge {
protected:
    // The first number of PageLoads counts loads started, the second loads finished: {2, 1} means
    // one is still running, {2, 2} that none is.
    std::shared_ptr<core::WatchSender<PageLoads>> counters;

    void SetUp() override {
        AgentBridge::SetUp();
        auto [sender, receiver] = core::watch(PageLoads{});
        counters = std::make_shared<core::WatchSender<PageLoads>>(std::move(sender));
        std::lock_guard lock(preview.views_mutex);
        // The preview state shares this sender, so what a test sends is what the waits see.
        preview.views.loads["s"] = counters;
    }
    // How long the wait took, with the counters changed to `steps` meanwhile, each at its
    // time from the wait's start: those at 0 before the wait starts, the others on a thread.
    // Every step is timed from the same instant as the wait, so a thread that starts late
    // or early cannot move a step closer to the wait's start than the case says.
    std::chrono::milliseconds timed(std::function<asio::awaitable<void>()> wait,
                                    std::vector<std::pair<std::chrono::milliseconds, PageLoads>> steps = {}) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::pair<std::chrono::milliseconds, PageLoads>> later;
        for (const auto& step : steps) {
            // A step at 0 is sent on this thread before the wait exists, so the wait is sure to
            // find it. Left to the thread, it could arrive after the wait had already made up its
            // mind.
            if (step.first == 0ms) {
                counters->send(step.second);
            } else {
                later.push_back(step);
            }
        }
        std::thread mover([this, later, start] {
            for (const auto& [at, loads] : later) {
                std::this_thread::sleep_until(start + at);
                counters->send(loads);
            }
        });
        // The coroutine is made only now, so a deadline written as in(10s) inside the lambda also
        // counts from this moment and not from the test's start.
        core::runtime::block_on(wait());
        // The time is taken before the join, so a step still to come after the wait has ended
        // doesn't lengthen the result.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        mover.join();
        return took;
    }
    Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
};

// The counters equal those read before, so no load began in between and only the 20 ms pause
// remains. The 1 s bound lies far below the 10 s deadline, so a wait that ran on to its deadline
// would fail here.
TEST_F(AgentLoadWaits, SettleWithoutALoadReturnsAfterItsPause) {
    counters->send(PageLoads{1, 1});
    auto took = timed([&] { return settle(preview, "s", PageLoads{1, 1}, in(10s), fast); });
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 1s);
    // Without counters read before, and for a page without counters, likewise.
    took = timed([&] { return settle(preview, "s", std::nullopt, in(10s), fast); });
    EXPECT_LT(took, 1s);
    took = timed([&] { return settle(preview, "none", PageLoads{}, in(10s), fast); });
    EXPECT_LT(took, 1s);
}

TEST_F(AgentLoadWaits, SettleAfterALoadStartedWaitsForItsEnd) {
    counters->send(PageLoads{1, 1});
    // The load starts as the wait does and ends 400 ms later.
    auto took = timed([&] { return settle(preview, "s", PageLoads{1, 1}, in(10s), fast); },
                      {{0ms, PageLoads{2, 1}}, {400ms, PageLoads{2, 2}}});
    // The end at 400 ms is followed by the after_load pause of 10 ms, so 410 ms is the least it
    // can take.
    EXPECT_GE(took, 400ms + fast.after_load);
    EXPECT_LT(took, 3s);
}

// At {2, 1} the finished count is already above the 0 read before, which alone would end the wait
// too early. It has to hold out until {2, 2}, where started and finished agree.
TEST_F(AgentLoadWaits, WaitLoadedNeedsAFinishedLoadWithNoneInProgress) {
    // Finished moved on, but a second load is still running until it ends too.
    auto took = timed([&] { return wait_loaded(preview, "s", PageLoads{0, 0}, in(10s), fast); },
                      {{0ms, PageLoads{2, 1}}, {300ms, PageLoads{2, 2}}});
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

// The counters stay at {0, 0}, so only time ends this wait: 400 ms less the margin of 50 is 350,
// plus the 10 ms pause is 360. The bound allows 20 ms of slack and so asks for at least 340.
TEST_F(AgentLoadWaits, WaitLoadedEndsBeforeTheDeadline) {
    auto took = timed([&] { return wait_loaded(preview, "s", PageLoads{0, 0}, in(400ms), fast); });
    // The deadline less its margin, plus the closing pause.
    EXPECT_GE(took, 350ms + fast.after_load - 20ms);
    EXPECT_LT(took, 2s);
}

// {3, 3} is past the {2, 2} read before and nothing is running, so the condition holds at the
// first look and no change of the counters is needed.
TEST_F(AgentLoadWaits, WaitLoadedReturnsAtOnceWhenAlreadyLoaded) {
    counters->send(PageLoads{3, 3});
    auto took = timed([&] { return wait_loaded(preview, "s", PageLoads{2, 2}, in(10s), fast); });
    EXPECT_LT(took, 1s);
}

} // namespace
} // namespace preview::agent
