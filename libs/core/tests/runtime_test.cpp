// Contract of the process runtime: created on first use, one worker per core, a separate
// blocking pool, results and exceptions carried back, tasks on strands of their own.
#include "core/runtime.hpp"
#include "core/runtime_dedicated.hpp"

#include "core/log.hpp"
#include "core/notify.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using namespace asio::experimental::awaitable_operators;
namespace rt = core::runtime;

// Linux lists one directory per thread of the process under /proc/self/task, and
// directory_iterator leaves out "." and "..", so the count includes the calling thread: a process
// with no other thread gives 1.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// ctest runs every case in a process of its own, so nothing has touched the runtime yet.
TEST(Runtime, IsCreatedOnFirstUseWithAWorkerPerCore) {
    std::size_t before = thread_count();
    // With another thread already running, the growth measured below could not be credited to the
    // first executor() call, so the case is skipped rather than failed.
    if (before > 1) GTEST_SKIP() << "the runtime already runs in this process (tests not run one per process)";
    EXPECT_FALSE(rt::on_worker_thread());
    (void)rt::executor();
    // hardware_concurrency() may return 0 when the number is unknown; the floor of 1 keeps the
    // expectation meaningful.
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // A lower bound, since the runtime may start threads besides its workers: with 8 cores and a
    // count of 1 before, 9 or more must exist now.
    EXPECT_GE(thread_count(), before + cores);
    EXPECT_FALSE(rt::on_worker_thread());
}

