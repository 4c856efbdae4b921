// Preview pages on the fake shell: labels, making and evicting pages, docking, closing,
// the handlers every page gets and the new-window table, checked on the table of views,
// the shell's operations and the events sent to "main".
#include "preview/pages.hpp"

#include "fake_shell.hpp"

#include "core/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace preview {
namespace {

using ::testing::ElementsAre;
using testing::FakeShell;

// The mapping is not one to one: "a.b" and "a_b" both give "preview-a_b", so a label cannot be
// turned back into its session id. A multi-byte UTF-8 character counts as one character, so the
// three bytes of the euro sign become a single underscore, not three.
TEST(PreviewLabel, ReplacesEachOtherCharacterWithOneUnderscore) {
    struct Case {
        std::string session;
        std::string label;
    };
    const Case cases[] = {
        {"", "preview-"},
        {"abc-DEF-123", "preview-abc-DEF-123"},
        {"a.b", "preview-a_b"},
        {"a_b", "preview-a_b"},
        {"a b/c:d", "preview-a_b_c_d"},
        {"s\xC3\xA9s", "preview-s_s"},             // é: two bytes, one "_"
        {"\xE2\x82\xAC" "1", "preview-_1"},        // €: three bytes
        {"x\xF0\x9F\x98\x80y", "preview-x_y"},     // an emoji: four bytes
    };
    for (const auto& c : cases) EXPECT_EQ(label_for(c.session), c.label) << c.session;
}

// Runs the coroutines under test to their end with block_on, so a test can check the shell's
// records straight after each call. GoogleTest builds a new fixture for each test, so no page,
// event or table entry carries over from one test to the next.
class PreviewPages : public ::testing::Test {
protected:
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    // Built from the shell above, and members are initialized in the order they are declared, so
    // `shell` has to stay the earlier member.
    PreviewState state{shell};
    url::Url address = *url::Url::parse("http://localhost:3000/");

    // Passing std::nullopt as the bounds takes the path of an agent's page: its size comes from
    // the last dock or the default, and it is parked after attaching.
    std::expected<Ensured, std::string> make(const std::string& session, std::optional<Rect> bounds = Rect{10, 20, 300, 200}) {
        return core::runtime::block_on(ensure(state, session, address, bounds));
    }
    // Names the page by its label alone, so a test can dock without keeping what `make` returned.
    std::expected<void, std::string> docked(const std::string& session, Rect rect, std::optional<std::string> owner) {
        return core::runtime::block_on(dock(state, session, Page{label_for(session)}, rect, owner));
    }
    // The order runs from least to most recently used, so the front is the first candidate for
    // eviction.
    std::vector<std::string> order() {
        std::lock_guard lock(state.views_mutex);
        return state.views.order;
    }
    // Takes a snapshot of the four fields the tests compare. The lock is released on return, so
    // assertions never hold the mutex while other calls need it.
    Views views() {
        std::lock_guard lock(state.views_mutex);
        Views copy;
        copy.bounds = state.views.bounds;
        copy.order = state.views.order;
        copy.shown = state.views.shown;
        copy.owner = state.views.owner;
        return copy;
    }
    std::vector<std::string> event_texts() {
        std::vector<std::string> out;
        for (const auto& e : shell->events) out.push_back(e.event + " " + e.payload);
        return out;
    }
};

TEST_F(PreviewPages, EnsureMakesAPageWithItsScriptsVisibleAtTheBounds) {
    auto made = make("s1");
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(made->created);
    EXPECT_EQ(made->page.label, "preview-s1");
    // With bounds given, attaching is the whole sequence; the place and park steps of an agent's
    // page must not appear here.
    EXPECT_THAT(shell->log, ElementsAre("attach preview-s1 to main at 10,20 300x200"));
    const auto& page = shell->page("preview-s1");
    EXPECT_EQ(page.url, "http://localhost:3000/");
    ASSERT_EQ(page.builder.scripts().size(), 2u);
    // The picker's script first, then the browser agent's, the text run_js injects again.
    EXPECT_EQ(page.builder.scripts()[0], picker_script);
    EXPECT_EQ(page.builder.scripts()[1], agent_script);
    EXPECT_THAT(agent_script, ::testing::HasSubstr("window.__kestrafinAgent = { run: run, poll: poll };"));
    EXPECT_THAT(order(), ElementsAre("s1"));
    // Making a page does not mark it as shown; that is left to docking.
    EXPECT_FALSE(views().shown);
    ASSERT_TRUE(loads(state, "s1"));
}

// The second call for "a" passes other bounds, and the empty log shows that they are not applied.
// Its one effect is on the order, which goes from a, b to b, a.
TEST_F(PreviewPages, EnsureFindsAnExistingPageAndOnlyMarksItUsed) {
    ASSERT_TRUE(make("a"));
    ASSERT_TRUE(make("b"));
    shell->log.clear();
    auto again = make("a", Rect{1, 2, 3, 4});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->created);
    EXPECT_TRUE(shell->log.empty());
    EXPECT_THAT(order(), ElementsAre("b", "a"));
}

