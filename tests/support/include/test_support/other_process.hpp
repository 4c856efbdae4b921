// A process this test did not start itself (a tool a plugin ran, a program that started
// again on its own), held by a pidfd from the moment its pid is known. Checking and
// signalling go through that handle, so neither can reach another process that was given
// the same pid after this one ended: with a pid range of a few tens of thousands and many
// tests starting processes at once, a pid is handed out again within seconds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace test_support {

class OtherProcess {
public:
    // Nothing when no process has that pid.
    static std::optional<OtherProcess> open(pid_t pid);
    OtherProcess(OtherProcess&& other) noexcept;
    OtherProcess& operator=(OtherProcess&&) = delete;
    ~OtherProcess();

    pid_t pid() const { return m_pid; }
    // True once it has ended (a zombie has ended).
    bool ended() const;
    // Waits up to `limit` for it to end.
    bool wait_ended(std::chrono::milliseconds limit) const;
    // The signal to this process alone; nothing once it has ended.
    void signal(int signal_number) const;
    // The signal to the process group it leads, while it has not ended: as long as the
    // leader is there, no other group can have its id.
    void signal_group(int signal_number) const;

private:
    OtherProcess(pid_t pid, int fd) : m_pid(pid), m_fd(fd) {}
    pid_t m_pid;
    int m_fd;
};

// Whether no process has `pid`, or it is a zombie. A check by number, for a process the
// test learns of too late to hold: a process that ends while its status is read counts
// as ended (the read fails with ESRCH).
bool pid_ended(pid_t pid);

} // namespace test_support
