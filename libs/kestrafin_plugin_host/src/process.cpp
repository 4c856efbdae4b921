// Plugin process launch: the data directory, the rebuilt environment, the new session and
// its process tree, the tasks that wait for the exit and copy standard error into the log,
// and the entry checks.
#include "kestrafin_plugin_host/process.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "gw_sys/unix/executable.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrafin_plugin_host::process {
namespace {

using Code = PluginCallErrorCode;
namespace fs = std::filesystem;

// The false is the retryable flag: a bad entry or file stays bad until the package itself changes,
// unlike the errors of unavailable below, which pass true.
PluginCallError invalid(std::string message) {
    return PluginCallError::make(Code::InvalidArgument, false, std::move(message));
}

// The entry as messages show it: in double quotes, with backslash escapes for quotes,
// backslashes and control characters (the log's own quoting).
std::string debug_quoted(std::string_view text) { return core::log::quoted(text); }

// One standard-error line as it is logged: invalid sequences replaced, secrets masked,
// then cut to its first 2,000 characters.
void log_stderr_line(std::string_view bytes, const SpawnRequest& request) {
    // Order matters here: the text is made valid UTF-8 first, then redacted as a whole, and only
    // then cut. Cutting first could split a secret at the limit, and its first part would no
    // longer be recognised and masked.
    std::string text = core::utf8::lossy(bytes);
    if (request.redact) text = request.redact(std::move(text));
    std::string shown(channel::truncate(text, k_stderr_chars));
    core::log::info(k_log_target, fmt::format("stderr: {}", shown),
                    {{"plugin", request.plugin_id}, {"generation", request.generation}});
}

// Copies standard error into the log line by line until it ends or a read fails. A line
// longer than the limit is logged from what is held of it and the rest of it, up to its
// line feed, is read and dropped without being held, so a plugin's long console line never
// closes the pipe under it.
asio::awaitable<void> copy_stderr(asio::posix::stream_descriptor pipe, SpawnRequest request) {
    // Both line and skipping live across reads, since one console line may arrive in many pieces.
    // The pipe and the request are parameters by value, so the coroutine owns them after
    // spawn_plugin has returned.
    std::array<char, k_stderr_buffer> buffer;
    std::string line;
    bool skipping = false;  // inside the rest of an over-long line
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        // The end of the pipe arrives as an error code, not as an exception. A last line without a
        // line feed is still logged, unless it is the tail of an over-long line whose start was
        // logged already.
        if (ec || n == 0) {
            if (!skipping && !line.empty()) log_stderr_line(line, request);
            co_return;
        }
        std::string_view data(buffer.data(), n);
        // One read may hold several lines, the end of one or the middle of one; each pass takes
        // the bytes up to the next feed and drops the feed with them.
        while (!data.empty()) {
            auto newline = data.find('\n');
            std::string_view part = data.substr(0, newline);
            data.remove_prefix(newline == std::string_view::npos ? data.size() : newline + 1);
            if (!skipping) {
                // One byte over the limit may still be the carriage return before the feed.
                std::size_t room = k_stderr_line_limit + 1 - line.size();
                // The line never grows past the limit plus one, so room can't wrap below zero.
                // With a limit of 4, "abcd\r" is held: a feed opening the next read completes
                // "abcd", while an "x" there finds room 0 and makes the line over-long.
                line.append(part.substr(0, room));
                if (part.size() > room || (newline == std::string_view::npos && line.size() > k_stderr_line_limit &&
                                           line.back() != '\r')) {
                    line.resize(std::min(line.size(), k_stderr_line_limit));
                    log_stderr_line(line, request);
                    line.clear();
                    skipping = true;
                }
            }
            if (newline == std::string_view::npos) break;
            // This feed ends a line whose start was logged when it passed the limit, so it
            // switches skipping off without logging the line a second time.
            if (skipping) {
                skipping = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Reached by a line one byte over the limit whose feed came in the same read: with a
            // limit of 4, "abcde\n" fits the room of 5 and is cut to "abcd" here.
            if (line.size() > k_stderr_line_limit) line.resize(k_stderr_line_limit);
            log_stderr_line(line, request);
            line.clear();
        }
    }
}

// Owns the child until it ends and sends one text. A failed wait sends a text as well, so whoever
// awaits ChildProcess::exited gets an answer in both cases.
asio::awaitable<void> wait_for_exit(gw_process::Child child, core::WatchSender<std::optional<std::string>> exit) {
    auto status = co_await child.wait();
    exit.send(status ? exit_description(*status) : fmt::format("wait failed: {}", status.error().text()));
}

} // namespace

