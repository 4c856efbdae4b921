// The pieces of linking that need no daemon: the daemon's account state and link start
// as read from its answers, the label "hello" gives, the mapping of gateway failures, the
// rest of a failed key, and the real time limits.
#include "machines/auto_link.hpp"
#include "machines/link.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using machines::GatewayAccount;
using machines::LinkError;

// A text that is wrongly accepted gives "read", which matches no expected error, so the refusal
// test fails with a clear difference.
std::string failure_of(const char* text) {
    auto read = machines::parse_gateway_account(text);
    return read ? std::string("read") : read.error().text();
}

TEST(GatewayAccount, ReadsObjectsAndPositionsWithDefaults) {
    // The answer may be an object or an array whose places are linked, users, site_origin, pending
    // and last_error. Fields left out, or places missing at the end, take their defaults.
    struct Case {
        const char* text;
        bool linked;
        std::vector<std::string> users;
        std::optional<std::string> site_origin;
        bool pending;
        std::optional<std::string> last_error;
    };
    // A user may also be given by position, so ["u2"] is the user with id u2. In the last case the
    // fourth place holds an empty array, which is not null and therefore counts as pending.
    const Case cases[] = {
        {R"({"linked": false})", false, {}, std::nullopt, false, std::nullopt},
        {R"({"linked": true, "users": [{"id": "u1", "name": "x"}, ["u2"]], "site_origin": "https://s.example",
             "extra": 1})",
         true, {"u1", "u2"}, "https://s.example", false, std::nullopt},
        // "pending" is any value; only null means none.
        {R"({"linked": false, "pending": null, "last_error": null, "site_origin": null})", false, {}, std::nullopt, false,
         std::nullopt},
        {R"({"linked": false, "pending": {"user_code": "X"}, "last_error": "denied"})", false, {}, std::nullopt, true, "denied"},
        {R"({"linked": false, "pending": 0})", false, {}, std::nullopt, true, std::nullopt},
        {R"({"linked": false, "pending": false})", false, {}, std::nullopt, true, std::nullopt},
        {R"([true])", true, {}, std::nullopt, false, std::nullopt},
        {R"([false, [{"id": "u1"}], "https://s.example", [], "boom"])", false, {"u1"}, "https://s.example", true, "boom"},
    };
    for (const Case& c : cases) {
        auto read = machines::parse_gateway_account(c.text);
        // Asserted and not just expected, because the lines below dereference the result.
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text();
        EXPECT_EQ(read->linked, c.linked) << c.text;
        std::vector<std::string> ids;
        for (const auto& u : read->users) ids.push_back(u.id);
        EXPECT_EQ(ids, c.users) << c.text;
        EXPECT_EQ(read->site_origin, c.site_origin) << c.text;
        // Only the presence is compared, since the value of "pending" may be anything: even 0 and
        // false count as a link under way.
        EXPECT_EQ(read->pending.has_value(), c.pending) << c.text;
        EXPECT_EQ(read->last_error, c.last_error) << c.text;
    }
}

