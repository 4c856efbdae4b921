// ConnectTarget: how to reach one daemon (the local daemon, an explicit Unix socket, a
// peer-to-peer endpoint, or an SSH host with a peer-to-peer fallback), the comparison that
// decides whether a new target needs a redial, and the conversions between pairing
// strings and peer-to-peer targets.
#pragma once

#include "gw_protocol/endpoint_key.hpp"
#include "gw_protocol/pairing.hpp"

#include <url/url.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gateway {

// The daemon of this computer: "gw.sock" in its data directory, with "gw.token" there.
struct LocalTarget {};

// An explicit Unix socket path (the admin token is read beside it).
struct SocketTarget {
    std::filesystem::path path;
};

// A daemon reached peer to peer through its relays; a target without a token is reached
// through the signed-in account.
struct P2pTarget {
    std::vector<url::Url> relays;
    std::optional<std::string> token;
    gw_protocol::EndpointKey endpoint{};
};

// A daemon reached through an `ssh` child running its pipe command, and the peer-to-peer
// target dialled when the pipe cannot be used.
struct SshTarget {
    std::string alias;
    std::string data_dir;
    P2pTarget fallback;
};

using ConnectTarget = std::variant<LocalTarget, SocketTarget, P2pTarget, SshTarget>;

// Whether two targets reach the same daemon the same way (no redial needed): Local
// always; Socket paths equal component by component (doubled separators, "." in the
// middle and a trailing separator make no difference, ".." counts as it stands); P2p
// endpoint keys equal (constant time), relay texts equal at every position, tokens both
// absent or byte-equal; Ssh alias and data directory byte-equal and the fallbacks the same.
[[nodiscard]] bool same_as(const ConnectTarget& a, const ConnectTarget& b);

// Whether the target goes over the relay (P2p, or Ssh through its fallback).
[[nodiscard]] bool is_p2p_or_ssh(const ConnectTarget& target);

// The parts of a P2p target that a pairing string describes: its endpoint key and relays
// (in the pairing's order) and its token (an empty token stays present). Fails with the
// pairing reader's or the peer address's text unchanged.
[[nodiscard]] std::expected<P2pTarget, std::string> parse_pairing(std::string_view pairing);

// The pairing string of an account machine: the key's text as "id", the relays' texts in
// order, no token and no further keys.
[[nodiscard]] std::string account_pairing(const gw_protocol::EndpointKey& key, const std::vector<url::Url>& relays);

} // namespace gateway
