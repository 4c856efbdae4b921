// The scripted endpoint that callers' tests use: what it records and what it can be told.
#include "p2p/testing/fake_endpoint.hpp"

#include <core/runtime.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using p2p::testing::FakeConnection;
using p2p::testing::FakeEndpoint;

// The timer lives in this coroutine's frame and runs on the awaiting coroutine's executor. The
// tests race it with `||` against an operation scripted to hang, so that the wait ends after the
// given time instead of blocking the test.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A view, not a copy: the characters must outlive every use of the span, which string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(FakeEndpoint, RecordsBindsAndFailsTheScriptedOnes) {
    auto fake = FakeEndpoint::create();
    auto bind = fake->bind_fn();
    auto key = p2p::SecretKey::generate();
    // Used up by the next bind: the first call below fails with this text, the second succeeds.
    fake->script_bind_failure("no network");
    p2p::RelayMap relays{{url::Url::parse("https://relay.test").value(), 7842}};
    auto first = bind(key, relays, {});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "no network");
    auto second = bind(key, relays, {"x/1"});
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->id(), key.public_key());
    auto binds = fake->binds();
    // The failed bind is recorded too, so the successful one is at index 1.
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[1].id, key.id_text());
    // The URL in its normal form, with the trailing slash; the 7842 given beside it does not
    // appear.
    EXPECT_EQ(binds[1].relays, std::vector<std::string>{"https://relay.test/"});
    EXPECT_EQ(binds[1].incoming_alpns, std::vector<std::string>{"x/1"});

    (*second)->insert_relay({url::Url::parse("http://other.test:1").value(), std::nullopt});
    (*second)->network_change();
    fake->set_online(false);
    // Only the relay added after binding is listed here, not the one passed to `bind`.
    EXPECT_EQ(fake->inserted_relays(), std::vector<std::string>{"http://other.test:1/"});
    EXPECT_EQ(fake->network_changes(), 1u);
    EXPECT_FALSE((*second)->is_online());
}

TEST(FakeEndpoint, ConnectsSucceedFailOrHangAsScripted) {
    auto fake = FakeEndpoint::create();
    // Outcomes are taken in order, one per connect: the first fails, the second hangs, and the
    // third, with nothing left scripted, succeeds.
    fake->script_connect(FakeEndpoint::Connect::fail, "peer unreachable");
    fake->script_connect(FakeEndpoint::Connect::hang);
    const p2p::PeerAddress to{p2p::SecretKey::generate().public_key(), {}};
    // (An initializer list inside a coroutine trips GCC 12; these are built outside.)
    const std::string a = "a/1";
    const std::vector<std::string> more = {"b/1"};
    // Captures by reference, so the closure and the locals must outlive the coroutine; `block_on`
    // finishes it before they go out of scope.
    auto task = [&]() -> asio::awaitable<void> {
        auto failed = co_await fake->connect(to, a, more);
        EXPECT_FALSE(failed);
        // A plain check, because gtest's ASSERT macros expand to `return`, which a coroutine does
        // not allow.
        if (!failed) {
            EXPECT_EQ(failed.error().text(), "peer unreachable");
        }
        // Index 1 means the sleep finished first. A connect that returned at all, even with an
        // error, would give index 0.
        auto hung = co_await (fake->connect(to, a, {}) || sleep(50ms));
        EXPECT_EQ(hung.index(), 1u);
        auto ok = co_await fake->connect(to, a, {});
        EXPECT_TRUE(ok);
        if (ok) {
            EXPECT_EQ((*ok)->alpn(), "a/1");
        }
    };
    core::runtime::block_on(task());
    auto connects = fake->connects();
    // Failed and abandoned attempts are recorded as well, while `connections()` holds only the one
    // that succeeded.
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects[0].alpns, (std::vector<std::string>{"a/1", "b/1"}));
    EXPECT_EQ(connects[0].peer.key, to.key);
    EXPECT_EQ(fake->connections().size(), 1u);
}

TEST(FakeEndpoint, StreamsHaveFarEndsTheTestDrives) {
    auto conn = std::make_shared<FakeConnection>(p2p::SecretKey::generate().public_key(), "a/1");
    conn->script_open(FakeConnection::Open::fail, "too many streams");
    conn->script_open(FakeConnection::Open::hang);
    auto task = [&]() -> asio::awaitable<void> {
        auto refused = co_await conn->open_bi();
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().text(), "too many streams");
        }
        auto hung = co_await (conn->open_bi() || sleep(50ms));
        EXPECT_EQ(hung.index(), 1u);

        auto s = co_await conn->open_bi();
        EXPECT_TRUE(s);
        if (!s) co_return;
        // Index 0 is the first stream that really opened: the refused and the hung attempt take no
        // number.
        auto far = co_await conn->stream(0);
        auto ok = co_await s->send.write_all(bytes("{\"id\":1}\n"));
        EXPECT_TRUE(ok);
        (void)s->send.finish();
        // The line written is 9 bytes, eight characters of JSON and the newline.
        co_await far->wait_written(9);
        EXPECT_EQ(far->written(), "{\"id\":1}\n");
        EXPECT_TRUE(far->finished());

        far->send("answer\n");
        far->finish();
        std::vector<std::uint8_t> buf(64);
        auto got = co_await s->recv.read(buf);
        EXPECT_TRUE(got && *got);
        if (got && *got) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), **got), "answer\n");
        }
        // The end of the stream is a successful read holding no count, unlike the error a closed
        // connection gives below.
        auto end = co_await s->recv.read(buf);
        EXPECT_TRUE(end && !*end);

        // A close by the peer ends the streams and gives its reason.
        auto s2 = co_await conn->open_bi();
        conn->close_by_peer(3, "gone");
        auto failed = co_await s2->recv.read(buf);
        EXPECT_FALSE(failed);
        if (!failed) {
            EXPECT_EQ(failed.error(), "closed by the peer with code 3: gone");
        }
        EXPECT_EQ(conn->close_reason()->text, "closed by the peer with code 3: gone");
    };
    core::runtime::block_on(task());
}

} // namespace
