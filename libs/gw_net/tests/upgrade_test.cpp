// The auth request as it goes on the wire.
#include "gw_net/upgrade.hpp"

#include "core/json_write.hpp"

#include <gtest/gtest.h>

namespace {

// Adds the newline that ends a request, so the expectations cover the complete text sent.
std::string line(const nlohmann::json& v) { return *core::json::write_compact(v) + "\n"; }

TEST(AuthRequest, AccountFormWhenNoToken) {
    EXPECT_EQ(line(gw_net::upgrade::auth_request(1, std::nullopt)),
              "{\"id\":1,\"method\":\"auth\",\"params\":{\"account\":true}}\n");
}

// Only an absent token selects the account form; an empty one is still sent as a token.
TEST(AuthRequest, TokenFormEvenWhenEmpty) {
    EXPECT_EQ(line(gw_net::upgrade::auth_request(2, std::string_view("s3cret"))),
              "{\"id\":2,\"method\":\"auth\",\"params\":{\"token\":\"s3cret\"}}\n");
    EXPECT_EQ(line(gw_net::upgrade::auth_request(1, std::string_view(""))),
              "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"\"}}\n");
}

TEST(AuthRequest, IdIsAPlainUnsignedInteger) {
    // The largest unsigned 64-bit value: it would turn negative as a signed number and lose digits
    // as a double.
    EXPECT_EQ(line(gw_net::upgrade::auth_request(18446744073709551615ull, std::nullopt)),
              "{\"id\":18446744073709551615,\"method\":\"auth\",\"params\":{\"account\":true}}\n");
}

TEST(AuthRequest, TokenIsEscapedAndNeverBreaksTheLine) {
    std::string token = "a\"b\\c\nd\x01";
    std::string text = line(gw_net::upgrade::auth_request(1, token));
    EXPECT_EQ(text, "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"a\\\"b\\\\c\\nd\\u0001\"}}\n");
    // The first newline found must be the last character, so the one inside the token was sent
    // escaped.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

} // namespace
