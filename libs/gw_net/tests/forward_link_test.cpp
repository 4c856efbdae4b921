// The port link's wire format: the "net.connect" line, the daemon's answer and its
// refusal fields, the answer buffer's limit, and how errors show with their causes.
#include "gw_net/forward_link.hpp"

#include <gtest/gtest.h>

namespace {

using gw_net::forward::AnswerBuffer;
using gw_net::forward::LinkError;
using gw_net::forward::parse_answer_line;

// Compares whole strings, so key order, the absence of spaces and the closing line feed are all
// fixed; port 0 is written out like any other number.
TEST(NetConnect, RequestLineIsExact) {
    EXPECT_EQ(gw_net::forward::net_connect_line(1, 8080), "{\"id\":1,\"method\":\"net.connect\",\"params\":{\"port\":8080}}\n");
    EXPECT_EQ(gw_net::forward::net_connect_line(2, 0), "{\"id\":2,\"method\":\"net.connect\",\"params\":{\"port\":0}}\n");
}

// What counts is an "error" key in a top-level object, not its value: null still refuses, while an
// "error" inside an array does not.
TEST(NetConnect, AnswersAreRefusalsExactlyWhenTheyHaveAnError) {
    struct Case {
        std::string line;
        bool refused;
        // Stays 0 unless the reply holds an integer that fits in int64: 1.5 gives 0, and so does
        // 18446744073709551615, while 9223372036854775807 is kept.
        std::int64_t code;
        std::string message;
    } cases[] = {
        {"{\"id\":1,\"error\":null}\n", true, 0, ""},
        {"{\"id\":1,\"error\":{\"code\":-32000,\"message\":\"connection refused\"}}\n", true, -32000, "connection refused"},
        {"{\"id\":1,\"error\":{\"code\":1.5,\"message\":7}}\n", true, 0, ""},
        {"{\"id\":1,\"error\":{\"code\":18446744073709551615}}\n", true, 0, ""},
        {"{\"id\":1,\"error\":{\"code\":9223372036854775807}}\n", true, 9223372036854775807, ""},
        {"{\"id\":1,\"error\":{\"code\":-9223372036854775808}}\n", true, INT64_MIN, ""},
        {"{\"id\":1,\"error\":\"nope\"}\n", true, 0, ""},
        {"{\"id\":7,\"result\":{}}\n", false, 0, ""},
        {"{\"id\":1}\n", false, 0, ""},
        {"[{\"error\":1}]\n", false, 0, ""},
        {"42\n", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto answer = parse_answer_line(c.line);
        // Stops the test here on a parse error, since the lines below dereference the answer.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->refused, c.refused);
        EXPECT_EQ(answer->code, c.code);
        EXPECT_EQ(answer->message, c.message);
    }
    EXPECT_EQ(parse_answer_line("not json\n").error(), LinkError::of("gateway sent a malformed reply"));
}

TEST(AnswerBuffer, TakesOneLineAndKeepsWhatFollowsInOrder) {
    AnswerBuffer buffer;
    const std::string bytes = "{\"id\":1}\n{\"id\":2}\nraw";
    buffer.append(std::as_bytes(std::span(bytes)));
    EXPECT_EQ(buffer.take_line(), "{\"id\":1}\n");
    EXPECT_EQ(buffer.take_line(), "{\"id\":2}\n");
    // "raw" has no line feed yet, so nothing is returned and its bytes stay for take_rest.
    EXPECT_EQ(buffer.take_line(), std::nullopt);
    auto rest = buffer.take_rest();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()), "raw");
}

TEST(AnswerBuffer, AllowsExactly65536BytesWithoutALineFeed) {
    AnswerBuffer buffer;
    const std::string chunk(65'536, 'x');
    buffer.append(std::as_bytes(std::span(chunk)));
    // The limit is inclusive: 65,536 bytes still leave room, and the 65,537th ends it.
    EXPECT_TRUE(buffer.has_room());
    // The string_view leaves out the literal's terminating NUL; a span over the bare literal would
    // append two bytes and step past the boundary under test.
    buffer.append(std::as_bytes(std::span(std::string_view("x"))));
    EXPECT_FALSE(buffer.has_room());
}

TEST(LinkError, ShowsEachCauseAfterAColon) {
    auto inner = LinkError::context("connecting", LinkError::of("timed out"));
    auto outer = LinkError::context("dialling the gateway", inner);
    // The text field holds the outermost message only; full() adds the causes, outermost first.
    EXPECT_EQ(outer.text, "dialling the gateway");
    EXPECT_EQ(outer.full(), "dialling the gateway: connecting: timed out");
    EXPECT_EQ(LinkError::of("machine removed").full(), "machine removed");
}

} // namespace
