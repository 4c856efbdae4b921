// The gateway executable "gw" that ships in the program's own directory (the sidecar):
// finding it, asking it for its version with `gw --version`, and keeping the first
// version read for the rest of the run. The version is plain text, the last word the
// executable printed; nothing here parses it. Every failure ends as "no version known",
// with its reason logged.
#pragma once

#include "gateway/compat.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bundled_gw {

// The most bytes of standard output (and of standard error) a version probe keeps.
inline constexpr std::size_t k_version_output_cap = 65'536;

struct Timing {
    // How long `gw --version` may run before it is killed.
    std::chrono::milliseconds version_deadline{5000};
    // After a failed cached probe, how long cached readers answer "unknown" without
    // running the executable again.
    std::chrono::seconds failure_pause{30};
};

// The directory of the running program's executable, or nothing when the system does
// not tell it.
[[nodiscard]] std::optional<std::filesystem::path> executable_dir();

// "gw" in `dir` when its metadata can be read, following links (a missing file, a
// dangling link or no permission: nothing). Neither its type nor its mode is checked.
[[nodiscard]] std::optional<std::filesystem::path> sidecar_in(const std::filesystem::path& dir);

// One probe: runs `<sidecar> --version` with standard input on the null device, under the
// output cap and the deadline, and answers the last word it printed (standard error when
// standard output is blank). Blocks the calling thread for the run; never call it on an
// async worker.
[[nodiscard]] std::optional<std::string> read_version(const std::optional<std::filesystem::path>& sidecar,
                                                      const Timing& timing = {});

// A cell that is set at most once and never cleared: the sidecar's version text after
// the first successful cached probe. Reading a set cell takes no lock.
class VersionCell {
public:
    [[nodiscard]] std::optional<std::string> get() const;
    // Stores the version unless one is stored already (the value there wins) and answers
    // the stored one. Writers are serialised by the FailureMark's mutex.
    std::string set(std::string version);

private:
    std::atomic<bool> m_set{false};
    std::string m_version;
};

// The time of the last failed cached probe, empty until one fails; its mutex is held
// across a whole cached probe, so concurrent readers wait for one probe.
struct FailureMark {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
};

// The process-wide cells of the process-wide sidecar. Never destroyed: a task may still
// ask for the version while the process ends.
extern VersionCell& BUNDLED;
extern FailureMark& LAST_FAILURE;

// The sidecar of one program directory with its version cache: the version first read
// stays for the object's life; a failed probe holds further cached probes back for the
// failure pause. The process-wide object sits over the executable's directory, the
// monotonic clock, BUNDLED and LAST_FAILURE; tests make their own over a directory and a
// clock they move, with cells of its own.
class Sidecar {
public:
    using DirSource = std::function<std::optional<std::filesystem::path>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Over cells of its own.
    Sidecar(DirSource dir, Clock clock, Timing timing = {});
    // Over the given cells, which outlive it.
    Sidecar(DirSource dir, Clock clock, Timing timing, VersionCell& bundled, FailureMark& last_failure);
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;

    // The process-wide sidecar.
    [[nodiscard]] static const std::shared_ptr<Sidecar>& process();

    // "gw" in the directory when it exists.
    [[nodiscard]] std::optional<std::filesystem::path> path() const;
    // Blocking and cached: the stored version; else, unless a failure is recent, one probe
    // (concurrent callers wait for it rather than starting their own).
    [[nodiscard]] std::optional<std::string> bundled_gw_version();
    // The same for async callers: the stored version at once, else the cached reading on
    // the blocking pool.
    [[nodiscard]] asio::awaitable<std::optional<std::string>> bundled_gw_version_async();
    // A fresh probe on the blocking pool for whoever is about to send or install the file
    // now on disk; it neither reads nor fills the cache.
    [[nodiscard]] asio::awaitable<std::optional<std::string>> sidecar_version_now();

private:
    std::unique_ptr<VersionCell> m_own_bundled;
    std::unique_ptr<FailureMark> m_own_last_failure;
    DirSource m_dir;
    Clock m_clock;
    Timing m_timing;
    VersionCell& m_bundled;
    FailureMark& m_last_failure;
};

// The version source the gateway link rates daemons with, over a sidecar it keeps alive.
[[nodiscard]] gateway::BundledGwSource rating_source(std::shared_ptr<Sidecar> sidecar);

// The process-wide sidecar's operations.
[[nodiscard]] std::optional<std::filesystem::path> sidecar_path();
[[nodiscard]] std::optional<std::string> bundled_gw_version();
[[nodiscard]] asio::awaitable<std::optional<std::string>> bundled_gw_version_async();
[[nodiscard]] asio::awaitable<std::optional<std::string>> sidecar_version_now();

} // namespace bundled_gw
