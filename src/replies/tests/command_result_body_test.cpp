// Reply bodies byte for byte: null for no result, plain values, records in declared
// order, free JSON with sorted keys, raw JSON unchanged, raw bytes, and the writer's
// refusal of invalid UTF-8.
#include "replies/command_result_body.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using kestrafin::BytesBody;
using kestrafin::command_result_body;
using kestrafin::JsonBody;
using kestrafin::ResultBody;

// Folds the three outcomes into one string, so each test is a single comparison: the JSON text,
// "failed: " with the writer's message, or "bytes" for a raw body.
template <class T>
std::string body(const T& result) {
    auto b = command_result_body(result);
    if (!b) return "failed: " + b.error();
    if (auto* j = std::get_if<JsonBody>(&*b)) return j->text;
    return "bytes";
}

// Records shaped like the page's records (a nested optional record, optional strings).
struct StoreUpdate {
    std::string version;
    std::string url;
};
struct UpdateStatus {
    bool enabled = false;
    std::optional<std::string> version;
    std::optional<std::string> ready;
    std::optional<StoreUpdate> store;
};
// The order of the `member` calls is the order of the keys in the output, so swapping them changes
// the bytes the tests expect.
void write_json(core::json::Writer& w, const StoreUpdate& s) {
    core::json::write_object(w, core::json::member("version", s.version), core::json::member("url", s.url));
}
void write_json(core::json::Writer& w, const UpdateStatus& s) {
    using core::json::member;
    core::json::write_object(w, member("enabled", s.enabled), member("version", s.version), member("ready", s.ready),
                             member("store", s.store));
}

TEST(CommandResultBody, NothingIsNull) {
    EXPECT_EQ(std::get<JsonBody>(command_result_body()).text, "null");
    // Unlike the line above, this goes through the template with a real argument: an empty value
    // type and an empty optional must both give the same null as the overload without arguments.
    EXPECT_EQ(body(std::monostate{}), "null");
    EXPECT_EQ(body(std::optional<std::string>{}), "null");
}

TEST(CommandResultBody, PlainValues) {
    EXPECT_EQ(body(std::string("local")), R"("local")");
    EXPECT_EQ(body(true), "true");
    // The largest unsigned 64-bit number. Passing through a double would round it to
    // 18446744073709551616, so this shows that the digits are written from the integer.
    EXPECT_EQ(body(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
    EXPECT_EQ(body(std::int64_t{-7}), "-7");
    EXPECT_EQ(body(std::vector<std::string>{"b", "a"}), R"(["b","a"])");
    EXPECT_EQ(body(std::optional<std::string>("v1")), R"("v1")");
    EXPECT_EQ(body(std::string("line\n\"quoted\"\\")), R"("line\n\"quoted\"\\")");
}

TEST(CommandResultBody, RecordsKeepDeclaredOrder) {
    // Empty optionals in a record are written as null; their keys are not dropped.
    EXPECT_EQ(body(UpdateStatus{}), R"({"enabled":false,"version":null,"ready":null,"store":null})");
    UpdateStatus s{true, "2.1.0", "2.1.0", StoreUpdate{"2.2.0", "https://example.invalid/app"}};
    EXPECT_EQ(body(s),
              R"({"enabled":true,"version":"2.1.0","ready":"2.1.0","store":{"version":"2.2.0","url":"https://example.invalid/app"}})");
}

TEST(CommandResultBody, FreeJsonComesOutSorted) {
    // `ordered_json` keeps insertion order, here z before a and y before b, so the sorted text can
    // only come from the writing step. The plain `json` value further down already sorts its own
    // keys.
    nlohmann::ordered_json o;
    o["z"] = 1;
    o["a"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"y", true}, {"b", nullptr}}});
    EXPECT_EQ(body(o), R"({"a":[{"b":null,"y":true}],"z":1})");
    EXPECT_EQ(body(nlohmann::json{{"m", 1}, {"c", 2}}), R"({"c":2,"m":1})");
}

TEST(CommandResultBody, RawJsonPassesUnchanged) {
    // The uneven spacing and the trailing zero in 1.50 would be lost if the text were parsed and
    // written again.
    EXPECT_EQ(body(core::json::RawJson{R"({"z": 1.50, "a" : [ ]})"}), R"({"z": 1.50, "a" : [ ]})");
}

TEST(CommandResultBody, RawBytesAreNotJson) {
    // The temporary selects the `RawBytes&&` overload, which moves the vector; an lvalue would go
    // through the template and be copied.
    auto b = command_result_body(kestrafin::RawBytes{{0x00, 0xff, 0x7b}});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(std::get<BytesBody>(*b).bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x7b}));
}

TEST(CommandResultBody, InvalidUtf8FailsWithTheWritersMessage) {
    EXPECT_EQ(body(std::string("bad \xff")), "failed: string is not valid UTF-8");
    // 0xc3 opens a two-byte sequence that never ends. It sits in one field of the record, yet the
    // whole body fails and no partial object is returned.
    UpdateStatus s{true, std::string("\xc3"), std::nullopt, std::nullopt};
    EXPECT_EQ(body(s), "failed: string is not valid UTF-8");
}

}  // namespace
