// The table of live peer-to-peer connections: a registration removes only its own entry,
// a newer connection for the same daemon replaces an older one and survives the older
// one's end; and second streams on a published connection: none for a closed connection
// (at once), none when the stream does not open in time or fails to open, with their
// debug lines.
#include "gateway/dial.hpp"

#include "gateway_fakes.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <test_support/asio.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using gateway::SharedConnection;
using gateway_test::FakeClock;

// A connection whose state and stream opening the test decides.
class ScriptedConnection final : public gateway::PeerConnection {
public:
    enum class Open : std::uint8_t { succeed, fail, hang };
    explicit ScriptedConnection(Open open = Open::succeed) : m_open(open) {}

    bool is_closed() const override { return closed; }
    asio::awaitable<std::expected<gw_net::StreamHalves, std::string>> open_bi() override {
        ++opens;
        if (m_open == Open::fail) co_return std::unexpected(std::string("the peer's stream limit is 0"));
        if (m_open == Open::hang) {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer never(executor, std::chrono::hours(1));
            co_await never.async_wait(asio::use_awaitable);
        }
        asio::local::stream_protocol::socket near(core::runtime::io_context()), far(core::runtime::io_context());
        asio::local::connect_pair(near, far);
        m_far = std::make_shared<asio::local::stream_protocol::socket>(std::move(far));
        co_return gw_net::socket_halves(std::move(near));
    }

    std::atomic<bool> closed{false};
    std::atomic<int> opens{0};

private:
    Open m_open;
    std::shared_ptr<asio::local::stream_protocol::socket> m_far;
};

gw_protocol::EndpointKey key_of(std::uint8_t byte) {
    gw_protocol::EndpointKey key{};
    key.fill(byte);
    return key;
}

TEST(SharedConnections, ARegistrationRemovesOnlyItsOwnEntry) {
    const auto key = key_of(41);
    auto older = std::make_shared<ScriptedConnection>();
    auto newer = std::make_shared<ScriptedConnection>();
    {
        auto first = SharedConnection::publish(key, older);
        EXPECT_EQ(gateway::shared_connection(key), older);
        {
            auto second = SharedConnection::publish(key, newer);
            EXPECT_EQ(gateway::shared_connection(key), newer);
            // Another daemon's key is another entry.
            EXPECT_EQ(gateway::shared_connection(key_of(42)), nullptr);
        }
        // The newer registration ended: its entry goes, the older one is not put back.
        EXPECT_EQ(gateway::shared_connection(key), nullptr);
    }
    EXPECT_EQ(gateway::shared_connection(key), nullptr);
}

TEST(SharedConnections, TheOlderRegistrationsEndLeavesTheNewerEntry) {
    const auto key = key_of(43);
    auto older = std::make_shared<ScriptedConnection>();
    auto newer = std::make_shared<ScriptedConnection>();
    std::optional<SharedConnection> first(SharedConnection::publish(key, older));
    auto second = SharedConnection::publish(key, newer);
    first.reset();
    EXPECT_EQ(gateway::shared_connection(key), newer);
    // A moved-from registration removes nothing.
    auto moved = std::move(second);
    EXPECT_EQ(gateway::shared_connection(key), newer);
}

TEST(DialStream, OpensAStreamOnTheLiveConnection) {
    const auto key = key_of(44);
    auto connection = std::make_shared<ScriptedConnection>();
    auto shared = SharedConnection::publish(key, connection);
    auto stream = block_on(gateway::dial_stream(key));
    EXPECT_TRUE(stream.has_value());
    EXPECT_EQ(connection->opens.load(), 1);
    EXPECT_FALSE(block_on(gateway::dial_stream(key_of(45))).has_value());
}

TEST(DialStream, AClosedConnectionGivesNothingAtOnce) {
    const auto key = key_of(46);
    auto connection = std::make_shared<ScriptedConnection>(ScriptedConnection::Open::hang);
    connection->closed = true;
    auto shared = SharedConnection::publish(key, connection);
    // The clock never moves: only an answer without waiting ends this.
    auto clock = std::make_shared<FakeClock>();
    EXPECT_FALSE(block_on(gateway::dial_stream(key, clock)).has_value());
    EXPECT_EQ(connection->opens.load(), 0);
}

TEST(DialStream, NothingWhenTheStreamDoesNotOpenInTimeOrFailsToOpen) {
    // The lines are debug lines: the test's logger takes them.
    (void)core::log::install(core::log::Options{core::log::Filter::parse("debug").value(), false});
    core::log::Capture logs;
    {
        const auto key = key_of(47);
        auto connection = std::make_shared<ScriptedConnection>(ScriptedConnection::Open::hang);
        auto shared = SharedConnection::publish(key, connection);
        auto clock = std::make_shared<FakeClock>();
        auto pending = test_support::spawn_future(core::runtime::executor(), gateway::dial_stream(key, clock));
        ASSERT_TRUE(clock->wait_for_sleep_of(2s));
        clock->advance(2s);
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(pending.get().has_value());
    }
    {
        const auto key = key_of(48);
        auto connection = std::make_shared<ScriptedConnection>(ScriptedConnection::Open::fail);
        auto shared = SharedConnection::publish(key, connection);
        EXPECT_FALSE(block_on(gateway::dial_stream(key)).has_value());
    }
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.target == "gateway" && r.message.starts_with("stream on the shared connection")) out.push_back(r.message);
        }
        return out;
    }();
    EXPECT_EQ(texts, (std::vector<std::string>{"stream on the shared connection did not open in time",
                                               "stream on the shared connection failed to open: the peer's stream limit is 0"}));
}

} // namespace
