// A spawned child process used as one byte stream: what the program writes goes to the
// child's standard input, what it reads comes from the child's standard output. The
// reading half owns the child; the child's standard error goes to the null device. Both
// pipes hold 256 KiB (four times the default), so that a bulk transfer crosses to and
// from the child in few turns.
#pragma once

#include "gw_process/command.hpp"
#include "gw_process/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <expected>
#include <utility>

namespace gw_net {

// The writing half: the child's standard input. Dropping it only closes that input, so
// the child reads end of input.
using ChildStdin = asio::posix::stream_descriptor;

// The reading half (an Asio AsyncReadStream over the child's standard output). A read
// after the child has exited and its output is drained is end of stream, not an error.
// Dropping it kills the child if it still runs (SIGKILL); the process-wide runtime reaps
// it in the background. The two halves may be used from two tasks at once.
class ChildPipe {
public:
    using executor_type = asio::any_io_executor;

    // Starts `command` with standard input and output piped and standard error on the null
    // device, its pipes bound to `executor` (the process-wide runtime when not given).
    // Fails with the operating system's error when the child cannot be started (no such
    // program on PATH, ...); nothing is left running then.
    [[nodiscard]] static std::expected<std::pair<ChildStdin, ChildPipe>, gw_process::ProcessError> spawn(
        gw_process::Command command);
    [[nodiscard]] static std::expected<std::pair<ChildStdin, ChildPipe>, gw_process::ProcessError> spawn(
        gw_process::Command command, const asio::any_io_executor& executor);

    ChildPipe(ChildPipe&&) noexcept = default;
    ChildPipe& operator=(ChildPipe&&) noexcept = default;

    executor_type get_executor() { return m_stdout.get_executor(); }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return m_stdout.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    // Waits until the output can be read (or has ended), for a caller that reads the
    // descriptor itself (splice).
    template <class WaitToken>
    auto async_wait(asio::posix::stream_descriptor::wait_type what, WaitToken&& token) {
        return m_stdout.async_wait(what, std::forward<WaitToken>(token));
    }
    int native_handle() { return m_stdout.native_handle(); }

    // The child's process id while its exit has not been collected.
    std::optional<std::uint32_t> id() const { return m_child.id(); }

private:
    ChildPipe(gw_process::Child child, asio::posix::stream_descriptor out)
        : m_child(std::move(child)), m_stdout(std::move(out)) {}

    // Declared first so that it goes last: the output closes before the child is killed.
    gw_process::Child m_child;
    asio::posix::stream_descriptor m_stdout;
};

} // namespace gw_net
