// The attachment table on an injected clock, and the image check.
#include "device/transfer.hpp"

#include <gtest/gtest.h>

namespace device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TransferCheck, RecognisesImagesByTheirFirstBytes) {
    using namespace std::string_literals;
    // The one refusal text for content that is not empty but has no known signature.
    const std::string only = "only PNG, JPEG, WebP and GIF images can be attached to a chat for now";
    struct Case {
        std::string bytes;
        // The media type when ok is true, otherwise the error text.
        std::string expected;
        bool ok;
    };
    // Most signatures stand beside a copy that is one byte short. The s suffix keeps the zero
    // bytes inside the RIFF strings; a plain literal would end at the first of them.
    const Case cases[] = {
        {"", "the file is empty", false},
        {"\x89PNG\r\n\x1a\n"s, "image/png", true},
        {"\x89PNG\r\n\x1a"s, only, false},
        {"\xFF\xD8\xFF"s, "image/jpeg", true},
        {"\xFF\xD8"s, only, false},
        {"RIFF\0\0\0\0WEBP"s, "image/webp", true},
        {"RIFF\0\0\0\0WEB"s, only, false},
        {"GIF89a", "image/gif", true},
        {"GIF87a and more", "image/gif", true},
        {"GIF88a", only, false},
        {"just text named .png", only, false},
    };
    for (const auto& c : cases) {
        auto r = transfer::check(c.bytes);
        EXPECT_EQ(r.has_value(), c.ok) << c.expected;
        EXPECT_EQ(r ? *r : r.error(), c.expected);
    }
    // The signature is 8 bytes long, so the whole is exactly MAX_BYTES, which is still accepted;
    // one more byte is refused.
    std::string largest = "\x89PNG\r\n\x1a\n" + std::string(transfer::MAX_BYTES - 8, 'x');
    EXPECT_EQ(transfer::check(largest), "image/png");
    largest += 'x';
    EXPECT_EQ(transfer::check(largest).error(), "attachments are at most 20 MiB");
}

class TransferTable : public ::testing::Test {
protected:
    // The size is always 3, whatever bytes a test passes to hold().
    Offer offer(std::string id, std::string plugin = "a.b") {
        return Offer{std::move(id), std::move(plugin), "Screenshot.png", "image/png", 3, "gw", std::nullopt};
    }
    Clock::time_point m_now = Clock::time_point(1000s);
    // The clock is read at each call, so adding to m_now ages the offers already held.
    Transfers m_table{Timing{.transfer_lifetime = 600s}, [this] { return m_now; }};
};

TEST_F(TransferTable, ATakeGivesBase64OnceAndOfferJsonKeepsItsKeys) {
    ASSERT_TRUE(m_table.hold(offer("t-1"), "abc"));
    // The exact text pins the key order. The last member, which is empty here, has no key.
    EXPECT_EQ(offer_json(offer("t-1")).dump(),
              R"({"transferId":"t-1","pluginId":"a.b","name":"Screenshot.png","mediaType":"image/png","size":3,"hostId":"gw"})");
    EXPECT_EQ(m_table.take("t-1"), (Taken{"Screenshot.png", "image/png", "YWJj"}));
    // The first take removed the offer, and a taken id gives the same answer as an unknown one.
    EXPECT_EQ(m_table.take("t-1"), std::nullopt);
    EXPECT_EQ(m_table.take("t-unknown"), std::nullopt);
}

TEST_F(TransferTable, OffersExpireAtTheirLifetime) {
    ASSERT_TRUE(m_table.hold(offer("t-old"), "old"));
    // One second before its end, the offer can still be taken.
    m_now += 599s;
    ASSERT_TRUE(m_table.hold(offer("t-new"), "new"));
    EXPECT_TRUE(m_table.take("t-old"));
    // Held again at 599 s, so it starts a new lifetime together with "t-new".
    ASSERT_TRUE(m_table.hold(offer("t-old"), "old"));
    // Both offers are now exactly 600 s old, and that already counts as expired.
    m_now += 600s;
    EXPECT_EQ(m_table.take("t-old"), std::nullopt);
    EXPECT_EQ(m_table.take("t-new"), std::nullopt);
}

TEST_F(TransferTable, APluginReplacesOnlyItsOwnOffer) {
    ASSERT_TRUE(m_table.hold(offer("t-1", "a.b"), "first"));
    ASSERT_TRUE(m_table.hold(offer("t-1", "a.b"), "second"));
    // The owner may replace its offer, but the same id from another plugin is a conflict.
    auto refused = m_table.hold(offer("t-1", "x.y"), "other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), gw_protocol::PluginCallError::make(gw_protocol::PluginCallErrorCode::Conflict, false,
                                                                  "transfer id t-1 is held by another plugin; use another operationId"));
    // This is "second" in base64: the replacement took effect and the refused offer changed
    // nothing.
    EXPECT_EQ(m_table.take("t-1")->data_base64, "c2Vjb25k");
    // An expired offer of another plugin no longer blocks the id.
    ASSERT_TRUE(m_table.hold(offer("t-2", "a.b"), "first"));
    m_now += 600s;
    EXPECT_TRUE(m_table.hold(offer("t-2", "x.y"), "other"));
}

} // namespace
} // namespace device
