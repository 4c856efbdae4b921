// The process-wide runtime, created on first use. How it ends:
//
// - The program never runs static destructors: every way out of it (the window loop's
//   exit, a fatal start-up failure, a second instance handing over) flushes the standard
//   streams, which carry the log, and calls _exit. Workers that still run a task then meet
//   no destroyed static, since none is destroyed.
// - A test process does return from main: before it does (gtest's end of the test
//   program, see tests/support/src/runtime_end.cpp) it calls `shutdown`, which stops the
//   io_context and the blocking pool and joins their threads, so that static destructors
//   run with no task left running. Tasks still in flight are abandoned, never resumed.
//
// The runtime itself is never destroyed: an abandoned task's frame stays reachable from it.
#include "core/runtime.hpp"
#include "core/runtime_shutdown.hpp"

#include "core/log.hpp"

#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace core::runtime {
namespace {

thread_local bool t_worker = false;

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::thread_pool blocking{std::max(4u, std::thread::hardware_concurrency() * 2)};
    std::vector<std::thread> workers;

    Runtime() {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            workers.emplace_back([this] {
                t_worker = true;
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (...) {
                        report_escaped(std::current_exception());
                    }
                }
            });
        }
    }
};

std::atomic<Runtime*> s_created{nullptr};

Runtime& instance() {
    // Never destroyed (see the top of the file).
    static Runtime* rt = [] {
        auto* made = new Runtime();
        s_created.store(made);
        return made;
    }();
    return *rt;
}

} // namespace

asio::io_context& io_context() { return instance().io; }
asio::any_io_executor executor() { return asio::make_strand(instance().io); }
asio::thread_pool& blocking_pool() { return instance().blocking; }
bool on_worker_thread() { return t_worker; }

bool shutdown(std::chrono::milliseconds limit) {
    Runtime* rt = s_created.load();
    if (!rt) return true;
    if (t_worker) return false;
    static std::once_flag once;
    static std::shared_future<void> joined;
    std::call_once(once, [rt] {
        rt->guard.reset();
        rt->io.stop();
        rt->blocking.stop();
        // Joined on a thread of its own, so that a task stuck in a handler cannot hold the
        // caller past `limit`.
        std::packaged_task<void()> join([rt] {
            for (auto& worker : rt->workers) worker.join();
            rt->blocking.join();
        });
        joined = join.get_future().share();
        std::thread(std::move(join)).detach();
    });
    return joined.wait_for(limit) == std::future_status::ready;
}

void report_escaped(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error("runtime", "task failed with an exception", {{"err", e.what()}});
    } catch (...) {
        log::error("runtime", "task failed with an exception", {{"err", "unknown"}});
    }
}

} // namespace core::runtime
