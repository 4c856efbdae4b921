// A forward to a machine reached peer to peer, the way the program makes it: `Forwards`
// with its own forwarder maker (`ports::create_forwarder` over `relay::endpoint`, the
// program's one endpoint), a spawned kestrafin-relay on loopback, and fake-gw serving QUIC
// through it, whose "net.connect" reaches an echo server here.
#include "ports/forwards.hpp"

#include "forward_fixture.hpp"

#include <core/runtime.hpp>
#include <fake_gw/fake_gw.hpp>
#include <gw_protocol/pairing.hpp>
#include <relay/relay.hpp>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
constexpr auto k_wait = 20s;

TEST(PortsOverP2p, AForwardCarriesBytesThroughTheProgramsOwnEndpointAndTheRelay) {
    test_support::TempDir dir;
    // The program's endpoint keeps its key in the data directory.
    ::setenv("GW_CLIENT_DATA_DIR", (dir.path() / "client").c_str(), 1);
    auto relay = test_support::Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow-all"});
    auto first = relay->next_line(k_wait);
    ASSERT_TRUE(first && first->starts_with("listening ")) << relay->output();
    const std::string relay_url = "http://" + first->substr(10);
    auto pairing_text = fake_gw::enable_p2p(dir.path() / "gw", relay_url);
    ASSERT_TRUE(pairing_text) << pairing_text.error();
    auto started = fake_gw::FakeGw::start(dir.path() / "gw", fake_gw::Script{});
    ASSERT_TRUE(started) << started.error();
    auto gw = std::move(*started);
    auto pairing = gw_protocol::pairing::decode(*pairing_text);
    ASSERT_TRUE(pairing && pairing->endpoint());
    const std::string host_id = "p2p:" + pairing->id;

    forward_test::Server echo(forward_test::Server::echo());
    ports::Forwards forwards;  // the program's own forwarder maker
    forwards.set_machines({gw_net::forward::Host{host_id, "box", *pairing_text, std::nullopt}});
    EXPECT_EQ(forwards.refusal(host_id), std::nullopt);  // the pairing's own relay, with its token
    auto opened = block_on(forwards.open(host_id, echo.port(), forward_test::free_port(), true, {"test", {}, {}}));
    ASSERT_TRUE(opened) << opened.error().message;

    forward_test::Client client(opened->local);
    ASSERT_TRUE(client.connected());
    client.send("over the relay");
    EXPECT_EQ(client.read_n(14), "over the relay");
    auto connect = gw->wait_for_method("net.connect");
    ASSERT_TRUE(connect);
    EXPECT_TRUE(connect->quic_conn.has_value());
    EXPECT_GE(gw->quic_connection_count(), 1u);
    ASSERT_TRUE(forward_test::eventually([&] {
        auto listed = forwards.list().forwards;
        return listed.size() == 1 && listed[0].bytes_up == 14 && listed[0].bytes_down == 14;
    }));
    EXPECT_EQ(forwards.list().forwards.at(0).last_error, std::nullopt);
    if (auto made = forwards.existing()) made->close_all();
}

} // namespace
