// Links from the port forwarder to a TCP port on a machine: the forwarder's record of one
// machine (`Gateway`), the byte stream that "net.connect" opens through the machine's
// gateway daemon (`Upgraded`, with its send and receive halves), and its two routes: an
// `ssh` child running the daemon's pipe mode, or a bidirectional stream on the machine's
// shared QUIC connection.
//
// The QUIC route is reached through the small `QuicRoute` interface, and a QUIC stream and
// connection through `QuicSendStream`, `QuicRecvStream` and `QuicConnection`: what the
// forwarder needs of them and no more, so that the peer-to-peer endpoint plugs in behind
// them.
#pragma once

#include "gw_net/child_pipe.hpp"
#include "gw_net/ssh.hpp"

#include "core/async_mutex.hpp"
#include "core/watch.hpp"
#include "gw_protocol/endpoint_key.hpp"

#include <p2p/endpoint.hpp>

#include <asio/awaitable.hpp>
#include <url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gw_net {
class EndpointPool;
}

namespace gw_net::forward {

// A failure of a link: a text and the causes beneath it, outermost first.
struct LinkError {
    std::string text;
    std::vector<std::string> causes;

    static LinkError of(std::string text) { return LinkError{std::move(text), {}}; }
    // `text` with `cause` (and the cause's own causes) beneath it.
    static LinkError context(std::string text, const LinkError& cause);

    // The text followed by each cause, each after ": ".
    [[nodiscard]] std::string full() const;
    bool operator==(const LinkError&) const = default;
};

// What the forwarder needs of the send side of a QUIC stream.
class QuicSendStream {
public:
    virtual ~QuicSendStream() = default;
    // Writes every byte, or fails with the stream's error text.
    virtual asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::byte> bytes) = 0;
    // Ends the stream: the daemon reads the end of it.
    virtual asio::awaitable<std::expected<void, std::string>> finish() = 0;
    // Abandons the stream with an application error code.
    virtual void reset(std::uint64_t code) = 0;
};

// What the forwarder needs of the receive side of a QUIC stream.
class QuicRecvStream {
public:
    virtual ~QuicRecvStream() = default;
    // Reads some bytes: a count, 0 at the end of the stream, or the stream's error text.
    virtual asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<std::byte> buffer) = 0;
    // Asks the daemon to stop sending, with an application error code.
    virtual void stop(std::uint64_t code) = 0;
};

// What the forwarder needs of a machine's cached QUIC connection.
class QuicConnection {
public:
    virtual ~QuicConnection() = default;
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

// Where bytes for the machine's port are written: the `ssh` child's standard input or the
// send side of a QUIC stream.
class SendHalf {
public:
    explicit SendHalf(ChildStdin ssh) : m_half(std::move(ssh)) {}
    explicit SendHalf(std::unique_ptr<QuicSendStream> quic) : m_half(std::move(quic)) {}

    bool is_quic() const { return std::holds_alternative<std::unique_ptr<QuicSendStream>>(m_half); }
    // The `ssh` child's input, for a pump that moves bytes into it itself; null on QUIC.
    ChildStdin* ssh_pipe() { return std::get_if<ChildStdin>(&m_half); }
    // Writes every byte, or fails with the error's text; a write that takes nothing fails.
    asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::byte> bytes);
    // The local side has no more to send: a QUIC stream is finished; over SSH nothing
    // happens and the child's input stays open until the half is dropped.
    asio::awaitable<std::expected<void, std::string>> finish();
    // Resets a QUIC stream with `code`; nothing over SSH.
    void reset(std::uint64_t code);

private:
    std::variant<ChildStdin, std::unique_ptr<QuicSendStream>> m_half;
};

// Where bytes from the machine's port are read: the `ssh` child's output (the half owns the
// child, which is killed when the half is dropped) or the receive side of a QUIC stream.
class RecvHalf {
public:
    explicit RecvHalf(ChildPipe ssh) : m_half(std::move(ssh)) {}
    explicit RecvHalf(std::unique_ptr<QuicRecvStream> quic) : m_half(std::move(quic)) {}

