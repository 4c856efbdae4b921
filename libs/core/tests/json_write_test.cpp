// The JSON writers: declared key order in the streaming writer, sorted keys for free
// JSON, escaping, raw pass-through, the pretty file format and the UTF-8 refusal.
#include "core/json_write.hpp"

#include "test_support/expected.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace json = core::json;
using json::OrderedValue;
using json::Value;
using test_support::HasValue;

// Folds a result into one string, so success and failure go through the same EXPECT_EQ. A refused
// write reads "failed: " plus the error text, which no expected JSON here starts with.
std::string text(const json::Result<std::string>& r) { return r ? *r : "failed: " + r.error().text(); }

// The calls name only keys, values and brackets. The commas and colons in the expected text come
// from the writer, also after a nested container closes, as before "n".
TEST(JsonWriter, KeepsTheOrderFieldsAreWritten) {
    json::Writer w;
    w.begin_object();
    w.field("zeta", true);
    w.field("alpha", std::string("a"));
    w.key("list");
    w.begin_array();
    w.integer(-3);
    // 18446744073709551615 is 2^64 - 1, above the signed 64-bit range. A path through int64_t
    // would print it as -1.
    w.unsigned_integer(18446744073709551615ULL);
    w.null();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.field("n", 1.5);
    w.end_object();
    EXPECT_EQ(text(std::move(w).finish()), R"({"zeta":true,"alpha":"a","list":[-3,18446744073709551615,null,{}],"n":1.5})");
}

TEST(JsonWriter, FreeJsonComesOutSorted) {
    Value v = *json::parse(R"({"b": {"y": 1, "x": [true]}, "a": null})");
    EXPECT_EQ(text(json::write_compact(v)), R"({"a":null,"b":{"x":[true],"y":1}})");
    // OrderedValue keeps insertion order, so b stays before a and d before c until a caller asks
    // for sorting.
    OrderedValue o;
    o["b"] = 1;
    o["a"] = OrderedValue::object({{"d", 1}, {"c", 2}});
    EXPECT_EQ(text(json::write_compact(o)), R"({"b":1,"a":{"d":1,"c":2}})");
    // Sorting reaches nested objects too: the inner d, c becomes c, d along with the outer b, a.
    EXPECT_EQ(text(json::write_compact(o, json::KeyOrder::sorted)), R"({"a":{"c":2,"d":1},"b":1})");
}

TEST(JsonWriter, EscapesAsRfc8259Requires) {
    json::Writer w;
    w.string("q\" b\\ / \b\f\n\r\t \x01\x1f\x7f é");
    EXPECT_EQ(text(std::move(w).finish()), "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f\x7f é\"");
}

TEST(JsonWriter, NumbersKeepTheirForm) {
    struct Case {
        double value;
        const char* text;
    };
    // A whole double keeps its ".0", so 2.0 does not turn into the integer 2, and negative zero
    // keeps its sign. JSON has no NaN, so that value is written as null.
    const Case cases[] = {{1.5, "1.5"}, {2.0, "2.0"}, {0.1, "0.1"}, {1e300, "1e+300"}, {-0.0, "-0.0"}, {NAN, "null"}};
    for (const Case& c : cases) EXPECT_EQ(text(json::write_compact(Value(c.value))), c.text);
}

TEST(JsonWriter, PassesRawTextThrough) {
    json::Writer w;
    w.begin_object();
    w.key("result");
    // The uneven spacing and the trailing zero of 1.50 must survive, which shows that raw text is
    // copied and not parsed and written again.
    w.raw(R"({"z": 1.50,  "a":[ ]})");
    w.end_object();
    EXPECT_EQ(text(std::move(w).finish()), R"({"result":{"z": 1.50,  "a":[ ]}})");
}

