// Frame parsing, peeking, raw helpers, line classification and the handshake reply wait.
#include "gateway/frame.hpp"

#include "core/log.hpp"
#include "test_support/expected.hpp"
#include "test_support/asio.hpp"

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace gateway;
using test_support::HasError;
using test_support::HasValue;

// The members come back as slices of the line, not as re-serialized values, so number and object
// text survive unchanged.
TEST(Frame, KeepsMembersAsRawText) {
    std::string line = R"({"jsonrpc":"2.0","id":7,"result":{ "b" : 1,"a":[1, 2] }})";
    auto f = Frame::parse(line);
    ASSERT_THAT(f, HasValue());
    EXPECT_EQ(f->id, std::optional<std::string_view>("7"));
    // The odd spacing and "b" ahead of "a" show that the text was copied through; parsing and
    // dumping it again would lose the spaces.
    EXPECT_EQ(f->result, std::optional<std::string_view>(R"({ "b" : 1,"a":[1, 2] })"));
    EXPECT_FALSE(f->method);
    EXPECT_FALSE(f->error);
}

// A member set to null looks the same as one left out, so callers need only one check. Unlike id
// and params, error is held as a parsed value and can be indexed.
TEST(Frame, NullCountsAsAbsentAndErrorIsDecoded) {
    auto f = Frame::parse(R"({"id":null,"method":"m","params":null,"error":{"code":5}})");
    ASSERT_THAT(f, HasValue());
    EXPECT_FALSE(f->id);
    EXPECT_FALSE(f->params);
    ASSERT_TRUE(f->error);
    EXPECT_EQ((*f->error)["code"], 5);
}

// A frame must be one JSON object with nothing but whitespace after it. Scalars, arrays, empty
// lines and cut-off objects are refused, and so is a repeated id or method.
TEST(Frame, Refusals) {
    for (const char* line : {"", "   ", "\"x\"", "5", "null", "true", "{\"id\":1,\"id\":2}", "{\"method\":\"a\",\"method\":\"b\"}",
                             "{\"id\":1} x", "{\"id\":1", "[1]"}) {
        EXPECT_FALSE(Frame::parse(line)) << line;
    }
    EXPECT_TRUE(Frame::parse("{\"id\":1}   \t"));
    // Repeats are refused only for members the frame reads; an unknown member may occur twice.
    EXPECT_TRUE(Frame::parse("{\"other\":1,\"other\":2}"));
    auto dup = Frame::parse(R"({"id":1,"id":2})");
    // Only the start of the message is compared, which leaves the exact column open.
    EXPECT_THAT(dup.error().text(), ::testing::StartsWith("duplicate field `id` at line 1 column "));
}

TEST(Peek, ReadsTheSevenMembers) {
    auto p = Peek::of(R"({"subscription_id":"s1","seq":4,"event_seq":5,"high_water_seq":6,"reason":"gone",)"
                      R"("gateway_version":"0.1.10","gateway_platform":"linux","other":{"seq":9}})");
    // String members keep their quotes because they are raw JSON text; raw_str removes them later.
    // The "seq" inside "other" must not replace the top-level 4.
    EXPECT_EQ(p.subscription_id, std::optional<std::string_view>("\"s1\""));
    EXPECT_EQ(p.seq, std::optional<std::string_view>("4"));
    EXPECT_EQ(p.event_seq, std::optional<std::string_view>("5"));
    EXPECT_EQ(p.high_water_seq, std::optional<std::string_view>("6"));
    EXPECT_EQ(p.reason, std::optional<std::string_view>("\"gone\""));
    EXPECT_EQ(p.gateway_version, std::optional<std::string_view>("\"0.1.10\""));
    EXPECT_EQ(p.gateway_platform, std::optional<std::string_view>("\"linux\""));
}

