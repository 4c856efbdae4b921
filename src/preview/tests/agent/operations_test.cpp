// The operations on the fake shell, with a page script that answers by op: the entry
// checks, the actions with their second check and summary, eval's loopback rule and its
// promise polls, wait's pause and text probes, the screenshot, and navigate's action and
// address paths with the page it creates.
#include "preview/agent/operations.hpp"

#include "../fake_shell.hpp"
#include "../image_support.hpp"

#include "core/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace preview::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using nlohmann::json;
using testing::FakeShell;

// The probe margin of 50 ms and the poll interval of 10 ms are used in the time bounds below. The
// pause limit of 60 ms must stay above the 40 ms that the wait tests ask for, or their pause would
// be cut short.
const Timing fast_ops{.eval_limit = 200ms, .settle_pause = 5ms, .after_load = 5ms, .deadline_margin = 50ms,
                  .poll_every = 10ms, .probe_every = 15ms, .probe_margin = 50ms, .pause_default = 30ms,
                  .pause_limit = 60ms};

// pause_of is called without a Timing here, so the default of 1000 ms and the cap of 30000 ms are
// its own and not the short ones of `fast_ops`.
TEST(AgentWaitPause, MsIsANonNegativeIntegerCappedAtThirtySeconds) {
    struct Case {
        json args;
        std::chrono::milliseconds pause;
    };
    // A value that is too large is capped, while one of the wrong kind falls back to the default:
    // -5 gives 1000 ms, not 0. 2.0 counts as wrong because the json library stores it as a float.
    // 18446744073709551615 is the largest unsigned 64-bit number; read as a signed one it would
    // become -1 and take the default instead of the cap.
    const Case cases[] = {
        {json::object(), 1000ms},
        {json{{"ms", 0}}, 0ms},
        {json{{"ms", 250}}, 250ms},
        {json{{"ms", 30000}}, 30000ms},
        {json{{"ms", 60000}}, 30000ms},
        {json{{"ms", 18446744073709551615u}}, 30000ms},
        {json{{"ms", -5}}, 1000ms},
        {json{{"ms", 2.5}}, 1000ms},
        {json{{"ms", 2.0}}, 1000ms},
        {json{{"ms", "500"}}, 1000ms},
        {json{{"ms", nullptr}}, 1000ms},
    };
    for (const Case& c : cases) EXPECT_EQ(pause_of(c.args), c.pause) << c.args.dump();
}

// An opaque grey PNG of that size.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height) {
    preview::testing::PngFixture f;
    f.width = width;
    f.height = height;
    // Four bytes for each pixel. The cast comes first so that the product is computed in size_t
    // and can't overflow 32 bits.
    f.samples.assign(std::size_t(width) * height * 4, 0x80);
    // Every fourth byte, from index 3 on, is the alpha value.
    for (std::size_t i = 3; i < f.samples.size(); i += 4) f.samples[i] = 0xff;
    return preview::testing::write_png_fixture(f);
}

// One call the page script got: the op (or "poll <id>") and its args.
struct Call {
    std::string op;
    json args;
};

// `context` works on the `preview`, `agent` and shell declared before it, so it has to stay after
// them. A test can change those directly, for example `agent.opened`, and the next op sees the
// change.
class AgentOps : public ::testing::Test {
protected:
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    PreviewState preview{shell};
    AgentState agent;
    OpContext context{preview, agent, *shell, nullptr, fast_ops};
    std::vector<Call> calls;
    // op -> the script's answer text (before the shell writes it as a JSON string); ops
    // without one answer {"ok":null}, "page" answers with the page's address.
    std::map<std::string, std::function<std::string(const json& args)>> script;

    void SetUp() override {
        shell->pages["preview-s"].url = "http://localhost:3000/";
        shell->evaluator = [this](std::string_view label, std::string_view text) -> std::optional<std::string> {
            Call call = parse(text);
            // Recorded before the answer is chosen, so calls that the script answers with an error
            // are in the list too.
            calls.push_back(call);
            if (auto it = script.find(call.op); it != script.end()) return json(it->second(call.args)).dump();
            // The address is read when the call comes in, so the summary shows where the page is
            // by then. The inner dump makes the script's text, the outer one the JSON string the
            // shell hands back.
            if (call.op == "page") return json(json{{"ok", {{"url", shell->page(label).url}}}}.dump()).dump();
            return json(R"({"ok":null})").dump();
        };
    }

