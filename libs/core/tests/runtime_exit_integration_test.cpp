// The end of a process with tasks still in flight: the test runs itself again as a child
// that leaves timers and blocking work running on the runtime and returns from main. The
// child's tasks watch a function-local static whose destructor runs after main; a task
// that sees it destroyed ends the child with status 3. With the runtime stopped and
// joined before static destructors, no task sees it. Tasks on a dedicated context's
// thread must be stopped the same way.
#include "core/runtime.hpp"
#include "core/runtime_dedicated.hpp"

#include "test_support/process.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* k_child = "KF_RUNTIME_EXIT_CHILD";

struct Watched {
    std::atomic<bool> alive{true};
    virtual ~Watched() {
        alive = false;
        // Long enough for any worker still running to look.
        std::this_thread::sleep_for(300ms);
    }
    virtual int value() const { return 1; }
};

Watched& watched() {
    static Watched w;
    return w;
}

void check_alive() {
    if (watched().alive.load() && watched().value() == 1) return;
    std::fputs("a task ran after the static destructors\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
}

asio::awaitable<void> ticking() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        check_alive();
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> blocking_steps() {
    for (;;) {
        auto step = [] {
            check_alive();
            std::this_thread::sleep_for(2ms);
            check_alive();
        };
        co_await core::runtime::spawn_blocking(std::move(step));
    }
}

TEST(RuntimeExitChild, LeavesTasksInFlight) {
    if (!std::getenv(k_child)) GTEST_SKIP() << "run by RuntimeExit as its child";
    watched();
    for (int i = 0; i < 8; ++i) core::runtime::spawn(ticking());
    for (int i = 0; i < 4; ++i) core::runtime::spawn(blocking_steps());
    // Kept to the end: its thread still runs when main returns.
    static auto dedicated = core::runtime::dedicated_context();
    for (int i = 0; i < 4; ++i) asio::co_spawn(dedicated->get_executor(), ticking(), asio::detached);
    std::this_thread::sleep_for(50ms);
}

TEST(RuntimeExit, AProcessEndingWithTasksInFlightEndsCleanly) {
    // A few runs, since without the join the race is lost only most of the time.
    for (int run = 0; run < 3; ++run) {
        auto child = test_support::Process::start(
            {"/proc/self/exe", "--gtest_filter=RuntimeExitChild.LeavesTasksInFlight"}, {std::string(k_child) + "=1"});
        auto status = child->wait(20s);
        ASSERT_TRUE(status) << child->output();
        EXPECT_EQ(*status, 0) << child->output();
        EXPECT_EQ(child->output().find("after the static destructors"), std::string::npos) << child->output();
        EXPECT_EQ(child->output().find("did not end"), std::string::npos) << child->output();
    }
}

} // namespace
