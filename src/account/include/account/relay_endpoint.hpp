// One peer-to-peer endpoint as the site's relay registration takes it: this client's own
// endpoint ("app") or a machine's daemon ("gateway"), named by its Ed25519 public key.
#pragma once

#include <gw_protocol/endpoint_key.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace account {

struct RelayEndpoint {
    std::string id;  // 64 lower-case hex digits
    std::optional<std::string> label;
    std::string kind;  // "app" or "gateway"

    // A daemon's endpoint: the key's text form, no label.
    static RelayEndpoint gateway(const gw_protocol::EndpointKey& key);
    // The endpoint of a machine id "p2p:<key>", the key in 64 lower-case hex digits or 52
    // base32 characters and a point on the curve; nothing for any other id.
    static std::optional<RelayEndpoint> gateway_of_host(std::string_view host_id);

    bool operator==(const RelayEndpoint&) const = default;
};

// {"id", "kind"[, "label"]}, in that order.
nlohmann::ordered_json to_json(const RelayEndpoint& endpoint);

// "Kestrafin app (linux)".
std::string app_endpoint_label();

// This client's own endpoints: one "app" endpoint per relay client id given.
std::vector<RelayEndpoint> client_endpoints(const std::vector<std::string>& client_ids);

} // namespace account
