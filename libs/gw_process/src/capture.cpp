// Command capture: four concurrent duties (drain standard output, drain standard error,
// feed standard input, wait for the exit) raced against the deadline.
#include "gw_process/capture.hpp"

#include "core/waits.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <thread>

namespace gw_process {
namespace {

using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

// Calls the kill function once, unless the run ended well first.
class KillGuard {
public:
    // Keeps a reference to the function, so the function must outlive the guard. In `collect` it
    // belongs to a parameter stored in the coroutine frame, which outlives the locals.
    KillGuard(const std::function<void(std::int32_t)>& kill, std::int32_t pid) : m_kill(kill), m_pid(pid) {}
    // A copy would be armed as well and would call the kill function a second time.
    KillGuard(const KillGuard&) = delete;
    KillGuard& operator=(const KillGuard&) = delete;
    // Covers the ways out that never reach an explicit call, such as the coroutine frame being
    // destroyed while it is suspended.
    ~KillGuard() { fire(); }
    void disarm() { m_armed = false; }
    void fire() {
        if (m_armed && m_kill) m_kill(m_pid);
        m_armed = false;
    }

private:
    const std::function<void(std::int32_t)>& m_kill;
    std::int32_t m_pid;
    bool m_armed = true;
};

// Reads a pipe to its end, keeping what fits under the cap: the child must never block on
// a full pipe, whatever it writes.
asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& into, bool& truncated,
                            std::size_t cap) {
    std::array<char, kCaptureReadChunk> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) co_return;
        if (ec) throw std::system_error(ec);
        // With a cap of 10, 8 bytes kept and 5 read, the room is 2: two bytes are appended and the
        // run is marked truncated. Later reads find no room and are dropped, but the loop goes on
        // to the end of the pipe. Output that exactly fills the cap is not truncated.
        std::size_t room = into.size() < cap ? cap - into.size() : 0;
        std::size_t keep = std::min(room, n);
        into.append(buffer.data(), keep);
        if (keep < n) truncated = true;
    }
}

// Writes the whole input and closes the pipe; a child that stopped reading is not an error.
asio::awaitable<void> feed(std::optional<asio::posix::stream_descriptor>& pipe, const std::string& input) {
    // There is no pipe when the caller gave no input, and this duty then ends at once.
    if (!pipe) co_return;
    if (!input.empty()) {
        auto [ec, n] = co_await asio::async_write(*pipe, asio::buffer(input), as_tuple(asio::use_awaitable));
        (void)n;
        if (ec && ec != asio::error::broken_pipe) throw std::system_error(ec);
    }
    // Closing is what gives the child end of file. Without it a child that reads its input to the
    // end would never exit, and the run would last until the deadline.
    pipe.reset();
}

// Turns a failed wait into an exception, so that the joined duties end as they do on a read or
// write error.
asio::awaitable<void> exit_of(Child& child, std::optional<ExitStatus>& status) {
    auto ended = co_await child.wait();
    if (!ended) throw std::system_error(ended.error().code());
    status = *ended;
}

} // namespace

