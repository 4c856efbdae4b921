// connect_socket and accepts against real Unix sockets in a fresh directory: the errors a
// dial reports, and a connection whose halves carry bytes both ways and whose dropped
// writer ends the peer's input.
#include "platform/unix/socket.hpp"

#include "test_support/asio.hpp"
#include "test_support/temp_dir.hpp"

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using asio::local::stream_protocol;
using platform::unix::accepts;
using platform::unix::connect_socket;

// Runs the dial on an io_context against sockets made in a temporary directory. The first test
// drives connect_socket and accepts through paths that must fail and compares the error codes. The
// second plays the listener itself, passes bytes each way through the halves, then drops the
// writer and looks for the end of input at the peer.
std::error_code connect_error(asio::io_context& io, const std::filesystem::path& path) {
    auto r = test_support::run(io, connect_socket(path));
    // Success gives an empty code, which equals none of the expected errors, so an unexpected
    // connection fails its case.
    return r ? std::error_code{} : r.error();
}

TEST(ConnectSocket, ReportsThePlatformErrorOfEachFailure) {
    test_support::TempDir dir;
    asio::io_context io;
    {
        // A socket file nobody listens on any more.
        stream_protocol::socket s(io);
        s.open();
        // bind creates the file and closing the socket does not remove it, so the path stays with
        // no listener behind it.
        s.bind(stream_protocol::endpoint((dir / "stale.sock").string()));
    }
    // The 120-character name alone exceeds a 108-byte sun_path. The NUL case passes its length, 8,
    // because a plain literal would end at the NUL and name /tmp/a.
    struct Case {
        std::string name;
        std::filesystem::path path;
        std::errc expected;
    } cases[] = {
        {"missing file", dir / "none.sock", std::errc::no_such_file_or_directory},
        {"no listener", dir / "stale.sock", std::errc::connection_refused},
        {"path longer than a socket address", dir / std::string(120, 'a'), std::errc::invalid_argument},
        {"NUL byte", std::string("/tmp/a\0b", 8), std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        // The comparison with std::errc works through the code's category, so it also checks that
        // connect_socket hands out the standard system category.
        EXPECT_TRUE(connect_error(io, c.path) == c.expected) << c.name << ": " << connect_error(io, c.path).message();
        EXPECT_FALSE(test_support::run(io, accepts(c.path))) << c.name;
    }
}

TEST(ConnectSocket, HalvesCarryBytesAndADroppedWriterEndsThePeersInput) {
    test_support::TempDir dir;
    asio::io_context io;
    const auto path = dir / "gw.sock";
    stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(path.string()));
    // The dial succeeds before anyone calls accept: the listening socket queues the connection.
    EXPECT_TRUE(test_support::run(io, accepts(path)));
    // Takes the probe out of the queue; otherwise the accept below would return it instead of the
    // peer of halves.
    acceptor.accept().close();  // the probe's connection, dropped without a byte

    auto halves = test_support::run(io, connect_socket(path));
    ASSERT_TRUE(halves.has_value());
    stream_protocol::socket peer = acceptor.accept();

    std::string out = "hello\n";
    auto wrote = test_support::run(io, [&]() -> asio::awaitable<gw_net::IoResult> {
        co_return co_await halves->write.async_write_some(asio::buffer(out), 0);
    }());
    EXPECT_FALSE(std::get<0>(wrote));
    EXPECT_EQ(std::get<1>(wrote), out.size());
    // Sized to the six bytes sent, because asio::read waits until the whole buffer is full.
    std::string got(out.size(), '\0');
    asio::read(peer, asio::buffer(got));
    EXPECT_EQ(got, out);

    asio::write(peer, asio::buffer(std::string("pong")));
    char buf[16];
    auto read = test_support::run(io, [&]() -> asio::awaitable<gw_net::IoResult> {
        co_return co_await halves->read.async_read_some(asio::buffer(buf), 0);
    }());
    EXPECT_FALSE(std::get<0>(read));
    // buf has no closing NUL, so the string is built from the count that was read.
    EXPECT_EQ(std::string(buf, std::get<1>(read)), "pong");

    // Only the write half goes; the read half is still held, so the end of input seen below comes
    // from dropping the writer and not from closing the whole connection.
    halves->write.reset();
    std::error_code ec;
    std::size_t n = peer.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, asio::error::eof);
}

} // namespace
