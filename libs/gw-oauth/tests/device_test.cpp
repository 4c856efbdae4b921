// The device-grant readers over tables of replies: error objects and bare statuses,
// defaults, the page and code checks, JSON and form token bodies, and the clean-up of
// provider texts.
#include "gw_oauth/device.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using oauth::DeviceAuthorization;
using oauth::TokenError;
using oauth::TokenResponse;
using Kind = oauth::TokenError::Kind;

// Feeds literal status and body pairs to the device-authorization and token readers, and literal
// texts to safe, and compares what comes back with the expected value or error. Refused replies
// sit in two tables whose rows are run through a parameterised test, the device table also holding
// some accepted ones; the plain tests check the decoded fields of accepted replies. A row carries
// its whole input and expectation, so the cases share no state and may run in any order. A row's
// name becomes part of the test's name, so it must be unique within its table and hold no spaces
// or punctuation.
struct DeviceCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string error;  // empty: accepted
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failing row
// shows its name instead of a dump of the struct's bytes. It has to stay in the namespace of the
// struct.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DeviceReply : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceReply, FailsWithItsText) {
    const auto& c = GetParam();
    auto got = oauth::parse_device_authorization(c.status, c.body);
    if (c.error.empty()) {
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a value.
        EXPECT_TRUE(got.has_value()) << got.error();
    } else {
        // An ASSERT, because the next line reads error(), which is valid only when there is no
        // value.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
}