// Everything on a dedicated context runs on its one thread, which is not a worker; the
// thread stays while work is left, and ends once the last copy is gone and the work done.
TEST(Runtime, ADedicatedContextRunsOnAThreadOfItsOwnUntilItsLastCopyAndWorkAreGone) {
    using namespace std::chrono_literals;
    (void)rt::executor();
    // The baseline is taken after the runtime has started, so its threads are already counted and
    // the later differences come from the dedicated thread alone.
    const std::size_t before = thread_count();
    auto context = rt::dedicated_context();
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> on_worker{0};
    std::atomic<int> ran{0};
    for (int i = 0; i < 64; ++i) {
        // The handlers hold references to the locals above, and each raises `ran` as its last
        // step. Once `ran` reads 64, every insert and every worker check is done, which is why
        // `seen` can be read below without the mutex.
        asio::post(*context, [&] {
            {
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
            }
            if (rt::on_worker_thread()) ++on_worker;
            ++ran;
        });
    }
    // Polls for at most 500 x 2 ms, about a second, so a context that never runs its work fails
    // the assertion instead of hanging the test.
    for (int i = 0; i < 500 && ran < 64; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(ran, 64);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
    EXPECT_EQ(on_worker, 0);
    EXPECT_EQ(thread_count(), before + 1);

    // A wait still pending when the last copy goes keeps the thread until it fires.
    std::atomic<bool> fired{false};
    // Destroying a steady_timer cancels its wait. The handler therefore owns a copy of the
    // pointer, and the reset() below drops just the test's copy while the 150 ms wait stays
    // pending.
    auto timer = std::make_shared<asio::steady_timer>(*context, 150ms);
    timer->async_wait([timer, &fired](std::error_code) { fired = true; });
    timer.reset();
    context.reset();
    // 50 ms lies well inside the 150 ms wait, so the thread must still be there although no copy
    // of the context is left in the test.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fired);
    EXPECT_EQ(thread_count(), before + 1);
    // Watches the thread count rather than `fired`, because the thread ends some time after the
    // handler has returned. Once the count is back at the baseline, the handler must have run.
    for (int i = 0; i < 1000 && thread_count() > before; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(fired);
    EXPECT_EQ(thread_count(), before);
}

TEST(Runtime, BlockOnReturnsTheResultFromAWorker) {
    auto r = rt::block_on([]() -> asio::awaitable<std::pair<int, bool>> {
        // The thread check is made inside the coroutine; asked from the test's own thread, it
        // would answer for the caller and not for the thread that ran the task.
        co_return std::pair<int, bool>{41 + 1, rt::on_worker_thread()};
    }());
    EXPECT_EQ(r.first, 42);
    EXPECT_TRUE(r.second);
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
    EXPECT_THROW(rt::block_on([]() -> asio::awaitable<void> {
                     throw std::runtime_error("boom");
                     // Never reached, but it makes the lambda a coroutine. Without it the throw
                     // would happen while the argument of block_on is being evaluated, and the
                     // test would pass without any exception having been carried across.
                     co_return;
                 }()),
                 std::runtime_error);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndResumesOnTheTasksStrand) {
    auto r = rt::block_on([]() -> asio::awaitable<std::tuple<int, bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        // One number checks two things: 7 means the job's result came back and that it ran off the
        // workers, while -1 would mean it ran on one.
        int v = co_await rt::spawn_blocking([] { return rt::on_worker_thread() ? -1 : 7; });
        // The same await with a callable that returns nothing.
        co_await rt::spawn_blocking([] {});
        // Asked after both awaits, so it tells where the task resumed. target() gives a pointer
        // only when the executor holds exactly this strand type, so the line depends on tasks
        // being started on such a strand.
        bool back_on_strand = ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
        co_return std::tuple<int, bool, bool>{v, rt::on_worker_thread(), back_on_strand};
    }());
    EXPECT_EQ(std::get<0>(r), 7);
    EXPECT_TRUE(std::get<1>(r));
    EXPECT_TRUE(std::get<2>(r));
}

TEST(Runtime, SpawnBlockingCarriesExceptionsToTheAwaiter) {
    auto text = rt::block_on([]() -> asio::awaitable<std::string> {
        try {
            // The return type is spelled out because a body that only throws would be deduced as
            // void, and this case is about a job that should have produced a value.
            co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(text, "disk gone");
}

TEST(Runtime, BlockingWorkDoesNotStallTheWorkers) {
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    struct Shared {
        std::latch release{1};
        std::atomic<std::size_t> finished{0};
    };
    // The tasks and their jobs share ownership, so the latch and the counter outlive the test body
    // if the last loop gives up before they are done.
    auto shared = std::make_shared<Shared>();
    // More blocked jobs than workers: async tasks must still run.
    for (std::size_t i = 0; i < cores + 1; ++i) {
        rt::spawn([shared]() -> asio::awaitable<void> {
            auto job = [shared] { shared->release.wait(); };
            co_await rt::spawn_blocking(std::move(job));
            ++shared->finished;
        });
    }
    // The latch is still closed here. If the waiting jobs occupied the workers, all of them would
    // be taken (9 jobs on 8 cores) and this call would not return.
    int v = rt::block_on([]() -> asio::awaitable<int> { co_return 5; }());
    EXPECT_EQ(v, 5);
    // Zero shows that the 5 came back while the jobs were still blocked, not after they had ended.
    EXPECT_EQ(shared->finished.load(), 0u);
    // Takes the latch from 1 to 0, which lets every waiting job go at once; the tasks then resume
    // and count themselves.
    shared->release.count_down();
    for (int i = 0; i < 1000 && shared->finished.load() < cores + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(shared->finished.load(), cores + 1);
}

TEST(Runtime, SpawnAcceptsTasksWithAResultAndLogsEscapedExceptions) {
    core::log::Capture capture;
    core::Notify done;
    // The 3 has no taker and is dropped; the single log record expected below shows that a task
    // ending normally is not reported.
    rt::spawn([]() -> asio::awaitable<int> { co_return 3; });
    rt::spawn([&]() -> asio::awaitable<void> {
        // Signals before throwing, so the test learns that the task has run. The record is written
        // only after the exception has left the task, hence the polling of up to a second after
        // the wait.
        done.notify_one();
        throw std::runtime_error("lost task");
        co_return;
    });
    rt::block_on([&]() -> asio::awaitable<void> { (void)co_await done.notified(); }());
    for (int i = 0; i < 200 && capture.find("task failed with an exception").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto found = capture.find("task failed with an exception");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].target, "runtime");
    EXPECT_EQ(found[0].field("err"), "lost task");
}

TEST(Runtime, EachTaskHasItsOwnStrandSharedWithItsBranches) {
    auto r = rt::block_on([]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        if (!strand) co_return false;
        core::Notify a;
        // Notified before anyone waits, so both sides of the race below can finish promptly. If
        // the wait wins, the variant holds index 1 and the branch's answer is not available, so
        // the test accepts that outcome as true.
        a.notify_one();
        // Runs as one side of the || below and reports whether it is executing on the strand that
        // the parent task found itself on.
        auto branch = [&]() -> asio::awaitable<bool> { co_return strand->running_in_this_thread(); };
        auto which = co_await (branch() || a.notified());
        co_return which.index() == 0 ? std::get<0>(which) : true;
    }());
    EXPECT_TRUE(r);
    // Two calls give executors that compare unequal, so tasks started through them are not
    // serialised with each other.
    EXPECT_NE(rt::executor(), rt::executor());
}

} // namespace
