// The pane commands through the dispatcher's two roads on the fake shell: arguments,
// replies, the table of views and the shell's operations they leave.
#include "preview/commands.hpp"

#include "preview/agent_state.hpp"
#include "preview/image.hpp"
#include "preview/pages.hpp"
#include "preview/picker_plugin.hpp"

#include "core/runtime.hpp"

#include "../../tests/fake_shell.hpp"
#include "../../tests/image_support.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace preview {
namespace {

using ::testing::ElementsAre;
using kestrafin::Reply;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;
using testing::FakeShell;

// Runs the pane commands against a fake shell that logs its operations, then compares the reply,
// the table of views and the log. In the fixture, call() sends one command through the dispatcher,
// open() uses it to put a page in place, and views() copies the table. State lasts for one test,
// so each call builds on those before it, and the log is cleared before a step whose operations
// are compared. An entry in shell->failing makes that operation fail with the given text; no test
// removes one, so they are set late. The pick event and the parsing of a pick are tested by direct
// calls, without the dispatcher.
const nlohmann::json rect_a = {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}};

// googletest builds a new fixture for each TEST_F, so pages, marks and failures do not leak from
// one test to the next. The order of the members matters: state is built from shell, and app from
// state and agent_state.
class PreviewCommands : public ::testing::Test {
protected:
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<PreviewState> state = std::make_shared<PreviewState>(shell);
    std::shared_ptr<preview::agent::AgentState> agent_state = std::make_shared<preview::agent::AgentState>();
    // Members are initialised in the order they are declared, so this must stay below state and
    // agent_state; above them it would manage null pointers. The commands work on the same objects
    // that the tests inspect.
    std::shared_ptr<kestrafin::AppServices> app = [this] {
        auto services = std::make_shared<kestrafin::AppServices>();
        auto states = std::make_shared<kestrafin::testing::MapStates>();
        states->manage(state);
        states->manage(agent_state);
        services->states = states;
        return services;
    }();

    // Builds a new registry for each call and uses the road on which the command is registered, so
    // tests need not know which one it is. What lasts between calls is in app, not in the
    // registry.
    Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(register_commands(registry));
        // value() throws on an empty result, so a misspelt command name fails the test here.
        auto id = kestrafin::find_command(command).value();
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto made = kestrafin::testing::make_call(command, std::move(args), sink);
        // A null sync body means the command is on the async road. The else branch dereferences
        // its body unchecked, so a command passed to call() must be registered on one of the two.
        if (auto* body = registry.sync_body(id)) kestrafin::run_sync_body(app, std::move(made), *body);
        else kestrafin::run_async_body(app, std::move(made), *registry.async_body(id));
        // An async body may reply after run_async_body has returned, hence the wait, with ten
        // seconds as its limit.
        auto reply = sink->wait(std::chrono::seconds(10));
        EXPECT_TRUE(reply.has_value()) << command;
        // The missing reply is already recorded as a failure; this rejection lets the caller's own
        // comparisons go on without an empty optional.
        return reply.value_or(Reply{kestrafin::Rejection{"no reply"}});
    }
    // Opens the same address each time, so tests differ only in session, rect and dock. A null
    // dock leaves the pane without an owner.
    void open(const std::string& session, nlohmann::json rect = rect_a, nlohmann::json dock = nullptr) {
        auto reply = call("preview_open", {{"sessionId", session}, {"url", "http://localhost:3000/"}, {"rect", rect},
                                           {"dockId", dock}});
        // A fatal assertion returns only from this helper, so the calling test still runs on after
        // a failed open.
        ASSERT_EQ(json_body(reply), "null") << rejection_text(reply).value_or("");
    }
    // Copies under the lock that guards the table, so a test compares a consistent set of fields
    // after the lock is released.
    Views views() {
        std::lock_guard lock(state->views_mutex);
        Views copy;
        copy.bounds = state->views.bounds;
        copy.order = state->views.order;
        copy.shown = state->views.shown;
        copy.owner = state->views.owner;
        return copy;
    }
};

// call() finds the road by itself, so the other tests would still pass if a command changed roads.
// The split of six async and five sync commands is pinned here.
TEST_F(PreviewCommands, RegistersTheElevenBodiesOnTheirRoads) {
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(register_commands(registry));
    for (const char* name : {"preview_open", "preview_show", "preview_hide", "preview_park_all", "preview_capture",
                             "preview_agent_focus"})
        EXPECT_TRUE(registry.async_body(*kestrafin::find_command(name))) << name;
    for (const char* name : {"preview_close", "preview_pick", "preview_navigate", "preview_set_bounds", "preview_agent_stop"})
        EXPECT_TRUE(registry.sync_body(*kestrafin::find_command(name))) << name;
}

