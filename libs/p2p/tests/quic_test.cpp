// The QUIC driver between endpoints on an in-memory datagram hub: handshakes pinned to
// ids, protocol choice, closes, the idle timeout, flow control, stream turnover, resets
// and stops, and reads that lose a race.
#include "p2p/endpoint.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/testing/fake_endpoint.hpp"

#include "p2p_test.hpp"

#include <test_support/asio.hpp>
#include <gw_protocol/bounded_lines.hpp>

#include <core/runtime.hpp>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using p2p::testing::DatagramHub;
using ::testing::HasSubstr;

template <class T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = 15s) {
    return p2p_test::run(std::move(task), limit);
}

using p2p_test::sleep;

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Reads to the end; the error text when the stream fails.
asio::awaitable<std::expected<std::string, std::string>> read_all(p2p::RecvStream& recv) {
    std::string out;
    std::vector<std::uint8_t> buf(32 * 1024);
    for (;;) {
        auto got = co_await recv.read(buf);
        if (!got) co_return std::unexpected(got.error());
        if (!*got) co_return out;
        out.append(reinterpret_cast<const char*>(buf.data()), **got);
    }
}

using p2p_test::echo_server;
using p2p_test::echo_streams;

struct Pair {
    std::shared_ptr<DatagramHub> hub = DatagramHub::create();
    p2p::SecretKey client_key = p2p::SecretKey::generate();
    p2p::SecretKey server_key = p2p::SecretKey::generate();
    p2p::EndpointHandle client;
    p2p::EndpointHandle server;

    explicit Pair(std::vector<std::string> alpns = {"kestrafin-test/1"}, p2p::QuicTiming timing = {},
                  std::uint64_t max_streams = 1024) {
        p2p::EndpointOptions client_options;
        client_options.timing = timing;
        p2p::EndpointOptions server_options;
        server_options.incoming_alpns = std::move(alpns);
        server_options.timing = timing;
        server_options.max_streams = max_streams;
        start(client_options, server_options);
    }
    // Endpoints with these options; the server accepts "kestrafin-test/1" unless its options
    // name other protocols.
    Pair(p2p::EndpointOptions client_options, p2p::EndpointOptions server_options) {
        if (server_options.incoming_alpns.empty()) server_options.incoming_alpns = {"kestrafin-test/1"};
        start(client_options, server_options);
    }

    p2p::PeerAddress server_address() const { return {server_key.public_key(), {}}; }

    asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> dial(std::string primary = "kestrafin-test/1",
                                                                          std::vector<std::string> more = {}) {
        return client->connect(server_address(), std::move(primary), std::move(more));
    }

private:
    void start(const p2p::EndpointOptions& client_options, const p2p::EndpointOptions& server_options) {
        client = p2p::endpoint_over(client_key, hub->attach(client_key.public_key()), client_options);
        server = p2p::endpoint_over(server_key, hub->attach(server_key.public_key()), server_options);
    }
};

TEST(Quic, HandshakePinsBothIdsAndCarriesAStreamBothWays) {
    Pair pair;
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
        if (!conn) co_return;
        EXPECT_EQ((*conn)->remote_id(), pair.server_key.public_key());
        EXPECT_EQ((*conn)->alpn(), "kestrafin-test/1");
        EXPECT_FALSE((*conn)->close_reason());

        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(incoming.has_value());
        if (!incoming) co_return;
        // The server learned who dialled it.
        EXPECT_EQ((*incoming)->remote_id(), pair.client_key.public_key());
        core::runtime::spawn(echo_streams(*incoming));

        auto stream = co_await (*conn)->open_bi();
        EXPECT_TRUE(stream.has_value());
        if (!stream) co_return;
        auto ok = co_await stream->send.write_all(bytes("hello over quic\n"));
        EXPECT_TRUE(ok);
        EXPECT_TRUE(stream->send.finish());
        auto echoed = co_await read_all(stream->recv);
        EXPECT_EQ(echoed, "hello over quic\n");
    };
    run(task());
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Each endpoint has a thread of its own. A stream the application keeps after dropping
// the endpoint and closing its connection still ends cleanly; once the stream is gone
// too, both threads must end.
TEST(Quic, AnEndpointsThreadEndsOnceTheEndpointAndEveryStreamOfItAreGone) {
    // The runtime's threads, and those asio starts for the first future a task completes.
    auto warm = []() -> asio::awaitable<void> { co_return; };
    run(warm());
    const std::size_t before = thread_count();
    std::optional<p2p::BiStream> kept;
    {
        Pair pair;
        EXPECT_EQ(thread_count(), before + 2);
        auto task = [&]() -> asio::awaitable<void> {
            auto conn = co_await pair.dial();
            EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
            if (!conn) co_return;
            auto incoming = co_await pair.server->accept();
            EXPECT_TRUE(incoming.has_value());
            if (!incoming) co_return;
            core::runtime::spawn(echo_streams(*incoming));
            auto stream = co_await (*conn)->open_bi();
            EXPECT_TRUE(stream.has_value());
            if (!stream) co_return;
            auto ok = co_await stream->send.write_all(bytes("still here\n"));
            EXPECT_TRUE(ok);
            std::vector<std::uint8_t> buf(64);
            auto got = co_await stream->recv.read(buf);
            EXPECT_TRUE(got && *got && **got > 0);
            kept = std::move(*stream);
            (*conn)->close(0, "done");
        };
        run(task());
    }
    ASSERT_TRUE(kept.has_value());
    auto late = [&]() -> asio::awaitable<void> {
        // The closed connection's stream: a write may still land in its buffer, but the
        // reader learns of the end instead of waiting for ever.
        (void)co_await kept->send.write_all(bytes("after the end\n"));
        std::vector<std::uint8_t> buf(64);
        for (;;) {
            auto got = co_await kept->recv.read(buf);
            if (!got || !*got) break;
        }
    };
    run(late());
    kept.reset();
    for (int i = 0; i < 2500 && thread_count() > before; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(thread_count(), before) << "an endpoint's thread outlived it";
}

TEST(Quic, TheClientRefusesAPeerThatIsNotTheDialledId) {
    // The server is reached under one id but holds another key.
    auto hub = DatagramHub::create();
    auto client_key = p2p::SecretKey::generate();
    auto dialled = p2p::SecretKey::generate();
    auto impostor = p2p::SecretKey::generate();
    auto client = p2p::endpoint_over(client_key, hub->attach(client_key.public_key()));
    p2p::EndpointOptions options;
    options.incoming_alpns = {"kestrafin-test/1"};
    auto server = p2p::endpoint_over(impostor, hub->attach(dialled.public_key()), options);

    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await client->connect({dialled.public_key(), {}}, "kestrafin-test/1", {});
        EXPECT_FALSE(conn.has_value());
        if (conn) co_return;
        EXPECT_THAT(conn.error().text(), HasSubstr("the peer is not " + dialled.id_text()));
        EXPECT_THAT(conn.error().text(), HasSubstr(impostor.id_text()));
    };
    run(task());
}

