// Batching of gateway events against a fake page channel: delayed flush, size flush,
// large events alone, holding without a page and dropping beyond the hold limit.
#include "events/gw_events.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using events::GwEvents;
using gateway::GwEventPayload;

// Records every body; can be told to fail like a page that went away.
class FakeChannel : public events::PageChannel {
public:
    std::expected<void, std::string> send_json(std::string body) override {
        // With the real timer, send_json runs on another thread than the test's checks, so the
        // bodies are guarded.
        std::lock_guard lock(m_mutex);
        if (fail) return std::unexpected(std::string("the page is gone"));
        m_bodies.push_back(std::move(body));
        m_cv.notify_all();
        return {};
    }
    std::vector<std::string> bodies() {
        std::lock_guard lock(m_mutex);
        // Returns a copy made under the lock, so a test can compare it while sends go on.
        return m_bodies;
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before waiting, so a body that arrived earlier still counts;
        // false means the limit passed with fewer than n bodies.
        return m_cv.wait_for(lock, limit, [&] { return m_bodies.size() >= n; });
    }
    bool fail = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_bodies;
};

// A scheduler whose timers fire only when the test says so.
struct ManualScheduler {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
    events::Scheduler scheduler() {
        // Keeps a pointer to this object, so the tests declare the ManualScheduler before the
        // GwEvents that uses it. Storing the task without running it also respects the mutex held
        // by push_batch.
        return [this](std::chrono::milliseconds d, std::function<void()> t) { pending.emplace_back(d, std::move(t)); };
    }
    void fire_all() {
        // Takes the list out first, so a task that schedules another one would not change the
        // vector being walked.
        auto now = std::move(pending);
        pending.clear();
        for (auto& [d, t] : now) t();
    }
};

// Builds the expected text with the payload's own serializer, so the tests check brackets, commas
// and order and do not depend on the field layout.
std::string event(const std::string& host, const std::string& params) {
    return GwEventPayload::from_raw(host, "m", params).json();
}

TEST(GwEvents, EventsWithinTheDelayGoOutAsOneBatch) {
    ManualScheduler timers;
    GwEvents ev(timers.scheduler());
    auto page = std::make_shared<FakeChannel>();
    ev.register_channel(page);
    // One event comes in as a payload and one as ready text, which shows that both ways share a
    // batch.
    ev.push_payload(GwEventPayload::from_raw("a", "m", "1"));
    ev.push(event("b", "2"));
    ASSERT_EQ(timers.pending.size(), 1u);  // one delayed flush for both
    EXPECT_EQ(timers.pending[0].first, std::chrono::milliseconds(16));
    EXPECT_TRUE(page->bodies().empty());
    timers.fire_all();
    EXPECT_EQ(page->bodies(), std::vector<std::string>{"[" + event("a", "1") + "," + event("b", "2") + "]"});
    // The next event schedules a new flush.
    ev.push(event("c", "3"));
    // fire_all emptied the list and the task cleared the scheduled flag, so this single entry is
    // the new one.
    EXPECT_EQ(timers.pending.size(), 1u);
}

TEST(GwEvents, ForcedFlushLeavesScheduledOneInPlace) {
    ManualScheduler timers;
    // Flushes at 100 bytes and holds up to 1000, so two small events are enough to force a flush.
    GwEvents ev(timers.scheduler(), {std::chrono::milliseconds(16), 100, 1000});
    auto page = std::make_shared<FakeChannel>();
    ev.register_channel(page);
    std::string params(60, '1');
    ev.push(event("a", params));  // 92 bytes held
    ev.push(event("b", params));  // passes 100: flushed at once with both
    ASSERT_EQ(page->bodies().size(), 1u);
    EXPECT_EQ(page->bodies()[0], "[" + event("a", params) + "," + event("b", params) + "]");
    // The size flush neither cancels the first event's task nor adds a second one.
    ASSERT_EQ(timers.pending.size(), 1u);
    timers.fire_all();  // finds nothing
    EXPECT_EQ(page->bodies().size(), 1u);
}

TEST(GwEvents, LargeEventTravelsAlone) {
    ManualScheduler timers;
    GwEvents ev(timers.scheduler());
    auto page = std::make_shared<FakeChannel>();
    ev.register_channel(page);
    // 10 KiB stays below the 256 KiB flush size, so this event is held until the large one
    // arrives.
    std::string small = event("a", "\"" + std::string(10 * 1024, 's') + "\"");
    std::string large = event("b", "\"" + std::string(300 * 1024, 'L') + "\"");
    ev.push(small);
    // 300 KiB is 307,200 bytes, above 262,144: push_batch first sends the small event, then holds
    // the large one and sends it at once. No timer fires in this test.
    ev.push(large);
    EXPECT_EQ(page->bodies(), (std::vector<std::string>{"[" + small + "]", "[" + large + "]"}));
}