// Two pages are kept. With a shown and the order a, b, making c passes over a although it is the
// oldest, closes b and leaves a, c.
TEST_F(PreviewPages, AThirdPageClosesTheLeastRecentlyUsedThatIsNotShown) {
    struct Case {
        std::string name;
        std::optional<std::string> shown;  // docked before the third page
        std::string evicted;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"none shown", std::nullopt, "a", {"b", "c"}},
        {"the oldest shown", std::string("a"), "b", {"a", "c"}},
        {"the newest shown", std::string("b"), "a", {"b", "c"}},
    };
    for (const auto& c : cases) {
        // A new shell per case starts with empty pages and events, which the exact count and event
        // checks below rely on. The table belongs to the state, not the shell, so it is reset
        // separately.
        shell = std::make_shared<FakeShell>();
        state.set_shell(shell);
        {
            std::lock_guard lock(state.views_mutex);
            state.views = Views{};
        }
        ASSERT_TRUE(make("a"));
        ASSERT_TRUE(make("b"));
        if (c.shown) {
            // The guard ends with this block, so the mutex is free again before `make` and `order`
            // run.
            std::lock_guard lock(state.views_mutex);
            state.views.shown = c.shown;
            // Docking moves the session to the end; keep a as the oldest for the case.
            state.views.order = {"a", "b"};
        }
        ASSERT_TRUE(make("c")) << c.name;
        EXPECT_EQ(order(), c.order) << c.name;
        EXPECT_FALSE(shell->has_page(label_for(c.evicted))) << c.name;
        EXPECT_EQ(shell->pages.size(), 2u) << c.name;
        // Exactly one event is expected: an eviction tells the main window which session lost its
        // page, while a direct close_webview sends nothing.
        EXPECT_EQ(event_texts(), std::vector<std::string>{"preview-closed {\"session_id\":\"" + c.evicted + "\"}"})
            << c.name;
        EXPECT_FALSE(loads(state, c.evicted)) << c.name;
    }
}

TEST_F(PreviewPages, WithOnePageASecondClosesNothing) {
    ASSERT_TRUE(make("a"));
    ASSERT_TRUE(make("b"));
    EXPECT_EQ(shell->pages.size(), 2u);
    EXPECT_TRUE(shell->events.empty());
}

// Room is made before the main window is looked up, so the failure comes when a is already gone.
// The failed c must leave neither an order entry nor a load subscription.
TEST_F(PreviewPages, NoMainWindowFailsAfterTheEvictionAndLeavesNoTrace) {
    ASSERT_TRUE(make("a"));
    ASSERT_TRUE(make("b"));
    shell->main_window = false;
    auto made = make("c");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "no main window");
    EXPECT_THAT(order(), ElementsAre("b"));  // a stays closed
    EXPECT_FALSE(shell->has_page("preview-a"));
    EXPECT_FALSE(loads(state, "c"));
}

TEST_F(PreviewPages, AnAttachFailureLeavesNoTrace) {
    shell->failing["attach"] = "attach broke";
    auto made = make("a");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "attach broke");
    EXPECT_TRUE(order().empty());
    EXPECT_FALSE(loads(state, "a"));
}

// Without bounds or an earlier dock the page gets 1024x720 at 0,0. Parking then moves it to x =
// -20000 and keeps its size, so it stays laid out but out of sight.
TEST_F(PreviewPages, AnAgentsPageIsSizedAsTheLastDockOrTheDefaultAndParked) {
    auto made = make("agent1", std::nullopt);
    ASSERT_TRUE(made.has_value());
    EXPECT_THAT(shell->log, ElementsAre("attach preview-agent1 to main at 0,0 1024x720",
                                        "place preview-agent1 at 0,0 1024x720", "park preview-agent1 true"));
    EXPECT_EQ(FakeShell::text(shell->page("preview-agent1").rect), "-20000,0 1024x720");

    ASSERT_TRUE(make("docked"));
    // The sides 0 and -4 are both raised to 1 when applied, which is why the next agent's page
    // comes out as 1x1 at 5,6.
    ASSERT_TRUE(docked("docked", Rect{5, 6, 0, -4}, std::string("pane")));
    shell->log.clear();
    // This is the third page, so agent1 is evicted: it is the oldest one not shown.
    ASSERT_TRUE(make("agent2", std::nullopt));
    EXPECT_THAT(shell->log, ::testing::Contains("attach preview-agent2 to main at 5,6 1x1"));
    EXPECT_EQ(FakeShell::text(shell->page("preview-agent2").rect), "-20000,0 1x1");
}