struct AlpnCase {
    std::string name;
    std::vector<std::string> server;
    std::vector<std::string> client;
    std::string chosen;  // empty: no connection
};

class QuicAlpn : public ::testing::TestWithParam<AlpnCase> {};

TEST_P(QuicAlpn, TheServerPicksFromItsSetOrRefuses) {
    const auto& c = GetParam();
    Pair pair(c.server);
    auto task = [&]() -> asio::awaitable<void> {
        std::vector<std::string> more(c.client.begin() + 1, c.client.end());
        auto conn = co_await pair.dial(c.client.front(), more);
        if (c.chosen.empty()) {
            EXPECT_FALSE(conn.has_value());
            if (!conn) {
                EXPECT_THAT(conn.error().text(), HasSubstr("none of the protocols offered"));
            }
        } else {
            EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
            if (conn) {
                EXPECT_EQ((*conn)->alpn(), c.chosen);
            }
        }
    };
    run(task());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicAlpn,
    ::testing::Values(AlpnCase{"Primary", {"a/1", "b/1"}, {"a/1", "b/1"}, "a/1"},
                      AlpnCase{"OnlyTheSecond", {"b/1"}, {"a/1", "b/1"}, "b/1"},
                      AlpnCase{"ServerHasMore", {"c/1", "b/1", "a/1"}, {"b/1"}, "b/1"},
                      AlpnCase{"NoneInCommon", {"c/1"}, {"a/1", "b/1"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(Quic, CloseCodeAndReasonReachBothSidesAndEndTheirStreams) {
    Pair pair;
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        auto client_stream = co_await (*conn)->open_bi();
        auto ok = co_await client_stream->send.write_all(bytes("x"));
        EXPECT_TRUE(ok);
        auto server_stream = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(server_stream.has_value());

        (*conn)->close(7, "bye now");
        auto local = (*conn)->close_reason();
        EXPECT_TRUE(local.has_value());
        if (local) {
            EXPECT_EQ(local->kind, p2p::CloseReason::Kind::local);
            EXPECT_EQ(local->text, "closed here with code 7: bye now");
        }
        // The peer's stream read fails with the peer's close.
        std::vector<std::uint8_t> buf(16);
        std::expected<std::optional<std::size_t>, std::string> got;
        do {
            got = co_await server_stream->recv.read(buf);
        } while (got && *got);
        EXPECT_FALSE(got.has_value());
        if (!got) {
            EXPECT_EQ(got.error(), "closed by the peer with code 7: bye now");
        }
        auto remote = (*incoming)->close_reason();
        EXPECT_TRUE(remote.has_value());
        if (remote) {
            EXPECT_EQ(remote->kind, p2p::CloseReason::Kind::remote);
            EXPECT_EQ(remote->code, 7u);
            EXPECT_EQ(remote->reason, "bye now");
        }
        // Nothing more opens on a closed connection.
        auto again = co_await (*conn)->open_bi();
        EXPECT_FALSE(again.has_value());
        if (!again) {
            EXPECT_EQ(again.error().text(), "closed here with code 7: bye now");
        }
    };
    run(task());
}

TEST(Quic, ASilentPeerEndsInTheIdleTimeout) {
    p2p::QuicTiming timing;
    timing.idle_timeout = 400ms;
    timing.keep_alive = 100ms;
    Pair pair({"kestrafin-test/1"}, timing);
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        // Keep-alives hold a quiet connection open past the timeout.
        co_await sleep(800ms);
        EXPECT_FALSE((*conn)->close_reason());
        pair.hub->set_cut(true);
        co_await sleep(1500ms);
        for (auto* c : {&*conn, &*incoming}) {
            auto reason = (*c)->close_reason();
            EXPECT_TRUE(reason.has_value());
            if (reason) {
                EXPECT_EQ(reason->kind, p2p::CloseReason::Kind::idle_timeout);
                EXPECT_EQ(reason->text, "timed out after 400 ms without an answer");
            }
        }
    };
    run(task());
}

TEST(Quic, AStalledReaderStallsOnlyItsStreamAndCreditReturnsAsItReads) {
    Pair pair;
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;

        // Stream A: the server accepts it and does not read.
        auto a = co_await (*conn)->open_bi();
        const std::string big(8 * 1024 * 1024, 'a');
        std::atomic<bool> a_done{false};
        auto writer = [&a, &big, &a_done]() -> asio::awaitable<void> {
            (void)co_await a->send.write_all(bytes(big));
            a_done = true;
        };
        auto exec = co_await asio::this_coro::executor;
        asio::co_spawn(exec, writer(), asio::detached);
        auto server_a = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(server_a.has_value());

        // Stream B still carries 4 MiB both ways.
        core::runtime::spawn(echo_streams(*incoming));
        auto b = co_await (*conn)->open_bi();
        const std::string payload(4 * 1024 * 1024, 'b');
        auto send_b = [&b, &payload]() -> asio::awaitable<void> {
            (void)co_await b->send.write_all(bytes(payload));
            (void)b->send.finish();
        };
        asio::co_spawn(exec, send_b(), asio::detached);
        auto echoed = co_await read_all(b->recv);
        EXPECT_TRUE(echoed.has_value());
        if (echoed) {
            EXPECT_EQ(echoed->size(), payload.size());
        }
        EXPECT_FALSE(a_done) << "8 MiB fit into a stream whose reader never read";

        // Once A's reader reads, every byte arrives.
        std::size_t total = 0;
        std::vector<std::uint8_t> buf(64 * 1024);
        while (total < big.size()) {
            auto got = co_await server_a->recv.read(buf);
            if (!got || !*got) break;
            total += **got;
        }
        EXPECT_EQ(total, big.size());
        // The writer refers to this frame: it must be done before the frame goes.
        while (total == big.size() && !a_done) co_await sleep(1ms);
    };
    run(task());
}

TEST(Quic, CreditSmallerThanWhatAStreamOffersStillCarriesEveryByte) {
    // The server grants 1 KiB at a time: each packet takes less than the stream offers
    // and still has room, and the stream must go on once more credit comes.
    p2p::EndpointOptions server_options;
    server_options.stream_window = 1024;
    Pair pair({}, server_options);
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        auto s = co_await (*conn)->open_bi();
        EXPECT_TRUE(s.has_value());
        if (!s) co_return;
        const std::string payload(256 * 1024, 'c');
        auto ok = co_await s->send.write_all(bytes(payload));
        EXPECT_TRUE(ok);
        EXPECT_TRUE(s->send.finish());
        auto r = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(r.has_value());
        if (!r) co_return;
        auto got = co_await read_all(r->recv);
        EXPECT_TRUE(got.has_value());
        if (got) {
            EXPECT_EQ(got->size(), payload.size());
        }
    };
    run(task());
}

