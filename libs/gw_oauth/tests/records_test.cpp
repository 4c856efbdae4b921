// Connection specs, token records and bindings over tables of JSON texts: what reads, what
// is refused with which text, the written form both ways, the status at the edge of an
// expiry and the base64url lengths.
#include "gw_oauth/records.hpp"

#include <core/json_read.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gw_oauth;
namespace json = core::json;

// Uses EXPECT because the ASSERT macros return without a value and can't stand in a function that
// returns one. Broken JSON marks the test as failed and goes on with a default value.
json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// A complete oauth2 spec that the tests below copy and change one or two keys at a time. It leaves
// out `deviceAuthorizationUrl`, which is optional.
const std::string k_oauth =
    R"({"pluginId":"acme.tool","id":"acme.tool.gh","title":"Acme","hosts":["api.acme.test","up.acme.test"],)"
    R"("kind":"oauth2","authorizeUrl":"https://acme.test/auth","tokenUrl":"https://acme.test/token",)"
    R"("clientId":"cid","scopes":["repo"],"pkce":true,"exchange":"direct"})";

TEST(ConnectionSpecReader, ReadsBothKindsWithTheirKeysBesideTheTag) {
    auto oauth = read_connection_spec(parsed(k_oauth));
    ASSERT_TRUE(oauth) << oauth.error().message;
    // The accessor gives a null pointer when the spec is of the other kind, so it has to be
    // checked before the members are read.
    ASSERT_NE(oauth->kind.oauth2(), nullptr);
    EXPECT_EQ(oauth->kind.oauth2()->token_url, "https://acme.test/token");
    EXPECT_EQ(oauth->kind.oauth2()->exchange, Exchange::direct);
    EXPECT_FALSE(oauth->kind.oauth2()->device_authorization_url);
    // For an oauth2 spec the key comes back as it went in; the "Bearer " prefix depends on the api
    // key's own flag.
    EXPECT_EQ(oauth->kind.api_key_value("k"), "k");

    // `bearer` is left out here and counts as false, so the key is sent bare.
    auto key = read_connection_spec(parsed(
        R"({"pluginId":"p","id":"c","title":"T","hosts":["h"],"kind":"apiKey","header":"X-Key","setupUrl":"https://x"})"));
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_NE(key->kind.api_key(), nullptr);
    EXPECT_EQ(key->kind.api_key()->header, "X-Key");
    EXPECT_EQ(key->kind.api_key_value("secret"), "secret");

    auto bearer = read_connection_spec(
        parsed(R"({"pluginId":"p","id":"c","title":"T","hosts":["h"],"kind":"apiKey","header":"A","bearer":true})"));
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->kind.api_key_value("secret"), "Bearer secret");
}

// An enum value may come as a plain string or as an object whose single key is the name, with null
// or an empty object as its content. All three must read alike.
TEST(ConnectionSpecReader, AcceptsTheExchangeAsAOneKeyObjectAndANullDeviceUrl) {
    for (const char* exchange : {R"({"vantorel":null})", R"({"vantorel":{}})", R"("vantorel")"}) {
        // Parsed afresh in each round so that changes from one round don't reach the next.
        json::Value v = parsed(k_oauth);
        v["exchange"] = parsed(exchange);
        // An explicit null for an optional member reads the same as leaving it out.
        v["deviceAuthorizationUrl"] = nullptr;
        auto spec = read_connection_spec(v);
        ASSERT_TRUE(spec) << exchange << ": " << spec.error().message;
        EXPECT_EQ(spec->kind.oauth2()->exchange, Exchange::vantorel);
        EXPECT_FALSE(spec->kind.oauth2()->device_authorization_url);
    }
}

// One change to the k_oauth spec and the message it must cause. Since the rest of the spec is
// valid, the refusal can come only from that key.
struct Refusal {
    const char* name;
    const char* key;       // the key changed
    const char* value;     // its new JSON value, or nullptr to remove it
    const char* message;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ConnectionSpecRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ConnectionSpecRefusal, NamesTheKeyOrTheExpectedValues) {
    const auto& c = GetParam();
    json::Value v = parsed(k_oauth);
    // The value is itself JSON text, so a string in the table carries its own quotes, as in
    // R"("basic")".
    if (c.value) v[c.key] = parsed(c.value);
    else v.erase(c.key);
    auto spec = read_connection_spec(v);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message, c.message);
}

