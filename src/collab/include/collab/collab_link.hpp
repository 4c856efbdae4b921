// Collaboration links: each of two machines' daemons is told how to reach the other peer
// to peer ("collab.set_link" with the other's address and a token the other minted), or
// to drop its link to it ("collab.remove_link"). The daemons keep the links; nothing is
// stored here.
#pragma once

#include "gateway/error.hpp"
#include "gateway/gateway_manager.hpp"

#include <dispatch/command_dispatch.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace collab_link {

// A machine as the other one learns it: the daemon's id and name for itself, and the
// pairing string by which it is reached, with its token emptied.
struct Peer {
    std::string machine;
    std::string machine_name;
    std::string address;
    bool operator==(const Peer&) const = default;
};

inline constexpr std::string_view k_same_machine = "a machine can't be linked to itself";

// The pairing string with its token replaced by "" (the key stays); the decoder's text
// when it does not decode.
[[nodiscard]] std::expected<std::string, std::string> address_of(std::string_view pairing);

// {"auto"?: true, "machine", "machine_name", "pairing": address, "token"}.
[[nodiscard]] nlohmann::json link_params(const Peer& peer, const std::string& token, bool automatic);

// "<host_id>: <message>" for a daemon's refusal, the error's own text otherwise.
[[nodiscard]] std::string describe(std::string_view host_id, const gateway::GatewayError& error);

// The machine's identity from "collab.pairing", its address taken from the saved pairing
// in `pairings_file` when there is one for `host_id`.
[[nodiscard]] asio::awaitable<std::expected<Peer, std::string>> pairing_of(gateway::GatewayManager& manager,
                                                                         std::string host_id,
                                                                         std::filesystem::path pairings_file);

// The token the machine mints for `other` ("collab.mint_token").
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> mint(gateway::GatewayManager& manager,
                                                                          std::string host_id, Peer other,
                                                                          bool automatic);

// One request whose answer is not read.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> call(gateway::GatewayManager& manager,
                                                                   std::string host_id, std::string method,
                                                                   nlohmann::json params);

// The whole command: identities, then tokens and links (on) or removals (off), each step
// on both machines side by side. Fails with the first failure's text; A's failure wins.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> collab_link(std::shared_ptr<gateway::GatewayManager> manager,
                                                                          std::string host_a, std::string host_b,
                                                                          bool on, bool automatic,
                                                                          std::filesystem::path pairings_file);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace collab_link
