// Starting the writer thread: it opens the index, raises GENERATION and catches up; a
// second start changes nothing.
#include "index_fixture.hpp"
#include "own_jobs_slot.hpp"

#include "history_index/search.hpp"
#include "history_index/writer.hpp"

#include "core/log.hpp"

#include <chrono>
#include <thread>

namespace history_index {
namespace {

bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Start : public testing::IndexFixture {};

TEST_F(Start, OpensTheIndexAndCatchesUpOnce) {
    // The thread started here ends with the case, when its slot is given back.
    testing::OwnJobsSlot own;
    copy("h", "s", {{completed(1, "i", message("user_message", "hello"))}});
    core::log::Capture log;
    const std::uint64_t before = GENERATION().load();
    start();
    ASSERT_TRUE(wait_until([&] { return !log.find("history index: caught up").empty(); }));
    EXPECT_EQ(GENERATION().load(), before + 1);
    EXPECT_EQ(log.find("history index: caught up")[0].field("chats"), "1");
    EXPECT_EQ(search("hello", 20, 3, std::nullopt).value().hits.size(), 1u);

    start();  // a second call: no new thread, nothing queued
    chat_changed("h", "s");
    copy("h", "t", {{completed(1, "i", message("user_message", "hello again"))}});
    chat_changed("h", "t");
    ASSERT_TRUE(wait_until([] { return search("again", 20, 3, std::nullopt).value().hits.size() == 1; }));
    EXPECT_EQ(log.find("history index: caught up").size(), 1u);
    EXPECT_EQ(GENERATION().load(), before + 1);
}

} // namespace
} // namespace history_index