TEST_F(PreviewCommands, AgentStopMarksAndLiftsTheSession) {
    // Lifting a session that was never marked succeeds and adds nothing.
    EXPECT_EQ(json_body(call("preview_agent_stop", {{"sessionId", "s1"}, {"stopped", false}})), "null");
    EXPECT_TRUE(agent_state->stopped.empty());
    EXPECT_EQ(json_body(call("preview_agent_stop", {{"sessionId", "s1"}, {"stopped", true}})), "null");
    // A second mark is accepted too and leaves a single entry, since stopped is a set.
    EXPECT_EQ(json_body(call("preview_agent_stop", {{"sessionId", "s1"}, {"stopped", true}})), "null");
    EXPECT_EQ(agent_state->stopped, (std::set<std::string, std::less<>>{"s1"}));
    EXPECT_EQ(json_body(call("preview_agent_stop", {{"sessionId", "s1"}, {"stopped", false}})), "null");
    EXPECT_TRUE(agent_state->stopped.empty());
    // An ill-typed argument is the dispatcher's error; nothing changes.
    auto bad = call("preview_agent_stop", {{"sessionId", "s1"}, {"stopped", "yes"}});
    // Only the absence of a successful null reply is checked, as the wording of the error belongs
    // to the dispatcher.
    EXPECT_NE(json_body(bad), "null");
    EXPECT_TRUE(agent_state->stopped.empty());
}

TEST_F(PreviewCommands, OpenMakesDocksAndShowsThePage) {
    open("s1", rect_a, "pane");
    // A new page gets its rect twice, on attach and again in the place step. Place, unpark and
    // show are the same three steps that an existing page goes through. The page's label is the
    // session id with "preview-" in front.
    EXPECT_THAT(shell->log, ElementsAre("attach preview-s1 to main at 10,20 300x200", "place preview-s1 at 10,20 300x200",
                                        "park preview-s1 false", "show preview-s1"));
    auto v = views();
    EXPECT_EQ(v.shown, "s1");
    EXPECT_EQ(v.owner, "pane");
    EXPECT_EQ(v.bounds, (Rect{10, 20, 300, 200}));
}

TEST_F(PreviewCommands, OpenOfAnExistingPageLoadsTheAddressAgain) {
    open("s1");
    shell->log.clear();
    open("s1");
    // There is no attach for a session that already has a page, and the address is loaded last,
    // after the page is visible again.
    EXPECT_THAT(shell->log, ElementsAre("place preview-s1 at 10,20 300x200", "park preview-s1 false", "show preview-s1",
                                        "navigate preview-s1 http://localhost:3000/"));
}

TEST_F(PreviewCommands, OpenRefusesWithTheAddressTextsAndTheArgumentError) {
    struct Case {
        nlohmann::json url;
        std::string error;
    };
    // The cases follow the order of the checks. "localhost:3000" does parse as a URL, with
    // "localhost" as its scheme, so it fails the rule for localhost addresses and not the parsing.
    // The last one is a valid loopback address and is refused only because it is the app's own.
    const Case cases[] = {
        {"", "Not a URL: "},
        {"localhost:3000", "Preview opens localhost addresses only"},
        {"http://localhost:1420/", "That address is this app's own dev server"},
    };
    for (const auto& c : cases) {
        auto reply = call("preview_open", {{"sessionId", "s"}, {"url", c.url}, {"rect", rect_a}});
        EXPECT_EQ(rejection_text(reply), c.error) << c.url;
    }
    // dockId was left out above without complaint, but rect is required and the error has to name
    // it.
    auto no_rect = call("preview_open", {{"sessionId", "s"}, {"url", "http://localhost:3000/"}});
    EXPECT_THAT(rejection_text(no_rect).value_or(""), ::testing::HasSubstr("rect"));
    // All refusals so far came before the first shell operation, so no page was half made.
    EXPECT_TRUE(shell->log.empty());
    shell->failing["attach"] = "attach broke";
    // With a good address and rect the call reaches the shell, whose error text becomes the
    // rejection unchanged.
    EXPECT_EQ(rejection_text(call("preview_open", {{"sessionId", "s"}, {"url", "http://localhost:3000/"}, {"rect", rect_a}})),
              "attach broke");
}