// Peeking gives no error, only empty members. One fault empties the whole result: with "seq"
// repeated, the good "subscription_id" is dropped too, and text after the object discards the
// "seq" before it.
TEST(Peek, AnythingOddGivesNothing) {
    for (const char* raw : {R"({"subscription_id":"s","seq":1,"seq":2})", "5", "\"x\"", "null", "{", R"({"seq":1} x)", ""}) {
        auto p = Peek::of(raw);
        EXPECT_FALSE(p.subscription_id || p.seq || p.event_seq || p.high_water_seq || p.reason || p.gateway_version ||
                     p.gateway_platform)
            << raw;
    }
    // A null is no fault. It empties its own member and leaves the others readable.
    auto nulls = Peek::of(R"({"seq":null,"reason":"r"})");
    EXPECT_FALSE(nulls.seq);
    EXPECT_TRUE(nulls.reason);
}

TEST(RawHelpers, RawStr) {
    auto plain = raw_str(std::string_view("\"abc\""));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), "abc");
    // Without escapes the text between the quotes can be used in place. An escape such as \n has
    // to be decoded into storage of its own, so the second case is not borrowed.
    EXPECT_TRUE(plain->is_borrowed());
    auto escaped = raw_str(std::string_view(R"("a\nb")"));
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->view(), "a\nb");
    EXPECT_FALSE(escaped->is_borrowed());
    EXPECT_FALSE(raw_str(std::string_view("5")));
    EXPECT_FALSE(raw_str(std::string_view("{}")));
    EXPECT_FALSE(raw_str(std::string_view("true")));
    EXPECT_FALSE(raw_str(std::nullopt));
}

TEST(RawHelpers, RawU64) {
    struct Case {
        const char* raw;
        std::optional<std::uint64_t> value;
    };
    // Only plain unsigned integers that fit 64 bits count. 18446744073709551615 is the largest;
    // one more gives no value instead of wrapping. -0, 7.0 and 1e3 are refused for their spelling
    // although they are whole numbers, and 07 is not valid JSON. Spaces around the number are
    // accepted.
    for (auto c : {Case{"0", 0}, Case{"7", 7}, Case{" 7 ", 7}, Case{"18446744073709551615", 18446744073709551615ull},
                   Case{"18446744073709551616", std::nullopt}, Case{"-7", std::nullopt}, Case{"-0", std::nullopt},
                   Case{"7.0", std::nullopt}, Case{"1e3", std::nullopt}, Case{"\"7\"", std::nullopt}, Case{"07", std::nullopt},
                   Case{"", std::nullopt}, Case{"null", std::nullopt}}) {
        EXPECT_EQ(raw_u64(std::string_view(c.raw)), c.value) << c.raw;
    }
    EXPECT_EQ(raw_u64(std::nullopt), std::nullopt);
}

TEST(RawHelpers, RawJsonNullAndDecoded) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["b"] = 1;
    v["a"] = "x y";
    // An ordered_json keeps insertion order, b then a. The plain json on the next line sorts its
    // keys, so the text depends on which type the caller passes.
    EXPECT_EQ(raw_json(v).text, R"({"b":1,"a":"x y"})");
    EXPECT_EQ(raw_json(nlohmann::json::parse(R"({"b":1,"a":2})")).text, R"({"a":2,"b":1})");
    EXPECT_EQ(raw_null().text, "null");

    EXPECT_THAT(decoded(Answer(OwnedRaw{R"({"a": [1]})"})), HasValue(nlohmann::json::parse(R"({"a":[1]})")));
    // An answer that already failed passes through with its error unchanged; only text that does
    // not parse becomes a new transport error.
    EXPECT_THAT(decoded(Answer(std::unexpected(GatewayError::cancelled()))), HasError(GatewayError::cancelled()));
    auto bad = decoded(Answer(OwnedRaw{"{oops"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), GatewayError::Kind::transport);
    EXPECT_EQ(bad.error().text(), "transport error: undecodable answer: key must be a string at line 1 column 2");
}

TEST(EventPayload, ExactText) {
    auto p = GwEventPayload::from_raw("local", "gateway.connected", "null");
    EXPECT_EQ(p.json(), R"({"host_id":"local","method":"gateway.connected","params":null})");
    // The quote in the host id must be escaped, while raw params are inserted as they stand,
    // spaces included.
    auto q = GwEventPayload::from_raw("a\"b", "m", R"({ "x" : 1 })");
    EXPECT_EQ(q.json(), R"({"host_id":"a\"b","method":"m","params":{ "x" : 1 }})");
    auto r = GwEventPayload::make("h", "gateway.health", nlohmann::json{{"healthy", false}});
    EXPECT_EQ(r.json(), R"({"host_id":"h","method":"gateway.health","params":{"healthy":false}})");
}

