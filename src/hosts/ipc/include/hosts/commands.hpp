// The commands that connect this computer's own daemon (`host_connect`), forget a
// machine (`host_forget`) and remember a peer-to-peer machine by its pairing string
// (`pairing_save`), with their bodies over explicit stores; and the registration of every
// host command (also `host_install`, `host_list`, `gw_latest_release` and
// `update_local_gateway`, whose bodies have headers of their own).
#pragma once

#include <account/account_manager.hpp>
#include <dispatch/command_dispatch.hpp>
#include <gateway/gateway_manager.hpp>
#include <pairings/pairing_store.hpp>
#include <ssh_hosts/ssh_host_store.hpp>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

namespace hosts {

// The failure of `host_connect`, as the page gets it: {"message", "needs_interactive"}.
struct HostError {
    std::string message;
    bool needs_interactive = false;
};
[[nodiscard]] nlohmann::json host_error_json(const HostError& error);

// Connects this computer's daemon ("local" only, also when connected already) with the
// given sink and answers the path of its socket. Any other id fails with "unknown host
// `<id>` — only this machine connects here; other machines connect by pairing string".
asio::awaitable<std::expected<std::string, HostError>> host_connect(std::shared_ptr<gateway::GatewayManager> manager,
                                                                    std::string host_id,
                                                                    std::shared_ptr<gateway::EventSink> sink);

// Ends the machine's connection for good (its entry leaves the host table and its actor
// is aborted), then removes its pairing and its SSH host, in that order. Fails with
// "this machine's own gateway can't be removed" for "local" (nothing changes), or with
// the first store's text (the later store is then left as it was).
asio::awaitable<std::expected<void, std::string>> host_forget(std::shared_ptr<gateway::GatewayManager> manager,
                                                             std::string host_id, pairings::PairingStore pairings,
                                                             ssh_hosts::SshHostStore ssh_hosts);

// Checks and saves the pairing; only then, for a "p2p:<endpoint>" id, registers the
// endpoint for dialling with the site (its outcome does not change the result). Fails
// with the store's text.
asio::awaitable<std::expected<void, std::string>> pairing_save(std::shared_ptr<account::AccountManager> account,
                                                              std::string host_id, std::string pairing,
                                                              pairings::PairingStore pairings);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace hosts