    // The reverse of run_js_expression. A poll such as `window.__kestrafinAgent.poll(7)` loses its
    // prefix and its closing bracket and becomes "poll 7". The expression of an op starts with a
    // bracket, so the two forms can't be confused.
    static Call parse(std::string_view text) {
        constexpr std::string_view poll = "window.__kestrafinAgent.poll(";
        if (text.starts_with(poll)) return {"poll " + std::string(text.substr(poll.size(), text.size() - poll.size() - 1)), {}};
        // `.run("` is 6 characters long, so `open` is the first letter of the op.
        const auto open = text.find(".run(\"") + 6;
        const auto close = text.find('"', open);
        // Searched from the end, because the args may contain the same text inside a string.
        const auto args_end = text.rfind(") : \"__missing__\")");
        // The args start 3 characters after `close`, past the quote, the comma and the space. For
        // `.run("click", {"ref":"e3"})` this gives the op click and the args {"ref":"e3"}.
        return {std::string(text.substr(open, close - open)), json::parse(text.substr(close + 3, args_end - close - 3))};
    }
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.op);
        return out;
    }

    // `deadline_ms` is only carried along: op gets its real deadline as a separate argument from
    // `run`. A test that needs a short deadline therefore changes `within` and not this field.
    static BrowserRequest request(std::string op, json args = json::object(), std::vector<std::string> origins = {}) {
        BrowserRequest r;
        r.session_id = "s";
        r.op = std::move(op);
        r.args = std::move(args);
        r.deadline_ms = 2000;
        r.origins = std::move(origins);
        return r;
    }
    std::expected<json, RpcFailure> run(BrowserRequest r, std::chrono::milliseconds within = 2000ms) {
        return core::runtime::block_on(op(context, "local", std::move(r), std::chrono::steady_clock::now() + within));
    }
    static RpcFailure failure(std::int64_t code, std::string message, json data = nullptr) {
        return RpcFailure{code, std::move(message), std::move(data)};
    }
};

TEST_F(AgentOps, EntryChecksComeBeforeTheOpIsLookedAt) {
    // The page on a foreign origin: refused for every op but navigate, unknown ones too.
    shell->page("preview-s").url = "https://example.com/a";
    // "frobnicate" is no op at all, yet it gets the same origin refusal as the known ones, which
    // shows that the page is checked before the op's name.
    for (std::string name : {"snapshot", "click", "eval", "wait", "screenshot", "logs", "frobnicate"}) {
        auto got = run(request(name));
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), failure(origin_code, "the page is on https://example.com",
                                       {{"origin", "https://example.com"}, {"url", "https://example.com/a"}}))
            << name;
    }
    // The refusal rests on the address the shell knows, so no script runs in a foreign page, not
    // even to ask where it is.
    EXPECT_TRUE(calls.empty());
    // Allowed by the request: the unknown op is refused only now.
    auto unknown = run(request("frobnicate", json::object(), {"https://example.com"}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), failure(invalid_params_code, "unknown browser op `frobnicate`"));

    // No page: never opened, then opened once and closed.
    shell->pages.clear();
    // Again the unknown op hears about the page and not about its name.
    auto never = run(request("frobnicate"));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), failure(failed_code, std::string(no_page_text)));
    // The page is as absent as before; only this entry turns the "never opened" text into the
    // "closed" one.
    agent.opened.insert("s");
    auto closed = run(request("snapshot"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), failure(failed_code, std::string(page_closed_text)));
}

