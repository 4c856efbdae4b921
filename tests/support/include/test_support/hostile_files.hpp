// What a broken or hostile data directory may hold where the program expects one of its
// small files: a FIFO nobody writes to (a blocking open or read waits for ever), a
// symbolic link to /dev/zero (a read never ends) and a sparse regular file larger than any
// such file may be. `run_bounded` runs a reader of such a file in a forked child that is
// stopped after a time limit and, outside sanitizer builds, may not grow its heap past
// 1 GiB, so that a reader that blocks or reads without end fails its test, quickly, instead
// of hanging it or filling the machine's memory.
#pragma once

#include "test_support/forked.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

enum class HostileFile { fifo, dev_zero_link, oversized };

inline constexpr HostileFile k_hostile_files[] = {HostileFile::fifo, HostileFile::dev_zero_link, HostileFile::oversized};

inline std::string_view describe(HostileFile kind) {
    switch (kind) {
    case HostileFile::fifo: return "a FIFO";
    case HostileFile::dev_zero_link: return "a link to /dev/zero";
    case HostileFile::oversized: return "an oversized sparse file";
    }
    return "?";
}

// Puts a file of the kind at `path`, replacing whatever is there (parents are created);
// `oversized_bytes` is the size of the sparse file.
inline void make_hostile_file(const std::filesystem::path& path, HostileFile kind, std::uint64_t oversized_bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove_all(path);
    switch (kind) {
    case HostileFile::fifo:
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        return;
    case HostileFile::dev_zero_link:
        std::filesystem::create_symlink("/dev/zero", path);
        return;
    case HostileFile::oversized: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("open failed");
        int rc = ::ftruncate(fd, static_cast<off_t>(oversized_bytes));
        ::close(fd);
        if (rc != 0) throw std::runtime_error("ftruncate failed");
        return;
    }
    }
}

// For a reader that cannot run in a child (it holds a database connection): while it
// lives, a reader that has blocked on the FIFO at `fifo` for `limit` is let go, by
// opening the FIFO's other end and closing it again, so that the test fails on what the
// reader then returns instead of hanging. `fired` tells whether it had to.
class FifoWatchdog {
public:
    FifoWatchdog(std::filesystem::path fifo, std::chrono::milliseconds limit)
        : m_thread([this, fifo = std::move(fifo), limit] {
              std::unique_lock lock(m_mutex);
              if (m_wake.wait_for(lock, limit, [this] { return m_done; })) return;
              m_fired = true;
              int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
          }) {}
    ~FifoWatchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    bool fired() {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

// Outside sanitizer builds (whose shadow memory the limit would refuse), keeps this
// process's heap within 1 GiB, so that a read without end fails quickly.
inline void limit_heap() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KF_HOSTILE_FILES_ASAN 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(KF_HOSTILE_FILES_ASAN)
    rlimit heap{1ull << 30, 1ull << 30};
    ::setrlimit(RLIMIT_DATA, &heap);
#endif
}

// Runs `body` in a forked child and returns the text it returned, or "did not return within
// <n> s" when the limit stopped it, or "ended on signal <n>" / "ended with status <n>".
// The child only runs `body` on its own thread: `body` must not wait for the parent's
// threads (the runtime's pools are not in the child), and under AddressSanitizer no other
// thread of the parent may be starting or allocating when it is called (the child would
// inherit the allocator's lock held).
inline std::string run_bounded(std::chrono::seconds limit, const std::function<std::string()>& body) {
    auto done = run_forked([&](std::string& out) {
        limit_heap();
        ::alarm(static_cast<unsigned>(limit.count()));
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        return 0;
    });
    const int status = done.status;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        return "did not return within " + std::to_string(limit.count()) + " s";
    if (WIFSIGNALED(status)) return "ended on signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "ended with status " + std::to_string(WEXITSTATUS(status));
    return done.text;
}

} // namespace test_support