TEST(Quic, ASixtyFourMebibyteLineReachesTheLineReader) {
    Pair pair;
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        auto s = co_await (*conn)->open_bi();
        std::string line(64u << 20, 'l');
        line += "\nnext\n";
        auto writer = [&s, &line]() -> asio::awaitable<void> {
            (void)co_await s->send.write_all(bytes(line));
            (void)s->send.finish();
        };
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, writer(), asio::detached);
        auto r = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(r.has_value());
        if (!r) co_return;
        gw_protocol::BoundedLines<p2p::RecvStream&> reader(r->recv, 32 * 1024, 64u << 20);
        auto first = co_await reader.next_line();
        EXPECT_TRUE(first && *first);
        if (first && *first) {
            EXPECT_EQ((*first)->size(), 64u << 20);
        }
        auto second = co_await reader.next_line();
        EXPECT_TRUE(second && *second && **second == "next");
        auto end = co_await reader.next_line();
        EXPECT_TRUE(end && !*end);
    };
    run(task(), 60s);
}

// A datagram layer that loses chosen datagrams on their way out: of every `period` it is
// handed after the first `spared`, those at the offsets in `lost` go nowhere. A run of
// offsets loses datagrams in the middle of the burst one flush hands over.
class LossyDatagrams final : public p2p::Datagrams {
public:
    LossyDatagrams(std::shared_ptr<p2p::Datagrams> inner, std::size_t spared, std::size_t period,
                   std::vector<std::size_t> lost)
        : m_inner(std::move(inner)), m_spared(spared), m_period(period), m_lost(std::move(lost)) {}

    const gw_protocol::EndpointKey& id() const override { return m_inner->id(); }
    void insert_relay(const p2p::RelayNode& relay) override { m_inner->insert_relay(relay); }
    void network_change() override { m_inner->network_change(); }
    bool is_online() const override { return m_inner->is_online(); }
    std::expected<void, p2p::Error> send(const p2p::PeerAddress& to, std::span<const std::uint8_t> payload) override {
        const std::size_t n = m_sent++;
        if (n >= m_spared && std::find(m_lost.begin(), m_lost.end(), (n - m_spared) % m_period) != m_lost.end()) {
            ++m_dropped;
            return {};
        }
        return m_inner->send(to, payload);
    }
    asio::awaitable<std::expected<p2p::Datagram, p2p::Error>> receive() override { return m_inner->receive(); }
    std::optional<p2p::Datagram> try_receive() override { return m_inner->try_receive(); }
    void close() override { m_inner->close(); }

