// The OAuth wire pieces over tables: authorization URLs, the forms and the encoder's byte
// set, device and token replies (error objects and bare statuses, defaults, the page and
// code checks, JSON and form bodies), grants becoming records, and the clean-up of
// provider texts.
#include "gw_oauth/oauth.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using gw_oauth::DeviceAuthorization;
using gw_oauth::TokenError;
using gw_oauth::TokenGrant;
using Kind = gw_oauth::TokenError::Kind;

// One row of the table: a reply as status and raw body, and the exact text it must fail with.
// Acceptance is told by an empty text, so a row can't ask for a failure with an empty message.
struct DeviceCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string error;  // empty: accepted
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of its bytes. It has to stay in the namespace of the type to be found.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DeviceReply : public ::testing::TestWithParam<DeviceCase> {};

// Accepted rows check only that a value came back. The fields of an accepted reply are compared in
// DefaultsAndTheCompletePageCheck.
TEST_P(DeviceReply, FailsWithItsText) {
    const auto& c = GetParam();
    auto got = gw_oauth::parse_device_authorization(c.status, c.body);
    if (c.error.empty()) {
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a value.
        EXPECT_TRUE(got.has_value()) << got.error();
    } else {
        // An ASSERT, because reading error() from a result that holds a value is undefined; the
        // test has to stop here.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
}

// Two members without braces, so a row can add its own members and close the object. DuplicateKey
// relies on the `user_code` in here: its own `user_code` is then the second one.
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

// The suite name is shared with the table above without a clash: its instances are registered as
// Table/DeviceReply, this plain test as DeviceReply.
TEST(DeviceReply, DefaultsAndTheCompletePageCheck) {
    // The unknown member `extra` must not make the reply fail, and the lower-case user code must
    // come back as sent.
    auto plain = gw_oauth::parse_device_authorization(
        200, R"({"device_code":"dc","user_code":"abcd-efgh","verification_uri":"https://a.example/d","extra":1})");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    // The last two values are the defaults for members the reply leaves out: 900 for `expires_in`
    // and 5 for `interval`. An explicit null is different: the NullExpiry row is refused.
    EXPECT_EQ(*plain, (DeviceAuthorization{"dc", "abcd-efgh", "https://a.example/d", std::nullopt, 900, 5}));

    // Status 201 is taken like 200.
    auto full = gw_oauth::parse_device_authorization(
        201, R"({"device_code":"dc","user_code":"U","verification_uri":"https://a.example/d",
                 "verification_uri_complete":"https://a.example/d?c=U","expires_in":0,"interval":0})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->verification_uri_complete, "https://a.example/d?c=U");
    // A zero that the reply states is kept; the defaults of 900 and 5 stand in for absent members,
    // not for zeros. Callers therefore have to cope with a zero interval.
    EXPECT_EQ(full->expires_in, 0u);
    EXPECT_EQ(full->interval, 0u);

    // A complete page that fails the check is dropped; the rest of the reply stands.
    auto dropped = gw_oauth::parse_device_authorization(
        200, R"({"device_code":"dc","user_code":"U","verification_uri":"https://a.example/d",
                 "verification_uri_complete":"http://evil.example/d"})");
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    EXPECT_FALSE(dropped->verification_uri_complete.has_value());
}

// One failing token reply, with both halves of the TokenError it must become.
struct TokenCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    Kind kind;
    // The text stored in the error, not what display() makes of it. It is empty for the pending,
    // slow_down and expired rows, even where the reply brings a description.
    std::string text;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenReplyError : public ::testing::TestWithParam<TokenCase> {};

// Kind and text are compared together, so a right text under the wrong kind still fails. Code that
// polls depends on the kind to tell waiting from giving up.
TEST_P(TokenReplyError, HasItsKindAndText) {
    const auto& c = GetParam();
    auto got = gw_oauth::parse_token_response(c.status, c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (TokenError{c.kind, c.text}));
}

