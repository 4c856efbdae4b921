// The failures of the peer-to-peer layer: a kind for callers that branch on it, and the
// text shown to the user and written to logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace p2p {

class Error {
public:
    enum class Kind : std::uint8_t {
        invalid_relay,  // a relay URL that cannot be used (scheme, host)
        not_admitted,   // a relay answered and refused this endpoint
        unreachable,    // a relay could not be reached or broke the protocol
        no_route,       // a peer with no relay that is usable now
        too_large,      // a datagram over the size limit
        closed,         // the endpoint was closed
        connection,     // a QUIC connection could not be made or has ended
    };

    // "relay url `<url>` cannot be used: <reason>"
    static Error invalid_relay(std::string_view url, std::string_view reason);
    // "relay <url> did not admit this device: <reason>"
    static Error not_admitted(std::string_view relay, std::string_view reason);
    // "relay <url> is unreachable: <detail>"
    static Error unreachable(std::string_view relay, std::string_view detail);
    // "no relay reaches <peer id>"
    static Error no_route(std::string_view peer_id);
    // "a datagram is at most 1452 bytes, not <n>"
    static Error too_large(std::size_t size);
    // "the endpoint is closed"
    static Error closed();
    // A connection's failure, with its own text.
    static Error connection(std::string text);

    Kind kind() const { return m_kind; }
    const std::string& text() const { return m_text; }
    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

} // namespace p2p