// Parking comes after registration, so unlike a failed attach this error leaves a live page
// behind. The caller gets an error, yet the session still has its page and subscription.
TEST_F(PreviewPages, AnAgentsPageThatCannotBeParkedStaysRegistered) {
    shell->failing["park"] = "park broke";
    auto made = make("agent", std::nullopt);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "park broke");
    EXPECT_THAT(order(), ElementsAre("agent"));
    EXPECT_TRUE(shell->has_page("preview-agent"));
    EXPECT_TRUE(loads(state, "agent"));
}

TEST_F(PreviewPages, DockingParksThePreviouslyShownPageAndRecordsTheDock) {
    ASSERT_TRUE(make("a"));
    ASSERT_TRUE(make("b"));
    ASSERT_TRUE(docked("a", Rect{1, 2, 30, 40}, std::string("left")));
    shell->log.clear();
    ASSERT_TRUE(docked("b", Rect{3, 4, 0, 50}, std::nullopt));
    // The page shown before is parked first, then the new one is placed, unparked and shown.
    EXPECT_THAT(shell->log, ElementsAre("park preview-a true", "place preview-b at 3,4 1x50", "park preview-b false",
                                        "show preview-b"));
    auto v = views();
    EXPECT_EQ(v.shown, "b");
    EXPECT_FALSE(v.owner);  // an absent dock id clears the owner
    // The table keeps the rectangle as it was asked for, width 0, while the shell was given width
    // 1.
    EXPECT_EQ(v.bounds, (Rect{3, 4, 0, 50}));
    EXPECT_THAT(v.order, ElementsAre("a", "b"));

    shell->log.clear();
    // Docking the page that is already shown parks nothing, since no other page has to make way.
    ASSERT_TRUE(docked("b", Rect{7, 8, 9, 10}, std::string("right")));
    EXPECT_THAT(shell->log, ElementsAre("place preview-b at 7,8 9x10", "park preview-b false", "show preview-b"));
    EXPECT_EQ(views().owner, "right");
}

// The table is updated before the shell is asked to place the page, so a stays recorded as shown
// although placing it failed.
TEST_F(PreviewPages, ADockFailureIsReturnedWithTheTableChanged) {
    ASSERT_TRUE(make("a"));
    shell->failing["place"] = "place broke";
    auto done = docked("a", Rect{1, 2, 3, 4}, std::string("pane"));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "place broke");
    EXPECT_EQ(views().shown, "a");
}

TEST_F(PreviewPages, CloseForgetsTheSessionEverywhereWithOrWithoutAPage) {
    ASSERT_TRUE(make("a"));
    ASSERT_TRUE(make("b"));
    ASSERT_TRUE(docked("a", Rect{1, 2, 3, 4}, std::string("pane")));
    {
        std::lock_guard lock(state.picking_mutex);
        state.picking = "a";
    }
    close_webview(state, *shell, "a");
    auto v = views();
    EXPECT_THAT(v.order, ElementsAre("b"));
    EXPECT_FALSE(v.shown);
    // The owner and bounds outlive the closed page; the bounds still serve to size the next
    // agent's page.
    EXPECT_EQ(v.owner, "pane");
    EXPECT_EQ(v.bounds, (Rect{1, 2, 3, 4}));
    EXPECT_FALSE(state.picking);
    EXPECT_FALSE(shell->has_page("preview-a"));
    EXPECT_FALSE(loads(state, "a"));
    EXPECT_TRUE(shell->events.empty());

    // No page: the table is still cleared.
    {
        // Writes a session straight into the table without making a page, to show that clearing
        // the table does not depend on finding one.
        std::lock_guard lock(state.views_mutex);
        state.views.order.push_back("ghost");
        state.views.shown = "ghost";
    }
    close_webview(state, *shell, "ghost");
    EXPECT_THAT(views().order, ElementsAre("b"));
    EXPECT_FALSE(views().shown);
}