TEST_F(PreviewCommands, ShowDocksAnExistingPageAndRepliesItsAddress) {
    // Showing a session without a page is not an error: the reply is null and the table stays
    // empty, so the caller can tell that it has to open one.
    EXPECT_EQ(json_body(call("preview_show", {{"sessionId", "none"}, {"rect", rect_a}})), "null");
    EXPECT_FALSE(views().shown);
    EXPECT_FALSE(views().bounds);

    // After these two calls b is shown and a is parked, with the order a, b.
    open("a", rect_a, "left");
    open("b", rect_a, "left");
    shell->log.clear();
    auto reply = call("preview_show", {{"sessionId", "a"}, {"rect", {{"x", 1}, {"y", 2}, {"width", 0}, {"height", 9}}},
                                       {"dockId", "right"}});
    // The reply is a JSON string, hence the inner quotes.
    EXPECT_EQ(json_body(reply), "\"http://localhost:3000/\"");
    // The page shown before is parked first, so two pages are not on screen together. The width of
    // 0 reaches the shell as 1.
    EXPECT_THAT(shell->log, ElementsAre("park preview-b true", "place preview-a at 1,2 1x9", "park preview-a false",
                                        "show preview-a"));
    auto v = views();
    EXPECT_EQ(v.shown, "a");
    EXPECT_EQ(v.owner, "right");
    // The table keeps the rect as it was sent, with width 0; only the shell's copy is raised to 1.
    EXPECT_EQ(v.bounds, (Rect{1, 2, 0, 9}));
    // Showing a session moves it to the end of the order, so a now follows b.
    EXPECT_THAT(v.order, ElementsAre("b", "a"));

    shell->log.clear();
    auto no_rect = call("preview_show", {{"sessionId", "b"}});
    EXPECT_TRUE(rejection_text(no_rect));
    // The rejected call did not park a either, so the arguments are read before any page is
    // touched.
    EXPECT_TRUE(shell->log.empty());
    shell->failing["show"] = "show broke";
    EXPECT_EQ(rejection_text(call("preview_show", {{"sessionId", "b"}, {"rect", rect_a}})), "show broke");
}

TEST_F(PreviewCommands, HideParksUnlessAnotherDockOwnsTheShownPage) {
    open("a", rect_a, "one");
    open("b", rect_a, "two");  // parks a
    // The steps run in turn on one state, so each expected value of shown also depends on the
    // steps above it.
    struct Step {
        std::string session;
        nlohmann::json dock;
        std::vector<std::string> log;
        std::optional<std::string> shown;
    };
    const Step steps[] = {
        {"a", "one", {"park preview-a true"}, "b"},  // a is not shown: parked whatever the dock id
        {"b", "one", {}, "b"},                       // another dock owns b now: untouched
        {"b", "two", {"park preview-b true"}, std::nullopt},
    };
    for (const auto& s : steps) {
        shell->log.clear();
        EXPECT_EQ(json_body(call("preview_hide", {{"sessionId", s.session}, {"dockId", s.dock}})), "null");
        EXPECT_EQ(shell->log, s.log) << s.session << " " << s.dock;
        EXPECT_EQ(views().shown, s.shown) << s.session << " " << s.dock;
    }
    // Hiding the shown page clears shown but leaves the last owner in place.
    EXPECT_EQ(views().owner, "two");

    // Opening with a null dock replaces the owner "two" with none.
    open("a", rect_a, nullptr);
    shell->log.clear();
    EXPECT_EQ(json_body(call("preview_hide", {{"sessionId", "a"}, {"dockId", "any"}})), "null");
    EXPECT_TRUE(shell->log.empty());  // an absent owner differs from every dock id
    // Without a dock id the same page is parked, so the call above was held back by the dock id
    // alone.
    EXPECT_EQ(json_body(call("preview_hide", {{"sessionId", "a"}})), "null");
    EXPECT_THAT(shell->log, ElementsAre("park preview-a true"));
    EXPECT_FALSE(views().shown);

    // A session without a page gets a null reply, like one that was hidden.
    EXPECT_EQ(json_body(call("preview_hide", {{"sessionId", "nobody"}})), "null");
    shell->failing["park"] = "park broke";
    // Page a is already hidden at this point, but hide parks it again, so the shell's failure
    // still reaches the caller.
    EXPECT_EQ(rejection_text(call("preview_hide", {{"sessionId", "a"}})), "park broke");
}

