// The process-wide runtime, created on first use and never torn down: its threads end
// with the process.
#include "core/runtime.hpp"

#include "core/log.hpp"

#include <asio/executor_work_guard.hpp>

#include <algorithm>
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
            workers.back().detach();
        }
    }
};

Runtime& instance() {
    // Leaked on purpose: detached workers may still run while static destructors do.
    static Runtime* rt = new Runtime();
    return *rt;
}

} // namespace

asio::io_context& io_context() { return instance().io; }
asio::any_io_executor executor() { return asio::make_strand(instance().io); }
asio::thread_pool& blocking_pool() { return instance().blocking; }
bool on_worker_thread() { return t_worker; }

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
