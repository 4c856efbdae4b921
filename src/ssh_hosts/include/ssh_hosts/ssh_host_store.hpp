// The SSH host store: "ssh_hosts.json" in the data directory maps each machine id to the
// SSH host through which it was installed, as {"alias", "data_dir"}. Like the pairing
// store it keeps nothing in memory and changes the file by locked load-modify-save.
#pragma once

#include "gw_net/ssh.hpp"

#include <core/json_read.hpp>
#include <core/json_write.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gw_net::ssh {
// The stored form of a host: {"alias", "data_dir"}, both required strings; other members
// are ignored, a member given twice fails; the two-element array form is read too.
core::json::Result<SshHost> read_json(const core::json::Value& value, core::json::Tag<SshHost>);
void write_json(core::json::Writer& writer, const SshHost& host);
} // namespace gw_net::ssh

namespace ssh_hosts {

using gw_net::ssh::SshHost;

inline constexpr std::string_view file_name = "ssh_hosts.json";

using SshHosts = std::map<std::string, SshHost>;

class SshHostStore {
public:
    explicit SshHostStore(std::filesystem::path path) : m_path(std::move(path)) {}
    // The store on "ssh_hosts.json" in the client data directory.
    static SshHostStore in_data_dir();

    const std::filesystem::path& path() const { return m_path; }

    // The saved hosts; none for a missing or unreadable file, none and the warning
    // "ssh_hosts.json failed to parse; using defaults" for one that does not parse.
    SshHosts load() const;
    // The host saved under the machine id.
    std::optional<SshHost> get(std::string_view host_id) const;

    // Stores the host under the id (no check of alias or directory); the same host again
    // writes nothing. Fails with "saving the ssh host: <error>".
    [[nodiscard]] std::expected<void, std::string> save(std::string_view host_id, const SshHost& host) const;
    // Removes the id's entry; an id that is not stored writes nothing. Fails with
    // "saving the ssh host: <error>".
    [[nodiscard]] std::expected<void, std::string> remove(std::string_view host_id) const;

private:
    std::filesystem::path m_path;
};

} // namespace ssh_hosts
