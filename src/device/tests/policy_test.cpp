// The caller policy's tables: classification, the device hop, summaries and URL checks.
#include "device/policy.hpp"

#include <gtest/gtest.h>

namespace device {
namespace {

using core::json::Value;

// Runs the caller policy's functions over literal inputs and compares their whole results.
// classify reads an identity into a kind of caller, with_device_hop builds the identity that a
// device command passes on, summarize_args shortens arguments to one line of text, and
// check_https_url accepts a URL or gives the reason against it. The functions are tested apart
// from each other and share no state, so a table row can be added or changed alone. The parse
// helper dereferences its result unchecked, so the literals given to it must be valid JSON.
Value parse(const char* text) { return *core::json::parse(text); }

TEST(CallerPolicy, ClassifiesByOriginAndHops) {
    struct Case {
        const char* identity;
        // Caller values are compared whole, so a row fixes both the kind and, for an OtherCaller,
        // its origin, description, gateway, workspace and session.
        Caller expected;
    };
    // The origin picks the description, and the hops can then demote the user: a worker hop leaves
    // a UserCaller, while a gateway hop, a frame hop or an entry that is no object makes it an
    // OtherCaller. A delegation that is not a list counts as no hops. Values of the wrong type are
    // treated as absent, so the peer 3 shows as "?" and the gateway 1 stays empty.
    const Case cases[] = {
        {"5", OtherCaller{"", "an unknown caller ()", {}, {}, {}}},
        {"{}", OtherCaller{"", "an unknown caller ()", {}, {}, {}}},
        {R"({"root": {"origin": "user_admin"}})", UserCaller{}},
        {R"({"root": {"origin": "user_admin"}, "delegation": [{"plugin": "a.b", "realm": "worker"}]})", UserCaller{}},
        {R"({"root": {"origin": "user_admin"}, "delegation": "not a list"})", UserCaller{}},
        {R"({"root": {"origin": "user_admin"}, "delegation": [{"plugin": "a.b", "realm": "gateway"}]})",
         OtherCaller{"user_admin", "you, through a gateway plugin", {}, {}, {}}},
        {R"({"root": {"origin": "user_admin"}, "delegation": [{"plugin": "x.y", "realm": "frame"}]})",
         OtherCaller{"user_admin", "you, through a gateway plugin", {}, {}, {}}},
        {R"({"root": {"origin": "user_admin"}, "delegation": [7]})",
         OtherCaller{"user_admin", "you, through a gateway plugin", {}, {}, {}}},
        {R"({"root": {"origin": "plugin", "plugin": "a.b"}, "delegation": [{"plugin": "a.b", "realm": "device"}]})",
         SamePluginCaller{}},
        {R"({"root": {"origin": "plugin", "plugin": "x.y"}})", OtherCaller{"plugin", "the plugin x.y", {}, {}, {}}},
        {R"({"root": {"origin": "plugin"}})", OtherCaller{"plugin", "the plugin ?", {}, {}, {}}},
        {R"({"root": {"origin": "agent"}})", OtherCaller{"agent", "an agent", {}, {}, {}}},
        {R"({"root": {"origin": "agent", "agentId": "ag-1"}})", OtherCaller{"agent", "an agent (ag-1)", {}, {}, {}}},
        {R"({"root": {"origin": "collab", "peer": 3}})", OtherCaller{"collab", "a linked machine (?)", {}, {}, {}}},
        {R"({"root": {"origin": "collab", "peer": "m-2"}})", OtherCaller{"collab", "a linked machine (m-2)", {}, {}, {}}},
        {R"({"root": {"origin": "external_link"}})", OtherCaller{"external_link", "a link from outside the app", {}, {}, {}}},
        {R"({"root": {"origin": "unverified_local"}})",
         OtherCaller{"unverified_local", "an unverified local connection", {}, {}, {}}},
        {R"({"root": {"origin": "robot"}})", OtherCaller{"robot", "an unknown caller (robot)", {}, {}, {}}},
        {R"({"root": {"origin": "agent"}, "source": {"gateway": "gw-1", "workspace": {"workspaceId": "ws"},
             "session": {"sessionId": "s"}}})",
         OtherCaller{"agent", "an agent", "gw-1", "ws", "s"}},
        {R"({"root": {"origin": "agent"}, "source": {"gateway": 1, "workspace": "ws", "session": {"sessionId": 2}}})",
         OtherCaller{"agent", "an agent", {}, {}, {}}},
    };
    // The second argument is the plugin that the root is compared with: a root plugin "a.b" gives
    // a SamePluginCaller, "x.y" an OtherCaller.
    for (const auto& c : cases) EXPECT_EQ(policy::classify(parse(c.identity), "a.b"), c.expected) << c.identity;
}