TEST_F(AgentOps, SnapshotAndLogsAnswerWithTheScriptsValue) {
    // The args are sent back inside the value, so the comparison below also shows that they reach
    // the page unchanged.
    script["snapshot"] = [](const json& args) { return json{{"ok", {{"tree", "- link \"Docs\""}, {"args", args}}}}.dump(); };
    auto got = run(request("snapshot", {{"depth", 2}}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (json{{"tree", "- link \"Docs\""}, {"args", {{"depth", 2}}}}));
    // No "page" call follows and no address is added: ops that only read don't get the summary
    // that actions get.
    EXPECT_THAT(ops(), ElementsAre("snapshot"));

    script["logs"] = [](const json&) { return R"({"error":{"code":-32042,"message":"no such ref"}})"; };
    auto refused = run(request("logs"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), failure(usage_code, "no such ref"));
}

// The action's own value (null here) is dropped, and the answer is that of the "page" op which
// follows it. Between the two the origin is checked again, because an action can leave the page on
// another site.
TEST_F(AgentOps, AnActionIsFollowedByASecondCheckAndThePageSummary) {
    for (std::string name : {"click", "type", "press", "select"}) {
        calls.clear();
        auto got = run(request(name, {{"ref", "e3"}}));
        ASSERT_TRUE(got) << name << ": " << got.error().message;
        EXPECT_EQ(*got, (json{{"url", "http://localhost:3000/"}})) << name;
        EXPECT_THAT(ops(), ElementsAre(name, "page")) << name;
        EXPECT_EQ(calls[0].args, (json{{"ref", "e3"}}));
    }

    // The click takes the page to another origin: the summary is not read.
    calls.clear();
    // The address changes while the click is being evaluated, so the entry check has passed and
    // only the check after the action can catch it.
    script["click"] = [this](const json&) {
        shell->page("preview-s").url = "https://elsewhere.test/";
        return std::string(R"({"ok":null})");
    };
    auto moved = run(request("click", {{"ref", "e1"}}));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, origin_code);
    EXPECT_THAT(ops(), ElementsAre("click"));

    // A failed action answers with its failure and nothing follows.
    calls.clear();
    // Put back first, or the entry check would refuse the next click before its script ran.
    shell->page("preview-s").url = "http://localhost:3000/";
    script["click"] = [](const json&) { return std::string(R"({"error":{"code":-32042,"message":"stale ref e1"}})"); };
    auto stale = run(request("click", {{"ref", "e1"}}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), failure(usage_code, "stale ref e1"));
    EXPECT_THAT(ops(), ElementsAre("click"));
}

TEST_F(AgentOps, EvalRunsOnLoopbackHostsOnlyAndPollsAPromiseToItsEnd) {
    // Allowed origins let the agent act, but not evaluate.
    for (std::string address : {"http://127.0.0.2:3000/", "https://example.com/", "about:blank"}) {
        calls.clear();
        shell->page("preview-s").url = address;
        auto got = run(request("eval", {{"expression", "1"}}, {"http://127.0.0.2:3000", "https://example.com"}));
        ASSERT_FALSE(got) << address;
        EXPECT_EQ(got.error(), failure(failed_code, std::string(eval_loopback_text))) << address;
        EXPECT_TRUE(calls.empty()) << address;
    }

    shell->page("preview-s").url = "http://[::1]:5173/x";
    int polls = 0;
    script["eval"] = [](const json&) { return std::string(R"({"ok":{"pending":7}})"); };
    // With the counter raised first, polls 1 and 2 answer that the promise is still pending and
    // poll 3 brings the value.
    script["poll 7"] = [&](const json&) {
        return ++polls < 3 ? std::string(R"({"ok":{"pending":7}})") : std::string(R"({"ok":{"value":42}})");
    };
    const auto start = std::chrono::steady_clock::now();
    auto got = run(request("eval", {{"expression", "fetch('/')"}}));
    ASSERT_TRUE(got) << got.error().message;
    // Three polls take at least 3 x 10 ms = 30 ms, so there is a pause before the first poll too,
    // not just between polls.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * fast_ops.poll_every);
    // The value is an object, so the page's address is added to it as "url".
    EXPECT_EQ(*got, (json{{"value", 42}, {"url", "http://[::1]:5173/x"}}));
    EXPECT_THAT(ops(), ElementsAre("eval", "poll 7", "poll 7", "poll 7"));

    // A value that is not an object comes back as it is; null becomes {"url"}.
    script["eval"] = [](const json&) { return std::string(R"({"ok":[1,2]})"); };
    // An array has no place for a "url" key, so the address is left out.
    EXPECT_EQ(run(request("eval", {{"expression", "[1,2]"}})).value(), json({1, 2}));
    script["eval"] = [](const json&) { return std::string(R"({"ok":null})"); };
    EXPECT_EQ(run(request("eval", {{"expression", "undefined"}})).value(), (json{{"url", "http://[::1]:5173/x"}}));

    // A poll that fails ends the eval with its failure.
    script["eval"] = [](const json&) { return std::string(R"({"ok":{"pending":8}})"); };
    // The error carries no code, and the answer then uses failed_code.
    script["poll 8"] = [](const json&) { return std::string(R"({"error":{"message":"boom"}})"); };
    auto broken = run(request("eval", {{"expression", "p"}}));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), failure(failed_code, "boom"));
}