template <class T>
const T& as(const Incoming& in) {
    // This check records a failure but does not stop the test; with the wrong alternative,
    // std::get then throws. The result refers into the argument, so callers that pass a temporary
    // copy it within the same statement.
    EXPECT_TRUE(std::holds_alternative<T>(in));
    return std::get<T>(in);
}

TEST(Classify, Replies) {
    std::string ok = R"(  {"id":7,"result":{"z": 1, "a":2}}  )";
    auto r = as<incoming::Reply>(classify(ok));
    EXPECT_EQ(r.id, 7u);
    EXPECT_EQ(r.outcome, (std::expected<std::string_view, GatewayError>(R"({"z": 1, "a":2})")));

    // An id with neither result nor error is still a success, and its outcome is the text "null".
    auto empty = as<incoming::Reply>(classify(R"({"id":5})"));
    EXPECT_EQ(empty.outcome, (std::expected<std::string_view, GatewayError>("null")));

    // When a reply carries both members, the error wins and the result 1 is ignored.
    auto both = as<incoming::Reply>(classify(R"({"id":7,"result":1,"error":{"code":5,"message":"no"}})"));
    EXPECT_EQ(both.outcome.error(), GatewayError::rpc(5, "no"));
}

// Code and message fall back separately. A code that is not an integer within int64 becomes -1, as
// "5", 5.0 and 18446744073709551615 do; a missing or non-string message becomes "unknown error".
// So a bad code keeps its message "m", and a lone -32601 keeps its code.
TEST(Classify, ErrorObjects) {
    struct Case {
        const char* error;
        std::int64_t code;
        const char* message;
    };
    for (auto c : {Case{R"({"code":"5","message":"m"})", -1, "m"}, Case{R"({"code":18446744073709551615})", -1, "unknown error"},
                   Case{R"("boom")", -1, "unknown error"}, Case{R"({"code":-32601})", -32601, "unknown error"},
                   Case{R"({"code":5.0,"message":7})", -1, "unknown error"},
                   Case{R"({"code":-9223372036854775808,"message":"x"})", INT64_MIN, "x"}}) {
        std::string line = std::string(R"({"id":1,"error":)") + c.error + "}";
        auto r = as<incoming::Reply>(classify(line));
        EXPECT_EQ(r.outcome.error(), GatewayError::rpc(c.code, c.message)) << c.error;
    }
}

// The type of the id decides the kind of a line that has a method: a string id makes it a request
// from the daemon, while a numeric or missing id makes it a notification.
TEST(Classify, RequestsNotificationsAndDrops) {
    auto q = as<incoming::DaemonRequest>(classify(R"({"id":"q1","method":"visual.check","params":{"a":1}})"));
    EXPECT_EQ(q.id, "q1");
    EXPECT_EQ(q.method, "visual.check");
    EXPECT_EQ(q.params, nlohmann::json::parse(R"({"a":1})"));
    EXPECT_EQ(q.raw_params, R"({"a":1})");
    // The parsed params keep one of a repeated key; the raw text keeps both.
    auto twice = as<incoming::DaemonRequest>(classify(R"({"id":"q2","method":"browser.request","params":{"op":"a","op":"b"}})"));
    EXPECT_EQ(twice.raw_params, R"({"op":"a","op":"b"})");
    auto no_params = as<incoming::DaemonRequest>(classify(R"({"id":"q3","method":"browser.request"})"));
    EXPECT_EQ(no_params.raw_params, "null");
    EXPECT_TRUE(no_params.params.is_null());

    // The id 3 does not turn this into a request or a reply, because a method is present and the
    // id is no string.
    auto n = as<incoming::Notification>(classify(R"({"id":3,"method":"event","params":{"subscription_id":"s","seq":9}})"));
    EXPECT_EQ(n.method, "event");
    EXPECT_EQ(n.params, R"({"subscription_id":"s","seq":9})");
    EXPECT_EQ(n.peek.seq, std::optional<std::string_view>("9"));

    auto bare = as<incoming::Notification>(classify(R"({"method":"x","params":null})"));
    EXPECT_EQ(bare.params, "null");

    // The capture has to exist before the lines are classified, since the last check looks for the
    // logged drop.
    core::log::Capture capture;
    // A reply id must be an unsigned integer, so "7", 7.0 and -7 match no request. These lines are
    // valid JSON and therefore count as neither kind, not as unparseable.
    as<incoming::Neither>(classify(R"({"id":"7","result":1})"));
    as<incoming::Neither>(classify(R"({"id":7.0,"result":1})"));
    as<incoming::Neither>(classify(R"({"id":-7,"result":1})"));
    as<incoming::Neither>(classify(R"({"method":5,"id":1.5})"));
    as<incoming::Blank>(classify("   "));
    auto bad = as<incoming::Unparseable>(classify(R"({"id":1,"id":2})"));
    EXPECT_FALSE(capture.find("dropping unparseable gateway frame: " + bad.error).empty());
}

