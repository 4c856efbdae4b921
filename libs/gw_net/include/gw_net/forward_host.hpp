// One machine as the loopback port forwarder knows it: its id and name, the pairing
// string through which it is reached peer to peer, and the SSH host it was installed
// through, when there is one.
#pragma once

#include "gw_net/ssh.hpp"

#include <optional>
#include <string>

namespace gw_net::forward {

struct Host {
    std::string host_id;
    std::string name;
    std::string pairing;
    std::optional<ssh::SshHost> ssh;
    bool operator==(const Host&) const = default;
};

} // namespace gw_net::forward