// A missing key is named, an unknown variant lists the expected ones, and a wrong type tells what
// was found. Variants are matched with regard to case: "Direct" is refused. `tokenUrl`, `scopes`,
// `pkce` and `exchange` are required because the kind is oauth2; an apiKey spec reads without
// them.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionSpecRefusal,
    ::testing::Values(Refusal{"no_plugin_id", "pluginId", nullptr, "missing field `pluginId`"},
                      Refusal{"no_hosts", "hosts", nullptr, "missing field `hosts`"},
                      Refusal{"no_kind", "kind", nullptr, "missing field `kind`"},
                      Refusal{"no_token_url", "tokenUrl", nullptr, "missing field `tokenUrl`"},
                      Refusal{"no_scopes", "scopes", nullptr, "missing field `scopes`"},
                      Refusal{"no_pkce", "pkce", nullptr, "missing field `pkce`"},
                      Refusal{"no_exchange", "exchange", nullptr, "missing field `exchange`"},
                      Refusal{"other_kind", "kind", R"("basic")", "unknown variant `basic`, expected `oauth2` or `apiKey`"},
                      Refusal{"exchange_case", "exchange", R"("Direct")",
                              "unknown variant `Direct`, expected `direct` or `vantorel`"},
                      Refusal{"hosts_text", "hosts", R"("h")", "invalid type: string \"h\", expected a sequence"},
                      Refusal{"pkce_text", "pkce", R"("yes")", "invalid type: string \"yes\", expected a boolean"}),
    [](const auto& info) { return std::string(info.param.name); });

// The `header` key is required only by this kind; the oauth2 spec above reads without it.
TEST(ConnectionSpecReader, RefusesAnApiKeySpecWithoutItsHeader) {
    auto spec = read_connection_spec(parsed(R"({"pluginId":"p","id":"c","title":"T","hosts":["h"],"kind":"apiKey"})"));
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message, "missing field `header`");
}

// A binding holds the members that fit its kind: token URL and client id for oauth2, the header
// name for an api key. The others stay empty.
TEST(ConnectionSpecBinding, TakesTheKindsFieldsAndTheHostsInOrder) {
    auto oauth = read_connection_spec(parsed(k_oauth));
    ASSERT_TRUE(oauth);
    Binding b = oauth->binding();
    EXPECT_EQ(b.token_url, "https://acme.test/token");
    EXPECT_EQ(b.client_id, "cid");
    EXPECT_FALSE(b.header);
    EXPECT_EQ(b.hosts, (std::vector<std::string>{"api.acme.test", "up.acme.test"}));

    // The hosts are deliberately out of alphabetical order, so sorting them would make the last
    // check fail.
    ConnectionSpec key{"p", "c", "T", {"b.test", "a.test"}, {ApiKeySpec{"X-Key", false}}};
    Binding kb = key.binding();
    EXPECT_FALSE(kb.token_url);
    EXPECT_FALSE(kb.client_id);
    EXPECT_EQ(kb.header, "X-Key");
    EXPECT_EQ(kb.hosts, key.hosts);
}