// A status without an exit code is taken to carry a signal, which is read without a check. Code 3
// gives "exit status: 3"; an end by signal 9 gives a text that starts with "signal: 9".
std::string exit_description(const gw_process::ExitStatus& status) {
    if (auto code = status.code()) return fmt::format("exit status: {}", *code);
    std::string text = fmt::format("signal: {}", *status.signal());
    if (auto name = status.signal_name()) text += fmt::format(" ({})", *name);
    if (status.core_dumped()) text += " (core dumped)";
    return text;
}

PluginCallError unavailable(std::string_view label, const std::error_code& error) {
    return PluginCallError::make(Code::Unavailable, true, fmt::format("{}: {}", label, core::io_error_text(error)));
}

// Waits on a copy of the receiver, so the method can be const and each caller keeps its own mark
// of what it has seen.
asio::awaitable<std::string> ChildProcess::exited() const {
    auto exit = m_exit;
    for (;;) {
        // Looked at before waiting: an exit that was sent before this call is returned at once
        // instead of waiting for a change that won't come.
        if (auto description = exit.get_and_mark_seen()) co_return *description;
        auto changed = co_await exit.changed();
        // The sender is gone. A text sent just before that is still picked up; "exited" is the
        // answer when there was none.
        if (!changed) {
            if (auto description = exit.get()) co_return *description;
            co_return std::string("exited");
        }
    }
}

// The list may hold a name more than once, and spawn_plugin sets the pairs in this order, so a
// later pair is set after an earlier one. The request's own pairs therefore come after the default
// PATH but before the plugin's id and generation.
std::vector<std::pair<std::string, std::string>> plugin_environment(
    const SpawnRequest& request, const std::function<const char*(const char*)>& getenv) {
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back("PATH", std::string(k_default_path));
    for (const auto& pair : request.env) env.push_back(pair);
    env.emplace_back("KESTRAFIN_PLUGIN_ID", request.plugin_id);
    env.emplace_back("KESTRAFIN_PLUGIN_GENERATION", std::to_string(request.generation));
    for (const char* name : {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "TZ"}) {
        // A variable that isn't set is left out rather than passed as an empty string, which
        // programs may treat differently.
        if (const char* value = getenv(name)) env.emplace_back(name, value);
    }
    // Comes last, so the host's PATH is set after both the default and a PATH in request.env; a
    // host without PATH leaves those as they are.
    if (request.inherit_path) {
        if (const char* value = getenv("PATH")) env.emplace_back("PATH", value);
    }
    return env;
}

std::expected<Spawned, PluginCallError> spawn_plugin(gw_process::Command command, const SpawnRequest& request) {
    std::error_code ec;
    // The folder is also the child's working directory, so it has to exist before the spawn. One
    // that exists already is no error.
    fs::create_directories(request.data_dir, ec);
    if (ec) return std::unexpected(unavailable("plugin data directory", ec));
    (void)::chmod(request.data_dir.c_str(), 0700);

    // Starts from nothing, so the host's variables reach the plugin only through the list that
    // plugin_environment builds.
    command.env_clear();
    for (auto& [name, value] : plugin_environment(request, [](const char* name) { return std::getenv(name); }))
        command.env(name, value);
    command.current_dir(request.data_dir);
    command.set_stdin(gw_process::Stdio::piped());
    command.set_stdout(gw_process::Stdio::piped());
    command.set_stderr(gw_process::Stdio::piped());
    gw_sys::unix::process::new_session(command);

    auto child = command.spawn(core::runtime::io_context().get_executor());
    if (!child) {
        std::string label = fmt::format("starting {}", request.label);
        // An operating system error has a code that io_error_text can word; the other kinds bring
        // only their own text. Both are reported as retryable.
        if (child.error().kind() == gw_process::ProcessError::Kind::os) return std::unexpected(unavailable(label, child.error().code()));
        return std::unexpected(PluginCallError::make(Code::Unavailable, true, fmt::format("{}: {}", label, child.error().text())));
    }
    // A child that can't be adopted is killed before the error goes back, since no ChildProcess
    // would exist to stop it later.
    auto tree = gw_sys::unix::process::Tree::adopt(*child);
    if (!tree) {
        (void)child->start_kill();
        return std::unexpected(PluginCallError::make(
            Code::PluginFailed, true, fmt::format("the plugin process could not be supervised: {}", tree.error().text())));
    }
    // These reads rely on the three piped settings above. Moving a stream out leaves its holder
    // filled, so the resets below empty the holders before the child goes to wait_for_exit.
    auto stdin_pipe = std::move(*child->stdin_pipe);
    auto stdout_pipe = std::move(*child->stdout_pipe);
    auto stderr_pipe = std::move(*child->stderr_pipe);
    gw_process::enlarge_pipe(stdin_pipe);
    gw_process::enlarge_pipe(stdout_pipe);
    child->stdin_pipe.reset();
    child->stdout_pipe.reset();
    child->stderr_pipe.reset();

    // No value means the process is still running; exited keeps waiting until wait_for_exit
    // replaces it with a text.
    auto [exit_tx, exit_rx] = core::watch<std::optional<std::string>>(std::nullopt);
    core::runtime::spawn(wait_for_exit(std::move(*child), std::move(exit_tx)));
    core::runtime::spawn(copy_stderr(std::move(stderr_pipe), request));
    return Spawned{std::move(stdout_pipe), std::move(stdin_pipe),
                   std::make_shared<ChildProcess>(std::move(exit_rx), std::move(*tree))};
}

