// The span scanner: valid and invalid texts, member walks and string decoding.
#include "gw_protocol/raw_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rj = gw_protocol::raw_json;

// Pins down the scanner through three entry points: is_valid for whole texts, for_each_member for
// walking one object, and decode_string for turning a string token into its bytes. The member walk
// hands each key and value to a callback, which returns nullopt to go on. Failures are checked by
// their exact wording and position, so a change to an error text breaks these tests.
TEST(RawJson, ValidTexts) {
    for (const char* t : {"0", "-0", "1.5e+3", "-12.25E-2", "true", "false", "null", "\"\"", "\"a\\u00e9\\ud83d\\ude00\"",
                          "[]", "{}", " [1, {\"a\": [null, {}]}, \"x\"] ", "{\"a\":{\"b\":{\"c\":[[[]]]}}}",
                          "\"\xc3\xa9\""}) {
        EXPECT_TRUE(rj::is_valid(t)) << t;
    }
}

TEST(RawJson, InvalidTexts) {
    // Among these are lone surrogates, both as escapes and as the bytes ED A0 80, and a raw
    // newline inside a string.
    for (const char* t : {"", " ", "01", "1.", "-", "1e", "tru", "nul", "[1,]", "{\"a\":1,}", "{a:1}", "{\"a\" 1}",
                          "[1 2]", "\"abc", "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"a\nb\"", "\"\xff\"",
                          "\"\xed\xa0\x80\"", "[", "{\"a\":1} x", "1 2", "+1", ".5"}) {
        EXPECT_FALSE(rj::is_valid(t)) << t;
    }
}

TEST(RawJson, DeepNestingDoesNotRecurse) {
    // A scanner that called itself for each bracket could exhaust the stack at 200000 levels.
    // Dropping one closing bracket then leaves a single array open, which must still be noticed.
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    EXPECT_TRUE(rj::is_valid(deep));
    deep.pop_back();
    EXPECT_FALSE(rj::is_valid(deep));
}

TEST(RawJson, MembersAreRawSlices) {
    std::string text = R"( {"a" : { "x" : 1 } , "b\u0063":[1, 2], "s":"q\"" } )";
    std::vector<std::pair<std::string, std::string>> got;
    auto r = rj::for_each_member(text, [&](const rj::Member& m) -> std::optional<rj::Error> {
        got.emplace_back(std::string(m.key), std::string(m.value));
        return std::nullopt;
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"a", R"({ "x" : 1 })"}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"bc", "[1, 2]"}));
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"s", R"("q\"")"}));
}

TEST(RawJson, ErrorPositions) {
    auto at = [](const std::string& text) {
        auto r = rj::for_each_member(text, [](const rj::Member&) { return std::optional<rj::Error>(); });
        return r ? std::string("ok") : r.error().text(text);
    };
    EXPECT_EQ(at(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(at("{\"a\":1}x"), "trailing characters at line 1 column 8");
    // Columns count from 1 and restart after a newline, so the question mark after "b": is column
    // 5.
    EXPECT_EQ(at("{\"a\":1,\n\"b\":?}"), "expected value at line 2 column 5");
    EXPECT_EQ(at("5"), "invalid type: number, expected an object at line 1 column 1");
}

TEST(RawJson, DecodeString) {
    EXPECT_EQ(rj::decode_string(R"("a\nb")"), std::optional<std::string>("a\nb"));
    EXPECT_EQ(rj::decode_string(R"("\u00e9\ud83d\ude00\/")"), std::optional<std::string>("\xc3\xa9\xf0\x9f\x98\x80/"));
    EXPECT_EQ(rj::decode_string("5"), std::nullopt);
    // The token must span the whole input; even a trailing space gives nullopt.
    EXPECT_EQ(rj::decode_string(R"("a" )"), std::nullopt);
    EXPECT_EQ(rj::decode_string(R"("\u0000")"), std::optional<std::string>(std::string(1, '\0')));
}

} // namespace