// Wraps the inner text in that many arrays: nested(2) gives [[1]].
std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A reply too deep to parse must still yield its id, so that the waiting request fails with a
// transport error instead of staying unanswered.
TEST(Classify, AReplyNestedTooDeeplyFailsItsRequestAtOnce) {
    core::log::Capture capture;
    // The inner text sets traps for a search for the id: closing brackets inside a string, and an
    // "id" of 9 below the top level. The cases expect 7, 8 or no id, so 9 must not be picked up.
    const std::string deep = nested(200, R"("]]}" , {"id": 9})");
    struct Case {
        std::string line;
        std::optional<std::uint64_t> id;  // none: dropped as unparseable
    };
    const Case cases[] = {
        {R"({"id":7,"result":)" + deep + "}", 7},
        {R"({"result":)" + deep + R"(, "jsonrpc":"2.0", "id": 8})", 8},
        {R"({"id":7,"error":{"data":)" + deep + "}}", 7},
        // Not replies to a request of ours: still dropped.
        {R"({"method":"event","params":)" + deep + "}", std::nullopt},
        {R"({"id":"q","result":)" + deep + "}", std::nullopt},
        {R"({"result":)" + deep + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto in = classify(c.line);
        if (!c.id) {
            EXPECT_TRUE(std::holds_alternative<incoming::Unparseable>(in)) << c.line.substr(0, 40);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<incoming::Reply>(in)) << c.line.substr(0, 40);
        const auto& r = std::get<incoming::Reply>(in);
        EXPECT_EQ(r.id, *c.id);
        ASSERT_FALSE(r.outcome.has_value());
        EXPECT_EQ(r.outcome.error().kind(), GatewayError::Kind::transport);
        EXPECT_TRUE(r.outcome.error().message().starts_with("undecodable answer: recursion limit exceeded at line 1 column "))
            << r.outcome.error().message();
    }
    // Within the bound the same shape is an ordinary reply.
    const std::string within = R"({"id":7,"result":)" + nested(100) + "}";
    // Together with the 200 levels above, this places the limit: 100 nested arrays inside the
    // reply object still parse.
    auto fine = as<incoming::Reply>(classify(within));
    EXPECT_EQ(fine.outcome, (std::expected<std::string_view, GatewayError>(nested(100))));
}

// Runs the handshake wait over one end of a socket pair while the test writes the other.
struct Pair {
    // Declared before the sockets because they are built on it and must be destroyed first.
    asio::io_context io;
    asio::local::stream_protocol::socket ours{io}, theirs{io};
    Pair() { asio::local::connect_pair(ours, theirs); }
};