TEST_F(PreviewCommands, ParkAllParksEveryPageAndClearsTheDock) {
    // With no pages there is nothing to park, and the call still succeeds.
    EXPECT_EQ(json_body(call("preview_park_all")), "null");
    open("a", rect_a, "one");
    open("b", rect_a, "two");
    shell->log.clear();
    // Unlike preview_hide, a failing park is swallowed here, so one bad page cannot keep the
    // others on screen.
    shell->failing["park"] = "ignored";
    EXPECT_EQ(json_body(call("preview_park_all")), "null");
    // The fake logs an operation even when it fails, so both entries show that the loop went on
    // after the first error.
    EXPECT_THAT(shell->log, ElementsAre("park preview-a true", "park preview-b true"));
    auto v = views();
    EXPECT_FALSE(v.shown);
    EXPECT_FALSE(v.owner);
    // Only shown and owner are cleared. The bounds and the order survive, and the pages stay open.
    EXPECT_TRUE(v.bounds);
    EXPECT_THAT(v.order, ElementsAre("a", "b"));
}

TEST_F(PreviewCommands, CloseForgetsAndClosesWithoutAnEvent) {
    // Closing is safe to repeat: a session without a page gets the same null reply.
    EXPECT_EQ(json_body(call("preview_close", {{"sessionId", "nobody"}})), "null");
    open("a");
    EXPECT_EQ(json_body(call("preview_close", {{"sessionId", "a"}})), "null");
    EXPECT_FALSE(shell->has_page("preview-a"));
    EXPECT_TRUE(views().order.empty());
    // The command removes the page without telling the app through an event.
    EXPECT_TRUE(shell->events.empty());
}

TEST_F(PreviewCommands, NavigateRunsTheActionOrSaysWhy) {
    EXPECT_EQ(rejection_text(call("preview_navigate", {{"sessionId", "a"}, {"action", "back"}})), "The preview isn't open");
    open("a");
    shell->log.clear();
    for (const char* action : {"back", "forward", "reload"})
        EXPECT_EQ(json_body(call("preview_navigate", {{"sessionId", "a"}, {"action", action}})), "null") << action;
    // Back and forward run as scripts in the page, while reload is an operation of the shell
    // itself. That is why the failure below is set on "reload" and not on "eval".
    EXPECT_THAT(shell->log,
                ElementsAre("eval preview-a history.back()", "eval preview-a history.forward()", "reload preview-a"));
    EXPECT_EQ(rejection_text(call("preview_navigate", {{"sessionId", "a"}, {"action", "stop"}})),
              "unknown preview action stop");
    shell->failing["reload"] = "reload broke";
    EXPECT_EQ(rejection_text(call("preview_navigate", {{"sessionId", "a"}, {"action", "reload"}})), "reload broke");
}

TEST_F(PreviewCommands, SetBoundsOnlyForTheShownSession) {
    open("a", rect_a, "pane");
    open("b", rect_a, "pane");
    shell->log.clear();
    // Opening b parked a, so a late rect for a is answered with null and dropped. Without this
    // rule a hidden pane could move the visible page.
    EXPECT_EQ(json_body(call("preview_set_bounds", {{"sessionId", "a"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}}})),
              "null");
    EXPECT_TRUE(shell->log.empty());
    EXPECT_EQ(views().bounds, (Rect{10, 20, 300, 200}));

    EXPECT_EQ(json_body(call("preview_set_bounds",
                             {{"sessionId", "b"}, {"rect", {{"x", 4}, {"y", 5}, {"width", 0}, {"height", -3}}}})),
              "null");
    // Width 0 and height -3 are both raised to 1 for the shell, while the table keeps the values
    // sent, as with preview_show.
    EXPECT_THAT(shell->log, ElementsAre("place preview-b at 4,5 1x1"));
    EXPECT_EQ(views().bounds, (Rect{4, 5, 0, -3}));

    shell->failing["place"] = "place broke";
    EXPECT_EQ(rejection_text(call("preview_set_bounds", {{"sessionId", "b"}, {"rect", rect_a}})), "place broke");
}

