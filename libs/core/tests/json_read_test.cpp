// The strict JSON reader: parse failures with their places, integer exactness, the
// descriptions of offending values, and the record, enumeration and union readers with
// their exact failure texts.
#include "core/json_read.hpp"

#include "test_support/expected.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using core::json::Error;
using core::json::Value;
namespace json = core::json;
using test_support::HasValue;

// Checks the JSON reader from three sides: parsing text into a Value, reading typed data out of a
// Value, and stepping through text with TextReader without building a whole Value first. Most
// cases are tables of an input and its exact failure text, compared through small helpers that
// turn a result into a string, so a change of wording or of a reported column fails a test. Errors
// from parse and TextReader carry a line and column, while errors from the Value readers carry
// only a message. The last part builds a small entry reader on TextReader and shows how a caller
// adds places to the errors of the Value readers.
std::string parse_failure(std::string_view text, json::ParseOptions options = {}) {
    auto r = json::parse(text, options);
    // A success is returned as text too, so a case that was wrongly accepted shows what it parsed
    // to, and a test can expect acceptance through the same helper.
    if (r) return "parsed: " + r->dump();
    return r.error().text();
}

// Works for a result of any value type, as it uses only the success test and error().text(). The
// fixed "<read>" on success cannot match an expected failure text, so an unexpected success fails
// the comparison.
template <class R>
std::string failure(const R& r) {
    if (r) return "<read>";
    return r.error().text();
}

TEST(JsonParse, ReadsEveryKind) {
    auto v = json::parse(R"( {"b": [true, false, null], "a": "x\u00e9\n", "n": -5, "u": 18446744073709551615, "f": 1.5} )");
    ASSERT_THAT(v, HasValue());
    EXPECT_EQ((*v)["a"], "x\xc3\xa9\n");
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE((*v)["n"].is_number_integer());
    EXPECT_EQ((*v)["n"].get<std::int64_t>(), -5);
    EXPECT_TRUE((*v)["f"].is_number_float());
    // The dump lists keys sorted by name, not in the order of the text: b came first in the input
    // but follows a here. The newline is escaped again, while é is written as itself.
    EXPECT_EQ(v->dump(), R"({"a":"xé\n","b":[true,false,null],"f":1.5,"n":-5,"u":18446744073709551615})");
}