    std::size_t dropped() const { return m_dropped; }

private:
    std::shared_ptr<p2p::Datagrams> m_inner;
    std::size_t m_spared, m_period;
    std::vector<std::size_t> m_lost;
    std::atomic<std::size_t> m_sent{0};
    std::atomic<std::size_t> m_dropped{0};
};

// Byte `i` of a stream: a position shows in it, so a lost, doubled or moved piece shows.
std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(((i * 2654435761u + seed) >> 13) ^ (i >> 16));
    }
    return out;
}

// An endpoint over `layer` that accepts the tests' protocol and echoes every stream.
p2p::EndpointHandle echoing_endpoint(const p2p::SecretKey& key, std::shared_ptr<p2p::Datagrams> layer) {
    p2p::EndpointOptions options;
    options.incoming_alpns = {"kestrafin-test/1"};
    auto server = p2p::endpoint_over(key, std::move(layer), options);
    core::runtime::spawn(echo_server(server));
    return server;
}

// Connects to the echoing `server_key`, writes `payload` on a new stream while reading it
// back, and checks that all of it came back in order; `then` gets the connection after.
template <class Endpoint, class Then>
asio::awaitable<void> echo_once(const Endpoint& client, const p2p::SecretKey& server_key, const std::string& payload,
                                Then then) {
    auto conn = co_await client->connect({server_key.public_key(), {}}, "kestrafin-test/1", {});
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto s = co_await (*conn)->open_bi();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    auto writer = [&s, &payload]() -> asio::awaitable<void> {
        (void)co_await s->send.write_all(bytes(payload));
        (void)s->send.finish();
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, writer(), asio::detached);
    auto echoed = co_await read_all(s->recv);
    EXPECT_TRUE(echoed.has_value()) << (echoed ? "" : echoed.error());
    if (echoed) {
        EXPECT_EQ(echoed->size(), payload.size());
        EXPECT_TRUE(*echoed == payload) << "the echo differs from what was sent";
    }
    then(*conn);
}

TEST(Quic, DatagramsLostInsideABurstAreSentAgainAndTheStreamArrivesInOrder) {
    auto hub = DatagramHub::create();
    auto client_key = p2p::SecretKey::generate();
    auto server_key = p2p::SecretKey::generate();
    // Each way: the third and fourth of every 40 after the handshake, and on the way back
    // also the last of them (acknowledgements lost too).
    auto client_layer = std::make_shared<LossyDatagrams>(hub->attach(client_key.public_key()), 30, 40,
                                                         std::vector<std::size_t>{3, 4});
    auto server_layer = std::make_shared<LossyDatagrams>(hub->attach(server_key.public_key()), 30, 40,
                                                         std::vector<std::size_t>{3, 4, 39});
    auto client = p2p::endpoint_over(client_key, client_layer, {});
    auto server = echoing_endpoint(server_key, server_layer);
    const std::string payload = patterned(2 * 1024 * 1024, 7);
    run(echo_once(client, server_key, payload, [](auto&) {}), 60s);
    EXPECT_GT(client_layer->dropped(), 20u);
    EXPECT_GT(server_layer->dropped(), 20u);
}

// A path that carries datagrams up to `limit` bytes and silently loses longer ones, as a
// link with a smaller MTU does; it notes the longest datagram it was handed and carried.
class MtuLimitedDatagrams final : public p2p::Datagrams {
public:
    MtuLimitedDatagrams(std::shared_ptr<p2p::Datagrams> inner, std::size_t limit)
        : m_inner(std::move(inner)), m_limit(limit) {}

    const gw_protocol::EndpointKey& id() const override { return m_inner->id(); }
    void insert_relay(const p2p::RelayNode& relay) override { m_inner->insert_relay(relay); }
    void network_change() override { m_inner->network_change(); }
    bool is_online() const override { return m_inner->is_online(); }
    std::expected<void, p2p::Error> send(const p2p::PeerAddress& to, std::span<const std::uint8_t> payload) override {
        raise(m_longest_handed, payload.size());
        if (payload.size() > m_limit) return {};
        raise(m_longest_carried, payload.size());
        return m_inner->send(to, payload);
    }
    asio::awaitable<std::expected<p2p::Datagram, p2p::Error>> receive() override { return m_inner->receive(); }
    std::optional<p2p::Datagram> try_receive() override { return m_inner->try_receive(); }
    void close() override { m_inner->close(); }

    std::size_t longest_handed() const { return m_longest_handed; }
    std::size_t longest_carried() const { return m_longest_carried; }

private:
    static void raise(std::atomic<std::size_t>& at, std::size_t n) {
        std::size_t seen = at.load();
        while (seen < n && !at.compare_exchange_weak(seen, n)) {
        }
    }
    std::shared_ptr<p2p::Datagrams> m_inner;
    std::size_t m_limit;
    std::atomic<std::size_t> m_longest_handed{0};
    std::atomic<std::size_t> m_longest_carried{0};
};

struct MtuCase {
    const char* name;
    std::size_t limit;  // what the path carries
    bool grows;         // whether the packets get past the first 1,200 bytes in the transfer
};

class QuicPathMtu : public ::testing::TestWithParam<MtuCase> {};

