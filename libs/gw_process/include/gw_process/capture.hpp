// Runs one child to its end under a deadline, optionally feeding its standard input, and
// captures standard output and standard error up to a byte cap each. On a deadline, an
// input/output error or an abandoned run the child is killed (with its whole tree when
// the caller passes a kill function) and reaped, so no run can hang its caller or fill
// its memory.
#pragma once

#include "gw_process/command.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace gw_process {

struct CaptureLimits {
    // The most bytes kept of standard output, and separately of standard error.
    std::size_t max_bytes = 0;
    // Called with the child's process id when the run fails or is abandoned; meant to kill
    // the child's whole process tree.
    std::function<void(std::int32_t)> kill;
    // The longest the run may take, from the start of the process. A value so large that
    // now plus it overflows means no deadline.
    std::chrono::nanoseconds deadline = std::chrono::nanoseconds::max();
};

struct Captured {
    std::string stdout; // the first max_bytes of standard output
    std::string stderr; // the first max_bytes of standard error
    ExitStatus status;
    bool truncated = false; // bytes of either stream were read and dropped at the cap
};

// Bytes read from a pipe at a time.
inline constexpr std::size_t kCaptureReadChunk = 8192;

// The shared body of both entry points. Makes standard output and standard error pipes
// (and standard input too when `input` is present, even empty), starts the command and
// runs it until both output pipes reach end of file and the child has exited.
// Fails with the start error (no kill function is called then), kind timed_out "process
// deadline exceeded", or the read/write/wait error; after the start every failure calls
// the kill function, kills and reaps the child. Absent input leaves standard input as the
// command has it.
[[nodiscard]] asio::awaitable<std::expected<Captured, ProcessError>> collect(Command command,
                                                                             std::optional<std::string> input,
                                                                             CaptureLimits limits);

// For callers on an asynchronous runtime: waits without blocking the thread.
[[nodiscard]] asio::awaitable<std::expected<Captured, ProcessError>> output_with_input(Command command,
                                                                                       std::optional<std::string> input,
                                                                                       CaptureLimits limits);

// For callers on plain threads (also a runtime worker): blocks until the run is over. The
// run goes on one collector thread with a private single-threaded runtime, joined before
// returning; an unrecoverable failure there is kind other "process collector panicked".
[[nodiscard]] std::expected<Captured, ProcessError> output_sync(Command command, std::optional<std::string> input,
                                                                CaptureLimits limits);

} // namespace gw_process
