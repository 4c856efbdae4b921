// The launch of one plugin process: its private data directory, an environment rebuilt
// from nothing, a session and process group of its own adopted into a process tree, its
// standard error copied into the log, and its exit published to every waiter. Also the
// checks that turn a manifest's entry into a file inside the plugin's package.
#pragma once

#include "kestrafin_plugin_host/channel.hpp"

#include "core/watch.hpp"
#include "gw_process/command.hpp"
#include "gw_protocol/plugin.hpp"
#include "gw_sys/unix/process.hpp"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrafin_plugin_host::process {

inline constexpr std::string_view k_log_target = "kestrafin_plugin_host::process";
inline constexpr std::string_view k_default_path = "/usr/bin:/bin:/usr/sbin:/sbin";
// Bytes of one standard-error line that are held; characters of it that are logged.
inline constexpr std::size_t k_stderr_line_limit = 65'536;
inline constexpr std::size_t k_stderr_buffer = 8192;
inline constexpr std::size_t k_stderr_chars = 2000;

// A running plugin process, shared and usable from any thread.
class PluginProcess {
public:
    virtual ~PluginProcess() = default;
    virtual std::optional<std::uint32_t> pid() const = 0;
    // The exit description once the process has exited ("exit status: 0",
    // "signal: 9 (SIGKILL)"); every caller gets the same text.
    virtual asio::awaitable<std::string> exited() const = 0;
    // SIGTERM to the whole process group, on every call.
    virtual void terminate() const = 0;
    // SIGKILL to the whole process group, the first time only.
    virtual void kill() const = 0;
};

// The one implementation: the exit watch and the process tree. Dropping it kills the
// group unless it was killed already.
class ChildProcess final : public PluginProcess {
public:
    ChildProcess(core::WatchReceiver<std::optional<std::string>> exit, gw_sys::unix::process::Tree tree)
        : m_exit(std::move(exit)), m_tree(std::move(tree)) {}
    ~ChildProcess() override { m_tree.kill(); }

    std::optional<std::uint32_t> pid() const override { return static_cast<std::uint32_t>(m_tree.group_id()); }
    asio::awaitable<std::string> exited() const override;
    void terminate() const override { m_tree.terminate(); }
    void kill() const override { (void)m_tree.kill(); }

private:
    core::WatchReceiver<std::optional<std::string>> m_exit;
    gw_sys::unix::process::Tree m_tree;
};

// Kills the process it holds when dropped, unless it was taken out first.
class KillOnDrop {
public:
    explicit KillOnDrop(std::shared_ptr<PluginProcess> process) : m_process(std::move(process)) {}
    KillOnDrop(const KillOnDrop&) = delete;
    KillOnDrop& operator=(const KillOnDrop&) = delete;
    ~KillOnDrop() {
        if (m_process) m_process->kill();
    }
    const std::shared_ptr<PluginProcess>& get() const { return m_process; }
    // Disarms the guard and hands the process over.
    std::shared_ptr<PluginProcess> take() { return std::exchange(m_process, nullptr); }

private:
    std::shared_ptr<PluginProcess> m_process;
};

// Masks secret values in one line of the plugin's standard error.
using Redactor = std::function<std::string(std::string)>;

struct SpawnRequest {
    std::filesystem::path data_dir;  // created if missing, mode 0700, the working directory
    std::vector<std::pair<std::string, std::string>> env;  // set in order after PATH
    std::string plugin_id;
    std::string label;  // names the program in "starting {}"
    std::uint64_t generation = 0;
    bool inherit_path = false;  // the program's own PATH replaces the default
    // Applied to every standard-error line before it is cut and logged; none leaves the
    // lines as they are.
    Redactor redact;
};

struct Spawned {
    asio::posix::stream_descriptor stdout_pipe;
    asio::posix::stream_descriptor stdin_pipe;
    std::shared_ptr<PluginProcess> process;
};

struct PackageFile {
    std::filesystem::path dir;       // the package directory's real path
    std::filesystem::path path;      // the entry file's real path
    std::filesystem::path relative;  // the entry as checked
};

// Starts the plugin process (on the async runtime: two tasks watch it). Fails with
// Unavailable "plugin data directory: ..." or "starting <label>: ...", or PluginFailed
// "the plugin process could not be supervised: ..."; no process is left running then.
[[nodiscard]] std::expected<Spawned, PluginCallError> spawn_plugin(gw_process::Command command,
                                                                   const SpawnRequest& request);

// The environment of a plugin process, in the order it is filled (a later name replaces an
// earlier one), reading the program's own variables through `getenv`.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> plugin_environment(
    const SpawnRequest& request, const std::function<const char*(const char*)>& getenv);

// node --no-addons <bootstrap> --package <package_dir> --entry <entry>
[[nodiscard]] gw_process::Command node_command(const std::filesystem::path& node, const std::filesystem::path& bootstrap,
                                               const std::filesystem::path& package_dir, const std::filesystem::path& entry);

// The entry unchanged when it is a relative path of plain names; else the refusal's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> checked_entry(std::string_view entry);

// The entry resolved inside the package (symbolic links followed). Fails with
// InvalidArgument for an entry that is not a plain relative path or that resolves outside
// the package, Unavailable when the directory or the file cannot be resolved.
[[nodiscard]] std::expected<PackageFile, PluginCallError> package_file(const std::filesystem::path& package_dir,
                                                                       std::string_view entry, std::string_view label);

// Whether a native entry is a regular file with an execute bit; `shown` is the entry as
// messages show it.
[[nodiscard]] std::expected<void, PluginCallError> check_native(const std::filesystem::path& path,
                                                                const std::filesystem::path& shown,
                                                                std::string_view label);

// Unavailable, retryable: "<label>: <the error's text>".
[[nodiscard]] PluginCallError unavailable(std::string_view label, const std::error_code& error);

// The exit description of a status: "exit status: N", or "signal: N (NAME)" followed by
// " (core dumped)" when a core was written.
[[nodiscard]] std::string exit_description(const gw_process::ExitStatus& status);

} // namespace kestrafin_plugin_host::process
