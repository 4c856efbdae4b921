// Adding a machine by its SSH host alias (`host_install`): the alias rules, installing or
// updating the daemon there over SSH, remembering the machine by its pairing string and
// its SSH host, and registering it for relay dials; the host list (`host_list`); and the
// JSON form of the host commands' errors.
#pragma once

#include <account/account_manager.hpp>
#include <core/json_write.hpp>
#include <provision/provision.hpp>
#include <ssh/provision_host.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hosts {

using provision::RemoteError;

struct HostInstall {
    std::string host_id;
    std::string addr;  // the machine id without its leading "p2p:"
    provision::HostProbe probe;
    bool installed_binary = false;
};
// {"host_id", "addr", "probe", "installed_binary"}, in that order.
void write_json(core::json::Writer& writer, const HostInstall& install);

struct HostRecord {
    std::string id;
    std::string alias;
    std::string label;
    std::string kind;
};
void write_json(core::json::Writer& writer, const HostRecord& record);

// The one entry of the host list: this computer.
[[nodiscard]] std::vector<HostRecord> host_list();

// {"message", "needs_interactive"}.
[[nodiscard]] nlohmann::ordered_json host_error_json(const RemoteError& error);

// Fails with "alias must not be empty", "alias `<a>` must not start with `-` — …" or
// "alias `<a>` contains characters not allowed in an ssh alias/hostname (…)".
[[nodiscard]] std::expected<void, RemoteError> validate_alias(std::string_view alias);

struct InstallSeam {
    ssh::ProvisionSeam provision;
    // Where "pairings.json" and "ssh_hosts.json" live; empty: the client data directory.
    std::filesystem::path data_dir;
};

// Provisions the host (no data directory given: the host's own is found) and gives the
// pairing string it printed with the outcome. Fails with provisioning's error or
// "installing on <alias> produced no pairing string".
[[nodiscard]] asio::awaitable<std::expected<std::pair<std::string, provision::ProvisionOutcome>, RemoteError>>
install_host(std::string alias, std::optional<std::string> data_dir, const InstallSeam& seam = {});

// The whole command: trim and check the alias, provision the host at the expected
// daemon version, save the pairing and the SSH host, register the machine for relay
// dials. Errors keep provisioning's needs_interactive; every other one has it false.
[[nodiscard]] asio::awaitable<std::expected<HostInstall, RemoteError>> host_install(
    std::shared_ptr<account::AccountManager> account, std::string alias, InstallSeam seam = {});

} // namespace hosts
