// The writing side: sorted compact texts, the hello line, replies and write_line.
#include "gateway/wire.hpp"

#include <test_support/asio.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace gateway;

TEST(Wire, KeysSortedAtEveryDepth) {
    // ordered_json keeps insertion order, here params, method, id, so the sorted result has to
    // come from wire_text itself, in the nested object too.
    nlohmann::ordered_json built = nlohmann::ordered_json::object();
    built["params"] = nlohmann::ordered_json::object();
    built["params"]["b"] = 1;
    built["params"]["a"] = 2;
    built["method"] = "x";
    built["id"] = 3;
    EXPECT_EQ(wire_text(built), R"({"id":3,"method":"x","params":{"a":2,"b":1}})");
    // Order goes by bytes, not by alphabet: "B" (0x42) comes before "a" (0x61), and the two-byte
    // key starting with 0xC3 follows all ASCII. That key is written as raw UTF-8, not as an
    // escape.
    nlohmann::json byte_order = {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", {{"z", 1}, {"y", 2}}}};
    EXPECT_EQ(wire_text(byte_order), "{\"B\":2,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xc3\xa9\":3}");
}

TEST(Wire, RequestIsOneLine) {
    // The line feed inside the value must leave as a backslash and an "n": a raw one would end the
    // line in the middle of the request.
    std::string text = request_text(9, "fs.read", {{"text", "a\nb"}});
    EXPECT_EQ(text, R"({"id":9,"method":"fs.read","params":{"text":"a\nb"}})");
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Wire, HelloLine) {
    // Without a token the admin_token key is left out, not sent as null. The version and protocol
    // number are spelled out here, so changing either one means changing these texts.
    EXPECT_EQ(hello_request(7, std::nullopt), R"({"id":7,"method":"hello","params":{"client_version":"0.1.10","protocol":1}})");
    EXPECT_EQ(hello_request(1, std::string_view("tok")),
              R"({"id":1,"method":"hello","params":{"admin_token":"tok","client_version":"0.1.10","protocol":1}})");
}

TEST(Wire, Replies) {
    EXPECT_EQ(reply_result_text("q1", {{"ok", true}}), R"({"id":"q1","result":{"ok":true}})");
    // With no data the "data" key is missing altogether; when given, as below, it sorts between
    // "code" and "message".
    EXPECT_EQ(reply_error_text("q1", -32601, "this client doesn't run x", std::nullopt),
              R"({"error":{"code":-32601,"message":"this client doesn't run x"},"id":"q1"})");
    EXPECT_EQ(reply_error_text("q2", -32000, "no", nlohmann::json{{"k", 1}}),
              R"({"error":{"code":-32000,"data":{"k":1},"message":"no"},"id":"q2"})");
}

TEST(WriteLine, WritesTextAndLineFeed) {
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    std::string big(3 << 20, 'x');  // larger than the socket buffer: partial writes repeat
    std::string got;
    // The reader needs its own thread: io.run() drives only the write, which can't finish until
    // someone drains the other end.
    std::thread reader([&] {
        std::error_code ec;
        // One byte more than the text, for the line feed: 3,145,728 + 1. The read returns when
        // this is full or the stream ends.
        std::string buf(big.size() + 1, '\0');
        asio::read(b, asio::buffer(buf), ec);
        got = buf;
    });
    auto fut = test_support::spawn_future(io, write_line(a, big));
    io.run();
    // The join comes before got is looked at, as the thread writes it without a lock.
    reader.join();
    // The future holds an error code, and one that tests false means success.
    EXPECT_FALSE(fut.get());
    EXPECT_EQ(got, big + "\n");
}

TEST(WriteLine, JsonValueGoesOutSorted) {
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    nlohmann::json v = {{"params", {{"z", 1}, {"a", "x\ny"}}}, {"method", "m"}, {"id", 1}};
    // No reader thread here: the short line fits the socket's buffer, so the write completes
    // before anything is read.
    auto fut = test_support::spawn_future(io, write_line(a, v));
    io.run();
    EXPECT_FALSE(fut.get());
    std::string expected = "{\"id\":1,\"method\":\"m\",\"params\":{\"a\":\"x\\ny\",\"z\":1}}\n";
    std::string got(expected.size(), '\0');
    asio::read(b, asio::buffer(got));
    EXPECT_EQ(got, expected);
}

TEST(WriteLine, ReportsTheStreamError) {
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // Closed before the write starts, so the write meets a peer that is already gone and its error
    // comes back as the result, not as an exception.
    b.close();
    auto fut = test_support::spawn_future(io, write_line(a, "x"));
    io.run();
    EXPECT_EQ(fut.get(), asio::error::broken_pipe);
    EXPECT_EQ(write_zero_error().message(), "write zero");
}

} // namespace
