// Declared connections: the kind read at once wherever it sorts and before anything else,
// the kept-aside keys read as the record the kind names, the array form's own surplus
// message, the widened scheme and exchange, and a scheme name given as bytes.
#include "gw_plugins/connection.hpp"

#include "read_cases.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::failure;
using read_cases::parsed;
using read_cases::Refusal;
using read_cases::value;
using test_support::HasValue;

// Tail of the unknown field message for an API key record, with names in the order the message
// lists them. `kind` is not among them, because it selects the record and is not one of its
// fields.
constexpr const char* api_key_keys = "one of `id`, `title`, `header`, `scheme`, `setupUrl`, `hosts`";
// The ten names here, like the six above, match the element counts in the array-form messages
// further down. A field added to a record changes both its list and its count.
constexpr const char* oauth2_keys = "one of `id`, `title`, `authorizeUrl`, `tokenUrl`, `deviceAuthorizationUrl`, "
                                    "`clientId`, `scopes`, `pkce`, `exchange`, `hosts`";

// The expected record shared by the first test and the list test. `scheme` and `setup_url` are
// left out and so stay none.
const ApiKeyConnection key_connection{.id = "k", .title = "K", .header = "X-Key", .hosts = {"api.example"}};

TEST(ManifestConnections, ReadsAnApiKeyWithTheKindAnywhere) {
    // This text and the next carry the same keys and differ only in where `kind` stands, so both
    // must give the same record.
    EXPECT_EQ(value(read_connection, R"({"kind": "apiKey", "id": "k", "title": "K", "header": "X-Key",
        "hosts": ["api.example"]})"),
              Connection{key_connection});
    EXPECT_EQ(value(read_connection, R"({"id": "k", "title": "K", "header": "X-Key", "hosts": ["api.example"],
        "kind": "apiKey"})"),
              Connection{key_connection});
    // In the array form the kind comes first, followed by id, title, header, scheme, setupUrl and
    // hosts. The two nulls hold the places of scheme and setupUrl so that the required hosts list
    // lands in the last position.
    EXPECT_EQ(value(read_connection, R"(["apiKey", "k", "K", "X-Key", null, null, ["api.example"]])"), Connection{key_connection});
    // The scheme is given as a map with an empty map beneath it. `hosts` is a required key, yet an
    // empty list satisfies it.
    auto full = value(read_connection, R"({"kind": "apiKey", "id": "k", "title": "K", "header": "Authorization",
        "scheme": {"bearer": {}}, "setupUrl": "https://s", "hosts": []})");
    ASSERT_TRUE(full);
    // std::get throws if the variant holds the other record, so a wrongly chosen kind fails the
    // test here.
    const auto& k = std::get<ApiKeyConnection>(*full);
    EXPECT_EQ(k.scheme, std::optional{ApiKeyScheme::bearer});
    EXPECT_EQ(k.setup_url, std::optional<std::string>{"https://s"});
    EXPECT_TRUE(k.hosts.empty());
}

TEST(ManifestConnections, ReadsAnOAuth2SignIn) {
    // Only the required members are set. The optional ones stay none, which lets the same record
    // serve for keys left out and, in the second comparison, for keys given as null.
    OAuth2Connection o{.id = "o",
                       .title = "O",
                       .authorize_url = "https://a",
                       .token_url = "https://t",
                       .client_id = "c",
                       .hosts = {"h"}};
    EXPECT_EQ(value(read_connection, R"({"kind": "oauth2", "id": "o", "title": "O", "authorizeUrl": "https://a",
        "tokenUrl": "https://t", "clientId": "c", "hosts": ["h"]})"),
              Connection{o});
    EXPECT_EQ(value(read_connection, R"({"kind": "oauth2", "id": "o", "title": "O", "authorizeUrl": "https://a",
        "tokenUrl": "https://t", "clientId": "c", "hosts": ["h"], "scopes": null, "pkce": null, "exchange": null,
        "deviceAuthorizationUrl": null})"),
              Connection{o});
    OAuth2Connection given = o;
    given.device_authorization_url = "https://d";
    // An empty scope list and a `pkce` of false are both given values, so they must differ from
    // the none they replace in the copied record.
    given.scopes = std::vector<std::string>{};
    given.pkce = false;
    given.exchange = Exchange::vantorel;
    // Eleven elements, the kind and then the ten fields in table order. The device authorization
    // URL comes before the client id, so a text without one needs a null in that place.
    EXPECT_EQ(value(read_connection,
                    R"(["oauth2", "o", "O", "https://a", "https://t", "https://d", "c", [], false, "vantorel", ["h"]])"),
              Connection{given});
}

