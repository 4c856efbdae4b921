// Starting a child as one byte stream.
#include "gw_net/child_pipe.hpp"

#include "core/runtime.hpp"

namespace gw_net {

// Runs a command with its stdin and stdout as the two directions of one byte stream, returning the
// write end apart from the read end, which takes the child with it.
std::expected<std::pair<ChildStdin, ChildPipe>, gw_process::ProcessError> ChildPipe::spawn(
    gw_process::Command command) {
    return spawn(std::move(command), core::runtime::executor());
}

std::expected<std::pair<ChildStdin, ChildPipe>, gw_process::ProcessError> ChildPipe::spawn(
    gw_process::Command command, const asio::any_io_executor& executor) {
    using gw_process::Stdio;
    // With stderr discarded, the child cannot stall on an error pipe that nobody reads.
    command.set_stdin(Stdio::piped()).set_stdout(Stdio::piped()).set_stderr(Stdio::null()).kill_on_drop(true);
    auto child = command.spawn(executor);
    if (!child) return std::unexpected(child.error());
    // Both pipes were just asked for, so they are there.
    ChildStdin input = std::move(*child->stdin_pipe);
    asio::posix::stream_descriptor output = std::move(*child->stdout_pipe);
    gw_process::enlarge_pipe(input);
    gw_process::enlarge_pipe(output);
    // A moved-from optional stays engaged, so both are emptied before the child moves on.
    child->stdin_pipe.reset();
    child->stdout_pipe.reset();
    return std::pair<ChildStdin, ChildPipe>(std::move(input), ChildPipe(std::move(*child), std::move(output)));
}

} // namespace gw_net