TEST_F(AgentOps, WaitPausesThenAnswersWithTheCheckedSummary) {
    const auto start = std::chrono::steady_clock::now();
    auto got = run(request("wait", {{"ms", 40}}));
    ASSERT_TRUE(got) << got.error().message;
    // 40 ms lies under the limit of 60 ms, so the pause is served in full.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_EQ(*got, (json{{"url", "http://localhost:3000/"}}));
    // The pause itself needs nothing from the page, so the summary is the only call.
    EXPECT_THAT(ops(), ElementsAre("page"));

    // The page went elsewhere during the pause: its text does not come back.
    calls.clear();
    std::thread mover([this] {
        std::this_thread::sleep_for(5ms);
        // The shell's pages are changed through on_main, so the thread doesn't touch them while
        // the op is reading them.
        core::runtime::block_on(shell->on_main([this] { shell->page("preview-s").url = "https://elsewhere.test/"; }));
    });
    auto moved = run(request("wait", {{"ms", 40}}));
    // Joined before the first ASSERT, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    mover.join();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, origin_code);
    // The "page" op isn't asked either, so nothing the foreign page says can reach the agent.
    EXPECT_TRUE(calls.empty());
}

TEST_F(AgentOps, WaitForTextProbesUntilItShowsOrGoesAndGivesUpBeforeTheDeadline) {
    int probes = 0;
    // The counter reaches 3 on the third probe, and the wait ends there: three probes, then the
    // summary.
    script["has_text"] = [&](const json& args) {
        EXPECT_EQ(args, (json{{"text", "Saved"}}));
        return json{{"ok", {{"found", ++probes >= 3}}}}.dump();
    };
    auto shown = run(request("wait", {{"text", "Saved"}}));
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_THAT(ops(), ElementsAre("has_text", "has_text", "has_text", "page"));

    // text_gone: holds once the text is no longer found.
    calls.clear();
    probes = 0;
    // Found on the first probe, gone on the second. The page is asked the same has_text question
    // as for `text`; only the meaning of its answer is turned round.
    script["has_text"] = [&](const json&) { return json{{"ok", {{"found", ++probes < 2}}}}.dump(); };
    auto gone = run(request("wait", {{"text_gone", "Loading"}}));
    ASSERT_TRUE(gone) << gone.error().message;
    EXPECT_THAT(ops(), ElementsAre("has_text", "has_text", "page"));

    // Never shows: probes end the margin before the deadline, with at least one probe
    // even when the deadline is already that close.
    for (auto within : {300ms, 10ms}) {
        // With 300 ms the probes stop at about 300 - 50 = 250 ms. With 10 ms the margin is already
        // larger than the time left, and the one probe that must still run is the only call.
        calls.clear();
        script["has_text"] = [](const json&) { return std::string(R"({"ok":{"found":false}})"); };
        const auto start = std::chrono::steady_clock::now();
        auto never = run(request("wait", {{"text", "Saved"}}), within);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(never);
        EXPECT_EQ(never.error(), failure(failed_code, std::string(text_timeout_text)));
        EXPECT_GE(calls.size(), 1u);
        EXPECT_LT(took, within + 100ms);
        // The lower bound makes sense only when the deadline is further away than the margin; for
        // 10 ms it would be negative. For 300 ms it asks for at least 245 ms, with 5 ms of slack.
        if (within > fast_ops.probe_margin) {
            EXPECT_GE(took, within - fast_ops.probe_margin - 5ms);
        }
    }
}

