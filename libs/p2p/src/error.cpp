// Texts of the peer-to-peer layer's failures.
#include "p2p/error.hpp"

#include "p2p/relay_protocol.hpp"

#include <fmt/format.h>

namespace p2p {

// Builds the peer-to-peer layer's errors, each pairing a Kind that code can branch on with a
// finished text that already contains the caller's relay, peer or reason.
Error Error::invalid_relay(std::string_view url, std::string_view reason) {
    return {Kind::invalid_relay, fmt::format("relay url `{}` cannot be used: {}", url, reason)};
}

Error Error::not_admitted(std::string_view relay, std::string_view reason) {
    return {Kind::not_admitted, fmt::format("relay {} did not admit this device: {}", relay, reason)};
}

Error Error::unreachable(std::string_view relay, std::string_view detail) {
    return {Kind::unreachable, fmt::format("relay {} is unreachable: {}", relay, detail)};
}

Error Error::no_route(std::string_view peer_id) { return {Kind::no_route, fmt::format("no relay reaches {}", peer_id)}; }

// Only words the failure: the comparison with the limit is the caller's, and the number printed
// follows relay_protocol::k_max_datagram if that changes.
Error Error::too_large(std::size_t size) {
    return {Kind::too_large, fmt::format("a datagram is at most {} bytes, not {}", relay_protocol::k_max_datagram, size)};
}

Error Error::closed() { return {Kind::closed, "the endpoint is closed"}; }

// The text is passed on unchanged, so the caller supplies the whole sentence.
Error Error::connection(std::string text) { return Error(Kind::connection, std::move(text)); }

} // namespace p2p
