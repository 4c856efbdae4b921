// Endpoint key texts and the Ed25519 point check, against known vectors.
#include "gw_protocol/endpoint_key.hpp"

#include "test_support/expected.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using gw_protocol::parse_endpoint_key;
using test_support::HasError;
using test_support::HasValue;

// Checks three functions on 32-byte keys: the test for a curve point, the parser that reads a key
// from hex or base32 text, and the writer that turns a key back into text. The helper turns hex
// into raw bytes without any check of the point, so the vectors can include bytes that the parser
// would refuse. It also gives the parser tests an expected key that doesn't depend on the parser.
gw_protocol::EndpointKey from_hex(const std::string& hex) {
    gw_protocol::EndpointKey k{};
    // Two digits make one byte: "d75a..." gives 0xd7, then 0x5a. The text must hold 64 hex digits,
    // because substr or stoi throws when it runs out.
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return k;
}

TEST(Ed25519Point, KnownVectors) {
    struct Case {
        const char* hex;
        bool valid;
    };
    // Bytes run from low to high, so a leading 02 with zeros after it is y = 2. The top bit of the
    // last byte is the sign of x, which is why a final 80 leaves y unchanged.
    for (auto c : {
             // RFC 8032 section 7.1 public keys
             Case{"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
             Case{"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true},
             Case{"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", true},
             // y = 1 (the neutral element), also with the sign bit set: x = 0 decompresses
             Case{"0100000000000000000000000000000000000000000000000000000000000000", true},
             Case{"0100000000000000000000000000000000000000000000000000000000000080", true},
             // y = 0 and y = 3 lie on the curve; y = 2, 7, 8 and 11 do not
             Case{"0000000000000000000000000000000000000000000000000000000000000000", true},
             Case{"0300000000000000000000000000000000000000000000000000000000000000", true},
             Case{"0200000000000000000000000000000000000000000000000000000000000000", false},
             Case{"0700000000000000000000000000000000000000000000000000000000000000", false},
             Case{"0800000000000000000000000000000000000000000000000000000000000000", false},
             Case{"0b00000000000000000000000000000000000000000000000000000000000000", false},
             // non-canonical y = p + 1 reduces to 1
             Case{"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
         }) {
        EXPECT_EQ(gw_protocol::is_ed25519_point(from_hex(c.hex)), c.valid) << c.hex;
    }
}

TEST(EndpointKey, ReadsLowerHexAndBase32InEitherCase) {
    const std::string hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    auto expected = from_hex(hex);
    EXPECT_THAT(parse_endpoint_key(hex), HasValue(expected));
    // The 52 base32 symbols carry 260 bits, 4 more than the 256 of a key, and those 4 must be
    // zero.
    EXPECT_THAT(parse_endpoint_key("25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA"), HasValue(expected));
    EXPECT_THAT(parse_endpoint_key("25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena"), HasValue(expected));
    // The text form is lower-case hex, whichever form was read.
    EXPECT_EQ(gw_protocol::endpoint_key_text(expected), hex);
}

TEST(EndpointKey, Refusals) {
    EXPECT_THAT(parse_endpoint_key("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A"),
                HasError(std::string("invalid hex character `D` at 0")));
    EXPECT_THAT(parse_endpoint_key("0200000000000000000000000000000000000000000000000000000000000000"),
                HasError(std::string("not a valid Ed25519 public key")));
    // Padding is not part of the form: index 52 is the first "=" after the 52 symbols.
    EXPECT_THAT(parse_endpoint_key("25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA===="),
                HasError(std::string("invalid base32: invalid symbol at 52")));
    // Four symbols are 20 bits, which make 2 whole bytes.
    EXPECT_THAT(parse_endpoint_key("AAAA"), HasError(std::string("invalid length: expected 32 bytes, got 2")));
    // The last symbol changes from A (0) to B (1), which sets one of the 4 spare bits.
    EXPECT_THAT(parse_endpoint_key("25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENB"),
                HasError(std::string("invalid base32: non-zero trailing bits at 51")));
    EXPECT_THAT(parse_endpoint_key(""), HasError(std::string("invalid length: expected 32 bytes, got 0")));
    EXPECT_THAT(parse_endpoint_key("A"), HasError(std::string("invalid base32: invalid length at 0")));
}

} // namespace