TEST_F(AgentOps, ScreenshotClearsMarksCropsToTheElementAndAddsTheAddressAndNote) {
    // Larger than the answer may be: 2000 x 1000 comes back as 1280 x 640, scaled by 0.64 on both
    // sides so that the proportions hold.
    shell->snapshot_png = png_of(2000, 1000);
    auto whole = run(request("screenshot", {{"full_page", true}}));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_THAT(ops(), ElementsAre("clear_marks"));
    EXPECT_EQ((*whole)["media_type"], "image/jpeg");
    EXPECT_EQ((*whole)["width"], 1280);
    EXPECT_EQ((*whole)["height"], 640);
    EXPECT_EQ((*whole)["url"], "http://localhost:3000/");
    EXPECT_EQ((*whole)["note"], std::string(full_page_note));
    // The keys are collected so that an extra field fails the test too, which the single lookups
    // above wouldn't notice.
    std::vector<std::string> keys;
    for (auto it = whole->begin(); it != whole->end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("media_type", "base64", "width", "height", "url", "note"));

    // An element: its rectangle, in a viewport half the picture's size (a scale of 2).
    calls.clear();
    // The rectangle is in the viewport's units and has to be scaled to the picture: 2000 / 1000 =
    // 2, so 100 x 50 at (10, 20) becomes 200 x 100 at (20, 40). That is under the width limit and
    // isn't shrunk again.
    script["rect"] = [](const json&) {
        return json{{"ok", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}, {"viewport", {{"width", 1000}, {"height", 500}}}}}}
            .dump();
    };
    auto element = run(request("screenshot", {{"ref", "e4"}}));
    ASSERT_TRUE(element) << element.error().message;
    EXPECT_THAT(ops(), ElementsAre("clear_marks", "rect"));
    EXPECT_EQ(calls[1].args, (json{{"ref", "e4"}}));
    EXPECT_EQ((*element)["width"], 200);
    EXPECT_EQ((*element)["height"], 100);
    EXPECT_FALSE(element->contains("note"));

    // The element is not found: its failure, no picture.
    script["rect"] = [](const json&) { return std::string(R"({"error":{"code":-32042,"message":"nothing matches"}})"); };
    auto missing = run(request("screenshot", {{"selector", "#nope"}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), failure(usage_code, "nothing matches"));

    // The shell's own error text is appended to a fixed prefix.
    shell->snapshot_png = std::unexpected(std::string("no frame"));
    auto failed_shot = run(request("screenshot"));
    ASSERT_FALSE(failed_shot);
    EXPECT_EQ(failed_shot.error(), failure(failed_code, "The screenshot failed: no frame"));
}

TEST_F(AgentOps, NavigatesActionsOnTheExistingPageAndRefusesOtherActions) {
    struct Case {
        std::string action;
        std::string log;
    };
    // Back and forward are run as scripts through the shell's `eval`, so they show up in its log
    // and not in `calls`; reload is a call of its own. The evaluator sees only the summary.
    for (const Case& c : {Case{"back", "eval preview-s history.back()"}, Case{"forward", "eval preview-s history.forward()"},
                          Case{"reload", "reload preview-s"}}) {
        shell->log.clear();
        calls.clear();
        auto got = run(request("navigate", {{"action", c.action}}));
        ASSERT_TRUE(got) << c.action << ": " << got.error().message;
        EXPECT_THAT(shell->log, ::testing::Contains(c.log));
        EXPECT_THAT(ops(), ElementsAre("page"));
        // The start event belongs to creating a page, and these actions work on one that is
        // already there.
        EXPECT_TRUE(shell->events.empty());
    }
    // The action's name is taken exactly as written.
    for (std::string action : {"Back", "stop", ""}) {
        // An empty action is refused as well, and isn't treated as if none had been given.
        auto got = run(request("navigate", {{"action", action}}));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), failure(invalid_params_code, "`action` is back, forward or reload, not `" + action + "`"));
    }
    // Without a page there is nothing to move, and an action doesn't create one the way an address
    // does.
    shell->pages.clear();
    auto none = run(request("navigate", {{"action", "reload"}}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), failure(failed_code, std::string(no_page_text)));
}

