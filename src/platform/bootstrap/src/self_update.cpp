// Starting and watching the self-update run, and its failure record.
#include "platform/bootstrap/self_update.hpp"

#include "log_target.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "gateway/event_payload.hpp"
#include "gw_fs/read_file.hpp"
#include "gw_process/command.hpp"
#include "platform/unix/data_dir.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <string_view>
#include <system_error>

namespace platform::unix::bootstrap {
namespace {

namespace fs = std::filesystem;

// Both overloads give one wording. The int form takes a raw errno value, so it must be read before
// another call can change errno.
std::string os_error(int err) { return core::io_error_text(std::error_code(err, std::system_category())); }
std::string os_error(std::error_code ec) { return core::io_error_text(ec); }

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which becomes 0, so at_ms is not negative.
    return ms < 0 ? 0 : ms;
}

// An empty line counts as blank too, since the loop then finds nothing to object to.
bool blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

// The bytes this run added to the log: from `start_offset`, at most the last
// k_log_tail_bytes, and then without the partial line the cut left at the front.
// Only a regular file is read: a FIFO in the log's place is never waited on, nor a device
// read ("<path> is not a regular file").
std::expected<std::string, std::string> read_run_output(const fs::path& log, std::uint64_t start_offset) {
    auto opened = gw_fs::open_regular_file(log, O_RDONLY);
    if (!opened) {
        const gw_fs::IoError& error = opened.error();
        // A system error is worded by os_error like the fstat and pread failures below; an error
        // of another category keeps the text it came with.
        return std::unexpected(error.code.category() == std::system_category() ? os_error(error.code) : error.text());
    }
    int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, which may overwrite it.
        int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Nothing was added, or the log is now shorter than when the run began. Returning here also
    // keeps the unsigned subtractions below from wrapping around.
    if (size <= start_offset) {
        ::close(fd);
        return std::string();
    }
    std::uint64_t begin = start_offset;
    bool cut = false;
    // With a size of 3000000 and a start offset of 0, begin becomes 3000000 - 1048576 - 1 =
    // 1951423. The condition means at least k_log_tail_bytes + 1 bytes were added, so begin cannot
    // fall before start_offset into an earlier run's output.
    if (size - start_offset > k_log_tail_bytes) {
        // One byte more, to tell whether the window starts at the start of a line.
        begin = size - k_log_tail_bytes - 1;
        cut = true;
    }
    std::string bytes(static_cast<std::size_t>(size - begin), '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked, so it is repeated from where it stopped, and again
    // after an interrupting signal. Only bytes up to the size seen by fstat are read, even if the
    // log grows meanwhile.
    while (got < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(begin + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        // The file shrank after fstat. The resize below then drops the zero bytes that were never
        // filled.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    // If the extra byte at the front is a line feed, only it is erased and the whole window stays.
    // Otherwise everything up to the first line feed goes, and a window without one is the middle
    // of a single line and becomes empty.
    if (cut) {
        std::size_t newline = bytes.find('\n');
        bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
    }
    return bytes;
}

std::vector<std::string> tail_lines(std::string_view bytes) {
    std::string text = core::utf8::lossy(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string_view line(text.data() + start, end - start);
        // Only one carriage return directly before a line feed is removed: "a\r\n" gives "a",
        // while an unfinished last line "a\r" keeps its own.
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!blank(line)) lines.emplace_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (lines.size() > k_log_tail_lines) lines.erase(lines.begin(), lines.end() - k_log_tail_lines);
    return lines;
}

// Owns a descriptor until it is handed on.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Leaves -1 behind, so the destructor closes nothing and the caller now has to see to the
    // descriptor.
    int release() { return std::exchange(fd, -1); }
};

// What the watching task needs once spawn_self_update has returned. The task outlives that call,
// so it holds values here and no references; start_offset is the log's size before the child
// started.
struct Watch {
    gw_process::Child child;
    std::string command;
    fs::path log_path;
    std::uint64_t start_offset = 0;
    UpdateTrigger trigger;
    update_report::FailureReport report;
};

// Takes its Watch by value so that the coroutine frame keeps the child and the texts alive across
// the waits. Only an ending that is neither 0, 3 nor 4 goes on to read the log and report.
asio::awaitable<void> watch(Watch run) {
    auto ended = co_await run.child.wait();
    // How the run ended is unknown here, so this is logged and no failure record is made.
    if (!ended) {
        core::log::warn(k_target, fmt::format("could not wait for `{}`: {}", run.command, ended.error().text()));
        co_return;
    }
    const gw_process::ExitStatus status = *ended;
    const std::string log_path = run.log_path.string();
    if (status.code() == 0) {
        core::log::info(k_target, fmt::format("`{}` finished", run.command), {{"log_path", log_path}});
        co_return;
    }
    // These two codes count as a run that chose to do nothing: logged as information, with no
    // event for the page and no stored record.
    if (status.code() == 3 || status.code() == 4) {
        core::log::info(k_target, fmt::format("`{}` did nothing (see the log)", run.command),
                        {core::log::Field::bare("status", status.text()), {"log_path", log_path}});
        co_return;
    }
    core::log::warn(k_target, fmt::format("`{}` failed", run.command),
                    {core::log::Field::bare("status", status.text()), {"log_path", log_path}});
    auto tail = co_await read_log_tail(run.log_path, run.start_offset);
    // Added after read_log_tail has cut the tail to its limit, so the note does not push out a log
    // line.
    if (auto signal = status.signal()) tail.push_back(fmt::format("(ended by signal {})", *signal));
    report_failure(run.report, run.trigger, run.command, status.code(), run.log_path, std::move(tail));
}

} // namespace

std::string_view trigger_text(UpdateTrigger trigger) {
    return trigger == UpdateTrigger::provision ? "provision" : "upgrade";
}

const std::vector<std::string>& self_update_args() {
    // Static, so the returned reference stays valid after the call.
    static const std::vector<std::string> args = {"self-update", "--from-self", "--when-idle"};
    return args;
}

// The start-up arguments give "gw self-update --from-self --when-idle"; an empty list gives just
// "gw".
std::string command_text(const std::vector<std::string>& args) {
    std::string text = "gw";
    for (const auto& a : args) text += " " + a;
    return text;
}

// The order matters: the log is opened and its size noted before the child starts, and the watcher
// is spawned only once there is a child. Each early return leaves through a failure report.
bool spawn_self_update(const fs::path& gw, const std::vector<std::string>& args, UpdateTrigger trigger,
                       const update_report::FailureReport& report) {
    const std::string command = command_text(args);
    const fs::path log_path = local_gw_data_dir() / "logs" / "self-update.log";
    // The reason serves twice, in the warning and as the only line of the record's tail. There is
    // no exit code because nothing ran.
    auto not_started = [&](const std::string& reason, std::initializer_list<core::log::Field> fields) {
        core::log::warn(k_target, fmt::format("not starting `{}`: {}", command, reason), fields);
        report_failure(report, trigger, command, std::nullopt, log_path, {reason});
        return false;
    };

    // Closes the descriptor on the early returns below; after release() it no longer does.
    Fd log;
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
    if (!ec) {
        // Without waiting for a reader: a FIFO in the log's place that nobody reads fails
        // the open (ENXIO) instead of holding the start-up for good. The child then writes
        // to it as to any log, blocking.
        log.fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
        // O_NONBLOCK is cleared again because the flag belongs to the open file description, which
        // the child's output shares. Failing to clear it is handled like a failed open.
        if (log.fd < 0) ec = std::error_code(errno, std::system_category());
        else if (int flags = ::fcntl(log.fd, F_GETFL); flags < 0 || ::fcntl(log.fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
            ec = std::error_code(errno, std::system_category());
    }
    if (ec)
        return not_started(fmt::format("cannot open self-update log {}: {}", log_path.string(), os_error(ec)), {});

    // Taken before the child can write, so that the tail leaves out earlier runs: with 5000 bytes
    // already there, reading starts at byte 5000.
    std::uint64_t start_offset = 0;
    struct stat st {};
    if (::fstat(log.fd, &st) == 0) start_offset = static_cast<std::uint64_t>(st.st_size);

    // Standard output and standard error each get a descriptor of their own. Both refer to the
    // same open file, so O_APPEND holds for both and their writes land one after the other.
    Fd duplicate;
    duplicate.fd = ::fcntl(log.fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate.fd < 0) {
        std::string reason = "cannot duplicate the self-update log handle: " + os_error(errno);
        return not_started(reason, {{"log_path", log_path.string()}});
    }

    gw_process::Command cmd(gw.string());
    cmd.args(args)
        .set_stdin(gw_process::Stdio::null())
        .set_stdout(gw_process::Stdio::from_fd(log.release()))
        .set_stderr(gw_process::Stdio::from_fd(duplicate.release()))
        .new_process_group()
        .kill_on_drop(false);
    auto child = cmd.spawn(core::runtime::executor());
    // Does not go through not_started, because this reason already names the command and would be
    // logged with it twice.
    if (!child) {
        std::string reason = fmt::format("could not start `{}` ({}): {}", command, gw.string(), child.error().text());
        core::log::warn(k_target, reason);
        report_failure(report, trigger, command, std::nullopt, log_path, {reason});
        return false;
    }
    core::log::info(k_target, fmt::format("started `{}`", command),
                    {{"gw", gw.string()}, {"log_path", log_path.string()}});
    core::runtime::spawn(watch(Watch{std::move(*child), command, log_path, start_offset, trigger, report}));
    return true;
}

asio::awaitable<std::vector<std::string>> read_log_tail(fs::path log, std::uint64_t start_offset) {
    std::expected<std::string, std::string> bytes;
    // Copies the path and offset, since the job runs away from this coroutine. The file work is
    // blocking and must not hold up the runtime's other tasks.
    auto job = [log, start_offset] { return read_run_output(log, start_offset); };
    try {
        bytes = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        bytes = std::unexpected(std::string(e.what()));
    }
    // The failure must still be reported without its tail, so a read problem ends in an empty list
    // and not in an error for watch.
    if (!bytes) {
        core::log::warn(k_target, "cannot read self-update log for the failure report: " + bytes.error(),
                        {{"path", log.string()}});
        co_return std::vector<std::string>{};
    }
    co_return tail_lines(*bytes);
}

nlohmann::json failure_record(std::int64_t at_ms, UpdateTrigger trigger, const std::string& command,
                              std::optional<std::int32_t> exit_code, const fs::path& log_path,
                              std::vector<std::string> tail) {
    // Every text of the record is UTF-8, so that the page can be sent the stored record:
    // a reason names the data directory and the executable, whose paths may hold any bytes.
    for (auto& line : tail) line = core::utf8::lossy(line);
    // The sorted key order comes from nlohmann::json's own object type, not from the order of
    // these assignments.
    nlohmann::json record = nlohmann::json::object();
    record["at_ms"] = at_ms;
    record["command"] = core::utf8::lossy(command);
    // The key is present even without an exit code, with null as its value.
    record["exit_code"] = exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr);
    record["log_path"] = core::utf8::lossy(log_path.string());
    record["log_tail"] = std::move(tail);
    record["trigger"] = std::string(trigger_text(trigger));
    return record;
}

void report_failure(const update_report::FailureReport& report, UpdateTrigger trigger, const std::string& command,
                    std::optional<std::int32_t> exit_code, const fs::path& log_path, std::vector<std::string> tail) {
    nlohmann::json record = failure_record(now_ms(), trigger, command, exit_code, log_path, std::move(tail));
    // Without a sink the record is still stored. The event is made before the record is moved into
    // `last`, which leaves it unusable here.
    if (report.sink) report.sink->emit(gateway::GwEventPayload::make("local", "gateway.update_failed", record));
    report.last.set(std::move(record));
}

} // namespace platform::unix::bootstrap
