// Finding the sidecar, probing its version and the run-long cache.
#include "bundled_gw/sidecar.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "gw_process/capture.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <exception>
#include <string_view>
#include <system_error>

namespace bundled_gw {
namespace {

constexpr std::string_view k_target = "bundled_gw";

// The last word of a text: what follows the last blank, tab or line break once the text
// is trimmed.
std::optional<std::string> last_word(std::string_view text) {
    text = util::trim_white_space(text);
    if (text.empty()) return std::nullopt;
    // For "gw version 1.4.2" followed by a line feed, the trimmed text has its last blank at index
    // 10, so the result is "1.4.2". A text of one word has no blank and is returned whole.
    std::size_t blank = text.find_last_of(" \t\n\r\f\v");
    return std::string(blank == std::string_view::npos ? text : text.substr(blank + 1));
}

} // namespace

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    // On Linux this link points to the running executable, whatever the working directory or
    // argv[0]. The error_code overload reports a failed read through ec instead of throwing.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> sidecar_in(const std::filesystem::path& dir) {
    auto path = dir / "gw";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

std::optional<std::string> read_version(const std::optional<std::filesystem::path>& sidecar, const Timing& timing) {
    if (!sidecar) {
        core::log::debug(k_target,
                         "no bundled gw sidecar next to the app executable; compat comparisons fall back to the app "
                         "crate version");
        return std::nullopt;
    }
    const std::string gw = sidecar->string();
    gw_process::Command command(gw);
    // With the null device as standard input, a gw that tries to read gets end of file at once
    // instead of waiting until the deadline.
    command.arg("--version").set_stdin(gw_process::Stdio::null());
    gw_process::CaptureLimits limits;
    limits.max_bytes = k_version_output_cap;
    limits.deadline = timing.version_deadline;
    auto run = gw_process::output_sync(std::move(command), std::nullopt, std::move(limits));
    if (!run) {
        core::log::warn(k_target, "bundled gw --version failed", {{"gw", gw}, {"err", run.error().text()}});
        return std::nullopt;
    }
    // Cut output is refused even if gw succeeded: the version is the last word, and the end of the
    // text is what may be missing.
    if (run->truncated) {
        core::log::warn(k_target, "bundled gw --version output exceeded its limit", {{"gw", gw}});
        return std::nullopt;
    }
    if (!run->status.success()) {
        core::log::warn(k_target, "bundled gw --version exited nonzero", {{"gw", gw}, {"status", run->status.text()}});
        return std::nullopt;
    }
    std::string text = core::utf8::lossy(run->stdout);
    // Standard error counts only when standard output is blank, so warnings printed beside a
    // proper version do not replace it.
    if (util::trim_white_space(text).empty()) text = core::utf8::lossy(run->stderr);
    auto version = last_word(text);
    if (!version) return std::nullopt;
    core::log::info(k_target, "bundled gw sidecar version", {{"gw", gw}, {"version", *version}});
    return version;
}

std::optional<std::string> VersionCell::get() const {
    // The acquire load pairs with the release store in set(): a reader that sees true also sees
    // the finished m_version, which is not written again and so can be copied without a lock.
    if (m_set.load(std::memory_order_acquire)) return m_version;
    return std::nullopt;
}

std::string VersionCell::set(std::string version) {
    if (!m_set.load(std::memory_order_acquire)) {
        // The text must be written before the flag is raised, or a lock-free reader could copy a
        // half-written string. Two unserialised writers could both find the flag false and write
        // at once, hence the mutex held by the caller.
        m_version = std::move(version);
        m_set.store(true, std::memory_order_release);
    }
    return m_version;
}

VersionCell& BUNDLED = *new VersionCell();
FailureMark& LAST_FAILURE = *new FailureMark();

// The owned cells are declared before the references in the class, so they are initialised first
// and m_bundled and m_last_failure can bind to them. Moving those members below the references
// would dereference null pointers.
Sidecar::Sidecar(DirSource dir, Clock clock, Timing timing)
    : m_own_bundled(std::make_unique<VersionCell>()),
      m_own_last_failure(std::make_unique<FailureMark>()),
      m_dir(std::move(dir)),
      m_clock(std::move(clock)),
      m_timing(timing),
      m_bundled(*m_own_bundled),
      m_last_failure(*m_own_last_failure) {}

Sidecar::Sidecar(DirSource dir, Clock clock, Timing timing, VersionCell& bundled, FailureMark& last_failure)
    : m_dir(std::move(dir)), m_clock(std::move(clock)), m_timing(timing), m_bundled(bundled), m_last_failure(last_failure) {}

const std::shared_ptr<Sidecar>& Sidecar::process() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together.
    static const std::shared_ptr<Sidecar> sidecar = std::make_shared<Sidecar>(
        executable_dir, [] { return std::chrono::steady_clock::now(); }, Timing{}, BUNDLED, LAST_FAILURE);
    return sidecar;
}