// The capture of a page: its snapshot decoded, fitted to 1600 and written as a PNG.
TEST_F(PreviewCommands, CaptureFitsTheSnapshotAndRepliesWithAPng) {
    EXPECT_EQ(rejection_text(call("preview_capture", {{"sessionId", "s1"}})), "The preview isn't open");
    open("s1");
    // At 3200 by 10 the width is twice the limit, so both sides are halved to 1600 by 5. Each byte
    // is 200, alpha included, so averaging neighbours changes nothing and the pixels can be
    // compared exactly.
    RgbaImage wide{std::vector<std::uint8_t>(3200 * 10 * 4, 200), 3200, 10};
    auto png = encode(wide);
    ASSERT_TRUE(png.has_value());
    // encode() gives base64 text, but the shell hands over raw PNG bytes.
    shell->snapshot_png = testing::from_base64(png->base64);
    // ordered_json keeps the keys as they were written, where plain json would sort them and hide
    // a change of order. The "{}" turns a rejected call into a failed comparison instead of a
    // parse error.
    auto reply = nlohmann::ordered_json::parse(json_body(call("preview_capture", {{"sessionId", "s1"}})).value_or("{}"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("media_type", "base64", "width", "height"));
    EXPECT_EQ(reply["media_type"], "image/png");
    EXPECT_EQ(reply["width"], 1600);
    EXPECT_EQ(reply["height"], 5);
    auto image = decode(testing::from_base64(reply["base64"].get<std::string>()));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->pixels, std::vector<std::uint8_t>(1600 * 5 * 4, 200));

    // The snapshot's and the decoder's texts pass unchanged.
    shell->snapshot_png = std::unexpected(std::string("the snapshot was dropped"));
    EXPECT_EQ(rejection_text(call("preview_capture", {{"sessionId", "s1"}})), "the snapshot was dropped");
    shell->snapshot_png = std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    // Only the prefix is compared, because the rest is the decoder's own text.
    EXPECT_THAT(rejection_text(call("preview_capture", {{"sessionId", "s1"}})).value_or(""),
                ::testing::StartsWith("snapshot PNG: "));
    // Another session's page is not this one's.
    EXPECT_EQ(rejection_text(call("preview_capture", {{"sessionId", "s2"}})), "The preview isn't open");
}

// picking has a mutex of its own, apart from the one for the views. A copy is returned so that the
// caller compares without holding it.
std::optional<std::string> picking(PreviewState& state) {
    std::lock_guard lock(state.picking_mutex);
    return state.picking;
}

TEST_F(PreviewCommands, PickSwitchesThePickerAndTakesPicking) {
    EXPECT_EQ(rejection_text(call("preview_pick", {{"sessionId", "s1"}, {"on", true}})), "The preview isn't open");
    // The refused call must not leave picking set for a page that does not exist.
    EXPECT_EQ(picking(*state), std::nullopt);
    open("s1");
    open("s2");
    shell->log.clear();
    EXPECT_EQ(json_body(call("preview_pick", {{"sessionId", "s1"}, {"on", true}})), "null");
    EXPECT_EQ(picking(*state), "s1");
    // Focus comes first, so key presses go to the page being picked from. The && in the script
    // makes it do nothing on a page where the picker is not present.
    EXPECT_THAT(shell->log, ElementsAre("focus preview-s1",
                                        "eval preview-s1 window.__kestrafinPicker && window.__kestrafinPicker.start()"));
    // Another session takes it over; off empties it whatever it held.
    EXPECT_EQ(json_body(call("preview_pick", {{"sessionId", "s2"}, {"on", true}})), "null");
    EXPECT_EQ(picking(*state), "s2");
    shell->log.clear();
    EXPECT_EQ(json_body(call("preview_pick", {{"sessionId", "s1"}, {"on", false}})), "null");
    EXPECT_EQ(picking(*state), std::nullopt);
    // Switching off does not focus the page.
    EXPECT_THAT(shell->log, ElementsAre("eval preview-s1 window.__kestrafinPicker && window.__kestrafinPicker.stop()"));
    // A failing focus is ignored; a failing evaluation fails the call, picking kept.
    shell->failing["focus"] = "no focus";
    shell->failing["eval"] = "eval broke";
    EXPECT_EQ(rejection_text(call("preview_pick", {{"sessionId", "s1"}, {"on", true}})), "eval broke");
    // picking was empty before this call, so finding s1 shows that it is set before the script is
    // run.
    EXPECT_EQ(picking(*state), "s1");
}