TEST(CallerPolicy, DeviceHopIsAppendedAndTargetReplaced) {
    const Value identity = parse(R"({"root": {"origin": "agent"}, "delegation": [{"plugin": "x"}], "target": {"a": 1}})");
    Value out = policy::with_device_hop(identity, "a.b", "d1", 7, "dev-1");
    // The new hop goes last, after the existing ones, and the old target is dropped whole, not
    // merged: "a" is gone from it. The dump lists keys in sorted order, so the expected text does
    // too.
    EXPECT_EQ(out.dump(), R"({"delegation":[{"plugin":"x"},{"digest":"d1","generation":7,"plugin":"a.b","realm":"device",)"
                          R"("via":"command"}],"root":{"origin":"agent"},"target":{"device":"dev-1"}})");
    // The caller's own identity must stay as it was, since the hop is added to a copy.
    EXPECT_EQ(identity["target"], parse(R"({"a": 1})"));

    // A delegation that is not a list can't be appended to, so it is replaced by a list holding
    // just the new hop.
    Value replaced = policy::with_device_hop(parse(R"({"delegation": "x"})"), "a.b", "d", 0, "dev-2");
    ASSERT_TRUE(replaced["delegation"].is_array());
    EXPECT_EQ(replaced["delegation"].size(), 1u);
    EXPECT_EQ(replaced["delegation"][0]["realm"], "device");
}

TEST(CallerPolicy, SummariesAreCutAt300ScalarValues) {
    EXPECT_EQ(policy::summarize_args(Value()), "");
    EXPECT_EQ(policy::summarize_args(Value::object()), "");
    // Null and an empty object count as no arguments and give no text, but an empty array is still
    // shown.
    EXPECT_EQ(policy::summarize_args(Value::array()), "[]");
    EXPECT_EQ(policy::summarize_args(parse(R"({"b": 1, "a": [true, null]})")), R"({"a":[true,null],"b":1})");
    std::string s299(299, 'x');
    // With its two quotes the JSON has 301 characters. The first 300, the opening quote and 299
    // letters, are kept and the ellipsis is added on top.
    EXPECT_EQ(policy::summarize_args(Value(s299)), "\"" + s299 + "\u2026");
    std::string s298(298, 'x');
    // 298 letters and two quotes make exactly 300, which is not cut.
    EXPECT_EQ(policy::summarize_args(Value(s298)), "\"" + s298 + "\"");
    // Cut by scalar values: 300 two-byte letters fill the summary with 299 after the quote.
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(policy::summarize_args(Value(wide)), "\"" + wide.substr(0, 299 * 2) + "\u2026");
}

TEST(CallerPolicy, HttpsUrlChecks) {
    struct Case {
        std::string url;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"https://example.com", {}},
        {"https://example.com:8443/path?q=1#f", {}},
        {"https://[::1]/x", {}},
        {"https://[::1]:443", {}},
        {"https://example.com:", {}},
        {"https://" + std::string(2048 - 8, 'a'), {}},
        {"https://" + std::string(2049 - 8, 'a'), "the URL is longer than 2048 characters"},
        {"https://exa mple.com", "the URL contains whitespace or control characters"},
        {"https://example.com/\xC2\xA0", "the URL contains whitespace or control characters"},
        {"https://example.com/\x7F", "the URL contains whitespace or control characters"},
        {"https://example.com/\xC2\x85", "the URL contains whitespace or control characters"},
        {"http://example.com", "only https:// URLs can be opened"},
        {"HTTPS://example.com", "only https:// URLs can be opened"},
        {"https://", "the URL needs a host and may not carry a user name or password"},
        {"https:///path", "the URL needs a host and may not carry a user name or password"},
        {"https://user:pw@example.com", "the URL needs a host and may not carry a user name or password"},
        {"https://:443", "\"\" is not a host name"},
        {"https://ex_ample.com", "\"ex_ample.com\" is not a host name"},
        {"https://b\xC3\xA9.com", "\"b\xC3\xA9.com\" is not a host name"},
        {"https://a\"b.com", "\"a\\\"b.com\" is not a host name"},
    };
    for (const auto& c : cases) {
        auto r = policy::check_https_url(c.url);
        if (c.refusal) {
            // This has to stop the test, because reading error() from a result that holds a value
            // is undefined.
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), *c.refusal) << c.url;
        } else {
            EXPECT_TRUE(r) << c.url << ": " << r.error();
        }
    }
    // Characters count in bytes of UTF-8.
    std::string wide = "https://a.b/";
    while (wide.size() + 2 <= 2048) wide += "\xC3\xA9";
    // The prefix is 12 bytes, and 1018 two-byte letters bring it to exactly 2048. The next letter
    // makes 2050 bytes and is refused, though that is only 1031 characters.
    EXPECT_TRUE(policy::check_https_url(wide));
    wide += "\xC3\xA9";
    EXPECT_EQ(policy::check_https_url(wide).error(), "the URL is longer than 2048 characters");
}

} // namespace
} // namespace device
