/*
 * Checks a secret key from its text form through the public key derived from it to the signatures
 * it makes. One fixed key with published results ties the code to standard Ed25519, while
 * generated keys cover the round trip through text and the checks that must fail. Both kinds are
 * needed: a consistent but wrong implementation would pass on generated keys alone.
 */
#include "p2p/secret_key.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// RFC 8032, section 7.1, test 1.
constexpr std::string_view k_rfc_secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
constexpr std::string_view k_rfc_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// 64 bytes as 128 hex digits, made over the empty message. Ed25519 signing is deterministic, so
// the result can be compared with a constant.
constexpr std::string_view k_rfc_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// Writes the high half of each byte first and in lower case, so 0xe5 becomes e5 and the result
// compares directly with the constants above.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(SecretKey, KnownSeedGivesItsPublicKeyAndSignature) {
    auto key = p2p::SecretKey::parse(k_rfc_secret);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->id_text(), k_rfc_public);
    EXPECT_EQ(gw_protocol::endpoint_key_text(key->public_key()), k_rfc_public);
    EXPECT_EQ(key->secret_text(), k_rfc_secret);
    EXPECT_EQ(hex(key->sign({})), k_rfc_signature);
}

TEST(SecretKey, GeneratedKeysAreFreshValidAndRoundTripThroughTheirText) {
    auto a = p2p::SecretKey::generate();
    auto b = p2p::SecretKey::generate();
    EXPECT_FALSE(a == b);
    EXPECT_NE(a.public_key(), b.public_key());
    EXPECT_TRUE(gw_protocol::is_ed25519_point(a.public_key()));

    const std::string text = a.secret_text();
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto again = p2p::SecretKey::parse(text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again == a);
    EXPECT_EQ(again->public_key(), a.public_key());

    // The id is gw_protocol's own text and parses back there.
    auto id = gw_protocol::parse_endpoint_key(a.id_text());
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, a.public_key());
}

TEST(SecretKey, UpperCaseHexIsTheSameKey) {
    std::string upper(k_rfc_secret);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF. Digits pass through unchanged.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto key = p2p::SecretKey::parse(upper);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->id_text(), k_rfc_public);
    EXPECT_EQ(key->secret_text(), k_rfc_secret);
}

TEST(SecretKey, RefusesTextsThatAreNotAKey) {
    struct Case {
        std::string text;
        std::string error;
    };
    std::string bad_char(k_rfc_secret);
    bad_char[10] = 'g';
    // The first three cases fail on length. The last two keep 64 characters, so they reach the
    // character check, which reports a position counted from 0; the leading space is reported, not
    // trimmed.
    const std::vector<Case> cases = {
        {"", "a secret key is 64 hex digits, not 0 characters"},
        {std::string(k_rfc_secret.substr(0, 63)), "a secret key is 64 hex digits, not 63 characters"},
        {std::string(k_rfc_secret) + "0", "a secret key is 64 hex digits, not 65 characters"},
        {" " + std::string(k_rfc_secret.substr(1)), "invalid hex character ` ` at 0"},
        {bad_char, "invalid hex character `g` at 10"},
    };
    for (const auto& c : cases) {
        auto key = p2p::SecretKey::parse(c.text);
        ASSERT_FALSE(key) << c.text;
        EXPECT_EQ(key.error(), c.error) << c.text;
    }
}

// Each refusal changes one thing, the key, the message or the signature, and leaves the other two
// as they were, so a check that ignored one of them would be caught. The changes are single bits:
// message byte 2 goes from 3 to 2.
TEST(SecretKey, SignaturesVerifyOnlyForTheirKeyAndMessage) {
    auto key = p2p::SecretKey::generate();
    auto other = p2p::SecretKey::generate();
    const std::vector<std::uint8_t> message = {1, 2, 3, 4, 5};
    auto signature = key.sign(message);

    EXPECT_TRUE(p2p::verify_signature(key.public_key(), message, signature));
    EXPECT_FALSE(p2p::verify_signature(other.public_key(), message, signature));
    auto changed = message;
    changed[2] ^= 1;
    EXPECT_FALSE(p2p::verify_signature(key.public_key(), changed, signature));
    auto forged = signature;
    forged[0] ^= 1;
    EXPECT_FALSE(p2p::verify_signature(key.public_key(), message, forged));
}

// GoogleTest prints values through PrintTo when an assertion fails, so a failing comparison of two
// keys would otherwise be able to put a secret into the test log.
TEST(SecretKey, PrintsOnlyItsPublicId) {
    auto key = p2p::SecretKey::generate();
    std::ostringstream out;
    PrintTo(key, &out);
    EXPECT_EQ(out.str(), "SecretKey(" + key.id_text() + ")");
    EXPECT_EQ(out.str().find(key.secret_text()), std::string::npos);
}

} // namespace