// Packets start at 1,200 bytes and grow to what the path carries: the relay's datagram
// size where everything up to it arrives, less where longer packets are lost, and a lost
// probe costs the stream nothing.
TEST_P(QuicPathMtu, PacketsGrowToWhatThePathCarriesAndTheStreamArrivesInOrder) {
    const auto& c = GetParam();
    auto hub = DatagramHub::create();
    auto client_key = p2p::SecretKey::generate();
    auto server_key = p2p::SecretKey::generate();
    auto client_layer = std::make_shared<MtuLimitedDatagrams>(hub->attach(client_key.public_key()), c.limit);
    auto server_layer = std::make_shared<MtuLimitedDatagrams>(hub->attach(server_key.public_key()), c.limit);
    auto client = p2p::endpoint_over(client_key, client_layer, {});
    auto server = echoing_endpoint(server_key, server_layer);
    const std::string payload = patterned(4 * 1024 * 1024, 11);
    run(echo_once(client, server_key, payload, [](auto& conn) { EXPECT_FALSE(conn->close_reason()); }), 60s);
    for (const auto* layer : {client_layer.get(), server_layer.get()}) {
        // Never past the relay's datagram size, grown past the first 1,200 bytes where the
        // path carries it, and (on the smaller link) the longer probes were tried and lost
        // while the stream went on in packets that arrive.
        EXPECT_LE(layer->longest_handed(), p2p::relay_protocol::k_max_datagram);
        if (c.grows) EXPECT_GT(layer->longest_carried(), 1'200u);
        EXPECT_GE(layer->longest_carried(), 1'200u);
        EXPECT_LE(layer->longest_carried(), c.limit);
        if (c.limit < p2p::relay_protocol::k_max_datagram) EXPECT_GT(layer->longest_handed(), c.limit);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicPathMtu,
                         ::testing::Values(MtuCase{"TheRelaysDatagramSize", p2p::relay_protocol::k_max_datagram, true},
                                           MtuCase{"ALinkThatLosesLongerPackets", 1'350, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Quic, AReaderThatPausesStallsOnlyItsStreamAndReadsOfAnySizeKeepTheOrder) {
    Pair pair;
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        auto exec = co_await asio::this_coro::executor;

        // The slow stream: 10 MiB, of which the reader takes 1 MiB and then pauses.
        auto slow = co_await (*conn)->open_bi();
        EXPECT_TRUE(slow.has_value());
        if (!slow) co_return;
        const std::string slow_payload = patterned(10 * 1024 * 1024, 1);
        std::atomic<bool> slow_written{false};
        auto slow_writer = [&slow, &slow_payload, &slow_written]() -> asio::awaitable<void> {
            (void)co_await slow->send.write_all(bytes(slow_payload));
            (void)slow->send.finish();
            slow_written = true;
        };
        asio::co_spawn(exec, slow_writer(), asio::detached);
        auto slow_far = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(slow_far.has_value());
        if (!slow_far) co_return;
        // Sizes that end inside a packet, inside a chunk and past several.
        const std::size_t sizes[] = {1, 7, 1000, 1452, 16 * 1024, 16 * 1024 + 1, 70'000, 3};
        std::string slow_got;
        std::vector<std::uint8_t> buf(70'000);
        auto read_slow = [&](std::size_t until) -> asio::awaitable<bool> {
            for (std::size_t turn = 0; slow_got.size() < until; ++turn) {
                const std::size_t want = std::min(sizes[turn % std::size(sizes)], until - slow_got.size());
                auto got = co_await slow_far->recv.read({buf.data(), want});
                if (!got || !*got) co_return false;
                slow_got.append(reinterpret_cast<const char*>(buf.data()), **got);
            }
            co_return true;
        };
        auto ok = co_await read_slow(1024 * 1024);
        EXPECT_TRUE(ok);

        // Meanwhile another stream of the same connection carries 4 MiB both ways.
        core::runtime::spawn(echo_streams(*incoming));
        auto fast = co_await (*conn)->open_bi();
        EXPECT_TRUE(fast.has_value());
        if (!fast) co_return;
        const std::string fast_payload = patterned(4 * 1024 * 1024, 2);
        auto fast_writer = [&fast, &fast_payload]() -> asio::awaitable<void> {
            (void)co_await fast->send.write_all(bytes(fast_payload));
            (void)fast->send.finish();
        };
        asio::co_spawn(exec, fast_writer(), asio::detached);
        auto echoed = co_await read_all(fast->recv);
        EXPECT_TRUE(echoed && *echoed == fast_payload) << "the other stream's echo is not what was sent";
        EXPECT_FALSE(slow_written) << "the paused stream took all its bytes without a reader";

        // The rest of the slow stream, every byte in its place.
        auto rest_read = co_await read_slow(slow_payload.size());
        EXPECT_TRUE(rest_read);
        auto end = co_await slow_far->recv.read(buf);
        EXPECT_TRUE(end && !*end);
        EXPECT_EQ(slow_got.size(), slow_payload.size());
        EXPECT_TRUE(slow_got == slow_payload) << "the paused stream's bytes are out of order";
        while (!slow_written) co_await sleep(1ms);
    };
    run(task(), 60s);
}

TEST(Quic, TwoThousandStreamsInTurnPassTheStreamLimit) {
    Pair pair({"kestrafin-test/1"}, {}, 100);
    core::runtime::spawn(echo_server(pair.server));
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        EXPECT_TRUE(conn.has_value());
        if (!conn) co_return;
        int good = 0;
        for (int i = 0; i < 2000; ++i) {
            auto s = co_await (*conn)->open_bi();
            if (!s) {
                ADD_FAILURE() << "stream " << i << ": " << s.error().text();
                co_return;
            }
            const std::string line = "line " + std::to_string(i) + "\n";
            (void)co_await s->send.write_all(bytes(line));
            (void)s->send.finish();
            auto echoed = co_await read_all(s->recv);
            if (echoed && *echoed == line) ++good;
        }
        EXPECT_EQ(good, 2000);
    };
    run(task(), 60s);
}

TEST(Quic, AResetAndAStopReachTheOtherSide) {
    Pair pair;
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;

        // Reset: the reader learns the code.
        auto s1 = co_await (*conn)->open_bi();
        (void)co_await s1->send.write_all(bytes("partial"));
        auto r1 = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(r1.has_value());
        s1->send.reset(9);
        std::vector<std::uint8_t> buf(64);
        std::expected<std::optional<std::size_t>, std::string> got;
        do {
            got = co_await r1->recv.read(buf);
        } while (got && *got);
        EXPECT_FALSE(got.has_value());
        if (!got) {
            EXPECT_EQ(got.error(), "the peer reset the stream with code 9");
        }

        // Stop: the writer learns the code.
        auto s2 = co_await (*conn)->open_bi();
        (void)co_await s2->send.write_all(bytes("first"));
        auto r2 = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(r2.has_value());
        r2->recv.stop(5);
        std::expected<void, std::string> wrote;
        const std::string chunk(64 * 1024, 'z');
        for (int i = 0; i < 200 && wrote; ++i) {
            wrote = co_await s2->send.write_all(bytes(chunk));
            co_await sleep(5ms);
        }
        EXPECT_FALSE(wrote.has_value());
        if (!wrote) {
            EXPECT_EQ(wrote.error(), "the peer stopped the stream");
        }
    };
    run(task());
}

// Writers copy into the send buffer without its lock, and readers out of the receive
// buffer: two writers on one stream at once (each on a worker of its own) must neither
// overwrite each other's bytes nor lose any, and a stop while a read copies must leave
// the read its bytes and end the next one.
TEST(Quic, TwoWritersAtOnceOnOneStreamKeepEachOnesOrderAndAStopDuringReadsEndsThem) {
    // A send buffer that holds both writers' bytes: neither waits for credit, so their
    // copies overlap.
    p2p::EndpointOptions client_options;
    client_options.stream_send_buffer = 20 * 1024 * 1024;
    Pair pair(client_options, {});
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        auto s = co_await (*conn)->open_bi();
        EXPECT_TRUE(s.has_value());
        if (!s) co_return;

        // Each byte carries its writer in the top bit and its place, modulo 128, below it.
        static constexpr std::size_t k_each = 8 * 1024 * 1024;
        static constexpr std::size_t k_piece = 256 * 1024 + 7;  // pieces that end inside chunks
        std::atomic<int> done{0};
        auto writer = [&s, &done](std::uint8_t who) -> asio::awaitable<void> {
            std::vector<std::uint8_t> piece(k_piece);
            for (std::size_t at = 0; at < k_each;) {
                const std::size_t n = std::min(k_piece, k_each - at);
                for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>((who << 7) | ((at + i) % 128));
                auto ok = co_await s->send.write_all({piece.data(), n});
                EXPECT_TRUE(ok);
                at += n;
            }
            ++done;
        };
        // Started from threads of their own: a task spawned from a worker would run after
        // this one on the same worker, and each writer's whole run fits in the buffer.
        std::thread first([&writer] { core::runtime::block_on(writer(0)); });
        std::thread second([&writer] { core::runtime::block_on(writer(1)); });
        auto r = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(r.has_value());
        if (!r) co_return;
        std::array<std::size_t, 2> seen{0, 0};
        std::size_t wrong = 0;
        std::vector<std::uint8_t> buf(20 * 1000);
        while (seen[0] + seen[1] < 2 * k_each) {
            auto got = co_await r->recv.read(buf);
            EXPECT_TRUE(got && *got);
            if (!got || !*got) break;
            for (std::size_t i = 0; i < **got; ++i) {
                const std::size_t who = buf[i] >> 7;
                if ((buf[i] & 0x7f) != seen[who] % 128) ++wrong;
                ++seen[who];
            }
        }
        EXPECT_EQ(seen[0], k_each);
        EXPECT_EQ(seen[1], k_each);
        EXPECT_EQ(wrong, 0u) << "bytes out of their writer's order";
        while (done < 2) co_await sleep(1ms);
        first.join();
        second.join();

        // Reads copying on one worker while another stops the stream: the read in progress
        // keeps what it took (only the bytes written), the next one ends.
        auto s2 = co_await (*conn)->open_bi();
        const std::string chunk(256 * 1024, 'q');
        (void)co_await s2->send.write_all(bytes(chunk));
        auto r2 = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(r2.has_value());
        if (!r2) co_return;
        std::atomic<bool> stopped{false};
        auto reader = [&r2, &stopped]() -> asio::awaitable<std::optional<std::string>> {
            std::vector<std::uint8_t> small(1000);
            for (;;) {
                auto got = co_await r2->recv.read(small);
                if (!got) co_return got.error();
                if (!*got) co_return std::nullopt;
                if (std::any_of(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(**got),
                                [](std::uint8_t b) { return b != 'q'; })) {
                    co_return std::string("bytes other than those written");
                }
                if (stopped) co_await sleep(1ms);
            }
        };
        auto read_result = test_support::spawn_future(core::runtime::executor(), reader());
        co_await sleep(2ms);
        r2->recv.stop(4);
        stopped = true;
        while (read_result.wait_for(0s) != std::future_status::ready) co_await sleep(1ms);
        // (The peer answers the stop with a reset, which may come first.)
        const auto ended = read_result.get();
        EXPECT_TRUE(ended == "the stream was stopped" || ended == "the peer reset the stream with code 4")
            << ended.value_or("the end of the stream");
    };
    run(task());
}

TEST(Quic, AReadThatLosesARaceTakesNoBytes) {
    Pair pair;
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        auto s = co_await (*conn)->open_bi();
        (void)co_await s->send.write_all(bytes("open"));
        auto r = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(r.has_value());
        std::vector<std::uint8_t> buf(64);
        auto first = co_await r->recv.read(buf);
        EXPECT_TRUE(first && *first);

        // Nothing to read: the timer wins and the read is abandoned.
        auto raced = co_await (r->recv.read_some(buf) || sleep(50ms));
        EXPECT_EQ(raced.index(), 1u);
        (void)co_await s->send.write_all(bytes("after"));
        (void)s->send.finish();
        auto rest = co_await read_all(r->recv);
        EXPECT_EQ(rest, "after");
    };
    run(task());
}

TEST(Quic, TwoConnectionsBetweenTheSameEndpointsStaySeparate) {
    Pair pair;
    core::runtime::spawn(echo_server(pair.server));
    auto task = [&]() -> asio::awaitable<void> {
        auto one = co_await pair.dial();
        auto two = co_await pair.dial();
        EXPECT_TRUE(one && two);
        if (!one || !two) co_return;
        EXPECT_NE(*one, *two);
        (*one)->close(0, "done with one");
        auto s = co_await (*two)->open_bi();
        EXPECT_TRUE(s.has_value());
        if (!s) co_return;
        (void)co_await s->send.write_all(bytes("still here"));
        (void)s->send.finish();
        auto got = co_await read_all(s->recv);
        EXPECT_EQ(got, "still here");
        EXPECT_FALSE((*two)->close_reason());
    };
    run(task());
}

TEST(Quic, ADialToNobodyFailsAtTheHandshakeTimeout) {
    p2p::QuicTiming timing;
    timing.idle_timeout = 300ms;
    Pair pair({"kestrafin-test/1"}, timing);
    auto task = [&]() -> asio::awaitable<void> {
        auto nobody = p2p::SecretKey::generate();
        auto conn = co_await pair.client->connect({nobody.public_key(), {}}, "kestrafin-test/1", {});
        EXPECT_FALSE(conn.has_value());
        if (!conn) {
            EXPECT_THAT(conn.error().text(), HasSubstr("timed out"));
        }
    };
    run(task());
}

// --- streams are freed ---

// Waits, at most `limit`, until no more than `count` stream states are alive in this
// process: every stream the case made is freed, on both sides.
asio::awaitable<bool> streams_down_to(std::size_t count, std::chrono::milliseconds limit = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p2p::detail::StreamCore::live() > count) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await sleep(5ms);
    }
    co_return true;
}