// "picked": only the page picking names is heard; the event's keys in their order, with
// exactly one of "image" and "error" for a pick.
TEST_F(PreviewCommands, PickedSendsTheEventOfThePickingPage) {
    open("s1");
    // The snapshot is 400 by 200 pixels for a viewport of 200 by 100, which gives the scale of 2
    // used below.
    RgbaImage page{std::vector<std::uint8_t>(400 * 200 * 4, 90), 400, 200};
    shell->snapshot_png = testing::from_base64(encode(page)->base64);
    // The text has 600 letters and then a two-byte character, so it is over the limit of 500.
    const Pick pick{"main > div.card:nth-of-type(2)", "div", std::string(600, 'x') + "\xc3\xa9", {10, 20, 50, 30}, {200, 100}};
    // Blocks until the coroutine has finished, so the events can be checked straight after. It
    // takes copies, which leaves pick usable for the next run.
    auto run = [&](std::string caller, std::optional<Pick> p) {
        core::runtime::block_on(picked(state, std::move(caller), std::move(p)));
    };

    // Not switched on: dropped.
    run("preview-s1", pick);
    EXPECT_TRUE(shell->events.empty());

    { std::lock_guard lock(state->picking_mutex); state->picking = "s1"; }
    run("preview-s2", pick);  // another page's report
    EXPECT_TRUE(shell->events.empty());
    EXPECT_EQ(picking(*state), "s1");

    run("preview-s1", pick);
    // An accepted report uses picking up. That is why the later cases set it again by hand.
    EXPECT_EQ(picking(*state), std::nullopt);
    ASSERT_EQ(shell->events.size(), 1u);
    EXPECT_EQ(shell->events[0].event, "preview-pick");
    auto event = nlohmann::ordered_json::parse(shell->events[0].payload);
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("session_id", "cancelled", "selector", "tag", "text", "image", "error"));
    // The caller was the page's label; the event carries the bare session id.
    EXPECT_EQ(event["session_id"], "s1");
    EXPECT_EQ(event["cancelled"], false);
    EXPECT_EQ(event["selector"], pick.selector);
    // The 600 letters are cut to the first 500.
    EXPECT_EQ(event["text"], std::string(500, 'x'));
    EXPECT_TRUE(event["error"].is_null());
    // Scale 2, margin 16: (10-16)*2 -> 0, (20-16)*2 = 8, (60+16)*2 = 152, (50+16)*2 = 132.
    EXPECT_EQ(event["image"]["width"], 152);
    // The crop runs from 8 to 132, which is 124 rows. Its left edge was held at 0, so the width
    // equals the right edge.
    EXPECT_EQ(event["image"]["height"], 124);

    // Escape: the cancelled form.
    { std::lock_guard lock(state->picking_mutex); state->picking = "s1"; }
    run("preview-s1", std::nullopt);
    ASSERT_EQ(shell->events.size(), 2u);
    // Comparing the raw text also fixes the order of the keys, and shows that a cancelled pick
    // still carries each of them.
    EXPECT_EQ(shell->events[1].payload,
              R"({"session_id":"s1","cancelled":true,"selector":"","tag":"","text":"","image":null,"error":null})");

    // A failing step is the event's error.
    { std::lock_guard lock(state->picking_mutex); state->picking = "s1"; }
    Pick outside = pick;
    // Even with the margin this rect starts at (500-16)*2 = 968, far beyond the 400 by 200
    // snapshot, so nothing is left to crop.
    outside.rect = {500, 500, 10, 10};
    run("preview-s1", outside);
    ASSERT_EQ(shell->events.size(), 3u);
    auto failed = nlohmann::ordered_json::parse(shell->events[2].payload);
    EXPECT_TRUE(failed["image"].is_null());
    EXPECT_EQ(failed["error"], "the element is outside the visible page");
}

TEST(PreviewPick, ReadsThePickAndCutsTextByScalarValues) {
    // The rect is read from an array of four numbers and the viewport from an object. An unknown
    // key is ignored, and a missing tag becomes an empty string.
    auto pick = core::json::read<Pick>(nlohmann::json{{"selector", "a"}, {"rect", {1, 2, 3, 4}},
                                                      {"viewport", {{"width", 10}, {"height", 5}}}, {"extra", 1}});
    ASSERT_TRUE(pick.has_value()) << pick.error().message;
    EXPECT_EQ(pick->tag, "");
    EXPECT_EQ(pick->viewport.width, 10);
    // The viewport has no default, so a pick without one is refused.
    EXPECT_FALSE(core::json::read<Pick>(nlohmann::json{{"selector", "a"}, {"rect", {1, 2, 3, 4}}}).has_value());
    // Scalar values, not bytes or UTF-16 units: "é" is two bytes, the emoji four.
    EXPECT_EQ(first_scalars("\xc3\xa9\xf0\x9f\x98\x80z", 2), "\xc3\xa9\xf0\x9f\x98\x80");
    // Text shorter than the limit comes back whole.
    EXPECT_EQ(first_scalars("ab", 5), "ab");
}

} // namespace
} // namespace preview
