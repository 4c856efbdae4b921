// What one install has started that may still write into the runtime's root: its child
// processes (tar, the self-check) and its blocking-pool jobs, with the paths it leaves
// there. Kept so that an install its caller gave up can be cleaned up once all of that
// has stopped.
#pragma once

#include "kestrafin_plugin_host/runtime.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrafin_plugin_host::runtime::detail {

// The text without white space at either end.
inline std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

struct InstallWork {
    // How long the clean-up waits for one killed child to be gone.
    static constexpr int k_child_exit_ms = 10'000;

    InstallWork() : m_writers(std::make_shared<int>(0)), m_watch(m_writers) {}
    InstallWork(const InstallWork&) = delete;
    InstallWork& operator=(const InstallWork&) = delete;
    ~InstallWork() {
        for (int fd : m_children) ::close(fd);
    }

    // A token every blocking job of the install holds while it may run.
    std::shared_ptr<int> writer() {
        std::lock_guard g(m_lock);
        return m_writers;
    }

    // The kill function for a child of the install: it is called when the child's run fails
    // or is given up, while the child is not yet reaped, and keeps a descriptor of it so
    // the clean-up can wait for its end.
    static std::function<void(std::int32_t)> killer(std::shared_ptr<InstallWork> work) {
        return [work = std::move(work)](std::int32_t pid) {
            int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0) return;
            (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            std::lock_guard g(work->m_lock);
            work->m_children.push_back(fd);
        };
    }

    void leave(std::filesystem::path path) {
        std::lock_guard g(m_lock);
        m_leftovers.push_back(std::move(path));
    }
    std::vector<std::filesystem::path> leftovers() {
        std::lock_guard g(m_lock);
        return m_leftovers;
    }

    // The install's own hold on the writers' token goes.
    void abandon() {
        std::lock_guard g(m_lock);
        m_writers.reset();
    }

    // Blocks until every blocking job has ended and every child killed so far is gone.
    void wait_quiet() {
        while (!m_watch.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<int> children;
        {
            std::lock_guard g(m_lock);
            children = m_children;
        }
        for (int fd : children) {
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, k_child_exit_ms) < 0 && errno == EINTR) {
            }
        }
    }

private:
    std::mutex m_lock;
    std::shared_ptr<int> m_writers;
    std::weak_ptr<int> m_watch;
    std::vector<int> m_children;
    std::vector<std::filesystem::path> m_leftovers;
};

} // namespace kestrafin_plugin_host::runtime::detail
