// Test doubles of the peer-to-peer layer, for the unit tests of its callers and its own:
//  - `DatagramHub`: an in-memory datagram network; each attached id gets a `Datagrams`
//    whose sends reach the other attached ids (or nowhere while the hub is cut).
//  - `FakeEndpoint`: a scripted `Endpoint` with a bind function callers can be given. It
//    records binds, inserted relays, network changes, connects and everything written to
//    its streams; the test scripts bind failures, connects that succeed, fail or hang,
//    `is_online`, `open_bi` failing or hanging, closes with a reason, and drives the far
//    end of every stream.
#pragma once

#include "p2p/endpoint.hpp"

#include <core/notify.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::testing {

class DatagramHub : public std::enable_shared_from_this<DatagramHub> {
public:
    static std::shared_ptr<DatagramHub> create();

    // The datagram layer of `id` on this hub; online from the start.
    std::shared_ptr<Datagrams> attach(const gw_protocol::EndpointKey& id);
    // While cut, every datagram is dropped.
    void set_cut(bool cut);
    std::size_t delivered() const;

    struct Member;

private:
    friend struct Member;
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<Member>> m_members;
    bool m_cut = false;
    std::size_t m_delivered = 0;
};

// The test's side of one stream that the code under test opened.
class FarEnd {
public:
    explicit FarEnd(std::shared_ptr<detail::StreamCore> core);

    // What the code under test wrote so far, and whether it finished, reset or stopped.
    std::string written() const;
    bool finished() const;
    std::optional<std::uint64_t> reset_code() const;
    std::optional<std::uint64_t> stop_code() const;
    // Waits until at least `size` bytes were written, or the writer finished or reset.
    asio::awaitable<void> wait_written(std::size_t size);

    // Bytes for the code under test to read, then its end or a reset.
    void send(std::string_view bytes);
    void finish();
    void reset(std::uint64_t code);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class FakeEndpoint;

class FakeConnection final : public Connection, public std::enable_shared_from_this<FakeConnection> {
public:
    FakeConnection(gw_protocol::EndpointKey remote, std::string alpn);

    const gw_protocol::EndpointKey& remote_id() const override { return m_remote; }
    const std::string& alpn() const override { return m_alpn; }
    std::optional<CloseReason> close_reason() const override;
    std::string path() const override { return "relay"; }
    void close(std::uint64_t code, std::string_view reason) override;
    asio::awaitable<std::expected<BiStream, Error>> open_bi() override;
    asio::awaitable<std::expected<BiStream, Error>> accept_bi() override;

    // Script: the next `open_bi` calls fail with this text / hang until cancelled
    // (consumed one per call); with none scripted they succeed.
    enum class Open { succeed, fail, hang };
    void script_open(Open behaviour, std::string failure = {});
    // The peer (the test) closes the connection.
    void close_by_peer(std::uint64_t code, std::string_view reason);
    void close_by(CloseReason reason);

    // The streams opened so far, in order; waits for the n-th (0-based) to exist.
    std::vector<std::shared_ptr<FarEnd>> streams() const;
    asio::awaitable<std::shared_ptr<FarEnd>> stream(std::size_t index);
    // A stream the peer opens, for `accept_bi`.
    std::shared_ptr<FarEnd> open_from_peer();

private:
    struct Pending {
        Open behaviour;
        std::string failure;
    };
    void end_streams(const std::string& text);

    gw_protocol::EndpointKey m_remote;
    std::string m_alpn;
    mutable std::mutex m_mutex;
    std::optional<CloseReason> m_reason;
    std::deque<Pending> m_script;
    std::vector<std::shared_ptr<FarEnd>> m_streams;
    std::vector<std::shared_ptr<detail::StreamCore>> m_cores;
    std::deque<std::shared_ptr<detail::StreamCore>> m_incoming;
    core::Notify m_changed;  // a stream opened, a close
};

class FakeEndpoint final : public Endpoint, public std::enable_shared_from_this<FakeEndpoint> {
public:
    struct BindRecord {
        std::string id;  // the key's public id
        std::vector<std::string> relays;
        std::vector<std::string> incoming_alpns;
    };
    struct ConnectRecord {
        PeerAddress peer;
        std::vector<std::string> alpns;  // primary first
    };
    enum class Connect { succeed, fail, hang };

    static std::shared_ptr<FakeEndpoint> create();

    // A bind function that records each call and hands out this endpoint, or fails with
    // the next scripted bind failure.
    BindFn bind_fn();
    void script_bind_failure(std::string text);
    // The next connects (one per call): succeed with this protocol (the primary when
    // empty), fail with the text, or hang until cancelled. Unscripted connects succeed.
    void script_connect(Connect behaviour, std::string text = {});
    void set_online(bool online);

    std::vector<BindRecord> binds() const;
    std::vector<std::string> inserted_relays() const;
    std::size_t network_changes() const;
    std::vector<ConnectRecord> connects() const;
    std::vector<std::shared_ptr<FakeConnection>> connections() const;
    // Waits until at least `count` connects were made.
    asio::awaitable<void> wait_connects(std::size_t count);

    // Endpoint
    const gw_protocol::EndpointKey& id() const override;
    void insert_relay(const RelayNode& relay) override;
    void network_change() override;
    bool is_online() const override;
    asio::awaitable<std::expected<ConnectionHandle, Error>> connect(PeerAddress peer, std::string primary_alpn,
                                                                   std::vector<std::string> additional) override;
    asio::awaitable<std::expected<ConnectionHandle, Error>> accept() override;

private:
    FakeEndpoint() = default;
    struct Pending {
        Connect behaviour;
        std::string text;
    };

    mutable std::mutex m_mutex;
    gw_protocol::EndpointKey m_id{};
    bool m_online = true;
    std::deque<std::string> m_bind_failures;
    std::deque<Pending> m_script;
    std::vector<BindRecord> m_binds;
    std::vector<std::string> m_relays;
    std::size_t m_network_changes = 0;
    std::vector<ConnectRecord> m_connects;
    std::vector<std::shared_ptr<FakeConnection>> m_connections;
    core::Notify m_changed;
    core::Notify m_never;
};

} // namespace p2p::testing