// Feeds the input to wait_for_reply for host "m1" and returns its outcome. With close set, the
// writer ends its sending side after the input, so the reader meets the end of the stream;
// otherwise only a reply or an error can end the wait.
std::expected<nlohmann::json, std::string> wait(const std::string& input, bool close, std::vector<GwEventPayload>& events,
                                                std::uint64_t id) {
    Pair p;
    // Writing needs a thread of its own: input larger than the socket buffer would block here
    // before the reader had started.
    std::thread writer([&] {
        std::error_code ec;
        // The error code form keeps a broken pipe from throwing out of the thread, which would end
        // the test program.
        asio::write(p.theirs, asio::buffer(input), ec);
        if (close) p.theirs.shutdown(asio::socket_base::shutdown_send, ec);
    });
    // The last argument is the byte limit for one line, 1 << 20 or 1048576 bytes.
    gw_protocol::BoundedLines<asio::local::stream_protocol::socket&> lines(p.ours, 1024, 1 << 20);
    auto fut = test_support::spawn_future(
        p.io, wait_for_reply(lines, [&](GwEventPayload e) { events.push_back(std::move(e)); }, "m1", id));
    // Runs the wait on this thread until it finishes, so the callback can fill events without a
    // lock.
    p.io.run();
    std::error_code ec;
    p.ours.close(ec);  // a writer still blocked on the rest of its input gets a broken pipe
    // The join comes after the close, since a writer still blocked on a full socket would
    // otherwise hold it up for good. It also has to precede the end of this function, because the
    // thread uses p and input by reference.
    writer.join();
    return fut.get();
}

// While waiting for id 7, lines with a method are handed on as events, even the daemon's request
// with id "q". The blank line, the two unreadable lines and the reply to id 6 leave no trace.
TEST(HandshakeWait, PassesEventsOnAndReturnsTheWholeReply) {
    std::vector<GwEventPayload> events;
    std::string input = "\n{\"method\":\"gateway.notice\",\"params\":{\"a\":1}}\n"
                        "not json\n"
                        "{\"method\":\"caf\xe9\",\"params\":null}\n"  // not UTF-8: skipped like the line above
                        "{\"id\":\"q\",\"method\":\"visual.check\"}\n"
                        "{\"id\":6,\"result\":{}}\n"
                        "{\"id\":7,\"result\":{\"protocol\":1}}\n";
    auto r = wait(input, false, events, 7);
    // The result is the whole reply object with its id, not just the result member.
    ASSERT_THAT(r, HasValue(nlohmann::json::parse(R"({"id":7,"result":{"protocol":1}})")));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].json(), R"({"host_id":"m1","method":"gateway.notice","params":{"a":1}})");
    // The event form has no place for the request's id, and its missing params become null.
    EXPECT_EQ(events[1].json(), R"({"host_id":"m1","method":"visual.check","params":null})");
}

// Depth alone does not end the wait: the deep reply to id 6 is passed over, and only the one whose
// recovered id is 7 fails it.
TEST(HandshakeWait, AReplyNestedTooDeeplyEndsTheWaitAtOnce) {
    std::vector<GwEventPayload> events;
    // The stream stays open: only the reply itself can end the wait.
    std::string input = "{\"id\":6,\"result\":" + nested(200) + "}\n" + "{\"id\":7,\"result\":" + nested(200) + "}\n";
    auto r = wait(input, false, events, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("transport error: undecodable answer: recursion limit exceeded at line 1 column "))
        << r.error();
}

// A reply to another id does not satisfy the wait, so the end of the stream after it is reported
// as a closed connection.
TEST(HandshakeWait, EndOfStream) {
    std::vector<GwEventPayload> events;
    EXPECT_THAT(wait("{\"id\":6,\"result\":{}}\n", true, events, 7),
                HasError(std::string("connection closed during hello")));
}

// The input is 2097152 bytes without a newline, twice the limit given to the line reader, so
// reading fails before a line is complete.
TEST(HandshakeWait, ReadError) {
    std::vector<GwEventPayload> events;
    EXPECT_THAT(wait(std::string(2 << 20, 'x'), true, events, 7),
                HasError(std::string("read error during hello: frame exceeds byte limit")));
}

// The hello text names the host and the limit in milliseconds; the auth text is a constant without
// either.
TEST(HandshakeTexts, Timeouts) {
    EXPECT_EQ(hello_timeout_text("local", 5000), "hello handshake with `local` timed out after 5000ms");
    EXPECT_EQ(k_auth_timeout_text, "auth handshake timed out");
}

} // namespace