// With an error status, pending, slow_down and expired carry no text; refused carries the
// description, or the code if there is none; other codes get a prefix, then the description or the
// code again. Descriptions lose control characters, so "user\nsaid" becomes "usersaid", and are
// cut to 200 characters without counting the prefix: 500 d's leave 200. With status 200 an error
// object is not read as an error: `invalid_grant` gives "without a token" there, not refused. An
// access token of 16385 bytes is one too long; the grant table below accepts 16384.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenReplyError,
    ::testing::Values(
        TokenCase{"Pending", 400, R"({"error":"authorization_pending"})", Kind::pending, ""},
        TokenCase{"SlowDown", 400, R"({"error":"slow_down","error_description":"wait"})", Kind::slow_down, ""},
        TokenCase{"Expired", 400, R"({"error":"expired_token"})", Kind::expired, ""},
        TokenCase{"AccessDenied", 403, R"({"error":"access_denied","error_description":"the user\nsaid no"})",
                  Kind::refused, "the usersaid no"},
        TokenCase{"InvalidGrantWithoutDescription", 400, R"({"error":"invalid_grant"})", Kind::refused,
                  "invalid_grant"},
        TokenCase{"LongDescriptionIsCut", 400,
                  R"({"error":"invalid_request","error_description":")" + std::string(500, 'd') + R"("})", Kind::other,
                  "the token endpoint said invalid_request: " + std::string(200, 'd')},
        TokenCase{"ServerErrorPlainText", 500, "internal error", Kind::other, "the token endpoint answered HTTP 500"},
        TokenCase{"RedirectStatus", 302, "", Kind::other, "the token endpoint answered HTTP 302"},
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
                  "the token endpoint answered without a token"},
        TokenCase{"FormWithEmptyToken", 200, "access_token=&token_type=bearer", Kind::other,
                  "the token endpoint answered without a token"},
        TokenCase{"ErrorObjectWithSuccessStatus", 200, R"({"error":"invalid_grant"})", Kind::other,
                  "the token endpoint answered without a token"},
        TokenCase{"LifetimeAsString", 200, R"({"access_token":"t","expires_in":"3600"})", Kind::other,
                  "the token endpoint answered without a token"},
        TokenCase{"NegativeLifetime", 200, R"({"access_token":"t","expires_in":-1})", Kind::other,
                  "the token endpoint answered without a token"}),
    [](const auto& info) { return std::string(info.param.name); });

// One accepted token reply and the whole grant it must give.
struct GrantCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    // Filled by position: access token, token type, lifetime in seconds, refresh token, scope
    // text. The scope stays one string here and is split only by into_record.
    TokenGrant grant;
};
void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class TokenReplyGrant : public ::testing::TestWithParam<GrantCase> {};

// The complete grant is compared, so a member the reply didn't send must come out as nullopt, not
// as an empty string or zero.
TEST_P(TokenReplyGrant, GivesTheGrant) {
    const auto& c = GetParam();
    auto got = gw_oauth::parse_token_response(c.status, c.body);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.grant);
}

