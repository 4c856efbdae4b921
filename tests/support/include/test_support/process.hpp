// A program started by a test, with its standard output and standard error read line by
// line on a thread of its own, so a test can wait for what the program says, signal it,
// and collect its exit status. The program is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class Process {
public:
    // Starts `argv[0]` (a path) with the arguments and the test's environment plus `env`
    // ("NAME=value" each). Throws std::runtime_error when it cannot be started.
    static std::unique_ptr<Process> start(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~Process();  // SIGKILL when still running, then reaps it
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }

    // The next output line not yet taken, waiting up to `limit`; nothing at the end of
    // output or when the time is up.
    std::optional<std::string> next_line(std::chrono::milliseconds limit);
    // Takes lines until one contains `text` and returns it.
    std::optional<std::string> wait_for(std::string_view text, std::chrono::milliseconds limit);
    // How many lines so far (taken or not) contain `text`.
    std::size_t count(std::string_view text) const;
    // Waits until `count(text)` reaches `n`.
    bool wait_for_count(std::string_view text, std::size_t n, std::chrono::milliseconds limit) const;
    // Everything the program wrote so far.
    std::string output() const;

    void signal(int signal_number) const;
    // The exit status (or 128 + signal) once it has ended within `limit`, after the reader
    // has read its output to the end (waiting at most a second more for that, since a
    // process it left behind may keep the output open).
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    Process() = default;
    void read_output(int fd);

    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::size_t m_taken = 0;
    std::string m_partial;
    bool m_eof = false;
};

} // namespace test_support
