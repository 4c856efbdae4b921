/*
 * Pins the bytes and texts both ends of a relay connection must agree on: the relay's name, the
 * HTTP upgrade head, the message signed to log in, and the binary frames. The name taken from the
 * URL appears again in the Host header and in the signed message, so its form must not vary. Most
 * expected values are literals or built by hand, so a format change shows up even when encoder and
 * decoder change together.
 */
#include "p2p/relay_protocol.hpp"

#include "p2p/error.hpp"

#include <gw_protocol/stream.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace rp = p2p::relay_protocol;

url::Url u(std::string_view text) { return url::Url::parse(text).value(); }

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The name is the lower-cased host plus a port, filled in from the scheme when the URL has none:
// 443 for https, 80 for http. The text adds no port, and drops a path that is only / while keeping
// /base/.
TEST(RelayName, AlwaysCarriesThePortAndBracketsIpv6) {
    struct Case {
        const char* url;
        const char* name;
        const char* text;
    };
    for (auto c : {Case{"https://Relay.Example.com", "relay.example.com:443", "https://relay.example.com"},
                   Case{"https://relay.example.com:8443/", "relay.example.com:8443", "https://relay.example.com:8443"},
                   Case{"http://127.0.0.1:3340", "127.0.0.1:3340", "http://127.0.0.1:3340"},
                   Case{"http://relay.example.com", "relay.example.com:80", "http://relay.example.com"},
                   Case{"http://[::1]:9/base/", "[::1]:9", "http://[::1]:9/base/"}}) {
        EXPECT_EQ(rp::relay_name(u(c.url)), c.name) << c.url;
        EXPECT_EQ(rp::relay_text(u(c.url)), c.text) << c.url;
    }
}

TEST(RelayUrl, OnlyHttpAndHttpsWithAHost) {
    EXPECT_TRUE(rp::check_relay_url(u("https://relay.example.com")));
    EXPECT_TRUE(rp::check_relay_url(u("http://10.0.0.1:80")));
    auto quic = rp::check_relay_url(u("quic://relay.example.com"));
    ASSERT_FALSE(quic);
    EXPECT_EQ(quic.error(), "the scheme is quic, not http or https");
    auto file = rp::check_relay_url(u("file:///tmp/x"));
    ASSERT_FALSE(file);
    EXPECT_EQ(p2p::Error::invalid_relay("file:///tmp/x", file.error()).text(),
              "relay url `file:///tmp/x` cannot be used: the scheme is file, not http or https");
}

// The query travels with the path, a URL without a path asks for /, and Host carries the port even
// when it is the scheme's default.
TEST(UpgradeRequest, GetsThePathWithTheVersionAndPort) {
    EXPECT_EQ(rp::upgrade_request(u("https://relay.example.com/r/1?x=2")),
              "GET /r/1?x=2 HTTP/1.1\r\nHost: relay.example.com:443\r\nConnection: Upgrade\r\n"
              "Upgrade: kestrafin-relay/1\r\n\r\n");
    EXPECT_EQ(rp::upgrade_request(u("http://127.0.0.1:5")),
              "GET / HTTP/1.1\r\nHost: 127.0.0.1:5\r\nConnection: Upgrade\r\nUpgrade: kestrafin-relay/1\r\n\r\n");
}

TEST(HttpHead, ParsesStartLineAndHeadersAndFindsItsEnd) {
    // XYZ stands for bytes that arrive in the same read as the head. head_end gives the offset
    // just past the blank line, so they are not lost or parsed as headers.
    std::string text = "HTTP/1.1 101 Switching Protocols\r\nupgrade:  kestrafin-relay/1 \r\nConnection: Upgrade\r\n\r\nXYZ";
    auto end = rp::head_end(bytes(text));
    ASSERT_TRUE(end);
    EXPECT_EQ(text.substr(*end), "XYZ");
    auto head = rp::parse_head(std::string_view(text).substr(0, *end));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->start_line, "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(head->header("Upgrade"), "kestrafin-relay/1");
    EXPECT_EQ(head->header("CONNECTION"), "Upgrade");
    EXPECT_EQ(head->header("Host"), std::nullopt);

    EXPECT_FALSE(rp::head_end(bytes("HTTP/1.1 101 x\r\nUpgrade: y\r\n")));
}

TEST(HttpHead, RefusesMalformedHeads) {
    // In order: an empty start line, no colon, an empty name, a space before the colon, a line
    // starting with a space, and a head without its closing blank line.
    for (const char* text : {"\r\n\r\n", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", "GET / HTTP/1.1\r\n: empty\r\n\r\n",
                             "GET / HTTP/1.1\r\nHost : spaced\r\n\r\n", "GET / HTTP/1.1\r\n folded: x\r\n\r\n",
                             "GET / HTTP/1.1\r\n"}) {
        EXPECT_FALSE(rp::parse_head(text)) << text;
    }
}

TEST(UpgradeTokens, SplitsAtCommasAndTrims) {
    EXPECT_EQ(rp::upgrade_tokens("kestrafin-relay/2, kestrafin-relay/1 ,,websocket"),
              (std::vector<std::string>{"kestrafin-relay/2", "kestrafin-relay/1", "websocket"}));
    EXPECT_TRUE(rp::upgrade_tokens(" ").empty());
}

