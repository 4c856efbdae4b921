// Byte streams of their own to a machine's daemon: one JSON request ("pty.attach",
// "pty.end", "ssh.open", ...) and its reply on a fresh link, after which the link is the
// caller's raw byte stream. A peer-to-peer machine gets a new stream on the connection its
// actor has published when there is one; everything else, and the fallback, is a link of
// its own from gateway::dial. Also the stream frames that terminals write.
#pragma once

#include "gateway/dial.hpp"
#include "gateway/target.hpp"

#include "gw_net/byte_stream.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace terminal {

// The error of a stream that ended in the middle of a read that had to be completed
// (a frame's head or payload); its text is "early eof".
[[nodiscard]] std::error_code early_eof();

// The read side of an opened stream: bytes the daemon sent behind its reply line come
// first, then the link, read through a buffer of k_capacity bytes. Cancelling a read
// takes no bytes.
class BufferedReader {
public:
    static constexpr std::size_t k_capacity = 8192;

    BufferedReader() = default;
    BufferedReader(gw_net::BoxedReader inner, std::vector<std::uint8_t> leading);

    // Some bytes (0 at the end of the stream), or the link's error.
    asio::awaitable<gw_net::IoResult> read_some(asio::mutable_buffer out);
    // Exactly out.size() bytes; early_eof() when the stream ends first (even before the
    // first byte), else the link's error.
    asio::awaitable<std::error_code> read_exact(asio::mutable_buffer out);

    // Exactly `n` more bytes onto the end of `out`, as read_exact: the buffered ones are
    // copied without the vector being cleared first, a rest of a buffer's size or more is
    // read straight onto it, a smaller rest refills the buffer.
    asio::awaitable<std::error_code> read_exact_append(std::vector<std::uint8_t>& out, std::size_t n);
    // Without waiting: copies out.size() buffered bytes into `out` when the buffer holds
    // that many, and says whether it did (when not, nothing is taken).
    bool take_buffered(std::span<std::uint8_t> out);
    // The same for `n` bytes onto the end of `out`.
    bool append_buffered(std::vector<std::uint8_t>& out, std::size_t n);

    // The bytes held in the buffer and not yet read.
    std::size_t buffered() const { return m_end - m_pos; }

private:
    // Reads into the emptied buffer: early_eof() at the end of the stream.
    asio::awaitable<std::error_code> refill();

    gw_net::BoxedReader m_inner;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

// What a successful upgrade hands over. Dropping every part closes the stream; on a
// shared connection only this stream closes.
struct OpenedStream {
    BufferedReader read;
    gw_net::BoxedWriter write;
    // The peer-to-peer connection the stream runs on (shared or of its own); none for
    // other links. Holding it keeps that connection open.
    std::shared_ptr<gateway::PeerConnection> connection;
    // "result" of the daemon's reply, null when it had none.
    nlohmann::json result;
};

// Why no stream came back. `code` is present exactly when the daemon answered the request
// itself with an error: its "code", or 0 when that is missing, fractional or out of the
// signed 64-bit range.
struct UpgradeRefusal {
    std::optional<std::int64_t> code;
    std::string message;
    bool operator==(const UpgradeRefusal&) const = default;
};

// A refusal of upgrade_on, and whether it belongs to the link (it broke, closed or sent
// something unreadable) rather than to the daemon.
struct LinkRefusal {
    UpgradeRefusal refusal;
    bool link_failure = false;
    bool operator==(const LinkRefusal&) const = default;
};

// One link to a daemon, as gateway::dial or a stream of a shared connection gives it.
struct Link {
    gw_net::BoxedReader read;
    gw_net::BoxedWriter write;
    std::shared_ptr<gateway::PeerConnection> connection;
    // The target the link reached: a peer-to-peer target gets the auth line first.
    gateway::ConnectTarget target;
};

// The two lines written on a link, in one buffer: the auth line (id 1, the target's
// token or {"account":true}) for a peer-to-peer target only, then
// {"id":2,"method":<method>,"params":<params>}; compact, keys sorted, each with "\n".
[[nodiscard]] std::string upgrade_lines(const gateway::ConnectTarget& target, std::string_view method,
                                        const nlohmann::json& params);

// Writes the lines, reads the reply and hands the link over. Link failures: "connection
// lost: <error>" (write, flush or read), "the gateway closed the connection", "the
// gateway's reply is too long" (over 1 MiB buffered without a line feed). Daemon
// refusals: the auth's text from gateway::auth_refusal (no code), the request's error
// with its code and "message" (or "request failed").
[[nodiscard]] asio::awaitable<std::expected<OpenedStream, LinkRefusal>> upgrade_on(Link link, std::string method,
                                                                                  nlohmann::json params);

// How streams are dialled: the gateway link's dial options (peer-to-peer route, clock,
// and the 2 s allowed for a stream on a shared connection).
using UpgradeOptions = gateway::DialOptions;

// A stream on the shared connection of a peer-to-peer target when one opens in time and
// its link holds up to the reply, else on a link of its own (whose refusal is final).
// Fails with the dial's text (no code) or upgrade_on's refusal.
[[nodiscard]] asio::awaitable<std::expected<OpenedStream, UpgradeRefusal>> upgrade_request(
    gateway::ConnectTarget target, std::string method, nlohmann::json params, UpgradeOptions options);

inline constexpr std::string_view k_update_for_terminals =
    "Update the gateway on this machine to use persistent terminals, then reconnect.";

// upgrade_request with the refusal as text: -32601 becomes k_update_for_terminals, any
// other refusal its message unchanged.
[[nodiscard]] asio::awaitable<std::expected<OpenedStream, std::string>> terminal_request(
    gateway::ConnectTarget target, std::string method, nlohmann::json params, UpgradeOptions options);

// Writes one frame (kind, 32-bit big-endian length, payload) in full and flushes; the
// first error ends the call. A write that takes no bytes fails with write_zero(). The
// payload must be under 4 GiB.
[[nodiscard]] asio::awaitable<std::error_code> write_frame(gw_net::BoxedWriter& writer, std::uint8_t kind,
                                                           std::span<const std::uint8_t> payload);

// The error of a write that took no bytes; its text is "write zero".
[[nodiscard]] std::error_code write_zero();

} // namespace terminal
