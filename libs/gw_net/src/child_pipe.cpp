// Starting a child as one byte stream.
#include "gw_net/child_pipe.hpp"

#include "core/runtime.hpp"

#include <fcntl.h>

namespace gw_net {
namespace {

// A larger pipe is a wish: past the user's share of pipe memory the system refuses it, and
// the pipe keeps its default size. The size counts against that share at once, whether
// the pipe fills or not, and once the share is spent every new pipe of the user gets two
// pages only: 256 KiB moves a bulk transfer as fast as 1 MiB did and leaves four times as
// many connections within the share.
constexpr int k_pipe_size = 256 << 10;

void enlarge(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, k_pipe_size); }

} // namespace

std::expected<std::pair<ChildStdin, ChildPipe>, gw_process::ProcessError> ChildPipe::spawn(
    gw_process::Command command) {
    return spawn(std::move(command), core::runtime::executor());
}

std::expected<std::pair<ChildStdin, ChildPipe>, gw_process::ProcessError> ChildPipe::spawn(
    gw_process::Command command, const asio::any_io_executor& executor) {
    using gw_process::Stdio;
    command.set_stdin(Stdio::piped()).set_stdout(Stdio::piped()).set_stderr(Stdio::null()).kill_on_drop(true);
    auto child = command.spawn(executor);
    if (!child) return std::unexpected(child.error());
    // Both pipes were just asked for, so they are there.
    ChildStdin input = std::move(*child->stdin_pipe);
    asio::posix::stream_descriptor output = std::move(*child->stdout_pipe);
    enlarge(input.native_handle());
    enlarge(output.native_handle());
    child->stdin_pipe.reset();
    child->stdout_pipe.reset();
    return std::pair<ChildStdin, ChildPipe>(std::move(input), ChildPipe(std::move(*child), std::move(output)));
}

} // namespace gw_net