TEST_F(AgentOps, NavigateRefusesAddressesItCannotOpen) {
    struct Case {
        json args;
        RpcFailure failure;
    };
    // A url that is missing, blank or not a string gets the same text. The blank one contains an
    // em space (U+2003), so trimming covers more than ASCII. The last address has no scheme and is
    // still recognised as the app's own, so the check comes after the address has been completed.
    const Case cases[] = {
        {json::object(), failure(invalid_params_code, std::string(needs_url_text))},
        {{{"url", " \t\xE2\x80\x83 "}}, failure(invalid_params_code, std::string(needs_url_text))},
        {{{"url", 5}}, failure(invalid_params_code, std::string(needs_url_text))},
        {{{"url", "http://exa mple.com"}}, failure(invalid_params_code, "`http://exa mple.com` isn't an address")},
        {{{"url", "localhost:1420/settings"}}, failure(failed_code, std::string(own_app_text))},
    };
    for (const Case& c : cases) {
        auto got = run(request("navigate", c.args));
        ASSERT_FALSE(got) << c.args.dump();
        EXPECT_EQ(got.error(), c.failure) << c.args.dump();
    }
}

TEST_F(AgentOps, NavigateCreatesAParkedPageSendsItsStartAndTellsANewBrowserAfterAClose) {
    // Removes the page from SetUp, so that navigate has to create one.
    shell->pages.clear();
    auto created = run(request("navigate", {{"url", "\xC2\xA0localhost:3000/a "}}));
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(*created, (json{{"url", "http://localhost:3000/a"}}));
    ASSERT_TRUE(shell->pages.contains("preview-s"));
    EXPECT_LT(shell->page("preview-s").rect.x, -1000);  // parked
    // This entry outlives the page, and it is what lets a later call tell a closed page from one
    // never opened.
    EXPECT_TRUE(agent.opened.contains("s"));
    // Only the start is sent from inside the op; no end event comes from here.
    ASSERT_EQ(shell->events.size(), 1u);
    EXPECT_EQ(shell->events[0].event, "preview-agent");
    EXPECT_EQ(shell->events[0].payload,
              R"({"host_id":"local","session_id":"s","op":"navigate","phase":"start","url":"http://localhost:3000/a",)"
              R"("element":null,"error":null})");

    // The page exists: it is moved there, with no event and no new_browser.
    auto moved = run(request("navigate", {{"url", "http://127.0.0.1:3000/b"}}));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, (json{{"url", "http://127.0.0.1:3000/b"}}));
    EXPECT_EQ(shell->events.size(), 1u);

    // Closed by the user: the new page tells the agent it is a new browser.
    close_webview(preview, *shell, "s");
    auto reopened = run(request("navigate", {{"url", "http://localhost:3000/c"}}));
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(*reopened, (json{{"url", "http://localhost:3000/c"}, {"new_browser", true}}));
    EXPECT_EQ(shell->events.size(), 2u);

    // A foreign address the request does not allow: the page loads it, but the answer
    // is the origin refusal.
    auto foreign = run(request("navigate", {{"url", "https://example.com/"}}));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, origin_code);
    // The origin is checked after the navigation, so the refusal doesn't undo it: the page stays
    // on the foreign address.
    EXPECT_EQ(shell->page("preview-s").url, "https://example.com/");
}

} // namespace
} // namespace preview::agent
