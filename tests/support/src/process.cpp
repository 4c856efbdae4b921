// Test processes through posix_spawn; output read by a thread until end of file.
#include "test_support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {

std::unique_ptr<Process> Process::start(std::vector<std::string> argv, std::vector<std::string> env) {
    int fds[2];
    // Close-on-exec keeps both ends out of the started program; the copies made on 1 and 2 below
    // do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (auto& extra : env) {
        // The name is cut with its '=', so "A=1" replaces "A=0" but leaves "AB=0" alone.
        auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment, [&](const std::string& have) { return have.starts_with(name); });
        environment.push_back(extra);
    }
    // These pointers lead into argv and environment, so neither may change before posix_spawn
    // returns.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::unique_ptr<Process> p(new Process());
    // No PATH search takes place, so argv[0] must be a path. The error number is the return value,
    // not errno.
    int rc = ::posix_spawn(&p->m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    int fd = fds[0];
    // The thread holds the object's plain address, which stays the same when the unique_ptr is
    // moved.
    p->m_reader = std::thread([raw = p.get(), fd] { raw->read_output(fd); });
    return p;
}

Process::~Process() {
    // Once a status is stored the child has been reaped and its pid may name another process, so
    // it is not killed here. A child still unreaped is killed and waited for, leaving no zombie.
    if (!m_status && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    // Joined after the kill: the child's end of the pipe must be closed before the reader can meet
    // end of file.
    if (m_reader.joinable()) m_reader.join();
}

// Body of the reader thread, which owns fd. Bytes gather in m_partial and become a line when their
// newline arrives: "ab\nc" stores "ab" and keeps "c" for the next read. Changes are made under
// m_mutex and announced through m_cv.
void Process::read_output(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(m_mutex);
        m_partial.append(buf, static_cast<std::size_t>(n));
        std::size_t at;
        while ((at = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, at));
            m_partial.erase(0, at + 1);
        }
        m_cv.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(m_mutex);
    // Text after the last newline counts as a line too.
    if (!m_partial.empty()) m_lines.push_back(std::move(m_partial));
    m_eof = true;
    m_cv.notify_all();
}

// Hands out each line once, m_taken being the index of the next. Lines still waiting at end of
// file come out first; nullopt means that the limit passed or that the output is used up.
std::optional<std::string> Process::next_line(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, limit, [&] { return m_taken < m_lines.size() || m_eof; })) return std::nullopt;
    if (m_taken < m_lines.size()) return m_lines[m_taken++];
    return std::nullopt;
}

// Lines that do not match are consumed as well, so a later call cannot find them. The limit covers
// the whole search, not each line.
std::optional<std::string> Process::wait_for(std::string_view text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = next_line(left);
        if (!line) return std::nullopt;
        if (line->find(text) != std::string::npos) return line;
    }
}

// Looks at taken and untaken lines alike; a line that holds the text twice counts once.
std::size_t Process::count(std::string_view text) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& l : m_lines) n += l.find(text) != std::string::npos;
    return n;
}

// Counts as count() does and consumes nothing.
bool Process::wait_for_count(std::string_view text, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] {
        std::size_t have = 0;
        for (const auto& l : m_lines) have += l.find(text) != std::string::npos;
        return have >= n;
    });
}

std::string Process::output() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& l : m_lines) out += l + "\n";
    return out + m_partial;
}

// Sends nothing once wait() has stored a status, because the pid is then free for reuse.
void Process::signal(int signal_number) const {
    if (!m_status && m_pid > 0) ::kill(m_pid, signal_number);
}

// Asks every 5 ms without blocking, and at least once even with a limit of 0. An exit gives its
// code, a death by signal 128 plus the signal, so SIGKILL (9) gives 137. The status is kept
// because a child can be reaped only once.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    if (m_status) return m_status;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Let the reader drain what the program wrote before it ended. A process it
            // left behind may hold the pipe open, so the wait for the end of output is
            // short and ends at the deadline at the latest.
            auto drained = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
            std::unique_lock lock(m_mutex);
            m_cv.wait_until(lock, drained, [&] { return m_eof; });
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace test_support
