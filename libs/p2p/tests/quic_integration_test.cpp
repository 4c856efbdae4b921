// QUIC through a spawned `kestrafin-relay` to an echoing endpoint in a process of its own.
#include "p2p/endpoint.hpp"

#include "p2p_test.hpp"

#include <core/runtime.hpp>
#include <test_support/process.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::Process;
// Bounds the start of the relay and the wait for the peer's "online" output; the transfers
// themselves are not held to it.
constexpr auto k_wait = 20s;

p2p_test::LocalRelay start_relay() { return p2p_test::LocalRelay::start(KF_RELAY_EXE, k_wait); }

// The peer gets the secret key as text, so the test can dial the matching public key. A missed
// "online" is a non-fatal failure: the process is returned all the same and the test goes on.
std::unique_ptr<Process> start_echo(const p2p::SecretKey& key, const std::string& relay) {
    auto peer = Process::start({KF_PEER_EXE, "--key", key.secret_text(), "--relay", relay, "--quic", "kestrafin-test/1"});
    EXPECT_TRUE(peer->wait_for("online", k_wait)) << peer->output();
    return peer;
}

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Returns the number of bytes that came back, or 0 with a recorded failure when no stream opens.
asio::awaitable<std::size_t> echo_through(p2p::ConnectionHandle conn, std::size_t size, char fill) {
    auto s = co_await conn->open_bi();
    if (!s) {
        ADD_FAILURE() << s.error().text();
        co_return 0;
    }
    const std::string payload(size, fill);
    // Runs alongside the read loop, since awaiting a large write first could leave both sides
    // stuck on full buffers. The coroutine reaches `s` and `payload` through this closure, so all
    // three must outlive it.
    auto writer = [&s, &payload]() -> asio::awaitable<void> {
        (void)co_await s->send.write_all(bytes(payload));
        (void)s->send.finish();
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, writer(), asio::detached);
    std::size_t total = 0;
    bool intact = true;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto got = co_await s->recv.read(buf);
        if (!got) {
            ADD_FAILURE() << got.error();
            break;
        }
        // An error is the outer level of the result; an empty inner optional is the end of the
        // stream.
        if (!*got) break;
        for (std::size_t i = 0; i < **got; ++i) intact = intact && buf[i] == static_cast<std::uint8_t>(fill);
        total += **got;
    }
    EXPECT_TRUE(intact);
    co_return total;
}

TEST(QuicThroughRelay, TwoProcessesEchoStreamsOnTwoConnections) {
    auto relay = start_relay();
    ASSERT_FALSE(relay.url.empty());
    auto server_key = p2p::SecretKey::generate();
    auto peer = start_echo(server_key, relay.url);

    auto relay_url = url::Url::parse(relay.url).value();
    p2p::EndpointOptions options;
    options.relay.timing.backoff_initial = 20ms;
    auto endpoint = p2p::bind_endpoint(p2p::SecretKey::generate(), {{relay_url, 7842}}, options);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    const p2p::PeerAddress to{server_key.public_key(), {relay_url}};
    const std::string primary = "kestrafin-test/1", other = "other/1";
    const std::vector<std::string> more = {primary};
    auto task = [&]() -> asio::awaitable<void> {
        auto one = co_await (*endpoint)->connect(to, primary, {});
        // The peer was started with "kestrafin-test/1" alone, so the primary "other/1" finds no
        // match and the extra protocol must be chosen.
        auto two = co_await (*endpoint)->connect(to, other, more);
        EXPECT_TRUE(one && two) << (one ? "" : one.error().text()) << (two ? "" : two.error().text());
        // A coroutine cannot use the plain `return` inside ASSERT macros, hence EXPECT and an
        // explicit exit before the handles are dereferenced.
        if (!one || !two) co_return;
        EXPECT_NE(*one, *two);
        EXPECT_EQ((*two)->alpn(), "kestrafin-test/1");
        auto echoed_one = co_await echo_through(*one, 8 << 20, 'a');
        EXPECT_EQ(echoed_one, std::size_t{8 << 20});
        auto echoed_two = co_await echo_through(*two, 1 << 20, 'b');
        EXPECT_EQ(echoed_two, std::size_t{1 << 20});
        EXPECT_TRUE((*endpoint)->is_online());
    };
    core::runtime::block_on(task());
}

} // namespace
