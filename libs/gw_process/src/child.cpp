// Exit notice, kill and reaping of started children, all through their pidfd: nothing here
// can touch a process that is not ours, and nothing reaps a child while a handle on it
// (and thus on its process-group id) is alive.
#include "gw_process/command.hpp"

#include "pidfd.hpp"
#include "process_state.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace gw_process {

void enlarge_pipe(asio::posix::stream_descriptor& pipe) {
    constexpr int k_pipe_size = 256 << 10;
    (void)::fcntl(pipe.native_handle(), F_SETPIPE_SZ, k_pipe_size);
}
namespace detail {
namespace {

// waitid on a pidfd (P_PIDFD of the kernel headers, which clash with the C library's).
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

ExitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
    return ExitStatus::signalled(info.si_status, info.si_code == CLD_DUMPED);
}

// Reaps the child if it has ended; true when it is gone.
bool reap_now(int pidfd) {
    siginfo_t info{};
    for (;;) {
        int rc = ::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
        if (rc == 0) return info.si_pid != 0;
        if (errno == EINTR) continue;
        // ECHILD: someone else reaped it already; nothing is left to wait for.
        return true;
    }
}

void wait_then_reap(std::shared_ptr<asio::posix::stream_descriptor> pidfd) {
    pidfd->async_wait(asio::posix::stream_descriptor::wait_read, [pidfd](std::error_code ec) {
        if (reap_now(pidfd->native_handle())) return; // closing the descriptor frees the pidfd
        if (ec) {
            core::log::warn("process", "waiting for a child to reap failed", {{"err", ec.message()}});
            return;
        }
        wait_then_reap(pidfd);
    });
}

} // namespace

ProcessState::~ProcessState() {
    if (reap_now(pidfd)) {
        ::close(pidfd);
        return;
    }
    reap_in_background(pidfd);
}

std::expected<std::optional<ExitStatus>, ProcessError> ProcessState::poll() {
    std::lock_guard lock(mutex);
    if (status) return status;
    siginfo_t info{};
    for (;;) {
        int rc = ::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(ProcessError::from_errno(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status = status_of(info);
    return status;
}

void reap_in_background(int pidfd) {
    try {
        auto descriptor = std::make_shared<asio::posix::stream_descriptor>(core::runtime::io_context(), pidfd);
        wait_then_reap(std::move(descriptor));
    } catch (const std::exception& e) {
        // The runtime could not take the pidfd: keep the child unreaped rather than block.
        core::log::warn("process", "a child could not be handed to the background reaper", {{"err", e.what()}});
    }
}

} // namespace detail

Child::Child(std::shared_ptr<detail::ProcessState> state, bool kill_on_drop)
    : m_state(std::move(state)), m_kill_on_drop(kill_on_drop) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child old(std::move(*this));
        m_state = std::move(other.m_state);
        m_kill_on_drop = other.m_kill_on_drop;
        stdin_pipe = std::move(other.stdin_pipe);
        stdout_pipe = std::move(other.stdout_pipe);
        stderr_pipe = std::move(other.stderr_pipe);
    }
    return *this;
}

Child::~Child() {
    if (!m_state) return;
    if (m_kill_on_drop) {
        auto ended = m_state->poll();
        if (!ended || !*ended) (void)start_kill();
    }
    // Pipes close before the record goes, so the child sees end of input first.
    stdin_pipe.reset();
    stdout_pipe.reset();
    stderr_pipe.reset();
    m_state.reset();
}

std::optional<std::uint32_t> Child::id() const {
    if (!m_state) return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    if (m_state->status) return std::nullopt;
    return static_cast<std::uint32_t>(m_state->pid);
}

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto ended = m_state->poll();
        if (!ended) co_return std::unexpected(ended.error());
        if (*ended) co_return **ended;
        int fd = ::fcntl(m_state->pidfd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) co_return std::unexpected(ProcessError::from_errno(errno));
        asio::posix::stream_descriptor readable(executor, fd);
        auto [ec] = co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ProcessError::os(ec));
    }
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() { return m_state->poll(); }

std::expected<void, ProcessError> Child::start_kill() {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->status) return {};
    }
    if (detail::pidfd_send_signal(m_state->pidfd, SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(ProcessError::from_errno(errno));
    return {};
}

std::shared_ptr<const void> Child::reap_hold() const { return m_state; }

} // namespace gw_process