// A stream, or nothing when opening it takes longer than `limit` (the peer's credit never
// came back).
asio::awaitable<std::optional<p2p::BiStream>> open_within(p2p::ConnectionHandle conn, std::chrono::milliseconds limit) {
    auto opening = conn->open_bi();
    auto timer = sleep(limit);
    auto race = std::move(opening) || std::move(timer);
    auto won = co_await std::move(race);
    if (won.index() == 1 || !std::get<0>(won)) co_return std::nullopt;
    co_return std::move(*std::get<0>(won));
}

// One read, or nothing when it takes longer than `limit`.
asio::awaitable<std::optional<p2p::ReadResult>> read_within(p2p::RecvStream& recv, std::span<std::uint8_t> into,
                                                           std::chrono::milliseconds limit) {
    auto reading = recv.read(into);
    auto timer = sleep(limit);
    auto race = std::move(reading) || std::move(timer);
    auto won = co_await std::move(race);
    if (won.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(won));
}

constexpr int k_many_streams = 10'000;

// The program dials and never takes a stream its peer opens: each is refused at once and
// freed, and the peer gets its credit back, so a peer that opens, writes and ends streams
// without end costs nothing that lasts. The peer may have 16 open on it at once.
TEST(QuicStreams, StreamsThePeerOpensOnADialledConnectionThatTakesNoneAreRefusedAndFreed) {
    p2p::EndpointOptions client_options;
    client_options.max_streams = 16;
    Pair pair(client_options, {});
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        const auto before = p2p::detail::StreamCore::live();

        // The opener learns of the refusal as a reset.
        auto first = co_await open_within(*incoming, 5s);
        EXPECT_TRUE(first.has_value());
        if (!first) co_return;
        (void)co_await first->send.write_all(bytes("anyone there?"));
        std::vector<std::uint8_t> buf(64);
        auto answer = co_await read_within(first->recv, buf, 3s);
        EXPECT_TRUE(answer && !*answer) << "the refused stream's reader got no reset";
        if (answer && !*answer) {
            EXPECT_EQ(answer->error(), "the peer reset the stream with code 0");
        }
        first.reset();

        for (int i = 0; i < k_many_streams; ++i) {
            auto s = co_await open_within(*incoming, 5s);
            if (!s) {
                ADD_FAILURE() << "stream " << i << " did not open: the refused ones kept their credit";
                co_return;
            }
            (void)co_await s->send.write_all(bytes("x"));
            if (i % 2 == 0) {
                s->send.reset(3);
            } else {
                (void)s->send.finish();
            }
        }
        const bool freed = co_await streams_down_to(before);
        EXPECT_TRUE(freed) << p2p::detail::StreamCore::live() - before << " of " << k_many_streams
                           << " streams are still held";
        // The connection still works the other way.
        EXPECT_FALSE((*conn)->close_reason());
    };
    run(task(), 120s);
}