TEST(JsonParse, NumbersKeepTheirRepresentation) {
    struct Case {
        const char* text;
        Value::value_t type;
    };
    // The type follows the spelling first and the range second. A whole number is unsigned when
    // not negative, signed down to -2^63, and becomes a float one step beyond either limit:
    // 18446744073709551616 is 2^64, one more than uint64 holds. A decimal point or an exponent
    // gives a float even for a whole value such as 2.0 or 1e3.
    const Case cases[] = {
        {"0", Value::value_t::number_unsigned},
        {"-0", Value::value_t::number_unsigned},
        {"-9223372036854775808", Value::value_t::number_integer},
        {"-9223372036854775809", Value::value_t::number_float},
        {"18446744073709551616", Value::value_t::number_float},
        {"2.0", Value::value_t::number_float},
        {"1e3", Value::value_t::number_float},
        {"1E-400", Value::value_t::number_float},
    };
    for (const Case& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_THAT(v, HasValue()) << c.text;
        EXPECT_EQ(v->type(), c.type) << c.text;
    }
    // Too small a magnitude rounds to zero and is accepted, whereas 1e400, too large for a double,
    // is refused in the syntax table below.
    EXPECT_EQ(json::parse("1E-400")->get<double>(), 0.0);
    EXPECT_EQ(json::parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
}

TEST(JsonParse, LaterRepeatedKeyWinsByDefault) {
    auto v = json::parse(R"({"a": 1, "a": 2})");
    ASSERT_THAT(v, HasValue());
    EXPECT_EQ(v->dump(), R"({"a":2})");
}

TEST(JsonParse, RefusesRepeatedKeyWhenAsked) {
    // On the second line the space is column 1 and the key's opening quote column 2, so column 4
    // is the closing quote: the repeat is reported once the key has been read, before its colon.
    EXPECT_EQ(parse_failure("{\"a\": 1,\n \"a\": 2}", {json::DuplicateKeys::refuse}),
              "duplicate field `a` at line 2 column 4");
    // Repeats in different objects are not repeats.
    EXPECT_EQ(parse_failure(R"([{"a": 1}, {"a": 2}])", {json::DuplicateKeys::refuse}), R"(parsed: [{"a":1},{"a":2}])");
}

TEST(JsonParse, SyntaxFailuresNameTheirPlace) {
    struct Case {
        const char* text;
        const char* failure;
    };
    // Columns count from 1 and name the offending character: in "[1 2]" that is the 2 at column 4.
    // When the text runs out, the column is the number of characters read on that line, hence 0
    // for empty text. A cut-off word such as nul is an EOF failure, while nulx fails at the x. Bad
    // hex digits are placed at the digit, and a wrong surrogate at the last digit of its escape.
    // Bytes that are not valid UTF-8 are placed at column 1, the opening quote before them.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\": 1 \"b\"}", "expected `,` or `}` at line 1 column 9"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\nx", "trailing characters at line 3 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 1"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_failure(c.text), c.failure) << c.text;
}

TEST(JsonParse, DecodesSurrogatePairs) {
    auto v = json::parse(R"("\ud83d\ude00")");
    ASSERT_THAT(v, HasValue());
    // The pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes
    // four UTF-8 bytes. Encoding each half by itself would give invalid UTF-8.
    EXPECT_EQ(v->get<std::string>(), "\xf0\x9f\x98\x80");
}

TEST(JsonParse, LimitsNesting) {
    // The limit is tested from both sides: 127 open brackets are accepted, and the 128th is
    // refused at its own column, before its content is read.
    std::string ok(127, '[');
    ok += std::string(127, ']');
    EXPECT_THAT(json::parse(ok), HasValue());
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_EQ(parse_failure(deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonDescribe, NamesTheOffendingValue) {
    struct Case {
        Value value;
        const char* found;
    };
    // Whole floats keep a ".0", so they can't be mistaken for integers in a message. The first
    // control-character string is split into pieces because a hex escape takes in all hex digits
    // that follow, so "\x01b" would be one escape; its explicit length of 6 keeps the embedded NUL
    // from ending it. U+00A0 is the first character past the escaped range and stays as it is.
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {*json::parse("5"), "integer `5`"},
        {-1, "integer `-1`"},
        {1.5, "floating point `1.5`"},
        {2.0, "floating point `2.0`"},
        {1e3, "floating point `1000.0`"},
        {0.1, "floating point `0.1`"},
        {"5", "string \"5\""},
        {"a\"b\\c\td\ne\rf", "string \"a\\\"b\\\\c\\td\\ne\\rf\""},
        // Every control of U+0000 to U+001F and U+007F to U+009F, none of the text beside them.
        {std::string("a\x01" "b\x7f" "\0c", 6), "string \"a\\u{1}b\\u{7f}\\0c\""},
        {"\u0080x\u009f\u00a0\u00e9", "string \"\\u{80}x\\u{9f}\u00a0\u00e9\""},
        {Value::array(), "sequence"},
        {Value::object(), "map"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::describe(c.value), c.found) << c.value.dump();
}

TEST(JsonScalars, ReadOnlyTheirKind) {
    EXPECT_EQ(failure(json::read_string(5)), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(failure(json::read_bool("true")), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(failure(json::read_f64("1")), "invalid type: string \"1\", expected f64");
    // An integer is accepted where f64 is asked for and widens to 3.0; a numeric string is not
    // converted.
    EXPECT_THAT(json::read_f64(*json::parse("3")), HasValue(3.0));
    EXPECT_THAT(json::read_string(""), HasValue(std::string()));
}

TEST(JsonIntegers, AcceptOnlyIntegersInRange) {
    // Each row is read as three integer types. The last three fields hold the expected failure
    // text for each, and an empty string means that the read must succeed.
    struct Case {
        const char* text;
        std::string u32;
        std::string u16;
        std::string i32;
    };
    // The wording separates two refusals: "invalid value" is an integer outside the target's
    // range, "invalid type" is something that is not an integer at all. A float is refused even
    // when whole, so 2.0 and 1e3 do not read as 2 and 1000. The values sit on the edges:
    // 4294967295 fits only u32, -2147483649 is one below the i32 minimum, and 65535 fits all
    // three.
    const Case cases[] = {
        {"4294967295", "", "invalid value: integer `4294967295`, expected u16", "invalid value: integer `4294967295`, expected i32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u16",
         "invalid value: integer `4294967296`, expected i32"},
        {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u16", ""},
        {"65535", "", "", ""},
        {"-2147483649", "invalid value: integer `-2147483649`, expected u32", "invalid value: integer `-2147483649`, expected u16",
         "invalid value: integer `-2147483649`, expected i32"},
        {"1.5", "invalid type: floating point `1.5`, expected u32", "invalid type: floating point `1.5`, expected u16",
         "invalid type: floating point `1.5`, expected i32"},
        {"2.0", "invalid type: floating point `2.0`, expected u32", "invalid type: floating point `2.0`, expected u16",
         "invalid type: floating point `2.0`, expected i32"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32", "invalid type: floating point `1000.0`, expected u16",
         "invalid type: floating point `1000.0`, expected i32"},
        {"\"5\"", "invalid type: string \"5\", expected u32", "invalid type: string \"5\", expected u16",
         "invalid type: string \"5\", expected i32"},
        {"\"a\\\"\"", "invalid type: string \"a\\\"\", expected u32", "invalid type: string \"a\\\"\", expected u16",
         "invalid type: string \"a\\\"\", expected i32"},
    };
    // Gives an empty string on success to match the empty fields of the table, unlike failure(),
    // which gives "<read>".
    auto text = [](const auto& r) { return r ? std::string() : r.error().text(); };
    for (const Case& c : cases) {
        Value v = *json::parse(c.text);
        EXPECT_EQ(text(json::read_integer<std::uint32_t>(v)), c.u32) << c.text;
        EXPECT_EQ(text(json::read_integer<std::uint16_t>(v)), c.u16) << c.text;
        EXPECT_EQ(text(json::read_integer<std::int32_t>(v)), c.i32) << c.text;
    }
    EXPECT_THAT(json::read_integer<std::uint64_t>(*json::parse("18446744073709551615")), HasValue(18446744073709551615ULL));
    EXPECT_EQ(text(json::read_integer<std::uint64_t>(*json::parse("-1"))), "invalid value: integer `-1`, expected u64");
    EXPECT_THAT(json::read_integer<std::int64_t>(*json::parse("-9223372036854775808")), HasValue(INT64_MIN));
    // This is INT64_MAX + 1, which parse stores as unsigned. The reader must compare it in that
    // form; a plain cast to a signed type would wrap it to INT64_MIN.
    EXPECT_EQ(text(json::read_integer<std::int64_t>(*json::parse("9223372036854775808"))),
              "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(JsonCollections, ListsAndMaps) {
    // Order and repeats survive: a list is not treated as a set.
    EXPECT_THAT(json::read<std::vector<std::string>>(*json::parse(R"(["b","a","b"])")),
                HasValue(std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(failure(json::read<std::vector<std::string>>(nullptr)), "invalid type: null, expected a sequence");
    // The element's own failure is returned as it is, with no index of the element that caused it.
    EXPECT_EQ(failure(json::read<std::vector<std::uint32_t>>(*json::parse("[1, \"2\"]"))),
              "invalid type: string \"2\", expected u32");
    EXPECT_EQ(failure(json::read<std::map<std::string, bool>>(Value::array())), "invalid type: sequence, expected a map");
    auto m = json::read<std::map<std::string, std::optional<bool>>>(*json::parse(R"({"z": true, "a": null})"));
    ASSERT_THAT(m, HasValue());
    // std::map iterates by key, so a comes first although z does in the text. Its null gives an
    // empty optional under a key that is still present.
    EXPECT_EQ(m->begin()->first, "a");
    EXPECT_FALSE(m->begin()->second.has_value());
}

// A record of three keys: a required string, an optional u32 and a list with a default.
struct Sample {
    std::string name;
    // Empty both when the key is absent and when its value is null.
    std::optional<std::uint32_t> count;
    // The initializer is the default: it survives when the key is absent, but a present null is
    // refused as not being a sequence.
    std::vector<std::string> tags{"default"};
};

// Fills a local Sample through a table of keys bound to its fields, so a field that no input
// reaches keeps its initial value. The sample is returned only if the whole record was read; a
// half-filled one is dropped with the error. The order of the table matters: it sets the positions
// of the array form and the order of names in "expected one of" messages.
json::Result<Sample> read_sample(const Value& v, json::UnknownKeys unknown = json::UnknownKeys::refuse) {
    Sample s;
    auto st = json::read_record(v, "Sample",
                                {
                                    json::required("name", s.name),
                                    json::optional("count", s.count),
                                    json::defaulted("tags", s.tags),
                                },
                                unknown);
    if (!st) return std::unexpected(st.error());
    return s;
}

TEST(JsonRecord, ReadsObjectForm) {
    auto s = read_sample(*json::parse(R"({"name": "n", "count": 3, "tags": ["x"]})"));
    ASSERT_THAT(s, HasValue());
    EXPECT_EQ(s->name, "n");
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(s->tags, std::vector<std::string>{"x"});

    // One text covers two ways to leave a key out: count is null and tags is missing.
    auto d = read_sample(*json::parse(R"({"name": "n", "count": null})"));
    ASSERT_THAT(d, HasValue());
    EXPECT_FALSE(d->count.has_value());
    EXPECT_EQ(d->tags, std::vector<std::string>{"default"});
}

TEST(JsonRecord, FailuresFollowKeyOrder) {
    struct Case {
        const char* text;
        const char* failure;
    };
    // Keys are visited in sorted order, not text order, and the first failure ends the read.
    // Missing fields are looked for after that: the zeta and aaa rows also lack name, yet report
    // another failure. In array form both too few and too many elements are length failures, with
    // different wording.
    const Case cases[] = {
        {R"({"count": 1})", "missing field `name`"},
        {R"({"name": "n", "x": 1})", "unknown field `x`, expected one of `name`, `count`, `tags`"},
        // `count` sorts before the unknown `zeta`, so its wrong kind is reported.
        {R"({"zeta": 1, "count": "1"})", "invalid type: string \"1\", expected u32"},
        {R"({"aaa": 1, "count": "1"})", "unknown field `aaa`, expected one of `name`, `count`, `tags`"},
        {R"({"name": "n", "tags": null})", "invalid type: null, expected a sequence"},
        {R"({"name": null})", "invalid type: null, expected a string"},
        {R"("n")", "invalid type: string \"n\", expected struct Sample"},
        {R"([])", "invalid length 0, expected struct Sample with 3 elements"},
        {R"(["n", 1, [], 4])", "invalid length 4, expected fewer elements in array"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(read_sample(*json::parse(c.text))), c.failure) << c.text;
}

TEST(JsonRecord, ReadsArrayForm) {
    // Elements match the table by position: "n" is name and null is count. The array stops before
    // tags, which has a default, so the short form is accepted.
    auto s = read_sample(*json::parse(R"(["n", null])"));
    ASSERT_THAT(s, HasValue());
    EXPECT_EQ(s->name, "n");
    EXPECT_FALSE(s->count.has_value());
    EXPECT_EQ(s->tags, std::vector<std::string>{"default"});
}

TEST(JsonRecord, ArrayFormCountsTheFirstUnreachedRequiredKey) {
    // Required keys at positions 0, 1, 2, 4 and 7; position 3 has a default.
    std::string k[8];
    std::vector<std::string> list;
    std::optional<std::string> o5, o6;
    // Three elements fill k0 to k2. Position 3 has a default and is passed over, and k4 at
    // position 4 is the first required key without an element. The message therefore says length
    // 4, although the array holds 3.
    auto st = json::read_record(*json::parse(R"(["a", "b", "c"])"), "Wide",
                                {json::required("k0", k[0]), json::required("k1", k[1]), json::required("k2", k[2]),
                                 json::defaulted("k3", list), json::required("k4", k[4]), json::optional("k5", o5),
                                 json::optional("k6", o6), json::required("k7", k[7])});
    EXPECT_EQ(failure(st), "invalid length 4, expected struct Wide with 8 elements");
}

TEST(JsonRecord, NamesOneAndTwoKeyTables) {
    std::string api;
    // The list of expected names changes form with its size: one name stands alone, two are joined
    // by "or", and three or more follow "one of". The noun follows too, with "1 element" in the
    // singular.
    EXPECT_EQ(failure(json::read_record(*json::parse(R"({"x": 1})"), "Engines", {json::required("api", api)})),
              "unknown field `x`, expected `api`");
    EXPECT_EQ(failure(json::read_record(Value::array(), "Engines", {json::required("api", api)})),
              "invalid length 0, expected struct Engines with 1 element");
    std::string id;
    std::optional<std::string> range;
    EXPECT_EQ(failure(json::read_record(*json::parse(R"({"x": 1})"), "CompanionProtocol",
                                        {json::required("id", id), json::optional("range", range)})),
              "unknown field `x`, expected `id` or `range`");
}

TEST(JsonRecord, IgnoresUnknownKeysWhenAsked) {
    // The same unknown key would be a failure under the default of read_sample, which is to
    // refuse.
    auto s = read_sample(*json::parse(R"({"name": "n", "extra": 1})"), json::UnknownKeys::ignore);
    ASSERT_THAT(s, HasValue());
    EXPECT_EQ(s->name, "n");
}

TEST(JsonRecord, NestedRecordFailurePassesUpUnchanged) {
    std::vector<Sample> out;
    auto st = json::read_record(*json::parse(R"({"items": [{"name": "a"}, {"name": 1}]})"), "Outer",
                                {json::required("items", out, [](const Value& v) {
                                    // The inner lambda supplies the default for read_sample's
                                    // second parameter. A pointer to the function would lose that
                                    // default and need both arguments.
                                    return json::read_list<Sample>(v, [](const Value& e) { return read_sample(e); });
                                })});
    // The bad name sits in the second item, but the message names neither items nor the index.
    EXPECT_EQ(failure(st), "invalid type: integer `1`, expected a string");
}

TEST(JsonEnum, ReadsNamesAndSingleKeyObjects) {
    const std::initializer_list<std::string_view> realm = {"client", "gateway", "device"};
    // The result is the position of the name in the list, so the order of the list is part of the
    // contract: gateway is 1.
    EXPECT_THAT(json::read_enum("gateway", realm), HasValue(1u));
    EXPECT_THAT(json::read_enum(*json::parse(R"({"client": null})"), realm), HasValue(0u));
    struct Case {
        const char* text;
        const char* failure;
    };
    // The checks run in order: the kind of the value, then exactly one key, then the name, then
    // the content. That is why the nope row reports its name and not its content 1. An empty
    // object and one with two keys give the same message, and names are matched with their case.
    const Case cases[] = {
        {R"({"client": 1})", "invalid type: integer `1`, expected unit"},
        {R"({"nope": 1})", "unknown variant `nope`, expected one of `client`, `gateway`, `device`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"client": null, "device": null})", "invalid value: map, expected map with a single key"},
        {"null", "invalid type: null, expected string or map"},
        {R"("Client")", "unknown variant `Client`, expected one of `client`, `gateway`, `device`"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(json::read_enum(*json::parse(c.text), realm)), c.failure) << c.text;
    EXPECT_EQ(failure(json::read_enum("x", {"terminal"})), "unknown variant `x`, expected `terminal`");
}

TEST(JsonEnum, KeptAsideValuesAlsoTakeAnEmptyMapUnderTheKey) {
    const std::initializer_list<std::string_view> scheme = {"bearer"};
    const auto widened = json::UnitForm::null_or_empty_map;
    EXPECT_THAT(json::read_enum(*json::parse(R"({"bearer": {}})"), scheme, widened), HasValue(0u));
    EXPECT_THAT(json::read_enum(*json::parse(R"({"bearer": null})"), scheme, widened), HasValue(0u));
    // Without the widened form only null counts as a unit, so the empty map that was accepted
    // above is refused.
    EXPECT_EQ(failure(json::read_enum(*json::parse(R"({"bearer": {}})"), scheme)), "invalid type: map, expected unit");
    EXPECT_EQ(failure(json::read_enum(*json::parse(R"({"bearer": {"a": 1}})"), scheme, widened)),
              "invalid type: map, expected unit");
    // Widening covers an empty map only; an empty list is still refused.
    EXPECT_EQ(failure(json::read_enum(*json::parse(R"({"bearer": []})"), scheme, widened)),
              "invalid type: sequence, expected unit");
    // The name is still resolved before the content is looked at.
    EXPECT_EQ(failure(json::read_enum(*json::parse(R"({"Bearer": 1})"), scheme, widened)),
              "unknown variant `Bearer`, expected `bearer`");
}

TEST(JsonEnum, SplitsNameAndContentBeforeResolving) {
    const Value light = "light";
    auto bare = json::enum_name(light);
    ASSERT_THAT(bare, HasValue());
    EXPECT_EQ(bare->name, "light");
    // A null content marks the bare string form, as opposed to a key whose value is a JSON null.
    EXPECT_EQ(bare->content, nullptr);
    // Kept in a named variable so that it outlives keyed, whose content pointer is dereferenced
    // further down.
    Value object = *json::parse(R"({"dark": 1})");
    auto keyed = json::enum_name(object);
    ASSERT_THAT(keyed, HasValue());
    EXPECT_EQ(keyed->name, "dark");
    ASSERT_NE(keyed->content, nullptr);
    EXPECT_EQ(*keyed->content, 1);
    const Value array = Value::array();
    EXPECT_EQ(failure(json::enum_name(array)), "invalid type: sequence, expected string or map");
    const std::string_view names[] = {"light", "dark"};
    // The content 1 is wrong for both calls, but dim fails on its name first; only the known name
    // dark gets as far as the content check.
    EXPECT_EQ(failure(json::resolve_enum("dim", keyed->content, names)), "unknown variant `dim`, expected `light` or `dark`");
    EXPECT_EQ(failure(json::resolve_enum("dark", keyed->content, names)), "invalid type: integer `1`, expected unit");
    // With no names to offer, the message still has to say something after "expected".
    EXPECT_EQ(json::unknown_variant("x", {}).message, "unknown variant `x`, expected there are no variants");
}

TEST(JsonUntagged, FirstAlternativeThatReadsWins) {
    auto as_string = [](const Value& v) -> json::Result<std::string> { return json::read_string(v); };
    // Reads a number but returns its text, because the alternatives must all produce the same
    // result type.
    auto as_number = [](const Value& v) -> json::Result<std::string> {
        auto n = json::read_integer<std::uint32_t>(v);
        if (!n) return std::unexpected(n.error());
        return std::to_string(*n);
    };
    // The string reader refuses 7, so the second alternative is tried and gives "7". The order
    // matters only for input that more than one alternative accepts.
    EXPECT_THAT(json::read_untagged<std::string>(7, "Scalar", as_string, as_number), HasValue(std::string("7")));
    EXPECT_THAT(json::read_untagged<std::string>("s", "Scalar", as_string, as_number), HasValue(std::string("s")));
    // The separate reasons of the alternatives are dropped; the caller learns only that none of
    // them matched.
    EXPECT_EQ(failure(json::read_untagged<std::string>(true, "Scalar", as_string, as_number)),
              "data did not match any variant of untagged enum Scalar");
}

// The text reader, as an inventory-style reader uses it: entries in file order, every
// failure with its place.
TEST(JsonTextReader, StepsThroughObjectsAndArrays) {
    json::TextReader r(R"({"b": [1, "x"], "a": {}} )");
    ASSERT_THAT(r.begin_object(), HasValue());
    auto k = r.next_key();
    ASSERT_THAT(k, HasValue());
    // Two layers: the result says whether reading worked, and the optional inside it whether there
    // was another key. Checking only the outer one would miss the end of the object.
    EXPECT_EQ(**k, "b");
    ASSERT_THAT(r.begin_array(), HasValue());
    ASSERT_THAT(r.next_element(), HasValue(true));
    EXPECT_THAT(r.value(), HasValue(Value(1)));
    ASSERT_THAT(r.next_element(), HasValue(true));
    EXPECT_THAT(r.string(), HasValue(std::string("x")));
    // The false also consumes the closing bracket, so the next call can go straight on to the next
    // key without an end_array().
    ASSERT_THAT(r.next_element(), HasValue(false));
    k = r.next_key();
    EXPECT_EQ(**k, "a");
    // Skips over a value and returns its exact text instead of a Value.
    EXPECT_THAT(r.raw_value(), HasValue(std::string_view("{}")));
    k = r.next_key();
    ASSERT_THAT(k, HasValue());
    EXPECT_FALSE(k->has_value());
    // Only white space is left after the closing brace, so end() succeeds.
    EXPECT_THAT(r.end(), HasValue());
}

TEST(JsonTextReader, FailuresCarryTheirPlace) {
    {
        json::TextReader r("[1, 2]");
        // Column 6 is the closing bracket: the place of a wrong kind is the end of the offending
        // value, not its start.
        EXPECT_EQ(failure(r.begin_object()), "invalid type: sequence, expected a map at line 1 column 6");
    }
    {
        json::TextReader r("\n  ");
        EXPECT_EQ(failure(r.begin_object()), "EOF while parsing a value at line 2 column 2");
    }
    {
        json::TextReader r(R"(["d", 1, 2])");
        ASSERT_THAT(r.begin_array(), HasValue());
        ASSERT_THAT(r.next_element(), HasValue(true));
        ASSERT_THAT(r.string(), HasValue());
        ASSERT_THAT(r.next_element(), HasValue(true));
        ASSERT_THAT(r.value(), HasValue());
        // end_array() is for a caller that has taken all the elements it wants. A further element
        // counts as trailing characters, placed at the element itself: the 2 is at column 10.
        EXPECT_EQ(failure(r.end_array()), "trailing characters at line 1 column 10");
    }
    {
        json::TextReader r(R"(["d", 1,])");
        ASSERT_THAT(r.begin_array(), HasValue());
        ASSERT_THAT(r.next_element(), HasValue(true));
        ASSERT_THAT(r.string(), HasValue());
        ASSERT_THAT(r.next_element(), HasValue(true));
        ASSERT_THAT(r.value(), HasValue());
        // A comma followed directly by the bracket gets its own message, placed at the bracket.
        EXPECT_EQ(failure(r.end_array()), "trailing comma at line 1 column 9");
    }
    {
        json::TextReader r(R"({"size": 5})");
        ASSERT_THAT(r.begin_object(), HasValue());
        ASSERT_THAT(r.next_key(), HasValue());
        EXPECT_EQ(failure(r.string()), "invalid type: integer `5`, expected a string at line 1 column 10");
        // error() puts the reader's current place on a message of the caller's own, here still
        // column 10, where the failed read stopped.
        EXPECT_EQ(r.error("duplicate field `size`").text(), "duplicate field `size` at line 1 column 10");
    }
}

TEST(JsonTextReader, RawValueKeepsTheTextAndChecksIt) {
    json::TextReader r(R"(  {"z": 1.50, "a": [ "\u0041" ]} tail)");
    EXPECT_THAT(r.raw_value(), HasValue(std::string_view(R"({"z": 1.50, "a": [ "\u0041" ]})")));
    // Two spaces and 30 characters of value end at column 32; after one more space, tail starts at
    // 34.
    EXPECT_EQ(failure(r.end()), "trailing characters at line 1 column 34");
    json::TextReader bad(R"({"a": [1,]})");
    // The text is checked while it is skipped, so malformed JSON inside a raw value fails here,
    // not later when someone parses it.
    EXPECT_EQ(failure(bad.raw_value()), "trailing comma at line 1 column 10");
}

// An inventory-style reader written on the text reader: entries in file order, unknown
// keys refused before their value, repeated keys refused, array form with trailing checks.
struct Entry {
    std::string sha256;
    std::uint64_t size = 0;
};

// Steps through the outer object one path at a time and accepts each entry as an object with named
// fields or as a two-element array. Failures that come from the reader already have a place and
// are passed on as they are; messages made here, or by the Value readers, go through r.error() to
// get one. The first failure ends the read and drops the entries gathered so far.
json::Result<std::map<std::string, Entry>> read_entries(std::string_view text) {
    json::TextReader r(text);
    std::map<std::string, Entry> out;
    if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
    for (;;) {
        auto path = r.next_key();
        if (!path) return std::unexpected(path.error());
        // An empty optional is the end of the outer object, not a failure.
        if (!*path) break;
        Entry e;
        // Looks at the next character without consuming it, since begin_object() and begin_array()
        // must still read the bracket themselves.
        auto c = r.peek();
        if (c == '{') {
            if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
            // Presence is tracked separately because an empty sha256 or a size of 0 can also be
            // read from the text and would look the same as a missing field.
            bool has_sha = false, has_size = false;
            for (;;) {
                auto k = r.next_key();
                if (!k) return std::unexpected(k.error());
                if (!*k) break;
                if (**k == "sha256") {
                    // Tested before the value is read, so the place is just behind the repeated
                    // key and a bad second value is not reached.
                    if (has_sha) return std::unexpected(r.error("duplicate field `sha256`"));
                    auto v = r.string();
                    if (!v) return std::unexpected(v.error());
                    e.sha256 = *v;
                    has_sha = true;
                } else if (**k == "size") {
                    if (has_size) return std::unexpected(r.error("duplicate field `size`"));
                    auto v = r.value();
                    if (!v) return std::unexpected(v.error());
                    auto n = json::read_integer<std::uint64_t>(*v);
                    // read_integer sees only a Value and knows no position, so its bare message is
                    // given the reader's place here.
                    if (!n) return std::unexpected(r.error(n.error().message));
                    e.size = *n;
                    has_size = true;
                } else {
                    // Returns without reading the value, so a malformed value under an unknown key
                    // does not change the message.
                    return std::unexpected(r.error("unknown field `" + **k + "`, expected `sha256` or `size`"));
                }
            }
            // Checked once the closing brace has been consumed, so the place is that brace. When
            // both fields are missing, sha256 is the one reported.
            if (!has_sha) return std::unexpected(r.error("missing field `sha256`"));
            if (!has_size) return std::unexpected(r.error("missing field `size`"));
        } else if (c == '[') {
            if (auto s = r.begin_array(); !s) return std::unexpected(s.error());
            // In array form the position decides the field: sha256 first, then size.
            // next_element() must come before each read, as it steps over the comma and tells a
            // short array from a full one.
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return std::unexpected(r.error("invalid length 0, expected struct InventoryFile with 2 elements"));
            auto sha = r.string();
            if (!sha) return std::unexpected(sha.error());
            e.sha256 = *sha;
            more = r.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return std::unexpected(r.error("invalid length 1, expected struct InventoryFile with 2 elements"));
            auto v = r.value();
            if (!v) return std::unexpected(v.error());
            auto n = json::read_integer<std::uint64_t>(*v);
            if (!n) return std::unexpected(r.error(n.error().message));
            e.size = *n;
            // Requires the bracket right after the size, which refuses a third element or a
            // trailing comma.
            if (auto s = r.end_array(); !s) return std::unexpected(s.error());
        } else {
            // The value is read in full because the message describes it, as in "integer `5`"; the
            // place is then its last character.
            auto v = r.value();
            if (!v) return std::unexpected(v.error());
            return std::unexpected(r.error(json::invalid_type(*v, "struct InventoryFile").message));
        }
        // A repeated path replaces the earlier entry, while a repeated field inside an entry is
        // refused. The moves leave path and e empty of use, and both are made anew in the next
        // round.
        out.insert_or_assign(std::move(**path), std::move(e));
    }
    return out;
}

TEST(JsonTextReader, ServesAnEntryByEntryReader) {
    // The path b.js appears twice in different forms. The later array entry wins, so there are two
    // entries in all and its sha256 is z.
    auto ok = read_entries(R"({"b.js": {"size": 2, "sha256": "x"}, "a.js": ["y", 18446744073709551615], "b.js": ["z", 1]})");
    ASSERT_THAT(ok, HasValue());
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ(ok->begin()->first, "a.js");
    EXPECT_EQ(ok->at("a.js").size, 18446744073709551615ULL);
    EXPECT_EQ(ok->at("b.js").sha256, "z");

    struct Case {
        const char* text;
        const char* failure;
    };
    // The columns show how far the reader had got. next_key() also consumes the colon, so a
    // duplicate or unknown key is placed there: column 31 is the colon after the second sha256. A
    // wrong value is placed at its last character: -1 fills columns 31 and 32 and is reported at
    // 32. A missing field is placed at the entry's closing brace, and a surplus array element at
    // its first character.
    const Case cases[] = {
        {R"({"a": {"sha256": "x", "sha256": "y"}})", "duplicate field `sha256` at line 1 column 31"},
        {R"({"a": {"sha256": "x"}})", "missing field `size` at line 1 column 21"},
        // Refused as soon as the key is read, before its value.
        {R"({"a": {"mode": {"deep": [}}})", "unknown field `mode`, expected `sha256` or `size` at line 1 column 14"},
        {R"({"a": {"size" 1}})", "expected `:` at line 1 column 15"},
        {R"({"a": ["x", 1, 2]})", "trailing characters at line 1 column 16"},
        {R"({"a": ["x", 1,]})", "trailing comma at line 1 column 15"},
        {R"({"a": []})", "invalid length 0, expected struct InventoryFile with 2 elements at line 1 column 8"},
        {R"({"a": ["x"]})", "invalid length 1, expected struct InventoryFile with 2 elements at line 1 column 11"},
        {R"({"a": {"sha256": "x", "size": -1}})", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
        {R"({"a": {"sha256": "x", "size": 1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
        {R"({"a": {"sha256": "x", "size": "12"}})", "invalid type: string \"12\", expected u64 at line 1 column 34"},
        {R"({"a": 5})", "invalid type: integer `5`, expected struct InventoryFile at line 1 column 7"},
        {R"([])", "invalid type: sequence, expected a map at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"a": {"sha256": "x", "size": 1},})", "trailing comma at line 1 column 34"},
        {R"({"a" {})", "expected `:` at line 1 column 6"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(read_entries(c.text)), c.failure) << c.text;
}

}  // namespace