TEST(ManifestConnections, SchemeAndExchangeTakeNullOrAnEmptyMapUnderTheKey) {
    // A name alone, a name over null and a name over an empty map all mean the same choice.
    for (const char* text : {R"("bearer")", R"({"bearer": null})", R"({"bearer": {}})"})
        EXPECT_THAT(optional_api_key_scheme_from_value(parsed(text)), HasValue(ApiKeyScheme::bearer)) << text;
    for (const char* text : {R"("direct")", R"({"direct": null})", R"({"direct": {}})"})
        EXPECT_THAT(optional_exchange_from_value(parsed(text)), HasValue(Exchange::direct)) << text;
    // The name is judged before what lies under it, so `{"Bearer": 1}` reports the unknown name
    // and not the integer. Under a known name only null or an empty map will do: a map with an
    // entry and even an empty list are refused. The map must have exactly one key, so none and two
    // fail alike. A bare null is refused by this reader, although null in a connection's scheme
    // position reads as none.
    const Refusal schemes[] = {
        {R"("Bearer")", "unknown variant `Bearer`, expected `bearer`"},
        {R"({"Bearer": 1})", "unknown variant `Bearer`, expected `bearer`"},
        {R"({"bearer": 1})", "invalid type: integer `1`, expected unit"},
        {R"({"bearer": {"a": null}})", "invalid type: map, expected unit"},
        {R"({"bearer": []})", "invalid type: sequence, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"bearer": null, "basic": null})", "invalid value: map, expected map with a single key"},
        {"null", "invalid type: null, expected string or map"},
        {"1", "invalid type: integer `1`, expected string or map"},
    };
    read_cases::expect_refusals(optional_api_key_scheme_from_value, schemes);
    // With two known names the message joins them with "or", whereas the scheme has one name and
    // prints it alone.
    EXPECT_EQ(failure(optional_exchange_from_value, R"("broker")"), "unknown variant `broker`, expected `direct` or `vantorel`");
    EXPECT_EQ(failure(optional_exchange_from_value, R"({"direct": false})"), "invalid type: boolean `false`, expected unit");
}

TEST(ManifestConnections, SchemeNamesGivenAsBytes) {
    EXPECT_THAT(api_key_scheme_from_bytes("bearer"), HasValue(ApiKeyScheme::bearer));
    EXPECT_EQ(api_key_scheme_from_bytes("Bearer").error().message, "unknown variant `Bearer`, expected `bearer`");
    // 0xff can never occur in UTF-8, so the message shows U+FFFD, the bytes ef bf bd, in its place
    // and keeps the letters on either side.
    EXPECT_EQ(api_key_scheme_from_bytes("be\xffrer").error().message, "unknown variant `be\xef\xbf\xbdrer`, expected `bearer`");
    // The first two bytes of a three-byte character. The cut-off sequence becomes one replacement
    // character, not one for each byte.
    EXPECT_EQ(api_key_scheme_from_bytes("\xe2\x82").error().message, "unknown variant `\xef\xbf\xbd`, expected `bearer`");
    EXPECT_EQ(api_key_scheme_from_bytes("").error().message, "unknown variant ``, expected `bearer`");
    // A byte value reaching the scheme reader takes the same path.
    core::json::Value bytes = core::json::Value::binary({'b', 'e', 'a', 'r', 'e', 'r'});
    EXPECT_THAT(optional_api_key_scheme_from_value(bytes), HasValue(ApiKeyScheme::bearer));
    // 0xc0 is not a valid lead byte in UTF-8. It alone is replaced, and the `x` after it is kept,
    // so a bad byte does not swallow its neighbour.
    core::json::Value bad = core::json::Value::binary({0xc0, 'x'});
    EXPECT_EQ(optional_api_key_scheme_from_value(bad).error().message, "unknown variant `\xef\xbf\xbdx`, expected `bearer`");
}

