// The body of the peer-to-peer connect command.
#include "machines/connect_p2p.hpp"

#include "machines/auto_link.hpp"
#include "machines/book.hpp"

#include <account/relay_endpoint.hpp>
#include <events/webview_event_sink.hpp>
#include <relay/relay.hpp>
#include <ssh_hosts/ssh_host_store.hpp>

namespace gateway {
namespace {

using ReachOutcome = std::expected<std::optional<machines::Reach>, std::string>;

// Takes a host id to a gateway connection: it finds how to reach the machine, registers the
// endpoint with the account where that applies, picks a P2pTarget or an SshTarget and passes it to
// the manager. A lookup that finds nothing is repeated once after a refresh, and that works
// because look_up builds a new book on each call. The token steers the later branches: a Reach
// built from the account's list has none, and a Reach with one gets an automatic link attempt
// after connecting.
ReachOutcome look_up(std::string_view host_id) { return machines::MachineBook::make_default().reach(host_id); }

// One match is enough. An empty list gives false, and then a token-bearing target skips
// registration.
bool any_service_relay(const machines::Reach& reach) {
    for (const auto& relay : reach.relays)
        if (relay::is_kestrafin_relay(relay)) return true;
    return false;
}

} // namespace

asio::awaitable<std::expected<void, GatewayError>> gw_connect_p2p(account::App app,
                                                                  std::shared_ptr<GatewayManager> manager,
                                                                  std::string host_id, machines::Timing timing) {
    ReachOutcome found = look_up(host_id);
    if (!found) co_return std::unexpected(GatewayError::transport(std::move(found).error()));
    // An error and an empty optional differ: the error ends the command with its own text, while
    // the empty optional means no pairing or listed machine matched, and only that leads to a
    // refresh.
    if (!*found) {
        if (!relay::SIGNED_IN.load()) co_return std::unexpected(GatewayError::transport(std::string(not_paired_text)));
        (void)co_await machines::refresh(app, timing.local_endpoint_limit);
        // The refresh result is dropped on purpose of flow: what counts is whether this second
        // lookup now finds the machine.
        found = look_up(host_id);
        if (!found) co_return std::unexpected(GatewayError::transport(std::move(found).error()));
        if (!*found) co_return std::unexpected(GatewayError::transport(std::string(not_paired_text)));
    }
    machines::Reach reach = std::move(**found);

    if (auto account = account::manager_of(app)) {
        account::RelayEndpoint endpoint = account::RelayEndpoint::gateway(reach.key);
        if (reach.token) {
            // A relay the user runs needs no admission by the service.
            if (any_service_relay(reach)) co_await account->register_for_dial(std::move(endpoint));
        } else {
            // Without a token the gateway's endpoint is registered together with the app's own
            // endpoints, in one list.
            std::vector<account::RelayEndpoint> endpoints = account->own_endpoints();
            endpoints.push_back(std::move(endpoint));
            co_await account->register_endpoints(std::move(endpoints));
        }
    }

    // Copied rather than moved, because reach.token is read again after the connect.
    P2pTarget p2p{reach.relays, reach.token, reach.key};
    ConnectTarget target = p2p;
    // An SSH entry for the same id takes precedence, but the peer-to-peer target travels inside
    // it, so neither route is lost.
    if (auto ssh = ssh_hosts::SshHostStore::in_data_dir().get(host_id))
        target = SshTarget{ssh->alias, ssh->data_dir, std::move(p2p)};
    std::shared_ptr<EventSink> sink =
        std::make_shared<events::WebviewEventSink>(app ? app->states : nullptr);
    co_await manager->connect(host_id, std::move(target), std::move(sink));

    // Has to follow the connect, since linking sends its requests through the gateway manager.
    if (reach.token) machines::spawn_auto_link(app, host_id, timing);
    co_return std::expected<void, GatewayError>{};
}

} // namespace gateway
