/*
 * Follows a process, which need not be a child, through a pidfd that keeps naming the same process
 * even when its number is used again. Opening yields the handle, polling it tells whether the
 * process has ended, and a signal goes through it. A moved-from handle holds no descriptor, so it
 * counts as ended and signals nothing.
 */
#include "test_support/other_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace test_support {

std::optional<OtherProcess> OtherProcess::open(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    if (fd < 0) return std::nullopt;
    return OtherProcess(pid, fd);
}

OtherProcess::OtherProcess(OtherProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)), m_fd(std::exchange(other.m_fd, -1)) {}

OtherProcess::~OtherProcess() {
    if (m_fd >= 0) ::close(m_fd);
}

bool OtherProcess::ended() const { return wait_ended(std::chrono::milliseconds(0)); }

bool OtherProcess::wait_ended(std::chrono::milliseconds limit) const {
    if (m_fd < 0) return true;
    pollfd p{m_fd, POLLIN, 0};
    // A pidfd becomes readable when its process ends.
    int rc;
    while ((rc = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    return rc > 0;
}

void OtherProcess::signal(int signal_number) const {
    if (m_fd >= 0) (void)::syscall(SYS_pidfd_send_signal, m_fd, signal_number, nullptr, 0u);
}

void OtherProcess::signal_group(int signal_number) const {
    // A negative number names a process group, here the one the held process leads. Once that
    // process has ended nothing is sent, since kill() goes by number.
    if (m_fd >= 0 && !ended()) (void)::kill(-m_pid, signal_number);
}

bool pid_ended(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return true;
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    // The program name in parentheses may itself hold a ')', so the state is looked for after the
    // last one: "7 (a) b) Z 1" gives "Z".
    const auto paren = text.rfind(')');
    return paren == std::string_view::npos || text.substr(paren + 2, 1) == "Z";
}

} // namespace test_support