TEST(AuthMessage, IsContextZeroChallengeAndRelayName) {
    std::array<std::uint8_t, 32> challenge{};
    for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i);
    auto m = rp::auth_message(challenge, "relay.example.com:443");
    std::vector<std::uint8_t> expected = bytes("kestrafin-relay/1 auth");
    // Added apart because bytes() gets a literal's length as a C string and would stop at a zero
    // inside it. The whole message is 22 + 1 + 32 + 21 = 76 bytes.
    expected.push_back(0);
    expected.insert(expected.end(), challenge.begin(), challenge.end());
    auto name = bytes("relay.example.com:443");
    expected.insert(expected.end(), name.begin(), name.end());
    EXPECT_EQ(m, expected);
    EXPECT_NE(m, rp::auth_message(challenge, "relay.example.com:8443"));
}

TEST(FrameBuffer, TakesFramesSplitAnywhereAcrossReads) {
    gw_protocol::EndpointKey id{};
    id[0] = 7;
    std::vector<std::uint8_t> datagram(rp::k_max_datagram, 0x5A);
    // The payload is the 32-byte key and then the datagram, 1484 bytes, or 1489 with the five-byte
    // header. Ping adds 13 and the unknown kind 10, so the stream has 1512 bytes.
    std::vector<std::uint8_t> stream = rp::encode_addressed(rp::FrameKind::send, id, datagram);
    auto ping = rp::encode(rp::FrameKind::ping, std::vector<std::uint8_t>(8, 1));
    stream.insert(stream.end(), ping.begin(), ping.end());
    auto unknown = rp::encode(static_cast<rp::FrameKind>(200), bytes("later"));
    stream.insert(stream.end(), unknown.begin(), unknown.end());

    // Steps of 1 and 3 split headers as well as payloads, 5 is exactly one header, 700 gives reads
    // of 700, 700 and 112, and the last delivers all three frames at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{700}, stream.size()}) {
        rp::FrameBuffer buffer(4096);
        std::vector<std::pair<int, std::vector<std::uint8_t>>> got;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            std::size_t n = std::min(step, stream.size() - at);
            auto room = buffer.prepare();
            ASSERT_GE(room.size(), n);
            std::memcpy(room.data(), stream.data() + at, n);
            buffer.commit(n);
            // One read can complete several frames, so next() is called until it succeeds without
            // a frame, which means more bytes are needed; an error would mean the stream itself is
            // bad.
            for (;;) {
                auto frame = buffer.next();
                ASSERT_TRUE(frame) << frame.error();
                if (!*frame) break;
                got.emplace_back(static_cast<int>((*frame)->kind),
                                 std::vector<std::uint8_t>((*frame)->payload.begin(), (*frame)->payload.end()));
            }
        }
        ASSERT_EQ(got.size(), 3u) << step;
        EXPECT_EQ(got[0].first, 5);
        ASSERT_EQ(got[0].second.size(), 32 + rp::k_max_datagram);
        // This 7 is id[0], the first byte of the key, not the ping kind, which has the same
        // number.
        EXPECT_EQ(got[0].second[0], 7);
        EXPECT_EQ(got[0].second.back(), 0x5A);
        EXPECT_EQ(got[1].first, 7);
        EXPECT_EQ(got[2].first, 200);
        EXPECT_EQ(got[2].second, bytes("later"));
        EXPECT_EQ(buffer.buffered(), 0u);
    }
}

// Only a header is supplied, announcing 1484 + 1 bytes, so the refusal cannot depend on the
// payload arriving first.
TEST(FrameBuffer, RefusesAFrameOverTheLimitFromItsHeader) {
    rp::FrameBuffer buffer;
    std::array<std::uint8_t, 5> head{};
    gw_protocol::stream::write_header(head, 5, static_cast<std::uint32_t>(rp::k_max_payload + 1));
    buffer.append(head);
    auto frame = buffer.next();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), "frame of 1485 bytes is over the limit");

    // Exactly 1484 is allowed: next() succeeds but holds no frame, since the payload has not come.
    rp::FrameBuffer at_limit;
    gw_protocol::stream::write_header(head, 5, static_cast<std::uint32_t>(rp::k_max_payload));
    at_limit.append(head);
    auto waiting = at_limit.next();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
}

TEST(Frames, DeniedReasonIsCutAtItsLimit) {
    auto frame = rp::encode_denied(std::string(300, 'r'));
    ASSERT_EQ(frame.size(), 5 + rp::k_max_reason);
    EXPECT_EQ(frame[0], 4);
}

TEST(Errors, HaveTheirTexts) {
    EXPECT_EQ(p2p::Error::not_admitted("https://relay.example.com", "not on the allow-list").text(),
              "relay https://relay.example.com did not admit this device: not on the allow-list");
    EXPECT_EQ(p2p::Error::unreachable("http://127.0.0.1:1", "Connection refused").text(),
              "relay http://127.0.0.1:1 is unreachable: Connection refused");
    EXPECT_EQ(p2p::Error::too_large(1453).text(), "a datagram is at most 1452 bytes, not 1453");
    EXPECT_EQ(p2p::Error::closed().text(), "the endpoint is closed");
}

} // namespace