TEST(GwEvents, HeldUntilAPageRegistersThenDeliveredInOrder) {
    ManualScheduler timers;
    GwEvents ev(timers.scheduler());
    ev.push(event("a", "1"));
    // The delayed flush runs without a channel and below the hold limit, so the event stays held
    // and only the scheduled flag is cleared.
    timers.fire_all();
    ev.push(event("b", "2"));
    std::string large = event("c", "\"" + std::string(300 * 1024, 'L') + "\"");
    ev.push(large);  // no page: nothing flushes it out
    auto page = std::make_shared<FakeChannel>();
    // Registering flushes by itself, and all three events leave as one body although it is far
    // longer than the flush size.
    ev.register_channel(page);
    EXPECT_EQ(page->bodies(), std::vector<std::string>{"[" + event("a", "1") + "," + event("b", "2") + "," + large + "]"});
}

TEST(GwEvents, DropsEverythingHeldBeyondTheLimitWithoutAPage) {
    ManualScheduler timers;
    // The hold limit is only looked at inside a flush. With a flush size of 100, each push from
    // the second on tries one, so the limit of 300 is checked each time.
    GwEvents ev(timers.scheduler(), {std::chrono::milliseconds(16), 100, 300});
    core::log::Capture capture;
    std::string e = event("a", std::string(60, '1'));  // 92 bytes each
    for (int i = 0; i < 3; ++i) ev.push(e);           // 278 held: kept
    EXPECT_TRUE(capture.find("no page is listening for gateway events; dropping the held ones").empty());
    ev.push(e);  // 371 > 300: all four dropped
    auto dropped = capture.find("no page is listening for gateway events; dropping the held ones");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, core::log::Level::warn);
    // The count covers the event that passed the limit as well, since it is added before the
    // flush.
    EXPECT_EQ(dropped[0].field("events"), "4");
    // Dropping leaves the text empty and the count at zero, so this event starts a fresh array and
    // is all the page receives.
    ev.push(event("z", "0"));
    auto page = std::make_shared<FakeChannel>();
    ev.register_channel(page);
    EXPECT_EQ(page->bodies(), std::vector<std::string>{"[" + event("z", "0") + "]"});
}

TEST(GwEvents, DropLimitIs64MiBByDefault) {
    ManualScheduler timers;
    GwEvents ev(timers.scheduler());
    core::log::Capture capture;
    // The quoted text alone is 1 MiB, and the JSON around it adds a few bytes to each event.
    std::string chunk = event("a", "\"" + std::string(1024 * 1024, 'x') + "\"");
    for (int i = 0; i < 63; ++i) ev.push(chunk);
    EXPECT_TRUE(capture.find("no page is listening for gateway events; dropping the held ones").empty());
    // 64 times 1 MiB is exactly the limit of 67,108,864 bytes, which would still be kept; the JSON
    // around the texts takes the total past it.
    ev.push(chunk);  // a little past 64 MiB
    auto dropped = capture.find("no page is listening for gateway events; dropping the held ones");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field("events"), "64");
}

TEST(GwEvents, NewRegistrationReplacesThePage) {
    ManualScheduler timers;
    GwEvents ev(timers.scheduler());
    auto old_page = std::make_shared<FakeChannel>();
    auto new_page = std::make_shared<FakeChannel>();
    // Nothing is held yet, so the old page gets no body, not even an empty array.
    ev.register_channel(old_page);
    ev.push(event("a", "1"));
    ev.register_channel(new_page);  // what was held goes to the new page
    // The task scheduled for the first event is still pending, so no second one is added and that
    // task delivers this event.
    ev.push(event("b", "2"));
    timers.fire_all();
    EXPECT_TRUE(old_page->bodies().empty());
    EXPECT_EQ(new_page->bodies(), (std::vector<std::string>{"[" + event("a", "1") + "]", "[" + event("b", "2") + "]"}));
}

TEST(GwEvents, FailedSendLosesTheBatchAndLogs) {
    ManualScheduler timers;
    GwEvents ev(timers.scheduler());
    auto page = std::make_shared<FakeChannel>();
    page->fail = true;
    ev.register_channel(page);
    core::log::Capture capture;
    ev.push(event("a", "1"));
    // The batch is taken out of the held text before the send fails, so the later body holds only
    // the second event.
    timers.fire_all();
    auto failed = capture.find("failed to send gateway events to the webview");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("err"), "the page is gone");
    page->fail = false;
    ev.push(event("b", "2"));
    timers.fire_all();
    EXPECT_EQ(page->bodies(), std::vector<std::string>{"[" + event("b", "2") + "]"});
}

TEST(GwEvents, RealTimerFlushesAbout16msAfterTheFirstEvent) {
    // Uses the default scheduler, so the flush comes from the runtime's timer and not from the
    // test.
    GwEvents ev;
    auto page = std::make_shared<FakeChannel>();
    ev.register_channel(page);
    auto start = std::chrono::steady_clock::now();
    ev.push(event("a", "1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Joins the first event's batch without restarting the delay, which counts from the first held
    // event.
    ev.push(event("b", "2"));
    // The five seconds only bound a hang; the wait ends as soon as the body arrives.
    ASSERT_TRUE(page->wait_for(1, std::chrono::seconds(5)));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound is 1 ms under the 16 ms delay, and there is no tight upper bound, since a
    // busy machine may run the timer late.
    EXPECT_GE(elapsed, std::chrono::milliseconds(15));
    EXPECT_EQ(page->bodies(), std::vector<std::string>{"[" + event("a", "1") + "," + event("b", "2") + "]"});
}

} // namespace