TEST_F(PreviewPages, TheHandlersDecideAnnounceAndCount) {
    // The dot makes the session id differ from the label part "s_1", so the events below prove
    // that they carry the id.
    ASSERT_TRUE(make("s.1"));
    auto& builder = shell->page("preview-s_1").builder;
    auto subscription = loads(state, "s.1");
    ASSERT_TRUE(subscription);

    EXPECT_TRUE(builder.navigation_handler()("http://localhost:3000/next"));
    EXPECT_TRUE(builder.navigation_handler()("https://example.com/"));
    EXPECT_FALSE(builder.navigation_handler()("file:///etc/passwd"));
    EXPECT_FALSE(builder.navigation_handler()("about:blank"));
    // Port 1420 is the application's own address, so it is refused although localhost on port 3000
    // is allowed. The four refused addresses send no event.
    EXPECT_FALSE(builder.navigation_handler()("http://localhost:1420/"));
    EXPECT_FALSE(builder.navigation_handler()("http://x.localhost/"));
    EXPECT_EQ(event_texts(), (std::vector<std::string>{
                                 R"(preview-url {"session_id":"s.1","url":"http://localhost:3000/next"})",
                                 R"(preview-url {"session_id":"s.1","url":"https://example.com/"})"}));

    shell->events.clear();
    // A started load raises the first counter silently; the finished one raises the second and
    // also announces the address.
    builder.page_load_handler()(webshell::PageLoadEvent::started, "http://localhost:3000/next");
    EXPECT_EQ(subscription->get(), (PageLoads{1, 0}));
    EXPECT_TRUE(shell->events.empty());
    builder.page_load_handler()(webshell::PageLoadEvent::finished, "http://localhost:3000/next");
    EXPECT_EQ(subscription->get(), (PageLoads{1, 1}));
    EXPECT_EQ(event_texts(),
              std::vector<std::string>{R"(preview-url {"session_id":"s.1","url":"http://localhost:3000/next"})"});
}

TEST_F(PreviewPages, ASubscriptionSeesStartedRiseBeforeFinished) {
    ASSERT_TRUE(make("a"));
    auto subscription = loads(state, "a");
    ASSERT_TRUE(subscription);
    auto& builder = shell->page("preview-a").builder;
    builder.page_load_handler()(webshell::PageLoadEvent::started, "http://localhost:3000/");
    // The handler has already run, so the wait finds a change and returns. Without one, block_on
    // would have nothing to wake it.
    ASSERT_TRUE(core::runtime::block_on(subscription->changed()));
    EXPECT_EQ(subscription->get_and_mark_seen(), (PageLoads{1, 0}));
    builder.page_load_handler()(webshell::PageLoadEvent::finished, "http://localhost:3000/");
    ASSERT_TRUE(core::runtime::block_on(subscription->changed()));
    EXPECT_EQ(subscription->get_and_mark_seen(), (PageLoads{1, 1}));
    EXPECT_FALSE(loads(state, "nobody"));
}

TEST_F(PreviewPages, NewWindowRequestsGoToThePreviewTheBrowserOrNowhere) {
    ASSERT_TRUE(make("a"));
    auto& builder = shell->page("preview-a").builder;
    shell->log.clear();
    // A loopback address opens in the page that asked for it, so no second page is made.
    builder.new_window_handler()("http://127.0.0.1:4000/other");
    builder.new_window_handler()("https://example.com/docs");
    builder.new_window_handler()("http://localhost:1420/");
    builder.new_window_handler()("kf://localhost/index.html");
    builder.new_window_handler()("mailto:someone@example.com");
    EXPECT_THAT(shell->log, ElementsAre("navigate preview-a http://127.0.0.1:4000/other"));
    EXPECT_THAT(shell->browser, ElementsAre("https://example.com/docs"));
}

TEST(PreviewNewWindow, Table) {
    const OwnOrigins own = own_origins("kf", std::string("http://localhost:1420/"));
    struct Case {
        std::string address;
        NewWindowAction action;
    };
    const Case cases[] = {
        {"http://localhost:3000/", NewWindowAction::InPreview},
        {"http://[::1]:3000/", NewWindowAction::InPreview},
        {"https://example.com/", NewWindowAction::InBrowser},
        {"https://localhost:3000/", NewWindowAction::InBrowser},
        {"http://example.com/", NewWindowAction::InBrowser},
        {"http://user@localhost:3000/", NewWindowAction::InBrowser},
        {"http://localhost:1420/", NewWindowAction::Ignore},
        {"http://app.localhost/", NewWindowAction::Ignore},
        {"kf://localhost/", NewWindowAction::Ignore},
        {"ftp://example.com/", NewWindowAction::Ignore},
        {"mailto:a@example.com", NewWindowAction::Ignore},
        {"file:///tmp/x", NewWindowAction::Ignore},
    };
    // The parse result is dereferenced unchecked, so each row has to be a valid URL.
    for (const auto& c : cases) EXPECT_EQ(new_window(*url::Url::parse(c.address), own), c.action) << c.address;
}

} // namespace
} // namespace preview
