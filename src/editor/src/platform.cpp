// Finding an editor's command and starting it detached, watched for its first seconds.
#include "editor/platform.hpp"

#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "core/utf8.hpp"
#include "platform/unix/data_dir.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <variant>

namespace platform::unix::editor {

namespace {

// The most bytes of a started editor's standard error kept for its refusal text.
constexpr std::size_t k_stderr_cap = 65'536;

// A non-zero exit is still a value of this type; the error side of Outcome stands for a wait that
// itself failed.
struct Exited {
    gw_process::ExitStatus status;
    std::string stderr_text;
};
using Outcome = std::expected<Exited, gw_process::ProcessError>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Bytes past the cap are dropped without an error, so the caller can go on reading and the child
// never blocks on a full pipe. With 65,000 bytes held and 4,096 more read, 536 are added and the
// rest are lost.
void keep(std::string& into, const char* data, std::size_t n) {
    if (into.size() < k_stderr_cap) into.append(data, std::min(n, k_stderr_cap - into.size()));
}

// Waits for the child to exit while collecting its standard error, then sends the outcome
// (nobody may be listening any more). The child is reaped when this task lets it go.
asio::awaitable<void> watch(gw_process::Child child, core::OneshotSender<Outcome> outcome) {
    std::string err;
    std::optional<asio::posix::stream_descriptor> pipe = std::move(child.stderr_pipe);
    std::optional<std::expected<gw_process::ExitStatus, gw_process::ProcessError>> status;
    // Each turn races a read of standard error against the child's exit, and only the exit ends
    // the loop. When the pipe ends first it is dropped, and the next turn waits for the exit
    // alone.
    while (!status) {
        auto read = [&]() -> asio::awaitable<std::optional<int>> {
            char buf[4096];
            for (;;) {
                auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf),
                                                              asio::experimental::as_tuple(asio::use_awaitable));
                keep(err, buf, n);
                // The bytes are kept before this check, so a read that is cancelled after
                // delivering some loses none of them.
                if (ec == asio::error::operation_aborted) co_return std::nullopt;
                if (ec) co_return 0;
            }
        };
        auto wait = [&]() -> asio::awaitable<std::optional<int>> {
            auto ended = co_await child.wait();
            // An aborted wait must leave status unset, because the loop takes any value there,
            // even an error, as the end of the child.
            if (!ended && ended.error().code() == asio::error::operation_aborted) co_return std::nullopt;
            status = std::move(ended);
            co_return 1;
        };
        std::vector<asio::awaitable<std::optional<int>>> branches;
        if (pipe) branches.push_back(read());
        branches.push_back(wait());
        auto done = co_await core::select(std::move(branches));
        // The read branch reports 0 when the pipe ended or failed, the exit branch 1. Keeping an
        // ended pipe would make the next read finish at once, over and over.
        for (const auto& d : done)
            if (d.value == 0) pipe.reset();
    }
    if (pipe) {
        // What the child wrote before it ended is still in the pipe.
        std::error_code ec;
        // A process started by the child may still hold the write end open, and a blocking read
        // would then wait for it. Non-blocking, the drain stops at the first error, be it the end
        // of input or "would block".
        pipe->non_blocking(true, ec);
        char buf[4096];
        while (!ec) {
            std::size_t n = pipe->read_some(asio::buffer(buf), ec);
            keep(err, buf, n);
        }
    }
    // A failed wait sends its error alone, and the text collected so far is dropped.
    Outcome sent = *status ? Outcome(Exited{**status, std::move(err)}) : Outcome(std::unexpected(status->error()));
    (void)std::move(outcome).send(std::move(sent));
}

} // namespace

