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
//   Dedicated contexts' threads are stopped and joined with them.
//
// The runtime itself is never destroyed: an abandoned task's frame stays reachable from it.
#include "core/runtime.hpp"
#include "core/runtime_dedicated.hpp"
#include "core/runtime_shutdown.hpp"

#include "core/log.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace core::runtime {
namespace {

thread_local bool t_worker = false;

// A context with a thread of its own. Freed (its thread joined) once the thread has ended,
// which it does only after every copy of the caller's pointer is gone and no work is left.
struct Dedicated {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
    std::thread thread;
    std::atomic<bool> ended{false};
};

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::thread_pool blocking{std::max(4u, std::thread::hardware_concurrency() * 2)};
    std::vector<std::thread> workers;
    std::mutex dedicated_mutex;
    std::vector<std::shared_ptr<Dedicated>> dedicated;
    bool stopped = false;  // by `shutdown`: no dedicated thread starts any more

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

std::shared_ptr<asio::io_context> dedicated_context() {
    auto& rt = instance();
    auto made = std::make_shared<Dedicated>();
    std::vector<std::shared_ptr<Dedicated>> ended;
    {
        std::lock_guard lock(rt.dedicated_mutex);
        // Those whose threads have ended are joined and freed here.
        auto& all = rt.dedicated;
        for (auto it = all.begin(); it != all.end();) {
            if ((*it)->ended.load(std::memory_order_acquire)) {
                ended.push_back(std::move(*it));
                it = all.erase(it);
            } else {
                ++it;
            }
        }
        if (!rt.stopped) {
            made->thread = std::thread([d = made.get()] {
                for (;;) {
                    try {
                        d->io.run();
                        break;
                    } catch (...) {
                        report_escaped(std::current_exception());
                    }
                }
                d->ended.store(true, std::memory_order_release);
            });
            all.push_back(made);
        }
    }
    for (auto& d : ended) d->thread.join();
    // The last copy lets the thread end once its work is done; the context itself lives
    // as long as the copies and the runtime's entry.
    return std::shared_ptr<asio::io_context>(&made->io, [made](asio::io_context*) mutable {
        made->guard.reset();
        made.reset();
    });
}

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
        std::vector<std::shared_ptr<Dedicated>> dedicated;
        {
            std::lock_guard lock(rt->dedicated_mutex);
            rt->stopped = true;
            dedicated = rt->dedicated;
        }
        for (auto& d : dedicated) d->io.stop();
        // Joined on a thread of its own, so that a task stuck in a handler cannot hold the
        // caller past `limit`.
        std::packaged_task<void()> join([rt, dedicated] {
            for (auto& worker : rt->workers) worker.join();
            rt->blocking.join();
            for (auto& d : dedicated) {
                if (d->thread.joinable()) d->thread.join();
            }
        });
        joined = join.get_future().share();
        std::thread(std::move(join)).detach();
    });
    return joined.wait_for(limit) == std::future_status::ready;
}

namespace detail {
void block_on_void(asio::awaitable<void> task) {
    asio::co_spawn(executor(), std::move(task), asio::use_future).get();
}
} // namespace detail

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
