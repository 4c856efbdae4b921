// The shared record of one child: its process id, its pidfd and the exit status once it
// has been noticed. Whoever holds the record keeps the child unreaped.
#pragma once

#include "gw_process/command.hpp"

#include <mutex>
#include <optional>

namespace gw_process::detail {

struct ProcessState {
    ProcessState(pid_t pid, int pidfd) : pid(pid), pidfd(pidfd) {}
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;
    // Reaps the child when it has ended, else hands its pidfd to the background reaper.
    ~ProcessState();

    // Notices the exit without reaping (WNOWAIT); nothing while the child runs.
    std::expected<std::optional<ExitStatus>, ProcessError> poll();

    const pid_t pid;
    const int pidfd;
    std::mutex mutex;
    std::optional<ExitStatus> status; // guarded by mutex
};

// Waits on the process-wide runtime for the child behind `pidfd` to end, reaps it and
// closes the pidfd.
void reap_in_background(int pidfd);

} // namespace gw_process::detail
