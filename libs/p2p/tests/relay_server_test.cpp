#include "p2p/relay_server.hpp"

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// Connections waiting for admission are limited per source: one IPv4 address, or one
// IPv6 /64, since a single host commonly holds a whole prefix and could otherwise take
// the pool one address at a time.
TEST(RelayPendingSource, IsTheAddressOrTheIpv6Prefix) {
    struct Case {
        const char* address;
        const char* source;
    };
    for (const auto& c : {Case{"192.0.2.7", "192.0.2.7"},
                          Case{"::ffff:192.0.2.7", "192.0.2.7"},  // a dual-stack socket's IPv4 client
                          Case{"2001:db8:1:2::1", "2001:db8:1:2::/64"},
                          Case{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                          Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"},
                          Case{"::1", "::/64"}}) {
        EXPECT_EQ(p2p::relay_server::pending_source(asio::ip::make_address(c.address)), c.source) << c.address;
    }
}

// Clients sign the name they dial, and the relay checks it against its own: one that can
// be reached beyond loopback has to be told it, or it does not start (checked before it
// binds anything).
TEST(RelayServer, BeyondLoopbackItStartsOnlyWithItsName) {
    asio::io_context io;
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1"}) {
        p2p::relay_server::Options options;
        options.listen = {asio::ip::make_address(address), 0};
        auto server = p2p::relay_server::Server::start(io, options);
        ASSERT_FALSE(server) << address;
        EXPECT_EQ(server.error(), fmt::format("a relay listening on {} needs the name its clients dial it by",
                                              p2p::relay_server::address_text(options.listen)));
    }
    p2p::relay_server::Options loopback;
    loopback.listen = {asio::ip::make_address("127.0.0.1"), 0};
    auto server = p2p::relay_server::Server::start(io, loopback);
    ASSERT_TRUE(server) << server.error();
    (*server)->stop();
}

} // namespace
