// The SSH side of provisioning: `SshShell` runs each remote command through the system's
// `ssh` in batch mode (riding an open master connection when there is one) and reads a
// failed command's standard error; `ProvisionMaster` is the short-lived master connection
// that carries all commands of one installation.
#pragma once

#include <provision/remote.hpp>

#include <gw_process/command.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ssh {

struct MasterTiming {
    std::chrono::milliseconds ready_deadline{10'000};  // from the master's spawn
    std::chrono::milliseconds check_interval{100};
    std::chrono::milliseconds check_limit{1'000};      // each "-O check"
    std::chrono::milliseconds exit_limit{2'000};       // "-O exit"
};

class SshShell final : public provision::RemoteShell {
public:
    // `control_path`: the socket of an open master to ride, or nothing.
    SshShell(std::string alias, std::optional<std::filesystem::path> control_path)
        : m_alias(std::move(alias)), m_control_path(std::move(control_path)) {}

    const std::string& alias() const override { return m_alias; }

    // "ssh" [-o ControlMaster=no -o ControlPath=<path>] -o BatchMode=yes -o
    // ConnectTimeout=8 -- <alias> <command>, standard input on the null device.
    [[nodiscard]] gw_process::Command command_for(std::string command) const;

    // Fails with "ssh <alias> timed out after <seconds>s — …" (needs_interactive) when
    // the limit passes, else "failed to run ssh: <error> (is the `ssh` binary on PATH?)".
    [[nodiscard]] asio::awaitable<std::expected<provision::Captured, provision::RemoteError>> run(
        std::string command, std::chrono::milliseconds timeout) override;

    // A host-key, permission or passphrase problem (case ignored) asks for an interactive
    // first connection; anything else is "ssh <alias> failed: <standard error>".
    [[nodiscard]] provision::RemoteError failure(std::string_view stderr_bytes) const override;

private:
    std::string m_alias;
    std::optional<std::filesystem::path> m_control_path;
};

class ProvisionMaster {
public:
    ProvisionMaster(ProvisionMaster&& other) noexcept;
    ProvisionMaster& operator=(ProvisionMaster&&) = delete;
    ProvisionMaster(const ProvisionMaster&) = delete;
    ProvisionMaster& operator=(const ProvisionMaster&) = delete;
    // Removes the control socket file (a failure ignored); the process is killed if it
    // still runs.
    ~ProvisionMaster();

    // "gw-prov-<short hash of alias>-<pid>-<n>" in `ssh_dir`.
    [[nodiscard]] static std::filesystem::path control_path_in(const std::filesystem::path& ssh_dir,
                                                               std::string_view alias, std::uint64_t n);

    // Starts `ssh -M -N` for the alias and waits for it to answer "-O check". Nothing when
    // there is no home directory, ".ssh" cannot be made, the master cannot be started,
    // exits, or is not ready in time: the installation then runs without one.
    [[nodiscard]] static asio::awaitable<std::optional<ProvisionMaster>> open(std::string alias,
                                                                              MasterTiming timing = {});

    // Whether "ssh -O check" through the socket exits 0.
    [[nodiscard]] asio::awaitable<bool> answers() const;
    // "ssh -O exit" (outcome ignored), then the process is killed and reaped and the
    // socket file removed.
    [[nodiscard]] asio::awaitable<void> close();

    const std::string& alias() const { return m_alias; }
    const std::filesystem::path& control_path() const { return m_control_path; }

private:
    ProvisionMaster(std::string alias, std::filesystem::path control_path, gw_process::Child process,
                    MasterTiming timing);
    struct OpenArgs;
    static asio::awaitable<std::optional<ProvisionMaster>> open_task(std::shared_ptr<const OpenArgs> args);

    std::string m_alias;
    std::filesystem::path m_control_path;
    std::optional<gw_process::Child> m_process;
    MasterTiming m_timing;
};

} // namespace ssh
