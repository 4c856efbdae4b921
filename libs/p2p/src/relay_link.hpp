// One relay connection of the datagram layer, with its whole life: connect when wanted,
// TLS, upgrade, admission, forwarding both ways, pings, and reconnecting with back-off.
// Its coroutines run on a strand of their own; `send` and the state queries are safe
// from any thread.
#pragma once

#include "p2p/datagrams.hpp"
#include "p2p/relay_datagrams.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/secret_key.hpp"

#include <core/notify.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace p2p::detail {

class RelayLink;

// What every link of one layer shares.
struct LinkContext {
    SecretKey key;
    RelayTiming timing;
    std::size_t send_buffer = 0;
    std::shared_ptr<asio::ssl::context> tls;
    asio::any_io_executor executor;
    std::shared_ptr<void> executor_owner;  // keeps `executor`'s context while links live
    // Called on the link's strand for every datagram received: its sender, its payload
    // (valid during the call) and when its bytes were read.
    std::function<void(RelayLink&, const gw_protocol::EndpointKey& source, std::span<const std::uint8_t> payload,
                       std::chrono::steady_clock::time_point received)>
        on_datagram;
    // Called on the link's strand when the link is admitted or loses its admission, and
    // (not admitted) when an attempt failed.
    std::function<void(const RelayLink&, bool admitted)> on_admission;
};

class RelayLink : public std::enable_shared_from_this<RelayLink> {
public:
    RelayLink(std::shared_ptr<const LinkContext> context, url::Url url);

    const std::shared_ptr<const url::Url>& url() const { return m_url; }
    const std::string& text() const { return m_text; }

    // Starts connecting, once; later calls change nothing.
    void want();
    // Drops the current connection and connects again at once, back-off reset.
    void restart();
    // Ends the link for good.
    void close();

    bool admitted() const { return m_admitted.load(std::memory_order_acquire); }
    // The failure of the latest attempt while no attempt has been admitted since.
    std::optional<Error> failure() const;

    // Queues a datagram for `to`; false when it was dropped (not admitted, buffer full).
    bool send(const gw_protocol::EndpointKey& to, std::span<const std::uint8_t> payload);

private:
    struct Session;

    asio::awaitable<void> run();
    asio::awaitable<std::expected<void, Error>> attempt();
    asio::awaitable<std::expected<void, Error>> serve(Session& session);
    asio::awaitable<std::expected<void, Error>> read_loop(Session& session);
    asio::awaitable<std::expected<void, Error>> write_loop(Session& session);
    asio::awaitable<std::expected<void, Error>> ping_loop(Session& session);
    void set_admitted(bool admitted);
    // Queues a ping or a pong within the send buffer; false when it was dropped.
    bool queue_control(relay_protocol::FrameKind kind, std::span<const std::uint8_t> payload);

    std::shared_ptr<const LinkContext> m_context;
    std::shared_ptr<const url::Url> m_url;
    std::string m_text;
    asio::strand<asio::any_io_executor> m_strand;

    std::atomic<bool> m_admitted{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_wanted{false};
    core::Notify m_restart;
    core::Notify m_writer_wake;

    mutable std::mutex m_mutex;
    std::optional<Error> m_failure;
    std::vector<std::uint8_t> m_out;  // frames waiting for the writer
    std::size_t m_in_flight = 0;      // bytes the writer took and is writing; they count too
    bool m_accepting = false;         // whether `send` may queue (a session is admitted)
    bool m_pong_waiting = false;      // a pong is in m_out, not yet taken by the writer
    std::uint64_t m_dropped = 0;
};

} // namespace p2p::detail
