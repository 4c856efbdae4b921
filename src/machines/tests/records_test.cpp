// The three machine record readers: object and positional forms, defaults, refused
// values with the reader's texts, and the site answer document.
#include "machines/records.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = core::json;
using machines::AccountMachine;
using machines::GatewayAccountUser;
using machines::WireMachine;

// Pins down what the record readers accept and the exact text of each refusal listed here. Two
// helpers carry the table tests: one parses a text and returns the reader's error, the other
// parses it and returns the record. Both split JSON parsing from record reading, so a bad test
// text is reported apart from a reader's refusal. The site answer goes through parse_wire_machines
// instead, which takes raw text and so can also report syntax errors, repeated keys and positions.
template <class T>
std::string failure(const char* text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    auto read = json::read<T>(*value);
    // A text that was read against expectation gives "read", which matches no expected error, so
    // the case fails with a clear message.
    return read ? std::string("read") : read.error().text();
}

// Returns the record read from the text. A refusal is reported together with the reader's own
// error text, so the failing case explains itself.
template <class T>
T read_ok(const char* text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    auto read = json::read<T>(*value);
    EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().text());
    // A refused text yields a default record, so the caller's comparison still runs and the
    // remaining cases of the table are reached.
    return read ? *read : T{};
}

TEST(WireMachine, ReadsObjectsAndArraysWithDefaults) {
    struct Case {
        const char* text;
        WireMachine expected;
    };
    // Only the id is required. In the array form the members stand in the order id, label, relays,
    // online, last_seen_at_ms, and the array may stop early: ["k1"] leaves the other four at their
    // defaults. The time is signed, so -5 is kept, and INT64_MAX is the largest value that fits.
    const Case cases[] = {
        {R"({"id": "k1"})", {"k1", std::nullopt, {}, false, std::nullopt}},
        {R"({"id": "k1", "label": null})", {"k1", std::nullopt, {}, false, std::nullopt}},
        {R"({"id": "k1", "label": "Box", "relays": ["r1", "r2"], "online": true, "last_seen_at_ms": -5})",
         {"k1", "Box", {"r1", "r2"}, true, -5}},
        {R"({"id": "k1", "last_seen_at_ms": null, "extra": {"x": [1]}})", {"k1", std::nullopt, {}, false, std::nullopt}},
        // camelCase is not read: it is an unknown key like any other.
        {R"({"id": "k1", "lastSeenAtMs": 7})", {"k1", std::nullopt, {}, false, std::nullopt}},
        {R"(["k1"])", {"k1", std::nullopt, {}, false, std::nullopt}},
        {R"(["k1", "Box", ["r1"], true])", {"k1", "Box", {"r1"}, true, std::nullopt}},
        {R"(["k1", null, [], false, 9223372036854775807])", {"k1", std::nullopt, {}, false, INT64_MAX}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_ok<WireMachine>(c.text), c.expected) << c.text;
}

TEST(WireMachine, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Null stands for "absent" in the label and the last seen time, but relays and online refuse
    // it although they may be left out. 9223372036854775808 is one more than INT64_MAX, so it is
    // refused as a value out of range, while 1.5 is refused for its type. An empty array lacks the
    // id, and a sixth element is refused, not ignored.
    const Case cases[] = {
        {R"({"label": "x"})", "missing field `id`"},
        {R"({"id": "k1", "label": null, "relays": null})", "invalid type: null, expected a sequence"},
        {R"({"id": "k1", "online": null})", "invalid type: null, expected a boolean"},
        {R"({"id": "k1", "online": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"id": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"id": "k1", "relays": [1]})", "invalid type: integer `1`, expected a string"},
        {R"({"id": "k1", "last_seen_at_ms": 1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"id": "k1", "last_seen_at_ms": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"[]", "invalid length 0, expected struct WireMachine with 5 elements"},
        {R"(["k1", null, [], false, null, 1])", "invalid length 6, expected fewer elements in array"},
        {R"("k1")", "invalid type: string \"k1\", expected struct WireMachine"},
        {"null", "invalid type: null, expected struct WireMachine"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure<WireMachine>(c.text), c.error) << c.text;
}

TEST(AccountMachine, ReadsBothFormsAndNeedsEveryMemberButTheLastSeenTime) {
    // The last seen time is left out of the object form below and written as null in the array
    // form; both must give this same record.
    const AccountMachine plain{"k1", "p2p:k1", "Box", {}, false, std::nullopt};
    EXPECT_EQ(read_ok<AccountMachine>(R"({"id": "k1", "host_id": "p2p:k1", "label": "Box", "relays": [], "online": false})"),
              plain);
    EXPECT_EQ(read_ok<AccountMachine>(R"(["k1", "p2p:k1", "Box", [], false, null])"), plain);
    EXPECT_EQ(read_ok<AccountMachine>(R"(["k1", "p2p:k1", "Box", ["r"], true, 12])"),
              (AccountMachine{"k1", "p2p:k1", "Box", {"r"}, true, 12}));

    struct Case {
        const char* text;
        const char* error;
    };
    // Unlike WireMachine, the array form has no defaults here: five elements are refused even
    // though the missing sixth is the optional time. When several members are missing, as in the
    // case with nothing but host_id, the error names the first one in member order, the id.
    const Case cases[] = {
        {R"({"id": "k1", "host_id": "p2p:k1", "relays": [], "online": false})", "missing field `label`"},
        {R"({"id": "k1", "host_id": "p2p:k1", "label": "Box", "relays": []})", "missing field `online`"},
        {R"({"host_id": "p2p:k1"})", "missing field `id`"},
        {R"({"id": "k1", "host_id": "p2p:k1", "label": "Box", "relays": [], "online": false, "last_seen_at_ms": 1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"(["k1", "p2p:k1", "Box", [], false])", "invalid length 5, expected struct AccountMachine with 6 elements"},
        {R"(["k1", "p2p:k1"])", "invalid length 2, expected struct AccountMachine with 6 elements"},
        {R"(["k1", "p2p:k1", "Box", [], false, null, 0])", "invalid length 7, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct AccountMachine"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure<AccountMachine>(c.text), c.error) << c.text;
}

TEST(GatewayAccountUser, ReadsTheIdAndSkipsTheRest) {
    EXPECT_EQ(read_ok<GatewayAccountUser>(R"({"id": "u1", "role": "owner"})"), GatewayAccountUser{"u1"});
    EXPECT_EQ(read_ok<GatewayAccountUser>(R"(["u1"])"), GatewayAccountUser{"u1"});
    struct Case {
        const char* text;
        const char* error;
    };
    // Keys are matched by case, so "ID" is an unknown key and the id counts as missing. Unknown
    // keys are skipped in an object, but an extra array element is refused.
    const Case cases[] = {
        {R"({"ID": "u1"})", "missing field `id`"},
        {R"({"id": 1})", "invalid type: integer `1`, expected a string"},
        {"[]", "invalid length 0, expected struct GatewayAccountUser with 1 element"},
        {R"(["u1", "u2"])", "invalid length 2, expected fewer elements in array"},
        {"7", "invalid type: integer `7`, expected struct GatewayAccountUser"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure<GatewayAccountUser>(c.text), c.error) << c.text;

    // One bad element fails the whole list.
    auto users = json::parse(R"([{"id": "u1"}, {"name": "x"}])");
    ASSERT_TRUE(users.has_value());
    auto read = machines::read_gateway_account_users(*users);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), "missing field `id`");
}

TEST(WireMachines, TheSiteAnswerNeedsItsListAndStrictJson) {
    // White space around the document is allowed, an unknown member is skipped, and one list may
    // mix machines in object and array form.
    auto ok = machines::parse_wire_machines(" {\"machines\": [{\"id\": \"k1\"}, [\"k2\"]], \"next\": null}\r\n\t");
    ASSERT_TRUE(ok.has_value());
    ASSERT_EQ(ok->machines.size(), 2u);
    EXPECT_EQ(ok->machines[1].id, "k2");
    // The brackets are, from the outside in, the answer, its machines list and one machine with
    // just an id.
    auto positional = machines::parse_wire_machines(R"([[["k1"]]])");
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->machines.size(), 1u);

    struct Case {
        const char* text;
        const char* error;
    };
    // The repeated keys must be caught while the text is parsed. The column is that of the second
    // key's closing quote: in the first such case that key fills columns 18 to 27, hence 27.
    // Trailing text is reported at its first character that is not white space, and empty input at
    // column 0.
    const Case cases[] = {
        {"{}", "missing field `machines`"},
        {R"({"items": []})", "missing field `machines`"},
        {R"({"machines": [], "machines": []})", "duplicate field `machines` at line 1 column 27"},
        {R"({"machines": [{"id": "a", "id": "b"}]})", "duplicate field `id` at line 1 column 30"},
        {R"({"machines": []} x)", "trailing characters at line 1 column 18"},
        {"<html>502</html>", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        auto r = machines::parse_wire_machines(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

} // namespace