// A failed spawn is reported at once. After that the first of two events decides: the child's
// outcome or the end of the window. Outliving the window counts as started, as does an exit with
// success inside it, while a failed wait or an unsuccessful exit inside it becomes the error text.
asio::awaitable<std::expected<void, std::string>> run_detached(gw_process::Command command,
                                                               ::editor::LaunchTiming timing) {
    const std::string shown = core::utf8::lossy(command.program());
    auto child = command.spawn(core::runtime::executor());
    if (!child) co_return std::unexpected("could not run " + shown + ": " + child.error().text());
    auto [sender, receiver] = core::oneshot<Outcome>();
    // The watcher is spawned, not awaited, so it goes on emptying standard error and waiting for
    // the child after this function has returned.
    core::runtime::spawn(watch(std::move(*child), std::move(sender)));

    // Nothing: the window passed or the watcher went without an outcome.
    using Waited = std::optional<Outcome>;
    // The outer optional is empty when the branch was cancelled, the inner one when the watcher
    // went without sending.
    auto outcome = [&receiver]() -> asio::awaitable<std::optional<Waited>> {
        auto got = co_await receiver.receive();
        if (got) co_return Waited(std::move(*got));
        if (got.error() == core::WaitError::cancelled) co_return std::nullopt;
        co_return Waited();
    };
    auto window = [window = timing.window]() -> asio::awaitable<std::optional<Waited>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, window);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return Waited();
    };
    std::vector<asio::awaitable<std::optional<Waited>>> branches;
    branches.push_back(outcome());
    branches.push_back(window());
    auto done = co_await core::select(std::move(branches));
    // An empty inner value covers both the passed window and a lost watcher, and neither is held
    // against the editor.
    if (done.empty() || !done.front().value) co_return std::expected<void, std::string>{};
    const Outcome& ended = *done.front().value;
    if (!ended) co_return std::unexpected(shown + " failed: " + ended.error().text());
    if (ended->status.success()) co_return std::expected<void, std::string>{};
    std::string text = trimmed(core::utf8::lossy(ended->stderr_text));
    // An editor that fails without a word, or prints only white space, still gets a text made from
    // its exit status.
    if (text.empty()) text = shown + " failed (" + ended->status.text() + ")";
    co_return std::unexpected(std::move(text));
}

} // namespace platform::unix::editor

namespace platform::unix::linux::editor {

// The names form the outer loop, so an earlier name found in the last directory wins over a later
// name found in the first one.
std::optional<std::filesystem::path> editor_location(std::span<const std::string_view> commands) {
    std::vector<std::filesystem::path> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        for (;;) {
            auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            // An empty entry stands for the current directory, so "/usr/bin::/bin" gives three
            // places with that directory in the middle. A trailing colon or an empty PATH adds it
            // too, while an unset PATH adds nothing.
            if (entry.empty()) {
                std::error_code ec;
                auto cwd = std::filesystem::current_path(ec);
                dirs.push_back(ec ? std::filesystem::path(".") : cwd);
            } else {
                dirs.emplace_back(entry);
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // This comes last, so for the same name a match on PATH is preferred.
    if (auto home = platform::unix::find_home_dir()) dirs.push_back(*home / ".local" / "bin");
    for (std::string_view name : commands) {
        for (const auto& dir : dirs) {
            auto candidate = dir / name;
            std::error_code ec;
            // With the error code overload, a missing or unreadable directory is passed over
            // instead of throwing. Links are followed, so a link to a regular file matches.
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
    }
    return std::nullopt;
}

asio::awaitable<std::expected<void, std::string>> editor_launch(const std::filesystem::path& program,
                                                                std::string argument, ::editor::LaunchTiming timing) {
    gw_process::Command command(program.string());
    // Standard error must be piped, since run_detached takes the refusal text from it. The
    // separate process group keeps signals meant for this program's group, such as a Ctrl-C in its
    // terminal, from reaching the editor.
    command.arg(std::move(argument))
        .set_stdin(gw_process::Stdio::null())
        .set_stdout(gw_process::Stdio::null())
        .set_stderr(gw_process::Stdio::piped())
        .new_process_group(true)
        .kill_on_drop(false);
    co_return co_await platform::unix::editor::run_detached(std::move(command), timing);
}

} // namespace platform::unix::linux::editor
