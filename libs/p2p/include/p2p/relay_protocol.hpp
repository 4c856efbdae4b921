// The relay protocol, version 1 (RELAY-PROTOCOL.md): the HTTP/1.1 upgrade that opens a
// relay connection, its frames, and the message a client signs to be admitted. Shared by
// the relay client, the `kestrafin-relay` server and tests that speak the raw protocol.
#pragma once

#include <gw_protocol/endpoint_key.hpp>
#include <url/url.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace p2p::relay_protocol {

inline constexpr std::string_view k_upgrade_token = "kestrafin-relay/1";
inline constexpr std::string_view k_auth_context = "kestrafin-relay/1 auth";

inline constexpr std::size_t k_id_size = 32;
inline constexpr std::size_t k_challenge_size = 32;
inline constexpr std::size_t k_signature_size = 64;
inline constexpr std::size_t k_ping_size = 8;
inline constexpr std::size_t k_max_datagram = 1452;
inline constexpr std::size_t k_max_payload = k_id_size + k_max_datagram;
inline constexpr std::size_t k_max_reason = 256;
inline constexpr std::size_t k_max_head = 8192;
inline constexpr std::size_t k_header_size = 5;

enum class FrameKind : std::uint8_t {
    challenge = 1,
    auth = 2,
    admitted = 3,
    denied = 4,
    send = 5,
    receive = 6,
    ping = 7,
    pong = 8,
};

// Whether this version knows a frame kind; a frame of any other kind is skipped.
[[nodiscard]] constexpr bool known_kind(FrameKind kind) {
    return kind >= FrameKind::challenge && kind <= FrameKind::pong;
}

// One frame: kind byte, 32-bit big-endian payload length, payload.
[[nodiscard]] std::vector<std::uint8_t> encode(FrameKind kind, std::span<const std::uint8_t> payload);
// A send or receive frame: the 32-byte id, then the datagram.
[[nodiscard]] std::vector<std::uint8_t> encode_addressed(FrameKind kind, const gw_protocol::EndpointKey& id,
                                                         std::span<const std::uint8_t> datagram);
// The same frame appended to `out` (a writer's buffer of frames).
void append_addressed(std::vector<std::uint8_t>& out, FrameKind kind, const gw_protocol::EndpointKey& id,
                      std::span<const std::uint8_t> datagram);
// A denied frame; a reason over 256 bytes is cut there.
[[nodiscard]] std::vector<std::uint8_t> encode_denied(std::string_view reason);
// An auth frame: public key and signature.
[[nodiscard]] std::vector<std::uint8_t> encode_auth(const gw_protocol::EndpointKey& id,
                                                    std::span<const std::uint8_t, k_signature_size> signature);

// What a client signs: the context text, a zero byte, the challenge and the relay's name.
[[nodiscard]] std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t, k_challenge_size> challenge,
                                                     std::string_view relay_name);

// The relay's name as a client dials it: "host:port", the port always written (the
// scheme's default when the URL has none), an IPv6 host in brackets.
[[nodiscard]] std::string relay_name(const url::Url& relay);

// A relay URL as the user wrote it: the URL's text without the lone "/" of an empty path.
[[nodiscard]] std::string relay_text(const url::Url& relay);

// Whether a URL can name a relay: "http" or "https" with a host. Fails with the reason.
[[nodiscard]] std::expected<void, std::string> check_relay_url(const url::Url& relay);

// A frame read in place: valid until the buffer it came from is read into again.
struct FrameView {
    FrameKind kind;  // may be a kind this version does not know
    std::span<const std::uint8_t> payload;
};

// Frames taken out of a byte stream as it arrives, without copying payloads.
class FrameBuffer {
public:
    explicit FrameBuffer(std::size_t capacity = 64 * 1024);

    // Room to read into (compacting first); at least one frame's worth.
    [[nodiscard]] std::span<std::uint8_t> prepare();
    void commit(std::size_t n);
    // Bytes given before any frame was taken (what followed an HTTP head).
    void append(std::span<const std::uint8_t> bytes);

    // The next complete frame, nothing when more bytes are needed, or an error when a
    // frame announces more than k_max_payload bytes ("frame of <n> bytes is over the limit").
    [[nodiscard]] std::expected<std::optional<FrameView>, std::string> next();

    std::size_t buffered() const { return m_end - m_begin; }

private:
    std::vector<std::uint8_t> m_data;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// An HTTP/1.1 message head: the first line and the header fields in order.
struct Head {
    std::string start_line;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (compared without regard to case), value trimmed.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Where a head ends in `bytes`: the offset just past its blank line, or nothing when it
// has not ended yet.
[[nodiscard]] std::optional<std::size_t> head_end(std::span<const std::uint8_t> bytes);

// Reads a head (everything up to and including the blank line). Fails with
// "malformed HTTP head" or "malformed header line".
[[nodiscard]] std::expected<Head, std::string> parse_head(std::string_view text);

// The upgrade request for a relay URL.
[[nodiscard]] std::string upgrade_request(const url::Url& relay);

// The tokens of an `Upgrade` header, trimmed, in order.
[[nodiscard]] std::vector<std::string> upgrade_tokens(std::string_view value);

} // namespace p2p::relay_protocol