TEST(ManifestConnections, FieldLookupsNameEveryKeyOfTheirRecord) {
    // The lookups go from the key as spelled in the text to the enumerator, so camel case goes in
    // and the snake case member comes out.
    EXPECT_THAT(oauth2_connection_field("deviceAuthorizationUrl"), HasValue(OAuth2ConnectionField::device_authorization_url));
    EXPECT_THAT(api_key_connection_field("setupUrl"), HasValue(ApiKeyConnectionField::setup_url));
    EXPECT_EQ(api_key_connection_field("clientId").error().message,
              std::string("unknown field `clientId`, expected ") + api_key_keys);
    EXPECT_EQ(oauth2_connection_field("header").error().message, std::string("unknown field `header`, expected ") + oauth2_keys);
    // `kind` is refused by the field lookup, so it has to be taken out before the remaining keys
    // are read as the record. Left among them, it would make every tagged OAuth2 object fail.
    EXPECT_EQ(oauth2_connection_field("kind").error().message, std::string("unknown field `kind`, expected ") + oauth2_keys);
}

TEST(ManifestConnections, Refusals) {
    // The expected message is a std::string because several rows join a prefix with one of the key
    // lists above, and the row must own the result.
    struct Case {
        const char* text;
        std::string failure;
    };
    // Lengths leave the kind out. `["apiKey", "k", "K", "h"]` has three elements after it but
    // reports 5: scheme and setupUrl at 3 and 4 may be missing, and hosts at 5 is the first that
    // may not. For OAuth2, hosts is at 9, hence length 9. With surplus elements the real count is
    // reported: 7 for an API key with one too many, 11 for OAuth2.
    const Case cases[] = {
        {R"("apiKey")", "invalid type: string \"apiKey\", expected internally tagged enum Connection"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum Connection"},
        {"null", "invalid type: null, expected internally tagged enum Connection"},
        // The kind.
        {"{}", "missing field `kind`"},
        {"[]", "missing field `kind`"},
        {R"({"id": 5, "zzz": 1, "Kind": "apiKey"})", "missing field `kind`"},
        {R"({"kind": "OAuth2"})", "unknown variant `OAuth2`, expected `oauth2` or `apiKey`"},
        {R"({"kind": "apikey"})", "unknown variant `apikey`, expected `oauth2` or `apiKey`"},
        {R"({"kind": 2})", "invalid type: integer `2`, expected variant identifier"},
        {R"({"kind": 5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"kind": {"apiKey": null}})", "invalid type: map, expected variant identifier"},
        {R"([5, "k"])", "invalid type: integer `5`, expected variant identifier"},
        // A bad kind beats every other fault, wherever it sorts.
        {R"({"aaa": 1, "id": null, "kind": "nope"})", "unknown variant `nope`, expected `oauth2` or `apiKey`"},
        // The kept keys, read as the record.
        {R"({"kind": "apiKey"})", "missing field `id`"},
        {R"({"kind": "apiKey", "id": "k", "header": "h"})", "missing field `title`"},
        {R"({"kind": "apiKey", "aaa": 1})", std::string("unknown field `aaa`, expected ") + api_key_keys},
        {R"({"kind": "apiKey", "id": 5, "zzz": 1})", "invalid type: integer `5`, expected a string"},
        {R"({"kind": "apiKey", "id": "k", "title": "K", "header": "h", "hosts": [], "tokenUrl": "t"})",
         std::string("unknown field `tokenUrl`, expected ") + api_key_keys},
        {R"({"kind": "apiKey", "clientId": "c"})", std::string("unknown field `clientId`, expected ") + api_key_keys},
        {R"({"kind": "oauth2", "header": "h"})", std::string("unknown field `header`, expected ") + oauth2_keys},
        {R"({"kind": "oauth2", "id": "o", "title": "O", "authorizeUrl": "a", "tokenUrl": "t", "hosts": []})",
         "missing field `clientId`"},
        {R"({"kind": "oauth2", "id": "o", "title": "O", "authorizeUrl": "a", "tokenUrl": "t", "clientId": "c",
            "hosts": [], "pkce": 1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"kind": "apiKey", "id": "k", "title": "K", "header": "h", "hosts": {}})", "invalid type: map, expected a sequence"},
        {R"({"kind": "apiKey", "id": "k", "title": "K", "header": "h", "hosts": [7]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"kind": "apiKey", "id": null})", "invalid type: null, expected a string"},
        {R"({"kind": "apiKey", "id": "k", "title": "K", "header": "h", "hosts": [], "scheme": "Bearer"})",
         "unknown variant `Bearer`, expected `bearer`"},
        {R"({"kind": "oauth2", "exchange": {"direct": 1}})", "invalid type: integer `1`, expected unit"},
        // Array form: positions after the kind, and its own surplus message.
        {R"(["apiKey", "k", "K", "h", null, null])", "invalid length 5, expected struct ApiKeyConnection with 6 elements"},
        {R"(["apiKey", "k", "K", "h"])", "invalid length 5, expected struct ApiKeyConnection with 6 elements"},
        {R"(["apiKey"])", "invalid length 0, expected struct ApiKeyConnection with 6 elements"},
        {R"(["apiKey", "k", "K", "h", null, null, [], 1])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["oauth2", "o", "O", "a", "t", null, "c", null, null, null])",
         "invalid length 9, expected struct OAuth2Connection with 10 elements"},
        {R"(["oauth2", "o", "O", "a", "t", null, "c", null, null, null, [], null])",
         "invalid length 11, expected 10 elements in sequence"},
        // The table's elements are read before the surplus is judged.
        {R"(["apiKey", "k", "K", 1, null, null, [], 1])", "invalid type: integer `1`, expected a string"},
    };
    // The text is streamed into the message because rows such as `{}` and `[]` expect the same
    // failure and could not be told apart by it.
    for (const Case& c : cases) EXPECT_EQ(failure(read_connection, c.text), c.failure) << c.text;
}

TEST(ManifestConnections, ListReadsEachInOrder) {
    // The two forms and the two kinds are mixed in one list, so each element has to pick its form
    // and its record on its own.
    auto list = value(read_connections, R"([["apiKey", "k", "K", "X-Key", null, null, ["api.example"]],
        {"kind": "oauth2", "id": "o", "title": "O", "authorizeUrl": "a", "tokenUrl": "t", "clientId": "c", "hosts": []}])");
    ASSERT_TRUE(list);
    // Fatal on a mismatch, because the next lines index both elements.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], Connection{key_connection});
    EXPECT_TRUE(std::holds_alternative<OAuth2Connection>((*list)[1]));
    EXPECT_EQ(value(read_connections, "[]"), std::optional{std::vector<Connection>{}});
    EXPECT_EQ(failure(read_connections, "{}"), "invalid type: map, expected a sequence");
    EXPECT_EQ(failure(read_connections, "null"), "invalid type: null, expected a sequence");
    // The first connection is complete, yet the empty object after it fails the whole read, and
    // the message is the plain one for that element, with no index added.
    EXPECT_EQ(failure(read_connections, R"([["apiKey", "k", "K", "X-Key", null, null, []], {}])"), "missing field `kind`");
}

} // namespace