// Form values are decoded: `a%2Bb+c` becomes "a+b c", since %2B is a plus and a bare plus is a
// blank. A repeated name takes its last value. A form lifetime that doesn't fit is dropped and the
// token kept: -1 and 18446744073709551616 give none, 18446744073709551615 gives UINT64_MAX, and
// `%2B60`, decoded to "+60", gives 60. JSON is stricter: there a lifetime of -1 loses the whole
// grant. In the last row the body splits at "&" into `{"a":1}` and `access_token=f`, and the
// second pair supplies the token.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenReplyGrant,
    ::testing::Values(
        GrantCase{"Json", 200,
                  R"({"access_token":"tok","token_type":"bearer","expires_in":3600,"refresh_token":"r","scope":"a b","x":1})",
                  {"tok", "bearer", 3600, "r", "a b"}},
        GrantCase{"JsonInWhiteSpaceWithNullLifetime", 201, " \n{\"access_token\":\"t\",\"expires_in\":null}\t ",
                  {"t", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        GrantCase{"LongestJsonToken", 200, R"({"access_token":")" + std::string(16384, 't') + R"("})",
                  {std::string(16384, 't'), std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        GrantCase{"Form", 200, "access_token=a%2Bb+c&token_type=bearer&expires_in=3600&scope=x%20y",
                  {"a+b c", "bearer", 3600, std::nullopt, "x y"}},
        GrantCase{"FormLaterPairWins", 200, "access_token=one&refresh_token=r1&access_token=two&refresh_token=r2",
                  {"two", std::nullopt, std::nullopt, "r2", std::nullopt}},
        GrantCase{"FormPlusBeforeLifetime", 200, "access_token=t&expires_in=%2B60",
                  {"t", std::nullopt, 60, std::nullopt, std::nullopt}},
        GrantCase{"FormNegativeLifetimeIsAbsent", 200, "access_token=t&token_type=bearer&expires_in=-1",
                  {"t", "bearer", std::nullopt, std::nullopt, std::nullopt}},
        GrantCase{"FormLifetimePastSixtyFourBits", 200, "access_token=t&expires_in=18446744073709551616",
                  {"t", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        GrantCase{"FormLargestLifetime", 200, "access_token=t&expires_in=18446744073709551615",
                  {"t", std::nullopt, UINT64_MAX, std::nullopt, std::nullopt}},
        // JSON that is no usable grant still falls back to the form reading.
        GrantCase{"JsonWithoutTokenButAForm", 200, R"({"a":1}&access_token=f)",
                  {"f", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first three kinds have fixed sentences and need no text. A refusal puts its text after a
// prefix, and the other kind shows its text unchanged, which is why the parser stores a full
// sentence for it.
TEST(TokenErrorText, EachKindHasItsDisplay) {
    EXPECT_EQ((TokenError{Kind::pending, {}}).display(), "waiting for the user to approve");
    EXPECT_EQ((TokenError{Kind::slow_down, {}}).display(), "the provider asked to poll more slowly");
    EXPECT_EQ((TokenError{Kind::expired, {}}).display(), "the sign-in expired; start again");
    EXPECT_EQ((TokenError{Kind::refused, "invalid_grant"}).display(), "sign-in was refused: invalid_grant");
    EXPECT_EQ((TokenError{Kind::other, "the token endpoint answered HTTP 502"}).display(),
              "the token endpoint answered HTTP 502");
}

// Builds the spec used by the URL and form tests. The client id holds a blank on purpose, so that
// each expected string shows it encoded as `client+one`. Members not set here keep their defaults.
gw_oauth::OAuth2Spec spec_with(std::string authorize_url, std::vector<std::string> scopes) {
    gw_oauth::OAuth2Spec spec;
    spec.authorize_url = std::move(authorize_url);
    spec.token_url = "https://id.example/token";
    spec.client_id = "client one";
    spec.scopes = std::move(scopes);
    return spec;
}

// The expected strings fix the order of the pairs: response_type, client_id, redirect_uri, scope,
// state, then the two challenge pairs. An empty scope list leaves out the scope pair altogether
// instead of sending it empty.
TEST(AuthorizeUrl, AppendsItsPairsAfterTheQueryAndBeforeTheFragment) {
    struct Case {
        std::string authorize;
        std::vector<std::string> scopes;
        // Chooses whether the call gets a pointer to the pair below or nullptr; with nullptr
        // neither challenge pair is written.
        bool pkce;
        std::string expected;
    };
    // Only the challenge may show up in the URL. The verifier goes out later, in the form that
    // redeems the code.
    const gw_oauth::Pkce pkce{"verifier", "challenge"};
    // The part common to the expected URLs. It ends before the scope because that pair is optional
    // and sits between redirect_uri and state.
    const std::string tail = "response_type=code&client_id=client+one&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb";
    // An existing query is joined with "&", but a bare "?" gets no "&" after it. The fragment
    // moves behind the new pairs, and an empty one still leaves its "#". The last row also shows
    // that the URL is normalized: scheme and host become lower case and the default port 443 goes
    // away.
    const Case cases[] = {
        {"https://id.example/authorize", {}, false, "https://id.example/authorize?" + tail + "&state=s%2Fx"},
        {"https://id.example/authorize", {"a", "b"}, true,
         "https://id.example/authorize?" + tail + "&scope=a+b&state=s%2Fx&code_challenge=challenge&code_challenge_method=S256"},
        {"https://id.example/authorize?audience=api&x=1", {"read"}, false,
         "https://id.example/authorize?audience=api&x=1&" + tail + "&scope=read&state=s%2Fx"},
        {"https://id.example/authorize?", {}, false, "https://id.example/authorize?" + tail + "&state=s%2Fx"},
        {"https://id.example/authorize?p=1#frag", {}, false,
         "https://id.example/authorize?p=1&" + tail + "&state=s%2Fx#frag"},
        {"HTTPS://ID.example:443/authorize#", {}, false, "https://id.example/authorize?" + tail + "&state=s%2Fx#"},
    };
    for (const Case& c : cases) {
        // The state "s/x" has a slash so that its encoding shows, as `s%2Fx`.
        auto got = gw_oauth::authorize_url(spec_with(c.authorize, c.scopes), "http://127.0.0.1:5/cb", "s/x",
                                           c.pkce ? &pkce : nullptr);
        ASSERT_TRUE(got.has_value()) << c.authorize;
        EXPECT_EQ(*got, c.expected) << c.authorize;
    }
    // Empty, relative, plain text and a scheme without a host: each must fail with the same text
    // and not yield a half-built URL.
    for (const char* bad : {"", "/authorize", "not a url", "https://"}) {
        auto got = gw_oauth::authorize_url(spec_with(bad, {}), "http://127.0.0.1:5/cb", "s", nullptr);
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), "the authorize URL is not a URL");
    }
}

// The pairs are compared as encoded text, which fixes their order as well as their values.
TEST(Forms, AreBuiltInTheirOrderAndEncodedByteByByte) {
    const auto spec = spec_with("https://id.example/authorize", {});
    // Without a verifier the `code_verifier` pair is left out, not sent empty. The "&" in the code
    // must become %26, or it would split the pair in two.
    EXPECT_EQ(gw_oauth::encode_form(gw_oauth::code_form(spec, "c&d", "http://127.0.0.1:5/cb", std::nullopt)),
              "grant_type=authorization_code&code=c%26d&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&client_id=client+one");
    // "~" turns into %7E while "-", "." and "_" stay: this is the form encoding's set, not the one
    // for URL paths, which leaves "~" alone.
    EXPECT_EQ(gw_oauth::encode_form(gw_oauth::code_form(spec, "c", "r", std::string_view("v-._~"))),
              "grant_type=authorization_code&code=c&redirect_uri=r&client_id=client+one&code_verifier=v-._%7E");
    // A refresh token can hold "+", "/" and "=". An unencoded "+" would be read as a blank at the
    // other end and spoil the token.
    EXPECT_EQ(gw_oauth::encode_form(gw_oauth::refresh_form(spec, "r+t/=")),
              "grant_type=refresh_token&refresh_token=r%2Bt%2F%3D&client_id=client+one");
    // The encoder keeps exactly A-Z, a-z, 0-9, "*", "-", ".", "_"; a blank is "+".
    std::string all;
    // Goes through every byte value, with zero and those above 127. Appending one char at a time
    // keeps the zero byte, which would end a C string.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string encoded = gw_oauth::encode_form({{"k", all}});
    std::string expected = "k=";
    for (int b = 0; b < 256; ++b) {
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
                          b == '-' || b == '.' || b == '_';
        // Exactly enough for "%", two digits and the closing zero. It suffices because b stays
        // below 256 and so never needs a third digit.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        // Kept bytes are tested first, then the blank, then the rest. So 65 gives "A", 32 gives
        // "+", 10 gives "%0A" and 195 gives "%C3".
        expected += kept ? std::string(1, static_cast<char>(b)) : b == ' ' ? std::string("+") : std::string(hex);
    }
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(gw_oauth::encode_form({}), "");
}

TEST(Pkce, IsAFreshVerifierAndItsS256Challenge) {
    // RFC 7636 appendix B.
    EXPECT_EQ(gw_oauth::Pkce::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Two separate calls, so that the last check can tell a fresh verifier from a constant one.
    const auto a = gw_oauth::Pkce::make();
    const auto b = gw_oauth::Pkce::make();
    // 43 characters is the shortest verifier the RFC allows. The challenge has the same length
    // because a SHA-256 digest of 32 bytes takes 43 base64url characters without padding.
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.challenge, gw_oauth::Pkce::challenge_of(a.verifier));
    EXPECT_NE(a.verifier, b.verifier);
}

// Three grants run through into_record: one that brings everything, one that brings little but has
// a previous record, and one with no previous record.
TEST(GrantRecord, CapsTheLifetimeSplitsScopesAndCarriesOver) {
    gw_oauth::Binding binding;
    binding.token_url = "https://id.example/token";
    binding.hosts = {"api.example"};
    // The record being replaced. Its refresh token, scopes and account are the values that may
    // carry over, so each differs from what the new grant brings.
    gw_oauth::TokenRecord previous;
    previous.kind = gw_oauth::TokenKind::oauth2;
    previous.refresh_token = "old-refresh";
    previous.scopes = {"old"};
    previous.account = "me@example";

    // The scope text mixes blanks, commas, a doubled comma and blanks at both ends; it must split
    // into three names with no empty ones.
    const TokenGrant full{"tok", "bearer", 3600, "new-refresh", " read, write,,admin "};
    // The arguments after the binding are the present time in milliseconds, the revision to store
    // and the record to carry over from, which may be null.
    auto record = full.into_record(binding, 1000, 7, &previous);
    EXPECT_EQ(record.kind, gw_oauth::TokenKind::oauth2);
    EXPECT_EQ(record.access_token, "tok");
    EXPECT_EQ(record.token_type, "bearer");
    // Seconds become milliseconds and are added to the present time: 1000 + 3,600,000 = 3,601,000.
    EXPECT_EQ(record.expires_at_ms, 1000u + 3600u * 1000u);
    EXPECT_EQ(record.refresh_token, "new-refresh");
    EXPECT_EQ(record.scopes, (std::vector<std::string>{"read", "write", "admin"}));
    // A grant has no member for the account, so the name can come only from the previous record.
    EXPECT_EQ(record.account, "me@example");
    EXPECT_EQ(record.obtained_at_ms, 1000u);
    EXPECT_EQ(record.revision, 7u);
    EXPECT_FALSE(record.needs_reconnect);
    EXPECT_EQ(record.binding, binding);

    // A lifetime far beyond use, with neither refresh token nor scope, to reach the cap and the
    // carry-over in one call.
    const TokenGrant bare{"tok2", std::nullopt, 1'000'000'000'000ull, std::nullopt, std::nullopt};
    auto carried = bare.into_record(binding, 5000, 0, &previous);
    // The lifetime is capped at 315,360,000 seconds, ten years of 365 days, before it is turned
    // into milliseconds: 5000 + 315,360,000,000 = 315,360,005,000.
    EXPECT_EQ(carried.expires_at_ms, 5000u + 315'360'000ull * 1000u);
    // A provider may leave the refresh token out of a refresh reply; the old one must survive, or
    // the next refresh would have nothing to send.
    EXPECT_EQ(carried.refresh_token, "old-refresh");
    EXPECT_EQ(carried.scopes, (std::vector<std::string>{"old"}));

    // With no previous record absent members stay absent, and a grant without a lifetime gives a
    // record without an expiry rather than one that has already expired.
    auto fresh = TokenGrant{"tok3", std::nullopt, std::nullopt, std::nullopt, std::nullopt}.into_record(binding, 9, 0, nullptr);
    EXPECT_FALSE(fresh.expires_at_ms.has_value());
    EXPECT_FALSE(fresh.refresh_token.has_value());
    EXPECT_TRUE(fresh.scopes.empty());
    EXPECT_FALSE(fresh.account.has_value());
}

TEST(SecureEndpoint, TakesHttpsAndPlainHttpOnlyToThisComputer) {
    // Scheme and host are compared without regard to case, and the port plays no part.
    for (const char* ok : {"https://id.example/token", "http://127.0.0.1:8/t", "http://localhost/t", "http://[::1]:9/t",
                           "HTTP://LOCALHOST/t"}) {
        EXPECT_TRUE(gw_oauth::is_secure_endpoint(ok)) << ok;
    }
    for (const char* bad : {"http://id.example/token", "http://127.0.0.2/t", "http://localhost.example/t", "ftp://x/t",
                            "/token", "", "javascript:alert(1)"}) {
        EXPECT_FALSE(gw_oauth::is_secure_endpoint(bad)) << bad;
    }
}

// U+0085 is a control character and goes, while U+00A0, the no-break space, stays. The literals
// are split because a hex escape takes in all hex digits after it: "\x7fd" would be read as one
// escape.
TEST(Safe, DropsControlCharactersAndKeepsTwoHundred) {
    EXPECT_EQ(gw_oauth::safe("a\tb\nc\x7f" "d\xc2\x85" "e\xc2\xa0" "f"), "abcde\xc2\xa0" "f");
    EXPECT_EQ(gw_oauth::safe(std::string(250, 'x')), std::string(200, 'x'));
    // Characters, not bytes, are counted; dropped ones do not count.
    std::string accents;
    // Each round adds a two-byte letter and a control character, 603 bytes in all. Of the 201
    // letters, 200 must remain. Counting the dropped characters would leave 100 letters, and
    // cutting by bytes could split a letter in the middle.
    for (int i = 0; i < 201; ++i) accents += "\xc3\xa9\x01";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(gw_oauth::safe(accents), expected);
    EXPECT_EQ(gw_oauth::safe(""), "");
}

} // namespace