// Two members without the surrounding braces: a row puts "{" in front and continues with a comma
// and further members. DuplicateKey relies on this by adding a second user_code.
const std::string k_code = R"("device_code":"dc","user_code":"ABCD-EFGH")";

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceReply,
    ::testing::Values(
        DeviceCase{"ErrorObject", 400, R"({"error":"invalid_client","error_description":"no"})",
                   "the device endpoint said invalid_client"},
        DeviceCase{"ErrorCodeIsCleaned", 400, "{\"error\":\"bad\\u0007\\nthing\"}", "the device endpoint said badthing"},
        DeviceCase{"HtmlErrorPage", 502, "<html>Bad gateway</html>", "the device endpoint answered HTTP 502"},
        DeviceCase{"ErrorWithoutCode", 500, R"({"error_description":"x"})", "the device endpoint answered HTTP 500"},
        DeviceCase{"NotJson", 200, "device_code=dc", "the device endpoint answered something else"},
        DeviceCase{"MissingUserCode", 200, R"({"device_code":"dc","verification_uri":"https://a.example/d"})",
                   "the device endpoint answered something else"},
        DeviceCase{"DuplicateKey", 200, "{" + k_code + R"(,"user_code":"X","verification_uri":"https://a.example/d"})",
                   "the device endpoint answered something else"},
        DeviceCase{"NegativeInterval", 200, "{" + k_code + R"(,"verification_uri":"https://a.example/d","interval":-1})",
                   "the device endpoint answered something else"},
        DeviceCase{"NullExpiry", 200, "{" + k_code + R"(,"verification_uri":"https://a.example/d","expires_in":null})",
                   "the device endpoint answered something else"},
        DeviceCase{"TrailingText", 200, "{" + k_code + R"(,"verification_uri":"https://a.example/d"} x)",
                   "the device endpoint answered something else"},
        DeviceCase{"EmptyUserCode", 200, R"({"device_code":"dc","user_code":"","verification_uri":"https://a.example/d"})",
                   "the device endpoint answered an unusable code or page"},
        DeviceCase{"LongUserCode", 200,
                   R"({"device_code":"dc","user_code":")" + std::string(65, 'A') + R"(","verification_uri":"https://a.example/d"})",
                   "the device endpoint answered an unusable code or page"},
        DeviceCase{"LongestUserCode", 200,
                   R"({"device_code":"dc","user_code":")" + std::string(64, 'A') + R"(","verification_uri":"https://a.example/d"})",
                   ""},
        DeviceCase{"PlainHttpElsewhere", 200, "{" + k_code + R"(,"verification_uri":"http://a.example/d"})",
                   "the device endpoint answered an unusable code or page"},
        DeviceCase{"RelativePage", 200, "{" + k_code + R"(,"verification_uri":"/device"})",
                   "the device endpoint answered an unusable code or page"},
        DeviceCase{"JavascriptPage", 200, "{" + k_code + R"(,"verification_uri":"javascript:void-0"})",
                   "the device endpoint answered an unusable code or page"},
        DeviceCase{"HttpLocalhostAnyCase", 200, "{" + k_code + R"(,"verification_uri":"http://LocalHost:8080/d"})", ""},
        DeviceCase{"HttpLoopbackV4", 200, "{" + k_code + R"(,"verification_uri":"http://127.8.0.1/d"})", ""},
        DeviceCase{"HttpLoopbackV6", 200, "{" + k_code + R"(,"verification_uri":"http://[::1]:9/d"})", ""},
        DeviceCase{"HttpOtherV4", 200, "{" + k_code + R"(,"verification_uri":"http://128.0.0.1/d"})",
                   "the device endpoint answered an unusable code or page"},
        DeviceCase{"HttpLookalikeHost", 200, "{" + k_code + R"(,"verification_uri":"http://localhost.example/d"})",
                   "the device endpoint answered an unusable code or page"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceReply, DefaultsAndTheCompletePageCheck) {
    // The unknown member "extra" must not fail the reply, and the lower-case user code must come
    // back as sent, not upper-cased.
    auto plain = oauth::parse_device_authorization(
        200, R"({"device_code":"dc","user_code":"abcd-efgh","verification_uri":"https://a.example/d","extra":1})");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    // With both members absent, the lifetime falls back to 900 and the interval to 5.
    EXPECT_EQ(*plain, (DeviceAuthorization{"dc", "abcd-efgh", "https://a.example/d", std::nullopt, 900, 5}));

    // Status 201 counts as success just as 200 does. The explicit zeros check that a default
    // replaces an absent member, not one that was sent as 0.
    auto full = oauth::parse_device_authorization(
        201, R"({"device_code":"dc","user_code":"U","verification_uri":"https://a.example/d",
                 "verification_uri_complete":"https://a.example/d?c=U","expires_in":0,"interval":0})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->verification_uri_complete, "https://a.example/d?c=U");
    EXPECT_EQ(full->expires_in, 0u);
    EXPECT_EQ(full->interval, 0u);

    // A complete page that fails the check is dropped; the rest of the reply stands.
    auto dropped = oauth::parse_device_authorization(
        200, R"({"device_code":"dc","user_code":"U","verification_uri":"https://a.example/d",
                 "verification_uri_complete":"http://evil.example/d"})");
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    // Plain http to a host that is not loopback is what fails here. The same fault in
    // verification_uri refuses the whole reply, as the PlainHttpElsewhere row shows.
    EXPECT_FALSE(dropped->verification_uri_complete.has_value());
}

// Unlike the device table, this one has no accepted rows: an empty text is itself the expected
// text, used by the kinds that carry no message.
struct TokenCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    Kind kind;
    std::string text;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenReplyError : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenReplyError, HasItsKindAndText) {
    const auto& c = GetParam();
    auto got = oauth::parse_token_response(c.status, c.body);
    ASSERT_FALSE(got.has_value());
    // Comparing the whole TokenError checks kind and text together, so a description leaking into
    // a slow_down error would fail its row.
    EXPECT_EQ(got.error(), (TokenError{c.kind, c.text}));
}

// The error code picks the kind, not the status: access_denied with 403 and invalid_grant with 400
// both give denied. An unlisted code gives other, and without a description the code is repeated
// in its place. An error member that is not a string is treated like a page that is not JSON,
// leaving just the HTTP number. On a 200, an access token that is absent, empty, null or 16385
// characters long counts as no token, in JSON and form bodies alike where the rows try both.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenReplyError,
    ::testing::Values(
        TokenCase{"Pending", 400, R"({"error":"authorization_pending"})", Kind::pending, ""},
        TokenCase{"SlowDown", 400, R"({"error":"slow_down","error_description":"wait"})", Kind::slow_down, ""},
        TokenCase{"Expired", 400, R"({"error":"expired_token"})", Kind::expired, ""},
        TokenCase{"AccessDenied", 403, R"({"error":"access_denied"})", Kind::denied, ""},
        TokenCase{"InvalidGrant", 400, R"({"error":"invalid_grant"})", Kind::denied, ""},
        TokenCase{"OtherWithDescription", 400, R"({"error":"invalid_client","error_description":"unknown app"})",
                  Kind::other, "the token endpoint said invalid_client: unknown app"},
        TokenCase{"OtherWithoutDescription", 400, R"({"error":"server_error"})", Kind::other,
                  "the token endpoint said server_error: server_error"},
        TokenCase{"HtmlBadGateway", 502, "<html><body>Bad Gateway</body></html>", Kind::other,
                  "the token endpoint answered HTTP 502"},
        TokenCase{"ErrorNotAString", 400, R"({"error":5})", Kind::other, "the token endpoint answered HTTP 400"},
        TokenCase{"NoAccessToken", 200, R"({"token_type":"bearer"})", Kind::other,
                  "the token endpoint answered without a token"},
        TokenCase{"EmptyAccessToken", 200, R"({"access_token":""})", Kind::other,
                  "the token endpoint answered without a token"},
        TokenCase{"NullAccessToken", 200, R"({"access_token":null})", Kind::other,
                  "the token endpoint answered without a token"},
        TokenCase{"OversizeAccessToken", 200, R"({"access_token":")" + std::string(16385, 't') + R"("})", Kind::other,
                  "the token endpoint answered without a token"},
        TokenCase{"FormWithoutToken", 200, "token_type=bearer", Kind::other,
                  "the token endpoint answered without a token"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenReply, JsonAndFormBodiesGiveTheToken) {
    auto json = oauth::parse_token_response(
        200, R"({"access_token":"tok","token_type":"bearer","expires_in":3600,"refresh_token":"r","scope":"a b","x":1})");
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, (TokenResponse{"tok", "bearer", 3600, "r", "a b"}));

    // 16384 characters is the longest token accepted; the OversizeAccessToken row holds the other
    // side of that limit with one more.
    auto longest = oauth::parse_token_response(200, R"({"access_token":")" + std::string(16384, 't') + R"("})");
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->access_token.size(), 16384u);

    // In a form body "+" stands for a space and "%2B" for a plus sign, so "a%2Bb+c" must give "a+b
    // c". Decoding the percent escapes before replacing the pluses would turn the real plus into a
    // space too.
    auto form = oauth::parse_token_response(200, "access_token=a%2Bb+c&token_type=bearer&expires_in=60&scope=x%20y");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(*form, (TokenResponse{"a+b c", "bearer", 60, std::nullopt, "x y"}));
}

TEST(Safe, DropsControlCharactersAndKeepsTwoHundred) {
    // The literals are split because a hex escape takes in every hex digit that follows: "\x7fd"
    // would be read as one escape. U+0085 is a control character and is dropped, while U+00A0 is
    // not and stays.
    EXPECT_EQ(oauth::safe("a\tb\nc\x7f" "d\xc2\x85" "e\xc2\xa0" "f"), "abcde\xc2\xa0" "f");
    EXPECT_EQ(oauth::safe(std::string(250, 'x')), std::string(200, 'x'));
    // Characters, not bytes, are counted; dropped ones do not count.
    std::string accents;
    // 201 accented letters of two bytes, each followed by a control character. Counting bytes, or
    // counting the dropped characters, would stop at 100 letters instead of 200.
    for (int i = 0; i < 201; ++i) accents += "\xc3\xa9\x01";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(oauth::safe(accents), expected);
    EXPECT_EQ(oauth::safe(""), "");
}

} // namespace