asio::awaitable<std::expected<Captured, ProcessError>> collect(Command command, std::optional<std::string> input,
                                                               CaptureLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    // Without this, the first co_await after a cancellation would throw, and the code after the
    // race could not run its own handling.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;

    // Replaces whatever the command had set for its two output streams. Killing on drop covers a
    // run abandoned while the child still runs.
    command.set_stdout(Stdio::piped()).set_stderr(Stdio::piped()).kill_on_drop(true);
    if (input) command.set_stdin(Stdio::piped());
    auto started = command.spawn(executor);
    if (!started) co_return std::unexpected(started.error());
    Child child = std::move(*started);

    // Taken before any wait, because the child no longer gives its id once its status has been
    // collected.
    const auto pid = static_cast<std::int32_t>(child.id().value_or(0));
    // Declared after `child` and so destroyed before it: the kill function runs while the handle
    // is still held.
    KillGuard guard(limits.kill, pid);

    std::optional<Clock::time_point> deadline;
    const auto now = Clock::now();
    // Compares with the time left on the clock instead of adding first, which could overflow. The
    // default limit is larger than what is left, so it sets no deadline.
    if (limits.deadline <= Clock::time_point::max() - now) {
        deadline = now + std::chrono::duration_cast<Clock::duration>(limits.deadline);
    }

    Captured captured;
    bool out_truncated = false;
    bool err_truncated = false;
    std::optional<ExitStatus> status;
    std::optional<ProcessError> failure;
    // Has to be a named object: `feed` keeps a reference and starts only when awaited, when a
    // temporary from the statement building `all` would be gone.
    const std::string no_input;
    try {
        // The duties must overlap: a child blocked on a full error pipe would never finish its
        // standard output. The group succeeds only when all four have, and the first exception
        // cancels the others.
        auto all = drain(*child.stdout_pipe, captured.stdout, out_truncated, limits.max_bytes) &&
                   drain(*child.stderr_pipe, captured.stderr, err_truncated, limits.max_bytes) &&
                   feed(child.stdin_pipe, input ? *input : no_input) && exit_of(child, status);
        if (deadline) {
            asio::steady_timer timer(executor, *deadline);
            auto race = std::move(all) || timer.async_wait(asio::use_awaitable);
            auto winner = co_await std::move(race);
            // Index 1 is the timer, the second operand. The duties return nothing themselves;
            // their results arrive through the references passed to them.
            if (winner.index() == 1) failure = ProcessError::timed_out("process deadline exceeded");
        } else {
            co_await std::move(all);
        }
    } catch (const std::system_error& e) {
        failure = ProcessError::os(e.code());
    }

    if (!failure) {
        // Must come before the return, or the guard would signal the id of a child that has
        // already ended. The status is set here, because the group cannot succeed without
        // `exit_of`.
        guard.disarm();
        captured.status = *status;
        captured.truncated = out_truncated || err_truncated;
        co_return captured;
    }
    // The caller gave up: the guard and the child's handle kill, the runtime reaps.
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::unexpected(*failure);

    // The whole tree is signalled before the child is waited for, while its id is still its own.
    // Results of the clean-up are ignored so that the caller gets the first failure.
    guard.fire();
    (void)child.start_kill();
    (void)co_await child.wait();
    co_return std::unexpected(*failure);
}

// Not a coroutine itself: GCC 12 may destroy twice the argument temporaries of a call
// that shares a full-expression with co_await.
asio::awaitable<std::expected<Captured, ProcessError>> output_with_input(Command command,
                                                                         std::optional<std::string> input,
                                                                         CaptureLimits limits) {
    return collect(std::move(command), std::move(input), std::move(limits));
}

std::expected<Captured, ProcessError> output_sync(Command command, std::optional<std::string> input,
                                                  CaptureLimits limits) {
    // Empty means that no outcome was delivered, which is different from an outcome holding an
    // error.
    std::optional<std::expected<Captured, ProcessError>> result;
    try {
        // Capturing by reference is sound because the thread is joined before this function's
        // locals go away.
        std::thread collector([&] {
            try {
                asio::io_context io(1);
                asio::co_spawn(io, collect(std::move(command), std::move(input), std::move(limits)),
                               [&](std::exception_ptr error, std::expected<Captured, ProcessError> outcome) {
                                   // An exception that escapes the coroutine leaves the result
                                   // empty, which ends in the panicked error below.
                                   if (!error) result = std::move(outcome);
                               });
                io.run();
            } catch (const std::system_error& e) {
                // Keeps an outcome that was already delivered before the exception.
                if (!result) result = std::unexpected(ProcessError::os(e.code()));
            } catch (...) {
            }
        });
        // After the join the result can be read without a lock.
        collector.join();
    } catch (const std::system_error& e) {
        // The collector thread could not be started.
        return std::unexpected(ProcessError::os(e.code()));
    }
    if (!result) return std::unexpected(ProcessError::other("process collector panicked"));
    return std::move(*result);
}

} // namespace gw_process
