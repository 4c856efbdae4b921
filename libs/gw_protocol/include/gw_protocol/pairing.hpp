// The pairing string by which a machine's gateway daemon is reached peer to peer:
// "kestrafinp2p1:" (older "tarnwickp2p1:" read too) followed by unpadded base64url of a
// compact JSON object with "id", "relays", an optional "token" and any further keys.
#pragma once

#include "gw_protocol/endpoint_key.hpp"

#include <nlohmann/json.hpp>
#include <url/url.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw_protocol {

inline constexpr std::string_view k_pairing_prefix = "kestrafinp2p1:";
inline constexpr std::string_view k_legacy_pairing_prefix = "tarnwickp2p1:";

// What the QUIC endpoint dials: the endpoint's key and its relays in the pairing's order.
struct PeerAddress {
    EndpointKey key{};
    std::vector<url::Url> relays;
};

struct Pairing {
    std::string id;
    std::vector<std::string> relays;
    std::optional<std::string> token;  // an empty string is a present, empty token
    std::map<std::string, nlohmann::json> extra;  // further keys, in byte order

    // The peer address, or "bad endpoint id: …", "bad relay url `<entry>`: …" or
    // "pairing has no relay urls".
    [[nodiscard]] std::expected<PeerAddress, std::string> endpoint() const;

    bool operator==(const Pairing&) const = default;
};

namespace pairing {

// Reads a pairing string (white space around it ignored). Fails with "pairing string must
// start with kestrafinp2p1:", "pairing string is not valid base64url: …" or
// "bad pairing payload: …".
[[nodiscard]] std::expected<Pairing, std::string> decode(std::string_view text);

// Writes the pairing string, always with the current prefix.
[[nodiscard]] std::string encode(const Pairing& pairing);

} // namespace pairing
} // namespace gw_protocol