// Only the required members are given. Whatever else a record holds must come out empty or false,
// not as an error.
TEST(TokenRecordReader, ReadsTheLeastRecordWithItsDefaults) {
    auto r = read_token_record(
        parsed(R"({"kind":"apiKey","accessToken":"k","obtainedAtMs":5,"revision":2,"binding":{"hosts":["h"]}})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->kind, TokenKind::api_key);
    EXPECT_FALSE(r->refresh_token);
    EXPECT_FALSE(r->token_type);
    EXPECT_FALSE(r->expires_at_ms);
    EXPECT_FALSE(r->account);
    EXPECT_TRUE(r->scopes.empty());
    EXPECT_FALSE(r->needs_reconnect);
    // Filled by position: token URL, client id, header, hosts.
    EXPECT_EQ(r->binding, (Binding{std::nullopt, std::nullopt, std::nullopt, {"h"}}));
}

// One whole record as JSON text, with the message it is refused with or nullptr if it must read.
struct RecordCase {
    const char* name;
    std::string text;
    const char* error;  // nullptr: read
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class TokenRecordText : public ::testing::TestWithParam<RecordCase> {};

// Accepted rows check only that the record reads; their members are checked in the separate reader
// tests.
TEST_P(TokenRecordText, ReadsOrRefusesWithTheReadersText) {
    const auto& c = GetParam();
    auto r = read_token_record(parsed(c.text));
    if (!c.error) {
        EXPECT_TRUE(r) << r.error().message;
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

// Three required members without braces; a row adds kind and binding around them. Rows that drop
// or change one of the three write the record out in full.
const std::string k_base = R"("accessToken":"k","obtainedAtMs":5,"revision":2)";

// Null stands for absent in an optional member, as in refresh_null, but is a type error for the
// required `hosts`. Unknown members are skipped in the record and in its binding. The kind may be
// an object with one key whose content is null; any number there, such as 1, is refused. Times are
// whole and unsigned: -1 is an invalid value and 1.5 an invalid type.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenRecordText,
    ::testing::Values(
        RecordCase{"no_revision", R"({"kind":"apiKey","accessToken":"k","obtainedAtMs":5,"binding":{"hosts":[]}})",
                   "missing field `revision`"},
        RecordCase{"no_binding", R"({"kind":"apiKey",)" + k_base + "}", "missing field `binding`"},
        RecordCase{"no_obtained", R"({"kind":"apiKey","accessToken":"k","revision":1,"binding":{"hosts":[]}})",
                   "missing field `obtainedAtMs`"},
        RecordCase{"no_hosts", R"({"kind":"apiKey",)" + k_base + R"(,"binding":{}})", "missing field `hosts`"},
        RecordCase{"hosts_null", R"({"kind":"apiKey",)" + k_base + R"(,"binding":{"hosts":null}})",
                   "invalid type: null, expected a sequence"},
        RecordCase{"refresh_null", R"({"kind":"oauth2",)" + k_base + R"(,"refreshToken":null,"binding":{"hosts":[]}})",
                   nullptr},
        RecordCase{"extra_members", R"({"kind":"apiKey","note":[1,{"a":2}],)" + k_base +
                                        R"(,"binding":{"hosts":[],"future":true}})",
                   nullptr},
        RecordCase{"kind_object", R"({"kind":{"apiKey":null},)" + k_base + R"(,"binding":{"hosts":[]}})", nullptr},
        RecordCase{"kind_object_value", R"({"kind":{"apiKey":1},)" + k_base + R"(,"binding":{"hosts":[]}})",
                   "invalid type: integer `1`, expected unit"},
        RecordCase{"kind_case", R"({"kind":"ApiKey",)" + k_base + R"(,"binding":{"hosts":[]}})",
                   "unknown variant `ApiKey`, expected `oauth2` or `apiKey`"},
        RecordCase{"negative_expiry", R"({"kind":"apiKey","expiresAtMs":-1,)" + k_base + R"(,"binding":{"hosts":[]}})",
                   "invalid value: integer `-1`, expected u64"},
        RecordCase{"fraction", R"({"kind":"apiKey","accessToken":"k","obtainedAtMs":1.5,"revision":2,"binding":{"hosts":[]}})",
                   "invalid type: floating point `1.5`, expected u64"},
        RecordCase{"array_form", R"(["oauth2","a","r",null,9,["s"],null,5,2,true,[null,null,"H",["h"]]])", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The array lists the members in the order in which they are written: kind, access token, refresh
// token, token type, expiry, scopes, account, time obtained, revision, reconnect flag, binding.
// Null keeps the place of an absent one, and the binding is an array of four in the same manner.
// Moving a member would change what such arrays mean.
TEST(TokenRecordReader, ReadsTheArrayFormPositionally) {
    auto r = read_token_record(parsed(R"(["oauth2","a","r",null,9,["s"],null,5,2,true,[null,null,"H",["h"]]])"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->refresh_token, "r");
    EXPECT_EQ(r->expires_at_ms, 9u);
    EXPECT_TRUE(r->needs_reconnect);
    EXPECT_EQ(r->binding.header, "H");
}

// The text is compared exactly, so the order of members is part of the format.
TEST(TokenRecordJson, WritesMembersInOrderWithoutEmptyOptionalsAndReadsBack) {
    TokenRecord full{TokenKind::oauth2, "at",  "rt",  "bearer", 99, {"a", "b"}, "me", 7, 3, true,
                     Binding{"https://t", "cid", std::nullopt, {"h1", "h2"}}};
    EXPECT_EQ(to_json(full).dump(),
              R"({"kind":"oauth2","accessToken":"at","refreshToken":"rt","tokenType":"bearer","expiresAtMs":99,)"
              R"("scopes":["a","b"],"account":"me","obtainedAtMs":7,"revision":3,"needsReconnect":true,)"
              R"("binding":{"tokenUrl":"https://t","clientId":"cid","hosts":["h1","h2"]}})");
    // A default record has the apiKey kind and zero for time and revision. Empty optionals are
    // left out, while empty scopes, zeros and a false flag are still written, because the reader
    // requires time and revision.
    TokenRecord least;
    least.access_token = "k";
    least.binding.header = "X";
    EXPECT_EQ(to_json(least).dump(), R"({"kind":"apiKey","accessToken":"k","scopes":[],"obtainedAtMs":0,"revision":0,)"
                                     R"("needsReconnect":false,"binding":{"header":"X","hosts":[]}})");
    // Reads each written text back and compares the whole record, so a member that is written but
    // not read, or the reverse, shows up here.
    for (const TokenRecord& r : {full, least}) {
        auto back = read_token_record(parsed(to_json(r).dump()));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
    }
}

// The three inputs that decide the status, and the JSON expected for them.
struct StatusCase {
    const char* name;
    std::optional<std::uint64_t> expiry;
    bool refresh;
    bool flag;
    const char* status;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class TokenRecordStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(TokenRecordStatus, FollowsExpiryRefreshTokenAndFlag) {
    const auto& c = GetParam();
    TokenRecord r;
    // A value other than the default 0, so the output shows that the revision is really passed on.
    r.revision = 4;
    r.expires_at_ms = c.expiry;
    if (c.refresh) r.refresh_token = "rt";
    r.needs_reconnect = c.flag;
    // The present time is 1000 for every row; the expiries in the table are chosen around it.
    EXPECT_EQ(r.status(1000).dump(), c.status);
}

// A record counts as expired once its expiry is equal to the present time: 1000 is expired at
// 1000, 1001 is not. A refresh token keeps an expired record connected, as it can still be
// renewed. The stored flag outweighs both: the flagged row has a refresh token and an expiry of
// 5000 and is still disconnected. `needsReconnect` is thus worked out here, not copied, and comes
// out true for the first expired row although its flag is false.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenRecordStatus,
    ::testing::Values(
        StatusCase{"no_expiry", std::nullopt, false, false,
                   R"({"connected":true,"needsReconnect":false,"revision":4,"scopes":[]})"},
        StatusCase{"expiry_equal_to_now", 1000, false, false,
                   R"({"connected":false,"expiresAtMs":1000,"needsReconnect":true,"revision":4,"scopes":[]})"},
        StatusCase{"expiry_equal_with_refresh", 1000, true, false,
                   R"({"connected":true,"expiresAtMs":1000,"needsReconnect":false,"revision":4,"scopes":[]})"},
        StatusCase{"not_yet_expired", 1001, false, false,
                   R"({"connected":true,"expiresAtMs":1001,"needsReconnect":false,"revision":4,"scopes":[]})"},
        StatusCase{"flagged", 5000, true, true,
                   R"({"connected":false,"expiresAtMs":5000,"needsReconnect":true,"revision":4,"scopes":[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The status goes to places that must not see the token, so the exact text is compared: the
// account is there and the key is not.
TEST(TokenRecordStatus, NamesTheAccountAndNoToken) {
    TokenRecord r = TokenRecord::api_key("sekrit-key", ConnectionSpec{"p", "c", "T", {"h"}, {ApiKeySpec{"X", true}}}, 1, 2);
    r.account = "Ada";
    const std::string s = r.status(0).dump();
    EXPECT_EQ(s, R"({"account":"Ada","connected":true,"needsReconnect":false,"revision":2,"scopes":[]})");
    // The key is listed bare even though the spec asks for a bearer prefix; the prefix is put on
    // when the key is used, not when it is stored.
    EXPECT_EQ(r.secrets(), std::vector<std::string>{"sekrit-key"});
}

// Without padding 0, 1, 2 and 3 bytes give 0, 2, 3 and 4 characters. The bytes are picked to reach
// "-" and "_", the two characters in which this alphabet differs from plain base64.
TEST(Base64Url, HasTheUnpaddedLengthsAndAlphabet) {
    EXPECT_EQ(b64url(std::string_view("")), "");
    // 0xfb is 11111011: the first six bits, 62, give "-"; the other two, filled up with zeros to
    // 110000, are 48 and give "w".
    EXPECT_EQ(b64url(std::string_view("\xfb")), "-w");
    EXPECT_EQ(b64url(std::string_view("\xfb\xff")), "-_8");
    EXPECT_EQ(b64url(std::string_view("\xfb\xff\xbf")), "-_-_");
    // The argument counts bytes, not characters: 32 bytes are 256 bits, and at six bits a
    // character that takes 43.
    const std::string token = random_token(32);
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(random_token(32), token);
}

} // namespace