std::optional<std::filesystem::path> Sidecar::path() const {
    // An empty std::function would throw when called, so a missing directory source counts as no
    // directory. The directory is asked for and gw looked up again on each call.
    auto dir = m_dir ? m_dir() : std::nullopt;
    if (!dir) return std::nullopt;
    return sidecar_in(*dir);
}

std::optional<std::string> Sidecar::bundled_gw_version() {
    if (auto version = m_bundled.get()) return version;
    std::lock_guard lock(m_last_failure.mutex);
    // Checked again under the lock, because a thread that waited here may find that the previous
    // holder has just stored the version.
    if (auto version = m_bundled.get()) return version;
    // The cast drops fractions of a second: with the default pause of 30 seconds, a failure 29.9
    // seconds old counts as 29 and still blocks, while at 30 the probe runs again.
    if (m_last_failure.at) {
        auto now = m_clock();
        // A clock that went backwards counts as "too soon" as well.
        if (now < *m_last_failure.at ||
            std::chrono::duration_cast<std::chrono::seconds>(now - *m_last_failure.at) < m_timing.failure_pause)
            return std::nullopt;
    }
    auto version = read_version(path(), m_timing);
    if (!version) {
        // The clock is read again after the probe, so the pause runs from its end: a probe that
        // starts at 0 and fails at 5 seconds holds others back until 35. A missing gw counts as a
        // failure too.
        m_last_failure.at = m_clock();
        return std::nullopt;
    }
    // Still under the mutex, as VersionCell::set requires.
    return m_bundled.set(std::move(*version));
}

asio::awaitable<std::optional<std::string>> Sidecar::bundled_gw_version_async() {
    if (auto version = m_bundled.get()) co_return version;
    // The job holds a plain this, so the Sidecar must stay alive until the job has finished.
    auto job = [this] { return bundled_gw_version(); };
    try {
        co_return co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        core::log::warn(k_target, "reading the bundled gw version panicked", {{"err", e.what()}});
    } catch (...) {
        core::log::warn(k_target, "reading the bundled gw version panicked", {{"err", "unknown exception"}});
    }
    co_return std::nullopt;
}

// Bypasses the mutex, the cell and the failure mark, so it can overlap a cached probe, and a
// failure here does not start the pause.
asio::awaitable<std::optional<std::string>> Sidecar::sidecar_version_now() {
    auto job = [this] { return read_version(path(), m_timing); };
    try {
        co_return co_await core::runtime::spawn_blocking(std::move(job));
    } catch (...) {
    }
    co_return std::nullopt;
}

gateway::BundledGwSource rating_source(std::shared_ptr<Sidecar> sidecar) {
    gateway::BundledGwSource source;
    // Each closure holds its own shared pointer, so the sidecar lives at least as long as either
    // of them.
    source.sidecar_path = [sidecar] { return sidecar->path(); };
    source.version = [sidecar] { return sidecar->bundled_gw_version_async(); };
    return source;
}

std::optional<std::filesystem::path> sidecar_path() { return Sidecar::process()->path(); }
std::optional<std::string> bundled_gw_version() { return Sidecar::process()->bundled_gw_version(); }
asio::awaitable<std::optional<std::string>> bundled_gw_version_async() {
    return Sidecar::process()->bundled_gw_version_async();
}
asio::awaitable<std::optional<std::string>> sidecar_version_now() { return Sidecar::process()->sidecar_version_now(); }

} // namespace bundled_gw
