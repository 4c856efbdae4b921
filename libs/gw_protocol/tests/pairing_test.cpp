// Pairing strings: both prefixes, strict base64url, the payload's fields and extra keys,
// and the peer address with its refusals.
#include "gw_protocol/pairing.hpp"

#include "../src/pairing_codec.hpp"
#include "test_support/expected.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using gw_protocol::Pairing;
using gw_protocol::pairing::decode;
using gw_protocol::pairing::encode;
using test_support::HasError;
using test_support::HasValue;

// Covers a pairing from text to peer address. decode strips white space, matches a prefix, undoes
// base64url and reads the JSON payload; encode goes the other way, and endpoint() turns the id and
// relay texts into a key and parsed URLs. Tests build their input by wrapping JSON with b64, and
// look inside encoded text with payload_of, so payloads can be compared as plain JSON. The id is
// not checked as a key until endpoint() runs, which is why many decode tests get by with ids such
// as "a".
const std::string k_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string b64(std::string_view json) {
    return gw_protocol::detail::base64url_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// Use this only on text that encode has produced: it cuts off the length of the current prefix
// without comparing it, and reads the decoded bytes without checking that decoding worked.
std::string payload_of(const std::string& pairing) {
    auto rest = pairing.substr(gw_protocol::k_pairing_prefix.size());
    auto bytes = gw_protocol::detail::base64url_decode(rest);
    return std::string(bytes->begin(), bytes->end());
}

TEST(PairingString, DecodesBothPrefixesAndTrimsWhiteSpace) {
    std::string json = R"({"id":"abc","relays":["https://r.example/"],"token":"t"})";
    Pairing want{"abc", {"https://r.example/"}, std::string("t"), {}};
    EXPECT_THAT(decode("kestrafinp2p1:" + b64(json)), HasValue(want));
    EXPECT_THAT(decode("tarnwickp2p1:" + b64(json)), HasValue(want));
    EXPECT_THAT(decode(" \t\r\n kestrafinp2p1:" + b64(json) + "\n\t "), HasValue(want));
    // Trimming covers Unicode white space too: a no-break space and an ideographic space in front,
    // a paragraph separator behind.
    EXPECT_THAT(decode("\u00a0\u3000kestrafinp2p1:" + b64(json) + "\u2029"), HasValue(want));
    auto legacy = decode("tarnwickp2p1:" + b64(json));
    // The older prefix is read but not written: a pairing decoded from it is encoded under the
    // current one.
    EXPECT_TRUE(encode(*legacy).starts_with("kestrafinp2p1:"));
}

TEST(PairingString, RefusesUnknownPrefix) {
    // The prefix must match in case and in its digit, and must come first once white space is
    // trimmed; it isn't searched for further in. The payload e30 is "{}", and the prefix fault is
    // reported before it is read.
    for (std::string s : {"KESTRAFINP2P1:e30", "", "kestrafinp2p2:e30", "x kestrafinp2p1:e30"}) {
        EXPECT_THAT(decode(s), HasError(std::string("pairing string must start with kestrafinp2p1:"))) << s;
    }
}

TEST(PairingString, RefusesBadBase64url) {
    std::string json = R"({"id":"a","relays":[]})";  // 22 bytes: two symbols over
    std::string good = b64(json);
    // 22 bytes are 7 groups of 3 and one byte over, giving 7 * 4 + 2 = 30 symbols. The "==" would
    // fill the last group, but padding is refused, at offset 30. Symbols are reported by their
    // character code, 61 being "=".
    EXPECT_THAT(decode("kestrafinp2p1:" + good + "=="),
                HasError(std::string("pairing string is not valid base64url: Invalid symbol 61, offset ") +
                         std::to_string(good.size()) + "."));
    EXPECT_THAT(decode("kestrafinp2p1:ab cd"),
                HasError(std::string("pairing string is not valid base64url: Invalid symbol 32, offset 2.")));
    // Five symbols are one group of 4 and a single one, whose 6 bits can't make a byte.
    EXPECT_THAT(decode("kestrafinp2p1:abcde"),
                HasError(std::string("pairing string is not valid base64url: Invalid input length.")));
    EXPECT_THAT(decode("kestrafinp2p1:ab+/"),
                HasError(std::string("pairing string is not valid base64url: Invalid symbol 43, offset 2.")));
    // "e31" carries non-zero unused bits in its last symbol
    EXPECT_THAT(decode("kestrafinp2p1:e31"),
                HasError(std::string("pairing string is not valid base64url: Invalid last symbol 49, offset 2.")));
    // An empty payload is valid base64url for no bytes, so the fault comes from the JSON reader
    // instead.
    EXPECT_THAT(decode("kestrafinp2p1:"),
                HasError(std::string("bad pairing payload: EOF while parsing a value at line 1 column 0")));
}

TEST(PairingString, PayloadFaults) {
    struct Case {
        std::string json;
        std::string text;
    };
    // Positions count within the decoded JSON, not the pairing string. A duplicate is placed at
    // the colon after the second key: in the first row that key fills columns 11 to 14, hence 15.
    // A missing field is placed at the closing brace. A token of null still counts as seen, so a
    // second token is a duplicate.
    for (const auto& c : std::vector<Case>{
             {R"({"id":"a","id":"b","relays":[]})", "duplicate field `id` at line 1 column 15"},
             {R"({"relays":[],"relays":[],"id":"a"})", "duplicate field `relays` at line 1 column 22"},
             {R"({"id":"a","relays":[],"token":null,"token":"x"})", "duplicate field `token` at line 1 column 43"},
             {R"({"relays":[]})", "missing field `id` at line 1 column 13"},
             {R"({"id":"a"})", "missing field `relays` at line 1 column 10"},
             {R"({"id":5,"relays":[]})", "invalid type: integer `5`, expected a string at line 1 column 7"},
             {R"({"id":"a","relays":"r"})", "invalid type: string \"r\", expected a sequence at line 1 column 22"},
             {R"({"id":"a","relays":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
             {R"({"id":"a","relays":[],"token":true})", "invalid type: boolean `true`, expected a string at line 1 column 34"},
             {R"({"id":"a","relays":[]} x)", "trailing characters at line 1 column 24"},
             {R"([1])", "invalid type: sequence, expected struct Pairing at line 1 column 3"},
             {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
             {"{\n\"id\":\"a\",\n\"id\":1}", "duplicate field `id` at line 3 column 5"},
         }) {
        auto r = decode("kestrafinp2p1:" + b64(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), "bad pairing payload: " + c.text) << c.json;
    }
}

TEST(PairingString, TokenForms) {
    auto none = decode("kestrafinp2p1:" + b64(R"({"id":"a","relays":[]})"));
    auto null = decode("kestrafinp2p1:" + b64(R"({"id":"a","relays":[],"token":null})"));
    auto empty = decode("kestrafinp2p1:" + b64(R"({"id":"a","relays":[],"token":""})"));
    // All three must have decoded before any of them is dereferenced below.
    ASSERT_TRUE(none && null && empty);
    EXPECT_FALSE(none->token.has_value());
    EXPECT_FALSE(null->token.has_value());
    EXPECT_EQ(empty->token, std::optional<std::string>(""));
    // A null token reads the same as an absent one, so encoding drops the key, while an empty
    // token is a value and is kept.
    EXPECT_EQ(payload_of(encode(*null)), R"({"id":"a","relays":[]})");
    EXPECT_EQ(payload_of(encode(*empty)), R"({"id":"a","relays":[],"token":""})");
}

TEST(PairingString, ExtraKeysComeBackSortedAndCompact) {
    std::string json = R"({ "zeta" : { "b" : 1, "a" : [1, 2] }, "token":"t", "Alpha":true, "id":"k",
        "relays":["u1","u2"], "mid":"\u00e9\n", "dup":1, "dup":2 })";
    auto p = decode("kestrafinp2p1:" + b64(json));
    ASSERT_THAT(p, HasValue());
    // The known fields come first in a fixed order, then the extra keys sorted by byte value,
    // which puts "Alpha" before "dup". Nested objects are sorted as well. A repeated extra key
    // keeps its last value, unlike a repeated id, relays or token, which is refused.
    EXPECT_EQ(payload_of(encode(*p)),
              "{\"id\":\"k\",\"relays\":[\"u1\",\"u2\"],\"token\":\"t\",\"Alpha\":true,\"dup\":2,"
              "\"mid\":\"\u00e9\\n\",\"zeta\":{\"a\":[1,2],\"b\":1}}");
    EXPECT_THAT(decode(encode(*p)), HasValue(*p));
}

TEST(PairingString, EncodedLengthFollowsBase64) {
    Pairing p{"k", {}, std::nullopt, {}};
    std::string json = R"({"id":"k","relays":[]})";  // 22 bytes
    std::string text = encode(p);
    EXPECT_EQ(text.size(), gw_protocol::k_pairing_prefix.size() + 7 * 4 + 2);
    EXPECT_EQ(payload_of(text), json);
}

TEST(PairingEndpoint, GivesKeyAndRelays) {
    Pairing p{k_hex, {"https://relay.example/", "https://other.example:8443"}, std::nullopt, {}};
    auto addr = p.endpoint();
    ASSERT_THAT(addr, HasValue());
    EXPECT_EQ(gw_protocol::endpoint_key_text(addr->key), k_hex);
    ASSERT_EQ(addr->relays.size(), 2u);
    EXPECT_EQ(addr->relays[0].href(), "https://relay.example/");
    // The parsed URL is written back in normal form, so a relay given without a path gains a
    // slash.
    EXPECT_EQ(addr->relays[1].href(), "https://other.example:8443/");

    Pairing b32{"25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena", {"https://relay.example/"}, std::nullopt, {}};
    EXPECT_THAT(b32.endpoint(), HasValue());
}

TEST(PairingEndpoint, Refusals) {
    std::string upper = k_hex;
    // toupper takes an int that must fit unsigned char, hence the inner cast; digits pass through
    // unchanged.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The extra parentheses around the pairing are needed: the macro would otherwise split its
    // arguments at the commas inside the braces.
    EXPECT_THAT((Pairing{upper, {"https://r/"}, {}, {}}.endpoint()),
                HasError(std::string("bad endpoint id: invalid hex character `D` at 0")));
    EXPECT_THAT((Pairing{"0200000000000000000000000000000000000000000000000000000000000000", {"https://r/"}, {}, {}}.endpoint()),
                HasError(std::string("bad endpoint id: not a valid Ed25519 public key")));
    EXPECT_THAT((Pairing{k_hex, {}, {}, {}}.endpoint()), HasError(std::string("pairing has no relay urls")));
    // One bad relay fails the whole address even after a good one, and the error names the relay
    // at fault. 99999 is above 65535, the highest port.
    auto bad_port = Pairing{k_hex, {"https://ok/", "https://bad:99999/"}, {}, {}}.endpoint();
    ASSERT_FALSE(bad_port);
    EXPECT_EQ(bad_port.error(), "bad relay url `https://bad:99999/`: invalid port number");
    auto relative = Pairing{k_hex, {"not a url"}, {}, {}}.endpoint();
    ASSERT_FALSE(relative);
    // Only the start is compared, which leaves the wording of the URL parser's reason open.
    EXPECT_THAT(relative.error(), ::testing::StartsWith("bad relay url `not a url`: "));
}

} // namespace
