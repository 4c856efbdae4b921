// One installation on an SSH host: the provisioning options from the install's version
// and the backend's relay setting, a master connection for its commands, the driver over
// an `SshShell`, and the master closed whatever the driver gave.
#pragma once

#include "ssh/shell.hpp"

#include <provision/provision.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace ssh {

struct ProvisionOptions {
    std::string version;
    std::optional<std::string> data_dir;
};

// What an installation runs against; tests shorten the limits and bring their own
// release host.
struct ProvisionSeam {
    const provision::ReleaseContext* release = &provision::ReleaseContext::standard();
    provision::Timing timing;
    MasterTiming master;
};

// The relay URL handed to the daemon: the backend's relay setting unless it is the
// built-in default.
[[nodiscard]] std::optional<std::string> configured_relay_url();

[[nodiscard]] asio::awaitable<std::expected<provision::ProvisionOutcome, provision::RemoteError>> provision_host(
    std::string alias, ProvisionOptions options, ProvisionSeam seam = {});

} // namespace ssh
