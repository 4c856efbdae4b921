// The Node.js runtime: its table, paths, status and the background install started by
// `ready`; the install by download (archive_install.cpp holds the archive steps).
#include "kestrafin_plugin_host/runtime.hpp"

#include "runtime_work.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/waits.hpp"
#include "core/utf8.hpp"
#include "gw_process/capture.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestrafin_plugin_host::runtime {
namespace {

namespace fs = std::filesystem;
using Code = PluginCallErrorCode;
using Clock = std::chrono::steady_clock;

// Used when GW_NODE_DIST_BASE gives no usable base; download_url adds the version folder and the
// archive's name.
constexpr std::string_view k_default_base = "https://nodejs.org/dist";

#if defined(__linux__)
// These system and machine names serve only the text of missing_reason. The table's keys are
// spelled differently ("darwin-x64", not "macos-x86_64") and are chosen in build_platform.
constexpr std::string_view k_target_os = "linux";
#elif defined(__APPLE__)
constexpr std::string_view k_target_os = "macos";
#elif defined(_WIN32)
constexpr std::string_view k_target_os = "windows";
#else
constexpr std::string_view k_target_os = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view k_target_arch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view k_target_arch = "aarch64";
#else
constexpr std::string_view k_target_arch = "unknown";
#endif

// Follows links and fills st for the caller, who needs the same answer for the file's identity; st
// means nothing when the result is false.
bool regular_file(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

// The most of a marker file that is read; the marker of an install is under 200 bytes.
constexpr std::size_t k_marker_cap = 4096;

// Hex digits may be in either case. The cast is needed because tolower is undefined for a negative
// char.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Whether the marker's text is what an install of `row` writes: exactly installed_at_ms
// (an unsigned integer), platform, sha256 and version, with this row's and version's values.
bool marker_matches(const fs::path& marker, const NodePlatform& row) {
    std::ifstream in(marker, std::ios::binary);
    if (!in) return false;
    // Room for one byte more than the cap: a read that fills all 4,097 bytes shows that the file
    // is too large, without asking for its size.
    std::string text(k_marker_cap + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > k_marker_cap) return false;
    // Parsing without exceptions gives a discarded value for bad JSON, which isn't an object and
    // fails the next test. Four members in all, with each of the four names found below, leaves no
    // place for another one.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() || parsed.size() != 4) return false;
    auto at = parsed.find("installed_at_ms");
    auto platform = parsed.find("platform");
    auto sha256 = parsed.find("sha256");
    auto version = parsed.find("version");
    if (at == parsed.end() || !at->is_number_unsigned()) return false;
    if (platform == parsed.end() || !platform->is_string() || platform->get_ref<const std::string&>() != row.key) return false;
    if (sha256 == parsed.end() || !sha256->is_string() || !same_digest(sha256->get_ref<const std::string&>(), row.sha256))
        return false;
    return version != parsed.end() && version->is_string() && version->get_ref<const std::string&>() == NODE_VERSION;
}

// Whether the executable, run with "--version" and an empty environment, reports the
// pinned version within `limit`.
bool reports_pinned_version(const fs::path& exe, std::chrono::milliseconds limit) {
    // Blocks the calling thread until the program ends or the limit passes. The output is trimmed
    // before the comparison because the program ends its line with a feed.
    gw_process::Command check(exe.string());
    check.arg("--version").env_clear();
    gw_process::CaptureLimits capture;
    capture.max_bytes = 4096;
    capture.deadline = limit;
    auto ran = gw_process::output_sync(std::move(check), std::string(), std::move(capture));
    return ran && detail::trim(core::utf8::lossy(ran->stdout)) == fmt::format("v{}", NODE_VERSION);
}

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

PluginCallError abandoned_error() { return PluginCallError::make(Code::Unavailable, true, std::string(k_abandoned)); }

// The clean-up of an abandoned install: once nothing of it writes any more, its files go,
// the install finishes as abandoned and only then is the lock released.
asio::awaitable<void> clean_abandoned(std::shared_ptr<NodeRuntime> runtime, core::AsyncMutex::Guard lock,
                                      std::shared_ptr<detail::InstallWork> work) {
    auto job = [work]() -> std::expected<void, PluginCallError> {
        work->wait_quiet();
        // Only after wait_quiet: a job still writing could otherwise create files again in a
        // folder that was just removed.
        for (const auto& path : work->leftovers()) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        return {};
    };
    (void)co_await blocking(std::move(job));
    (void)runtime->finish(std::unexpected(abandoned_error()));
    // An install waiting for the lock sets m_installing as soon as it runs. Released before
    // finish, the lock would let this old install clear the flag of the new one.
    lock.unlock();
}

// Armed while an install runs; dropped armed (its caller gave the install up), it hands the
// lock and what the install started to the clean-up.
class AbandonGuard {
public:
    // Takes the lock over for the whole install, so that it can be passed on to the clean-up
    // instead of being released when the caller goes away.
    AbandonGuard(std::shared_ptr<NodeRuntime> runtime, core::AsyncMutex::Guard lock,
                 std::shared_ptr<detail::InstallWork> work)
        : m_runtime(std::move(runtime)), m_lock(std::move(lock)), m_work(std::move(work)) {}
    // A copy would run the destructor twice and start two clean-ups for one install.
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;
    // A destructor can't await, so the clean-up runs as a task of its own. The shared pointers
    // moved into it keep the runtime and the work alive until it is done.
    ~AbandonGuard() {
        if (!m_armed) return;
        m_work->abandon();
        core::runtime::spawn(clean_abandoned(std::move(m_runtime), std::move(m_lock), std::move(m_work)));
    }
    // Turns the clean-up off but leaves the lock in place; it is held until the guard itself is
    // destroyed.
    void disarm() { m_armed = false; }

private:
    std::shared_ptr<NodeRuntime> m_runtime;
    core::AsyncMutex::Guard m_lock;
    std::shared_ptr<detail::InstallWork> m_work;
    // Armed from the start, so every way out of the install before disarm, an exception included,
    // counts as giving it up.
    bool m_armed = true;
};

// Holds the runtime by shared pointer, as nobody waits for this task. A failure is logged here, a
// success already in finish.
asio::awaitable<void> background_install(std::shared_ptr<NodeRuntime> runtime) {
    auto install = runtime->install_download();
    auto outcome = co_await std::move(install);
    if (!outcome) {
        core::log::warn(k_log_target, "background Node runtime install failed", {{"error", outcome.error().message}});
    }
}

} // namespace

// Each row holds the key, the archive's SHA-256, its size in bytes and whether it is a zip. The
// rows belong to NODE_VERSION and must change together with it. An installed copy's marker is
// compared with the digest here, so a changed digest makes that copy count as not installed.
const std::vector<NodePlatform>& NODE_PLATFORMS() {
    static const std::vector<NodePlatform> rows = {
        {"darwin-arm64",
         "bed7eea5325e1108f32ce5228ddd6a5f0f08a499ee42aa7442aea583702f6057",
         52'909'993, false},
        {"darwin-x64",
         "1462cb3b3046b815cf8ea436d3da450ec1a9f11dac7e5a46b0ada5305d7e8097",
         54'203'979, false},
        {"linux-arm64",
         "724282c3b43aec998aa9527380465b45d229e021b58035f5f4f63095eabfe5d5",
         57'824'078, false},
        {"linux-x64",
         "6e1db87ef58b8819e5d5402eff1536491b18edd8eb7bee5ef7897876e88dc5ff",
         58'088'022, false},
        {"win-arm64",
         "8779b1bde1d39f8d420e3b57aa657b39891af434d3de44a919044cec06785921",
         33'679'608, true},
        {"win-x64",
         "158f7685b44de51f6c0df1d153526cbcd3e1bc739a8dfc607721cef75de9e541",
         37'618'919, true},
    };
    return rows;
}

// Returns null on a build without a key of its own. The pointer leads into the static table and
// stays valid for the whole run.
const NodePlatform* build_platform() {
    std::string_view key;
#if defined(__linux__) && defined(__x86_64__)
    key = "linux-x64";
#elif defined(__linux__) && defined(__aarch64__)
    key = "linux-arm64";
#elif defined(__APPLE__) && defined(__aarch64__)
    key = "darwin-arm64";
#elif defined(__APPLE__) && defined(__x86_64__)
    key = "darwin-x64";
#endif
    for (const auto& row : NODE_PLATFORMS()) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

std::string_view extension(const NodePlatform& row) { return row.zip ? "zip" : "tar.gz"; }

// For the row linux-x64 this gives "node-v", the version, then "-linux-x64.tar.gz"; a zip row ends
// in ".zip". Both the key and the ending must match the names on the download server.
std::string archive_name(const NodePlatform& row) {
    return fmt::format("node-v{}-{}.{}", NODE_VERSION, row.key, extension(row));
}

std::string debug(const InstallReport& r) {
    return fmt::format("InstallReport {{ source: {}, archive_bytes: {}, disk_bytes: {}, fetch_ms: {}, extract_ms: {}, "
                       "total_ms: {} }}",
                       core::log::quoted(r.source), r.archive_bytes, r.disk_bytes, r.fetch_ms, r.extract_ms,
                       r.total_ms);
}

PluginCallError io_err(const std::error_code& error) { return io_err(core::io_error_text(error)); }

// Retryable, as disk trouble may pass; the other overload only words the error code first.
PluginCallError io_err(std::string_view text) {
    return PluginCallError::make(Code::Unavailable, true, fmt::format("runtime install: {}", text));
}

// Adds up file sizes, not disk blocks, and counts the folders' own entries. What can't be read is
// skipped, so the sum may be too low but the call doesn't fail.
std::uint64_t tree_size(const fs::path& path) {
    std::uint64_t total = 0;
    std::vector<fs::path> stack{path};
    while (!stack.empty()) {
        fs::path next = std::move(stack.back());
        stack.pop_back();
        struct stat st{};
        // lstat counts a link as itself and doesn't follow it, so links can neither lead out of
        // the tree nor send the walk round in circles.
        if (::lstat(next.c_str(), &st) != 0) continue;
        total += static_cast<std::uint64_t>(st.st_size);
        if (!S_ISDIR(st.st_mode)) continue;
        std::error_code ec;
        fs::directory_iterator it(next, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            stack.push_back(it->path());
        }
    }
    return total;
}

// The platform may be empty: the object then still answers status, while entry refuses every
// install as unsupported.
NodeRuntime::NodeRuntime(Private, fs::path root, std::optional<NodePlatform> platform, Limits limits)
    : m_root(std::move(root)), m_platform(std::move(platform)), m_limits(limits) {}

// The way to make one: ready and install_download call shared_from_this, which throws for an
// object that no shared pointer owns.
std::shared_ptr<NodeRuntime> NodeRuntime::create(fs::path root, std::optional<NodePlatform> platform, Limits limits) {
    return std::make_shared<NodeRuntime>(Private{}, std::move(root), std::move(platform), limits);
}

std::string NodeRuntime::download_url(const NodePlatform& row) {
    std::string_view base = k_default_base;
    const char* env = std::getenv("GW_NODE_DIST_BASE");
    // A base that is unset, blank or not valid UTF-8 falls back to the default. Trailing slashes
    // go next, so "base/" and "base" give the same address.
    if (env && core::utf8::is_valid(env) && !detail::trim(env).empty()) base = detail::trim(env);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return fmt::format("{}/v{}/{}", base, NODE_VERSION, archive_name(row));
}

fs::path NodeRuntime::version_dir() const { return m_root / std::string(NODE_VERSION); }

// The zip archives hold node.exe at the top, the others bin/node. Without a platform the path is
// still formed, but holds_pinned_runtime refuses it.
fs::path NodeRuntime::executable() const {
    return version_dir() / (m_platform && m_platform->zip ? "node.exe" : "bin/node");
}

fs::path NodeRuntime::marker() const { return version_dir() / std::string(k_marker_name); }

std::optional<std::string> NodeRuntime::last_error() const {
    // The lock also guards m_refused, which finish writes along with the message; the caller gets
    // a copy.
    std::lock_guard g(m_last_error_lock);
    return m_last_error;
}

std::optional<fs::path> NodeRuntime::installed() const {
    fs::path exe = executable();
    if (!holds_pinned_runtime(exe)) return std::nullopt;
    return exe;
}

// The answer is remembered for the exact pair of marker and executable, since finding it out may
// mean running a program. A replaced or edited file changes the identity and is checked anew.
bool NodeRuntime::holds_pinned_runtime(const fs::path& exe) const {
    struct stat marker_st{};
    struct stat exe_st{};
    if (!regular_file(marker(), marker_st) || !regular_file(exe, exe_st) || !m_platform) return false;
    auto identity = [](const struct stat& st, std::int64_t* out) {
        out[0] = static_cast<std::int64_t>(st.st_dev);
        out[1] = static_cast<std::int64_t>(st.st_ino);
        out[2] = static_cast<std::int64_t>(st.st_size);
        // The change time in nanoseconds: 2 seconds and 5 nanoseconds become 2'000'000'005. It
        // moves when content or metadata change, so even an edit that keeps the size is noticed.
        out[3] = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    };
    // The first four numbers are the marker's, the last four the executable's.
    std::array<std::int64_t, 8> files{};
    identity(marker_st, files.data());
    identity(exe_st, files.data() + 4);
    // Checked under the lock, so that concurrent callers ask the executable once.
    std::lock_guard g(m_verified_lock);
    // A negative answer is kept as well, so a copy that fails the check isn't run again on each
    // call.
    if (m_verified && m_verified->first == files) return m_verified->second;
    // The marker is compared first; without a match the executable is never started. The lock is
    // held meanwhile, so other callers may wait as long as the version check's limit.
    const bool pinned = marker_matches(marker(), *m_platform) && reports_pinned_version(exe, m_limits.version_check);
    m_verified.emplace(files, pinned);
    return pinned;
}

std::optional<PluginCallError> NodeRuntime::refused() const {
    std::lock_guard g(m_last_error_lock);
    return m_refused;
}

// The two prefixes mark failures that are created as retryable but would repeat with the same
// archive. They are recognised by how the message begins, so text put in front of it would make
// them retryable again.
bool refuses_for_the_run(const PluginCallError& error) {
    return !error.retryable || error.message.starts_with(k_tar_failed) || error.message.starts_with(k_reports_other);
}

std::string NodeRuntime::missing_reason() const {
    if (!m_platform) {
        return fmt::format("no Node runtime build for {}-{}: Node plugins cannot run on this machine", k_target_os,
                           k_target_arch);
    }
    // Comes before the last error, because during a new attempt the message of the earlier failure
    // is still stored.
    if (m_installing.load()) return "the Node runtime is being installed";
    auto failed = last_error();
    if (!failed) return fmt::format("Node {} is not installed yet; it is installed when a Node plugin first runs", NODE_VERSION);
    // A refusal kept for the run says what changes it rather than asking for a retry.
    if (refused()) return fmt::format("installing Node {} failed: {}. {}", NODE_VERSION, *failed, k_not_again);
    return fmt::format("installing Node {} failed: {}. Retry plugin.runtime.install, or provision it offline with "
                       "plugin.runtime.upload_begin/upload_chunk/install",
                       NODE_VERSION, *failed);
}

std::expected<NodePlatform, PluginCallError> NodeRuntime::entry() const {
    if (m_platform) return *m_platform;
    return std::unexpected(PluginCallError::make(Code::Unsupported, false, missing_reason()));
}

// Doesn't wait for an install: the caller gets a retryable error while the download runs in the
// background. An unsupported platform or a kept refusal returns first, so neither starts one.
std::expected<fs::path, PluginCallError> NodeRuntime::ready() {
    if (auto exe = installed()) return *exe;
    auto row = entry();
    if (!row) return std::unexpected(row.error());
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    // Two callers may both see false here, as the flag is set later. The second install then waits
    // for the lock and looks again before it does anything.
    if (!m_installing.load()) core::runtime::spawn(background_install(shared_from_this()));
    return std::unexpected(PluginCallError::make(
        Code::Unavailable, true,
        fmt::format("the Node runtime plugins need is not installed; installing Node {} now — retry shortly "
                    "(plugin.runtime.status shows progress; offline machines: plugin.runtime.upload_*)",
                    NODE_VERSION)));
}

gw_protocol::PluginRuntimeStatus NodeRuntime::status() {
    gw_protocol::PluginRuntimeStatus status;
    auto exe = installed();
    status.installed = exe.has_value();
    status.version = std::string(NODE_VERSION);
    if (m_platform) status.platform = m_platform->key;
    if (exe) {
        status.path = core::utf8::lossy(version_dir().native());
        // Held during the walk, so concurrent callers measure the folder once; finish drops the
        // number after each install.
        std::lock_guard g(m_size_lock);
        if (!m_size_cache) m_size_cache = tree_size(version_dir());
        status.size_bytes = *m_size_cache;
    }
    status.installing = m_installing.load();
    if (!exe) status.missing_reason = missing_reason();
    return status;
}

// Ends an install, whatever its outcome; both callers here still hold the install lock. Callers
// must go on with the returned outcome, since its retryable flag may have been changed.
InstallOutcome NodeRuntime::finish(InstallOutcome outcome) {
    m_installing.store(false);
    {
        std::lock_guard g(m_size_lock);
        m_size_cache.reset();
    }
    if (!outcome) {
        std::lock_guard g(m_last_error_lock);
        m_last_error = outcome.error().message;
        if (refuses_for_the_run(outcome.error())) {
            // Every later install of the run gives the same answer: nobody is told to retry.
            outcome.error().retryable = false;
            // Stored after the flag was cleared, so the copies that refused hands out later say
            // the same as this first answer.
            m_refused = outcome.error();
        }
    } else {
        {
            std::lock_guard g(m_last_error_lock);
            m_last_error.reset();
        }
        core::log::info(k_log_target, "Node runtime installed",
                        {{"version", NODE_VERSION}, core::log::Field::bare("report", debug(*outcome))});
    }
    return outcome;
}

asio::awaitable<std::expected<void, PluginCallError>> NodeRuntime::clear_version_dir(
    std::shared_ptr<detail::InstallWork> work) {
    // Only an install that found the runtime not installed gets here: whatever holds the
    // version's place is not the pinned runtime, and the new copy's move would fail on it.
    const fs::path version = version_dir();
    struct stat st{};
    // lstat sees a link itself, even one that leads nowhere. With stat such a link would look like
    // an empty place, and the new copy's move would meet it later.
    if (::lstat(version.c_str(), &st) != 0) {
        const int error = errno;
        // The usual case of a first install: nothing holds the place, so there is nothing to move.
        if (error == ENOENT) co_return std::expected<void, PluginCallError>{};
        co_return std::unexpected(cannot_clear(version, std::error_code(error, std::system_category())));
    }
    // Moved in one step, then removed: a removal that fails part-way leaves nothing half gone
    // in the version's place.
    const fs::path aside = m_root / fmt::format(".refused-{}", uuid_v4_simple());
    if (::rename(version.c_str(), aside.c_str()) != 0)
        co_return std::unexpected(cannot_clear(version, std::error_code(errno, std::system_category())));
    // Registered before the removal starts, so that an install given up during it still has this
    // folder cleaned up.
    work->leave(aside);
    core::log::warn(k_log_target, "removing a Node runtime folder that is not the pinned runtime",
                    {{"folder", core::utf8::lossy(version.native())}});
    // The job keeps the writer as long as it exists, which is how the clean-up's wait_quiet can
    // tell that the removal is still going on.
    auto writer = work->writer();
    auto remove_job = [aside, writer]() -> std::expected<void, PluginCallError> {
        std::error_code ignored;
        fs::remove_all(aside, ignored);
        return {};
    };
    auto removing = blocking(std::move(remove_job));
    (void)co_await std::move(removing);
    co_return std::expected<void, PluginCallError>{};
}

// Not retryable, so finish keeps it as a refusal for the run; that is why the message asks for a
// restart as well as the removal.
PluginCallError cannot_clear(const fs::path& version, const std::error_code& error) {
    return PluginCallError::make(Code::Unavailable, false,
                                 fmt::format("{} is not Node {} and can't be moved aside ({}); remove it, then restart "
                                             "the app",
                                             core::utf8::lossy(version.native()), NODE_VERSION,
                                             core::io_error_text(error)));
}

// Hands out a shared pointer, so the caller can go on using the work even when the install ends
// and resets m_work meanwhile.
std::shared_ptr<detail::InstallWork> NodeRuntime::work() const {
    std::lock_guard g(m_work_lock);
    return m_work;
}

asio::awaitable<std::expected<std::optional<InstallReport>, PluginCallError>> NodeRuntime::install_download() {
    using Result = std::expected<std::optional<InstallReport>, PluginCallError>;
    // A cancelled await would otherwise throw. The cancellation is asked for by hand after the
    // long steps instead, and each of those returns passes through the guard.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto row = entry();
    if (!row) co_return std::unexpected(row.error());
    // An archive refused once is refused again without a download.
    if (auto refusal = refused(); refusal && !installed()) co_return std::unexpected(std::move(*refusal));
    auto self = shared_from_this();
    auto locking = m_install_lock.lock();
    auto lock = co_await std::move(locking);
    if (!lock) co_return std::unexpected(abandoned_error());
    // Looked at again after the wait: another install may have finished, or been refused, while
    // this one queued. An empty result means that nothing had to be done.
    if (installed()) co_return Result(std::nullopt);
    if (auto refusal = refused()) co_return std::unexpected(std::move(*refusal));

    // Set only with the lock held and the checks passed, so the returns above have no flag to
    // clear.
    m_installing.store(true);
    const auto start = Clock::now();
    auto work = std::make_shared<detail::InstallWork>();
    {
        std::lock_guard g(m_work_lock);
        m_work = work;
    }
    AbandonGuard guard(self, std::move(*lock), work);

    InstallOutcome outcome = std::unexpected(PluginCallError{});
    std::error_code ec;
    fs::create_directories(m_root, ec);
    // Starts as an error, so that a root folder that couldn't be created skips the download below.
    std::expected<void, PluginCallError> cleared = std::unexpected(PluginCallError{});
    if (ec) {
        outcome = std::unexpected(io_err(ec));
    } else {
        // Before any download: a place that cannot be cleared refuses the install.
        auto clearing = clear_version_dir(work);
        cleared = co_await std::move(clearing);
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::unexpected(abandoned_error());
        if (!cleared) outcome = std::unexpected(cleared.error());
    }
    if (cleared) {
        fs::path file = m_root / fmt::format(".download-{}.{}", uuid_v4_simple(), extension(*row));
        // Named to the work before a byte is written, so the clean-up knows the file at whatever
        // point the install is given up.
        work->leave(file);
        std::string url = download_url(*row);
        auto fetching = download(url, file, *row, m_limits);
        auto fetched = co_await std::move(fetching);
        // Counted from the start of the install, so it includes clearing the version's folder as
        // well as the download.
        const std::uint64_t fetch_ms = ms_since(start);
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::unexpected(abandoned_error());
        std::expected<ArchiveInstalled, PluginCallError> archived = std::unexpected(PluginCallError{});
        if (fetched) {
            auto installing = install_archive(file, *row);
            archived = co_await std::move(installing);
            if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::unexpected(abandoned_error());
        }
        // The archive goes whether the install worked or not, and a failed removal doesn't change
        // the outcome.
        fs::remove(file, ec);
        if (!fetched) {
            outcome = std::unexpected(fetched.error());
        } else if (!archived) {
            outcome = std::unexpected(archived.error());
        } else {
            outcome = InstallReport{"download", row->size, archived->disk_bytes, fetch_ms, archived->ms, ms_since(start)};
        }
    }
    {
        std::lock_guard g(m_work_lock);
        m_work.reset();
    }
    // From here to the end nothing is awaited, so the install can't be given up any more. The
    // guard still holds the lock while finish runs.
    guard.disarm();
    auto finished = finish(std::move(outcome));
    if (!finished) co_return std::unexpected(finished.error());
    co_return Result(std::move(*finished));
}

} // namespace kestrafin_plugin_host::runtime
