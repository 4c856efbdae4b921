// The pinned Node.js runtime that plugin code runs under: the archive table, where the
// runtime lives under its root, whether it is installed or being installed, its status, and
// the install itself (download, SHA-256 check, unpacking into a private staging directory,
// pruning, the marker file, the self-check and the move into place).
//
// The built-in table carries the distribution's published SHA-256 digest of each archive,
// so an archive is installed only when it is exactly the published one. Tests pass rows of
// their own.
#pragma once

#include "kestrafin_plugin_host/channel.hpp"

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"
#include "core/spawn_caught.hpp"
#include "gw_protocol/plugin.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>


namespace kestrafin_plugin_host::runtime {

inline constexpr std::string_view k_log_target = "kestrafin_plugin_host::runtime";
inline constexpr std::string_view NODE_VERSION = "24.21.0";
inline constexpr std::string_view k_marker_name = ".kestrafin-runtime.json";
inline constexpr std::string_view k_user_agent = "gw-plugin-runtime";
// The digest of a platform the table has no row for; no archive has it.
inline constexpr std::string_view k_unpublished_sha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// One row of the archive table.
struct NodePlatform {
    std::string key;     // the distribution's platform name, "linux-x64"
    std::string sha256;  // 64 lowercase hexadecimal digits
    std::uint64_t size = 0;  // the archive's size in bytes, the cap of the download
    bool zip = false;    // a ZIP with node.exe at its top, else a .tar.gz with bin/node
    bool operator==(const NodePlatform&) const = default;
};

// The six rows: darwin-arm64, darwin-x64, linux-arm64, linux-x64, win-arm64, win-x64.
const std::vector<NodePlatform>& NODE_PLATFORMS();
// The row of the system this program is built for, or nothing.
const NodePlatform* build_platform();

// "zip" or "tar.gz".
std::string_view extension(const NodePlatform& row);
// "node-v24.21.0-<key>.<extension>".
std::string archive_name(const NodePlatform& row);

struct InstallReport {
    std::string source;  // "download"
    std::uint64_t archive_bytes = 0;
    std::uint64_t disk_bytes = 0;
    std::uint64_t fetch_ms = 0;
    std::uint64_t extract_ms = 0;
    std::uint64_t total_ms = 0;
    bool operator==(const InstallReport&) const = default;
};
// InstallReport { source: "download", archive_bytes: 1, ... }
std::string debug(const InstallReport& report);

using InstallOutcome = std::expected<InstallReport, PluginCallError>;

// The installed tree's size and the milliseconds an archive install took.
struct ArchiveInstalled {
    std::uint64_t disk_bytes = 0;
    std::uint64_t ms = 0;
};

// The time limits and caps of an install; tests shorten them.
struct Limits {
    std::chrono::milliseconds connect{15'000};
    // Silence allowed before the answer head and between two pieces of the body.
    std::chrono::milliseconds stall{60'000};
    std::chrono::milliseconds version_check{20'000};
    std::uint64_t zip_content = 536'870'912;
};

// "runtime install: <text>", Unavailable, retryable.
[[nodiscard]] PluginCallError io_err(const std::error_code& error);
[[nodiscard]] PluginCallError io_err(std::string_view text);

// The disk size of a tree: every entry's own size, links not followed, unreadable entries
// skipped.
[[nodiscard]] std::uint64_t tree_size(const std::filesystem::path& path);

// A random version-4 UUID as 32 lowercase hexadecimal digits.
[[nodiscard]] std::string uuid_v4_simple();

// The file's SHA-256 in lowercase hexadecimal.
[[nodiscard]] std::expected<std::string, PluginCallError> sha256_file(const std::filesystem::path& path);

// Fetches the archive at `url` into `file` (created new, mode 0600), at most `row.size`
// bytes, each wait for the answer head or a piece of the body bounded by `limits.stall`.
[[nodiscard]] asio::awaitable<std::expected<void, PluginCallError>> download(std::string url,
                                                                             std::filesystem::path file,
                                                                             NodePlatform row, Limits limits = {});

// Unpacks a ZIP archive into `dest`: names kept inside `dest`, no links, files created new,
// at most `cap` bytes of content. Blocking.
[[nodiscard]] std::expected<void, PluginCallError> unzip(const std::filesystem::path& archive,
                                                         const std::filesystem::path& dest,
                                                         std::uint64_t cap = Limits{}.zip_content);

// Checks the unpacked directory and executable, prunes what plugins do not need and writes
// the marker. Blocking.
[[nodiscard]] std::expected<void, PluginCallError> finish_unpacked(const std::filesystem::path& dir,
                                                                   const std::filesystem::path& exe,
                                                                   std::string_view key, std::string_view sha256,
                                                                   bool zip);

// Runs `job` (returning std::expected<T, PluginCallError>) on the blocking pool; a job that
// throws gives Unavailable "<label>: <what>".
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F job, std::string_view label = "blocking task") {
    using R = std::invoke_result_t<F>;
    auto done = co_await core::runtime::spawn_blocking_caught(std::move(job), "the job ended without a result");
    if (done) co_return std::move(*done);
    co_return R(std::unexpect, PluginCallError::make(PluginCallErrorCode::Unavailable, true,
                                                     std::string(label) + ": " + done.error()));
}

namespace detail {
struct InstallWork;
}

class NodeRuntime : public std::enable_shared_from_this<NodeRuntime> {
    struct Private {};

public:
    NodeRuntime(Private, std::filesystem::path root, std::optional<NodePlatform> platform, Limits limits);

    // The shared runtime of one process: `root` is where its versions live.
    static std::shared_ptr<NodeRuntime> create(std::filesystem::path root, std::optional<NodePlatform> platform,
                                               Limits limits = {});

    // The row's archive under GW_NODE_DIST_BASE (trimmed, trailing slashes removed), else
    // under the official release root.
    static std::string download_url(const NodePlatform& row);

    const std::filesystem::path& root() const { return m_root; }
    const std::optional<NodePlatform>& platform() const { return m_platform; }
    std::filesystem::path version_dir() const;
    std::filesystem::path executable() const;
    std::filesystem::path marker() const;
    bool installing() const { return m_installing.load(); }
    std::optional<std::string> last_error() const;

    // The executable when the version directory holds the pinned runtime: the marker and the
    // executable are regular files, the marker records this platform, its digest and the
    // pinned version, and the executable reports that version. The executable is asked once
    // for each pair of files it and the marker are.
    std::optional<std::filesystem::path> installed() const;
    // The failure that ended an install for the rest of the run: an archive that is not the
    // pinned one, does not unpack, or holds another version, or a version folder that is not
    // the pinned runtime and cannot be moved aside. Every later install answers it, not
    // retryable, without downloading again.
    std::optional<PluginCallError> refused() const;
    // The platform row, or Unsupported with the missing reason.
    std::expected<NodePlatform, PluginCallError> entry() const;
    // The executable at once; else starts one background install unless one runs and
    // answers Unavailable. Call it on the async runtime.
    std::expected<std::filesystem::path, PluginCallError> ready();
    gw_protocol::PluginRuntimeStatus status();
    // Records the end of an install and hands the outcome back.
    InstallOutcome finish(InstallOutcome outcome);

    // Installs by download unless installed already (then nothing).
    asio::awaitable<std::expected<std::optional<InstallReport>, PluginCallError>> install_download();
    // Checks, unpacks and moves the archive into place; the caller holds the install lock.
    asio::awaitable<std::expected<ArchiveInstalled, PluginCallError>> install_archive(std::filesystem::path archive,
                                                                                      NodePlatform row);
    asio::awaitable<std::expected<void, PluginCallError>> unpack_into_place(std::filesystem::path archive,
                                                                            std::filesystem::path staging,
                                                                            NodePlatform row);

private:
    std::string missing_reason() const;
    std::shared_ptr<detail::InstallWork> work() const;
    // Moves whatever holds the version's place aside and removes it; the refusal of
    // `cannot_clear` when it cannot be moved.
    asio::awaitable<std::expected<void, PluginCallError>> clear_version_dir(std::shared_ptr<detail::InstallWork> work);
    bool holds_pinned_runtime(const std::filesystem::path& exe) const;

    std::filesystem::path m_root;
    std::optional<NodePlatform> m_platform;
    Limits m_limits;
    core::AsyncMutex m_install_lock;
    std::atomic<bool> m_installing{false};
    mutable std::mutex m_last_error_lock;
    std::optional<std::string> m_last_error;
    std::optional<PluginCallError> m_refused;  // under m_last_error_lock
    // The files last found to hold the pinned runtime (device, inode, size and change time
    // of the marker, then of the executable), and whether they did.
    mutable std::mutex m_verified_lock;
    mutable std::optional<std::pair<std::array<std::int64_t, 8>, bool>> m_verified;
    std::mutex m_size_lock;
    std::optional<std::uint64_t> m_size_cache;
    // What the install under way has started, for the clean-up of an abandoned one.
    mutable std::mutex m_work_lock;
    std::shared_ptr<detail::InstallWork> m_work;
};

// Whether an install failure ends installs for the run: a refused archive or version
// folder (not retryable) or an archive that does not unpack or reports another version.
// Such a failure is kept and answered as not retryable.
[[nodiscard]] bool refuses_for_the_run(const PluginCallError& error);
// "<version folder> is not Node 24.21.0 and can't be moved aside (<error>); remove it, then
// restart the app": Unavailable, not retryable.
[[nodiscard]] PluginCallError cannot_clear(const std::filesystem::path& version, const std::error_code& error);
// What the missing reason of a refusal kept for the run says instead of asking for a retry.
inline constexpr std::string_view k_not_again = "The app does not try again until it is restarted.";
inline constexpr std::string_view k_tar_failed = "tar -xzf failed: ";
inline constexpr std::string_view k_reports_other = "the unpacked node reports ";

// The message an install ends with when its caller dropped it before it finished.
inline constexpr std::string_view k_abandoned = "the Node runtime install was abandoned before it finished";

} // namespace kestrafin_plugin_host::runtime