// Node takes --no-addons for itself because it stands before the script; what follows the
// bootstrap path is passed on to that script. The environment, directory and pipes are left to
// spawn_plugin.
gw_process::Command node_command(const fs::path& node, const fs::path& bootstrap, const fs::path& package_dir,
                                 const fs::path& entry) {
    gw_process::Command command(node.string());
    command.args({"--no-addons", bootstrap.string(), "--package", package_dir.string(), "--entry", entry.string()});
    return command;
}

// Judges the text alone and touches no disk; package_file resolves links afterwards.
// "dist/main.js", "a//b" and "a/./b" pass, while "./a", "a/../b", "/a" and anything with a
// backslash are refused.
std::expected<fs::path, std::string> checked_entry(std::string_view entry) {
    if (entry.empty() || entry.front() == '/' || entry.find('\\') != std::string_view::npos)
        return std::unexpected(fmt::format("entry {} must be a relative package path", debug_quoted(entry)));
    // Components as a path splitter sees them: empty ones vanish, and so does "." except
    // at the very start.
    std::size_t start = 0;
    bool first = true;
    // The "<=" covers a trailing slash: for "a/" the second pass starts at 2, the length, finds an
    // empty part and ends the loop.
    while (start <= entry.size()) {
        auto slash = entry.find('/', start);
        std::string_view part = entry.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == ".." || (part == "." && first))
            return std::unexpected(fmt::format("entry {} must not leave the package", debug_quoted(entry)));
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return fs::path(std::string(entry));
}

std::expected<PackageFile, PluginCallError> package_file(const fs::path& package_dir, std::string_view entry,
                                                         std::string_view label) {
    auto relative = checked_entry(entry);
    if (!relative) return std::unexpected(invalid(std::move(relative.error())));
    std::error_code ec;
    // Both paths are made real, with links resolved, before they are compared; otherwise a link
    // inside the package could lead out of it unnoticed. A file that doesn't exist fails here as
    // unavailable.
    fs::path dir = fs::canonical(package_dir, ec);
    if (ec) return std::unexpected(unavailable("package directory", ec));
    fs::path path = fs::canonical(dir / *relative, ec);
    if (ec) return std::unexpected(unavailable(label, ec));
    // Compares whole path components, not characters: for the folder /data/pkg the file
    // /data/pkg2/a differs at the second component and is refused, though its text starts the
    // same.
    auto [dir_end, path_at] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    if (dir_end != dir.end())
        return std::unexpected(invalid(fmt::format("the {} {} resolves outside the package", label, relative->string())));
    return PackageFile{std::move(dir), std::move(path), std::move(*relative)};
}

// The path is what gets checked, shown is only for the messages. The regular-file test comes
// before the executable one because folders usually carry execute bits too.
std::expected<void, PluginCallError> check_native(const fs::path& path, const fs::path& shown, std::string_view label) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(unavailable(label, std::error_code(errno, std::system_category())));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(invalid(fmt::format("the {} {} is not a regular file", label, shown.string())));
    if (!gw_sys::unix::fs::is_executable_file(path))
        return std::unexpected(invalid(fmt::format("the {} {} is not executable", label, shown.string())));
    return {};
}

} // namespace kestrafin_plugin_host::process