// An accepted connection keeps the peer's streams for `accept_bi`, but a stream that ends
// before anyone takes it, with nothing left to read, goes at once; one that ended with its
// bytes through the end in place waits, and holds its credit until it is taken, so the
// queue never holds more than the peer may open.
TEST(QuicStreams, StreamsNobodyHasTakenYetGoWhenResetAndHoldTheirCreditWhenComplete) {
    p2p::EndpointOptions server_options;
    server_options.max_streams = 16;
    Pair pair({}, server_options);
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        auto incoming = co_await pair.server->accept();
        EXPECT_TRUE(conn && incoming);
        if (!conn || !incoming) co_return;
        const auto before = p2p::detail::StreamCore::live();

        for (int i = 0; i < k_many_streams; ++i) {
            auto s = co_await open_within(*conn, 5s);
            if (!s) {
                ADD_FAILURE() << "stream " << i << " did not open: a reset stream nobody took kept its credit";
                co_return;
            }
            (void)co_await s->send.write_all(bytes("x"));
            s->send.reset(4);
        }
        const bool freed = co_await streams_down_to(before);
        EXPECT_TRUE(freed) << p2p::detail::StreamCore::live() - before << " of " << k_many_streams
                           << " streams are still held";

        // Complete one-way messages: the writer finishes and stops listening, which ends
        // the streams on the far side with every byte in place.
        for (int i = 0; i < 16; ++i) {
            auto s = co_await open_within(*conn, 5s);
            EXPECT_TRUE(s.has_value()) << "message " << i;
            if (!s) co_return;
            (void)co_await s->send.write_all(bytes("message " + std::to_string(i)));
            (void)s->send.finish();
        }
        auto over = co_await open_within(*conn, 300ms);
        EXPECT_FALSE(over.has_value()) << "a seventeenth stream opened while sixteen waited to be taken";
        over.reset();

        auto taken = co_await (*incoming)->accept_bi();
        EXPECT_TRUE(taken.has_value());
        if (!taken) co_return;
        auto message = co_await read_all(taken->recv);
        EXPECT_EQ(message, "message 0");
        auto next = co_await open_within(*conn, 5s);
        EXPECT_TRUE(next.has_value()) << "taking a waiting stream gave no credit back";
    };
    run(task(), 120s);
}

