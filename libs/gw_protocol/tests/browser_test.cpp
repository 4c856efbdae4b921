// The "browser.request" record on the strict reader.
#include "gw_protocol/browser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using gw_protocol::browser::BrowserRequest;

// Feeds whole JSON texts to BrowserRequest::read and checks both outcomes: a filled record, or an
// error whose text() is compared word for word. The first test covers the object form and the
// positional array form, with the defaults for fields left out. The second runs a table of bad
// inputs through one loop. Success is asserted before a record's fields are read, since a failed
// read holds no record to look into.
TEST(BrowserRequestRead, ObjectAndArrayForms) {
    auto full = BrowserRequest::read(
        R"({"session_id":"s1","op":"click","args":{"ref":"e3"},"deadline_ms":2500,"origins":["https://a.test"],"extra":[1,{"x":2}]})");
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_EQ(full->session_id, "s1");
    EXPECT_EQ(full->op, "click");
    EXPECT_EQ(full->args, (nlohmann::json{{"ref", "e3"}}));
    EXPECT_EQ(full->deadline_ms, 2500u);
    EXPECT_EQ(full->origins, (std::vector<std::string>{"https://a.test"}));

    // Leaving out args gives an empty object rather than null, and leaving out origins gives an
    // empty list. The deadline is 2^64 - 1, the largest u64; one more is refused in the table
    // below.
    auto bare = BrowserRequest::read(R"({"session_id":"s","op":"snapshot","deadline_ms":18446744073709551615})");
    ASSERT_TRUE(bare.has_value()) << bare.error().text();
    EXPECT_TRUE(bare->args.is_object());
    EXPECT_TRUE(bare->args.empty());
    EXPECT_TRUE(bare->origins.empty());
    EXPECT_EQ(bare->deadline_ms, 18446744073709551615u);

    // Array elements fill session_id, op, args, deadline_ms and origins in that order. The last
    // may be missing, so 4 and 5 elements are both read, while 3 and 6 are refused below.
    auto four = BrowserRequest::read(R"(["s","wait",{"ms":5},0])");
    ASSERT_TRUE(four.has_value()) << four.error().text();
    EXPECT_EQ(four->op, "wait");
    EXPECT_EQ(four->args, (nlohmann::json{{"ms", 5}}));
    auto five = BrowserRequest::read(R"(["s","wait",{},7,["http://x.test:81"]])");
    ASSERT_TRUE(five.has_value()) << five.error().text();
    EXPECT_EQ(five->deadline_ms, 7u);
    EXPECT_EQ(five->origins.size(), 1u);

    // A repeated key below the top level is not the record's business.
    auto nested = BrowserRequest::read(R"({"session_id":"s","op":"eval","args":{"a":1,"a":2},"deadline_ms":1})");
    ASSERT_TRUE(nested.has_value()) << nested.error().text();
    EXPECT_EQ(nested->args, (nlohmann::json{{"a", 2}}));
}

TEST(BrowserRequestRead, FaultsCarryTheReadersText) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Null is a wrong type for args and origins, although leaving them out is accepted.
    // 18446744073709551616 no longer fits u64, so it is reported as floating point. Column 48 in
    // the duplicate row is the colon after the second op key, which ends at column 47.
    const Case cases[] = {
        {R"({"session_id":"s","op":"x"})", "missing field `deadline_ms`"},
        {R"({"op":"x","deadline_ms":1})", "missing field `session_id`"},
        {R"({"session_id":"s","op":"x","deadline_ms":1,"op":"y"})", "duplicate field `op` at line 1 column 48"},
        {R"({"session_id":"s","op":"x","args":null,"deadline_ms":1})", "invalid type: null, expected a map"},
        {R"({"session_id":"s","op":"x","args":[],"deadline_ms":1})", "invalid type: sequence, expected a map"},
        {R"({"session_id":"s","op":"x","origins":null,"deadline_ms":1})", "invalid type: null, expected a sequence"},
        {R"({"session_id":"s","op":"x","origins":[3],"deadline_ms":1})", "invalid type: integer `3`, expected a string"},
        {R"({"session_id":"s","op":"x","deadline_ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"session_id":"s","op":"x","deadline_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"session_id":"s","op":"x","deadline_ms":18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {R"({"session_id":5,"op":"x","deadline_ms":1})", "invalid type: integer `5`, expected a string"},
        {R"(["s","op",{}])", "invalid length 3, expected struct BrowserRequest with 5 elements"},
        {R"(["s","op",{},1,[],6])", "invalid length 6, expected fewer elements in array"},
        {R"("s")", "invalid type: string \"s\", expected struct BrowserRequest"},
        {"null", "invalid type: null, expected struct BrowserRequest"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        auto r = BrowserRequest::read(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

} // namespace