TEST(GatewayAccount, RefusesMalformedAnswersWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and point at the closing quote of the repeated key. With the blanks
    // here the second "linked" fills 18 to 25, hence 25; the inner "id" fills 40 to 43. "users"
    // may be left out but not be null, unlike site_origin, pending and last_error.
    const Case cases[] = {
        {R"({})", "missing field `linked`"},
        {R"({"users": []})", "missing field `linked`"},
        {R"({"linked": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"linked": true, "linked": false})", "duplicate field `linked` at line 1 column 25"},
        // A key given twice deep inside is malformed too, and so is a user without a
        // string id.
        {R"({"linked": true, "users": [{"id": "a", "id": "b"}]})", "duplicate field `id` at line 1 column 43"},
        {R"({"linked": true, "users": [{"id": 5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"linked": true, "users": [{}]})", "missing field `id`"},
        {R"({"linked": true, "users": null})", "invalid type: null, expected a sequence"},
        {R"([])", "invalid length 0, expected struct GatewayAccount with 5 elements"},
        {R"([false, [], null, null, null, 1])", "invalid length 6, expected fewer elements in array"},
        {R"("linked")", "invalid type: string \"linked\", expected struct GatewayAccount"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_of(c.text), c.error) << c.text;
}

TEST(GatewayAccount, LinkedToNeedsTheFlagAndTheUser) {
    GatewayAccount a{true, {{"u1"}, {"u2"}}, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_TRUE(a.linked_to("u2"));
    EXPECT_FALSE(a.linked_to("u3"));
    // u1 is still in the list, so this shows that the flag alone is enough to refuse: a leftover
    // user does not count as linked.
    a.linked = false;
    EXPECT_FALSE(a.linked_to("u1"));
}

TEST(LinkStarted, NeedsAStringUserCode) {
    // An unknown key is passed over, and the next line reads the same struct from an array by
    // position.
    EXPECT_EQ(machines::parse_link_started(R"({"user_code": "ABCD-EFGH", "x": 1})")->user_code, "ABCD-EFGH");
    EXPECT_EQ(machines::parse_link_started(R"(["C"])")->user_code, "C");
    EXPECT_EQ(machines::parse_link_started(R"({"code": "C"})").error().text(), "missing field `user_code`");
    // The second key fills columns 20 to 30, so the error points at its closing quote.
    EXPECT_EQ(machines::parse_link_started(R"({"user_code": "a", "user_code": "b"})").error().text(),
              "duplicate field `user_code` at line 1 column 30");
}

TEST(HostLabel, TrimsAndDropsOneLocalSuffix) {
    struct Case {
        nlohmann::json result;
        std::optional<std::string> label;
    };
    // Blanks go first, including U+3000 and the no-break space, then one ".local" in exactly this
    // case. What is left must be neither empty nor "unknown": "unknown.local" gives no label
    // because the suffix goes before that comparison, while "Unknown" is kept because case counts.
    const Case cases[] = {
        {{{"host", " mybox.local "}}, "mybox"},
        {{{"host", "\u3000\tmybox.local\u00a0"}}, "mybox"},
        {{{"host", "a.local.local"}}, "a.local"},
        {{{"host", "mybox.LOCAL"}}, "mybox.LOCAL"},
        {{{"host", "desk"}}, "desk"},
        {{{"host", "unknown"}}, std::nullopt},
        {{{"host", "unknown.local"}}, std::nullopt},
        {{{"host", " Unknown "}}, "Unknown"},
        {{{"host", ".local"}}, std::nullopt},
        {{{"host", "   "}}, std::nullopt},
        {{{"host", 5}}, std::nullopt},
        {{{"name", "box"}}, std::nullopt},
        {nlohmann::json::array({"box"}), std::nullopt},
        {"box", std::nullopt},
    };
    // The whole "hello" result is passed in, so an array, a plain string or a host that is not
    // text must give no label and not throw.
    for (const Case& c : cases) EXPECT_EQ(machines::label_of_hello(c.result), c.label) << c.result.dump();
}

TEST(GatewayFailure, MapsEachKind) {
    using gateway::GatewayError;
    struct Case {
        GatewayError error;
        LinkError expected;
    };
    // Only the code -32601 and the version gate, with or without known versions, mean too old.
    // Another daemon error keeps its bare message, such as "the site said no", while the remaining
    // kinds carry their full text with its prefix.
    const Case cases[] = {
        {GatewayError::rpc(-32601, "method not found"), LinkError::too_old()},
        {GatewayError::incompatible("0.0.1", "0.1.10"), LinkError::too_old()},
        {GatewayError::incompatible(std::nullopt, std::nullopt), LinkError::too_old()},
        {GatewayError::rpc(-32000, "the site said no"), LinkError::failed("the site said no")},
        {GatewayError::cancelled(), LinkError::failed("request cancelled")},
        {GatewayError::not_connected("m"), LinkError::failed("not connected to host `m`")},
        {GatewayError::transport("broken pipe"), LinkError::failed("transport error: broken pipe")},
        {GatewayError::protocol_mismatch(1, 2), LinkError::failed("protocol mismatch: client speaks 1, gateway speaks 2")},
        {GatewayError::timeout("m", 8000), LinkError::failed("request to host `m` timed out after 8000ms")},
    };
    for (const Case& c : cases) EXPECT_EQ(machines::gateway_failure(c.error), c.expected) << c.error.text();
}

TEST(LinkError, MessagesAreTheTooOldTextOrTheCarriedOne) {
    // The too-old error carries no text of its own, so its message is fixed; the other two hand
    // back exactly what they were given.
    EXPECT_EQ(LinkError::too_old().message(), "This machine's gateway is too old to link to an account; update it first");
    EXPECT_EQ(LinkError::not_possible("no").message(), "no");
    EXPECT_EQ(LinkError::failed("later").message(), "later");
}

TEST(StillResting, CountsWholeSecondsAndAnEarlierClockAsResting) {
    // Starting 10,000 s after the clock's zero keeps every case in positive time: the earliest,
    // 1000 s before the failure, still lies at 9000 s.
    const auto t0 = std::chrono::steady_clock::time_point{} + 10'000s;
    struct Case {
        std::chrono::steady_clock::duration since;
        bool resting;
    };
    // The rest is 600 s. At 599,999 ms only 599 whole seconds have passed, so the key still rests;
    // at 600 s it is free again. Times before the failure count as resting, so a clock that reads
    // earlier cannot end the rest.
    const Case cases[] = {
        {0s, true},
        {599s, true},
        {599'999ms, true},  // 599 whole seconds
        {600s, false},
        {601s, false},
        {-1ms, true},       // a clock that reads earlier than the failure
        {-1000s, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(machines::still_resting(t0, t0 + c.since, 600s), c.resting)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.since).count();
}

TEST(LinkTiming, TheRealLimits) {
    // A default Timing is what runs when nobody passes another one. The integration tests shorten
    // all three values to 50 ms, 400 ms and 1 s, so a changed default would only show here. The 30
    // s also appear as fixed words in the give-up message.
    machines::Timing t;
    EXPECT_EQ(t.link_poll, 1s);
    EXPECT_EQ(t.link_confirm, 30s);
    EXPECT_EQ(t.link_retry, 600s);
}

} // namespace