// Streams this side resets, at any point of their life, are freed on both sides once the
// halves are dropped (the port forwarder resets a stream whose local client reset, often
// before or right after its first write). A reset before anything else of a stream still
// ends the reader of its other half, with the code of the reset.
TEST(QuicStreams, StreamsThisSideResetsAreFreedWhereverTheResetCame) {
    Pair pair;
    core::runtime::spawn(echo_server(pair.server));
    auto task = [&]() -> asio::awaitable<void> {
        auto conn = co_await pair.dial();
        EXPECT_TRUE(conn.has_value());
        if (!conn) co_return;
        const auto before = p2p::detail::StreamCore::live();

        {
            auto s = co_await open_within(*conn, 5s);
            EXPECT_TRUE(s.has_value());
            if (!s) co_return;
            s->send.reset(7);
            std::vector<std::uint8_t> buf(64);
            auto got = co_await read_within(s->recv, buf, 3s);
            EXPECT_TRUE(got.has_value()) << "the reader of a stream reset before its first write waits for ever";
            if (got) {
                EXPECT_FALSE(got->has_value());
                if (!got->has_value()) {
                    EXPECT_EQ(got->error(), "the peer reset the stream with code 7");
                }
            }
        }

        enum class When { before_any_write, after_the_first_write, after_the_echo };
        const When whens[] = {When::before_any_write, When::after_the_first_write, When::after_the_echo};
        std::vector<std::uint8_t> buf(64);
        for (int i = 0; i < k_many_streams; ++i) {
            const When when = whens[i % 3];
            auto s = co_await open_within(*conn, 5s);
            if (!s) {
                ADD_FAILURE() << "stream " << i << " did not open";
                co_return;
            }
            if (when != When::before_any_write) (void)co_await s->send.write_all(bytes("x"));
            if (when == When::after_the_echo) {
                auto echoed = co_await read_within(s->recv, buf, 3s);
                if (!echoed || !*echoed || !**echoed) {
                    ADD_FAILURE() << "stream " << i << ": no echo";
                    co_return;
                }
            }
            // As the forwarder does: reset the send half, stop the receive half, drop both.
            s->send.reset(0);
            s->recv.stop(0);
        }
        const bool freed = co_await streams_down_to(before);
        EXPECT_TRUE(freed) << p2p::detail::StreamCore::live() - before << " of " << k_many_streams
                           << " streams are still held";
        EXPECT_FALSE((*conn)->close_reason());
    };
    run(task(), 120s);
}

} // namespace