TEST(JsonWriter, RefusesInvalidUtf8) {
    json::Writer w;
    w.begin_array();
    w.string("ok");
    // The byte 0xff can't occur in UTF-8. The failure sticks: the valid string and the end_array
    // after it are still accepted as calls, but finish returns the error in place of partial text.
    w.string("bad \xff");
    w.string("later");
    w.end_array();
    EXPECT_EQ(text(std::move(w).finish()), "failed: string is not valid UTF-8");
    // Keys are checked like values. 0xc3 opens a two-byte sequence whose second byte is not there.
    EXPECT_EQ(text(json::write_compact(Value::object({{"k\xc3", 1}}))), "failed: string is not valid UTF-8");
    // These three bytes would encode the surrogate U+D800, which UTF-8 forbids although the byte
    // pattern looks well formed.
    EXPECT_EQ(text(json::write_pretty(Value("\xed\xa0\x80"))), "failed: string is not valid UTF-8");
}

// A record in the style of the page's records: declared order, an optional nested record.
struct Store {
    std::string version;
    std::string url;
};
struct Status {
    bool enabled = false;
    std::optional<std::string> version;
    std::optional<Store> store;
    // Written with member_if_present, so an empty value drops the key altogether. The optional
    // version and store go through member and print null instead.
    std::optional<std::uint16_t> status;
    std::vector<std::int64_t> codes;
};
// The nested store of a Status is written through this overload, so it has to keep the same
// declared order inside another record.
void write_json(json::Writer& w, const Store& s) {
    json::write_object(w, json::member("version", s.version), json::member("url", s.url));
}
void write_json(json::Writer& w, const Status& s) {
    json::write_object(w, json::member("enabled", s.enabled), json::member("version", s.version),
                       json::member("store", s.store), json::member_if_present("status", s.status),
                       json::member("codes", s.codes));
}

TEST(JsonWrite, RecordsKeepDeclaredOrderAndPrintAbsentAsNull) {
    // A generic lambda, so the same check takes records, vectors, raw text and monostate. Each
    // call gets its own writer, since finish consumes it.
    auto written = [](const auto& v) {
        json::Writer w;
        json::write(w, v);
        return text(std::move(w).finish());
    };
    EXPECT_EQ(written(Status{}), R"({"enabled":false,"version":null,"store":null,"codes":[]})");
    // Aggregate initialisation follows the order of the fields in Status, so reordering them there
    // breaks this line as well as the expected text.
    Status full{true, "1.2", Store{"1.3", "https://x/y"}, 404, {-1, 2}};
    EXPECT_EQ(written(full),
              R"({"enabled":true,"version":"1.2","store":{"version":"1.3","url":"https://x/y"},"status":404,"codes":[-1,2]})");
    EXPECT_EQ(written(std::vector<std::optional<std::string>>{"a", std::nullopt}), R"(["a",null])");
    EXPECT_EQ(written(json::RawJson{"[1, 2 ]"}), "[1, 2 ]");
    EXPECT_EQ(written(std::monostate{}), "null");
}

TEST(JsonPretty, WritesTheFileFormat) {
    EXPECT_EQ(text(json::write_pretty(Value::object())), "{}");
    Value v = *json::parse(R"({"b": "2", "a": "1"})");
    EXPECT_EQ(text(json::write_pretty(v)), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
    // Covers nesting in both directions. Each level adds two spaces, keys are sorted at each
    // level, empty containers stay on one line as [] or {}, and no newline ends the text.
    Value nested = *json::parse(R"({"h": {"alias": "x", "data_dir": "/d"}, "e": [], "l": [1, {}]})");
    EXPECT_EQ(text(json::write_pretty(nested)),
              "{\n  \"e\": [],\n  \"h\": {\n    \"alias\": \"x\",\n    \"data_dir\": \"/d\"\n  },\n  \"l\": [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonPretty, StreamsRecordsInTheSameLayout) {
    json::Writer w(json::Layout::pretty);
    // Records keep their declared order in the pretty layout: version stays ahead of url, where
    // the sorted output of a free Value would swap them.
    json::write_object(w, json::member("empty", std::vector<int>{}), json::member("store", Store{"1", "u"}));
    EXPECT_EQ(text(std::move(w).finish()), "{\n  \"empty\": [],\n  \"store\": {\n    \"version\": \"1\",\n    \"url\": \"u\"\n  }\n}");
}

}  // namespace