    bool is_quic() const { return std::holds_alternative<std::unique_ptr<QuicRecvStream>>(m_half); }
    // The `ssh` child's output, for a pump that moves bytes out of it itself; null on QUIC.
    ChildPipe* ssh_pipe() { return std::get_if<ChildPipe>(&m_half); }
    // Some bytes, 0 at the end of the stream, or the error's text.
    asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<std::byte> buffer);
    // Stops a QUIC stream with `code`; nothing over SSH.
    void stop(std::uint64_t code);

private:
    std::variant<ChildPipe, std::unique_ptr<QuicRecvStream>> m_half;
};

// One opened stream to a port on a machine. `buffered` came behind the daemon's answer and
// goes to the client before anything read from `recv`.
struct Upgraded {
    SendHalf send;
    RecvHalf recv;
    std::vector<std::byte> buffered;
};

// Time limits of the SSH route.
struct LinkTiming {
    std::chrono::milliseconds ssh_open{12'000};  // the whole open over SSH
    std::chrono::milliseconds ssh_read{12'000};  // one read of the daemon's answer
};

// Time limits of the QUIC route.
struct QuicLinkTiming {
    std::chrono::milliseconds dial{20'000};                    // dialling a new connection
    std::chrono::milliseconds setup_with_token{12'000};        // open, write and both answers
    std::chrono::milliseconds setup_without_token{16'000};
    std::chrono::milliseconds first_answer_with_token{4'000};  // from the end of the write
    std::chrono::milliseconds first_answer_without_token{12'000};
};

// A failed stream set-up on a QUIC connection; `refused` when the daemon answered with a
// well-formed error (the connection works, so the open ends there).
struct SetupError {
    LinkError error;
    bool refused = false;
};

class Gateway;

// The QUIC route of `Gateway::open` for machines without an SSH host: one bidirectional
// stream to the port over the machine's shared connection (dialled through the program's
// endpoint and cached in the gateway's connection slot), with the "auth" and "net.connect"
// requests and their answers.
class QuicRoute {
public:
    virtual ~QuicRoute() = default;
    virtual asio::awaitable<std::expected<Upgraded, LinkError>> open(std::shared_ptr<Gateway> gateway,
                                                                    std::uint16_t port) = 0;
};

// The forwarder's record of one machine. Shared by the machine table and every task that
// opens or carries a stream to the machine; only `removed` and the connection slot change
// after it is made.
class Gateway {
public:
    Gateway(std::string name, std::string pairing, std::vector<url::Url> relays, gw_protocol::EndpointKey endpoint_id,
            std::optional<std::string> token, std::optional<ssh::SshHost> ssh);

    const std::string& name() const { return m_name; }
    const std::string& pairing() const { return m_pairing; }
    const std::vector<url::Url>& relays() const { return m_relays; }
    const gw_protocol::EndpointKey& endpoint_id() const { return m_endpoint_id; }
    const std::optional<std::string>& token() const { return m_token; }
    const std::optional<ssh::SshHost>& ssh() const { return m_ssh; }

    // The removal signal: false at creation, set once when the machine leaves the table.
    void set_removed();
    bool is_removed() const;
    // Completes once the machine is removed (at once if it is).
    asio::awaitable<void> gone() const;

    // The slot of the machine's cached QUIC connection; the lock is asynchronous and held
    // through a dial by the QUIC route.
    core::AsyncMutex& conn_lock() { return m_conn_lock; }
    // Only with conn_lock held.
    std::shared_ptr<QuicConnection>& conn() { return m_conn; }

    // One byte stream to `port` on the machine: the SSH route when the machine has an SSH
    // host, else `quic`. Fails with the route's error, or with "machine removed" once the
    // machine is removed before the stream is open (whatever the open held is dropped then,
    // an `ssh` child killed).
    static asio::awaitable<std::expected<Upgraded, LinkError>> open(std::shared_ptr<Gateway> gateway,
                                                                    std::shared_ptr<QuicRoute> quic,
                                                                    std::uint16_t port,
                                                                    std::shared_ptr<const LinkTiming> timing);
    // The same without the race against removal.
    static asio::awaitable<std::expected<Upgraded, LinkError>> open_inner(std::shared_ptr<Gateway> gateway,
                                                                          std::shared_ptr<QuicRoute> quic,
                                                                          std::uint16_t port,
                                                                          std::shared_ptr<const LinkTiming> timing);
    // The SSH route (the gateway must have an SSH host): `ssh` running the daemon's pipe
    // mode, the "net.connect" request (id 1) and its answer, all within `ssh_open`.
    static asio::awaitable<std::expected<Upgraded, LinkError>> open_ssh(std::shared_ptr<Gateway> gateway,
                                                                        std::uint16_t port,
                                                                        std::shared_ptr<const LinkTiming> timing);

    // The QUIC route's connection to the machine's daemon: the cached one while it is
    // alive and is not `stale` (the connection of a failed earlier attempt), else a new
    // dial through `pool`. The slot's lock is held through the dial, so opens to one
    // machine never dial at the same time.
    static asio::awaitable<std::expected<p2p::ConnectionHandle, LinkError>> connection(
        std::shared_ptr<Gateway> gateway, std::shared_ptr<EndpointPool> pool, p2p::ConnectionHandle stale,
        std::shared_ptr<const QuicLinkTiming> timing);
    // Opens one stream on `connection`, writes the "auth" and "net.connect" lines in one
    // write and reads both answers (without the whole-set-up limit: the route adds it).
    static asio::awaitable<std::expected<Upgraded, SetupError>> handshake(std::shared_ptr<Gateway> gateway,
                                                                          p2p::ConnectionHandle connection,
                                                                          std::uint16_t port,
                                                                          std::shared_ptr<const QuicLinkTiming> timing);

private:
    std::string m_name;
    std::string m_pairing;
    std::vector<url::Url> m_relays;
    gw_protocol::EndpointKey m_endpoint_id;
    std::optional<std::string> m_token;
    std::optional<ssh::SshHost> m_ssh;
    core::WatchSender<bool> m_removed;
    core::AsyncMutex m_conn_lock;
    std::shared_ptr<QuicConnection> m_conn;
};

// The "net.connect" request line (with its line feed) with the given id.
[[nodiscard]] std::string net_connect_line(std::uint64_t id, std::uint16_t port);

// How the daemon answered a request.
struct Answer {
    bool refused = false;
    std::int64_t code = 0;  // of a refusal: "error"."code" when it is a signed 64-bit integer
    std::string message;    // of a refusal: "error"."message" when it is a string
};

// One answer line, taken from the front of the buffer; the rest stays in it.
// Fails with "gateway sent a malformed reply" when the line is not JSON.
[[nodiscard]] std::expected<Answer, LinkError> parse_answer_line(std::string_view line);

// The answer reader's buffer: bytes read from the daemon and not taken yet.
class AnswerBuffer {
public:
    AnswerBuffer() { m_bytes.reserve(512); }
    // The first whole line (with its line feed), taken out of the buffer; nothing without one.
    std::optional<std::string> take_line();
    // Whether more may be read: false once the buffer holds more than 65,536 bytes without
    // a line feed.
    bool has_room() const { return m_bytes.size() <= k_max_answer; }
    void append(std::span<const std::byte> bytes);
    std::vector<std::byte> take_rest() { return std::move(m_bytes); }
    std::size_t size() const { return m_bytes.size(); }

    static constexpr std::size_t k_max_answer = 65'536;
    static constexpr std::size_t k_read_size = 4'096;

private:
    std::vector<std::byte> m_bytes;
};

} // namespace gw_net::forward
