/*
 * Checks the base64 encoder and decoder against fixed texts, by round trips over prefixes of one
 * byte string, and by the exact error text for malformed input. The decoder is strict: padding
 * must be complete, unused bits zero, and no foreign byte is skipped.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(core::base64::encode(std::string_view("")), "");
    EXPECT_EQ(core::base64::encode(std::string_view("a")), "YQ==");
    EXPECT_EQ(core::base64::encode(std::string_view("ab")), "YWI=");
    EXPECT_EQ(core::base64::encode(std::string_view("abc")), "YWJj");
    // The bits 111110 111111 1111 give the values 62, 63 and, filled up with two zeros, 60, so
    // both symbols that differ in the URL alphabet are covered.
    EXPECT_EQ(core::base64::encode(std::string_view("\xfb\xff")), "+/8=");
}

TEST(Base64, DecodesWhatItEncodes) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The lengths are 0, 37, 74 and so on up to 222. Their remainders by 3 run 0, 1, 2 in turn, so
    // each form of padding is decoded.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string piece = all.substr(0, n);
        auto back = core::base64::decode(core::base64::encode(piece));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(text_of(*back), piece);
    }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The errors give the byte in decimal and its offset from 0. In "YR==" the 'R' is byte 82 and
    // stands for 17, binary 010001; its low four bits belong to no output byte, so the set one is
    // refused.
    const Case cases[] = {
        {"YQ", "invalid length 2"},                 // padding missing
        {"YWI", "invalid length 3"},
        {"YQ=", "invalid padding"},
        {"YQ===", "invalid byte 61, offset 2"},     // surplus "="
        {"YWJj====", "invalid byte 61, offset 4"},
        {"YR==", "invalid last symbol 82, offset 1"},  // unused bits set
        {"YWJ=", "invalid last symbol 74, offset 2"},
        {"YWJj\n", "invalid byte 10, offset 4"},    // a line break
        {" YWJj", "invalid byte 32, offset 0"},
        {"YW-j", "invalid byte 45, offset 2"},      // the URL alphabet
        {"Y=Jj", "invalid byte 61, offset 1"},      // "=" inside
    };
    for (const auto& c : cases) {
        auto r = core::base64::decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // Empty text is valid and not a length error.
    EXPECT_TRUE(core::base64::decode(""));
}

} // namespace
