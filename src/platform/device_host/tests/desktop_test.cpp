// The small rules of the desktop requests: display numbers, the PNG header's size, the
// open-file dialog's title and filter, transfer ids, data URLs and the app errors.
#include "platform/device_host/desktop.hpp"

#include <gtest/gtest.h>

namespace device_host {
namespace {

// The result has two layers: the outer one says whether the text was accepted, the inner one holds
// the number. An absent display is accepted without a number, while an empty string is refused.
// One leading plus is allowed, and leading zeros stay decimal, so "007" is 7.
TEST(DesktopRules, ADisplayIsADecimalNumberOfThirtyTwoBits) {
    struct Row {
        std::optional<std::string> given;
        std::optional<std::uint32_t> number;
        bool ok;
    };
    // 4294967295 is 2^32 - 1, the largest value that fits; one more is refused rather than wrapped
    // to 0.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, true}, {"1", 1u, true},          {"+2", 2u, true},
        {"0", 0u, true},                    {"4294967295", 4294967295u, true}, {"007", 7u, true},
        {"4294967296", std::nullopt, false}, {"-1", std::nullopt, false}, {"+", std::nullopt, false},
        {"-", std::nullopt, false},          {"", std::nullopt, false},   {" 1", std::nullopt, false},
        {"1 ", std::nullopt, false},         {"++1", std::nullopt, false}, {"1.0", std::nullopt, false},
        {"0x1", std::nullopt, false},        {"99999999999999999999", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given.value_or("<absent>"));
        auto got = broker_display_label(row.given);
        ASSERT_EQ(got.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(*got, row.number);
        } else {
            EXPECT_EQ(got.error().message, "display is a display number (1 = main)");
            EXPECT_EQ(got.error().kind, PluginCallErrorCode::InvalidArgument);
            EXPECT_FALSE(got.error().retryable);
        }
    }
}

TEST(DesktopRules, TheSizeComesFromBytesSixteenAndTwentyOfAtLeastTwentyFour) {
    std::string header(24, '\0');
    header[16] = '\x00', header[17] = '\x00', header[18] = '\x06', header[19] = '\x40';  // 1600
    // Bytes with the high bit set catch sign extension: read as a signed char, 0xb0 would smear
    // ones over the upper bytes instead of giving 0x800004b0.
    header[20] = '\x80', header[21] = '\x00', header[22] = '\x04', header[23] = '\xb0';  // high bit set
    auto size = broker_be_pair(header);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 1600u);
    EXPECT_EQ(size->second, 0x800004b0u);
    EXPECT_FALSE(broker_be_pair(header.substr(0, 23)));
    EXPECT_FALSE(broker_be_pair(""));
}

TEST(DesktopRules, ExtensionsAreNormalisedAndOnlyTheFirstThirtyTwoKept) {
    // Leading dots go and letters become lower case, so "..webp" gives "webp". What is then empty,
    // or holds a dot, a dash or a non-ASCII letter, is dropped. Sixteen letters are kept and
    // seventeen are dropped, not shortened.
    auto request = pick_request(std::nullopt, std::nullopt,
                                std::vector<std::string>{".PNG", "jpg", "tar.gz", "", "..webp", ".", "a-b", "ÄBC",
                                                         "abcdefghijklmnop", "abcdefghijklmnopq", "Mp4"});
    EXPECT_EQ(request.extensions, (std::vector<std::string>{"png", "jpg", "webp", "abcdefghijklmnop", "mp4"}));
    EXPECT_FALSE(request.multiple);
    EXPECT_FALSE(request.title);

    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i) forty.push_back("e" + std::to_string(i));
    // The invalid entry sits among the first 32, so the last one kept tells the order of work:
    // filtering before capping ends at "e31", capping first would end at "e30".
    forty.insert(forty.begin() + 3, "not valid");
    auto capped = pick_request(std::nullopt, true, forty);
    ASSERT_EQ(capped.extensions.size(), PICK_MAX_EXTENSIONS);
    EXPECT_EQ(capped.extensions.front(), "e0");
    EXPECT_EQ(capped.extensions.back(), "e31");
    EXPECT_TRUE(capped.multiple);
    EXPECT_TRUE(pick_request(std::nullopt, false, std::nullopt).extensions.empty());
}

TEST(DesktopRules, TheTitleIsCutAfterItsHundredAndTwentiethCharacter) {
    // Two-byte characters: the cut falls after 120 of them, never inside one.
    std::string title;
    // Each "é" is two bytes in UTF-8, so the title has 400 bytes and its first 120 characters take
    // 240.
    for (int i = 0; i < 200; ++i) title += "é";
    auto request = pick_request(title, std::nullopt, std::nullopt);
    ASSERT_TRUE(request.title);
    EXPECT_EQ(request.title->size(), 240u);
    EXPECT_EQ(*request.title, title.substr(0, 240));
    EXPECT_EQ(*pick_request(std::string(120, 'x'), std::nullopt, std::nullopt).title, std::string(120, 'x'));
    EXPECT_EQ(*pick_request(std::string(121, 'x'), std::nullopt, std::nullopt).title, std::string(120, 'x'));
    // An empty title stays present and empty; it does not turn into an absent one.
    EXPECT_EQ(*pick_request(std::string(), std::nullopt, std::nullopt).title, "");
}

TEST(DesktopRules, TransferIdsKeepSixtyFourLettersDigitsAndDashes) {
    const std::string letters(200, 'a');
    EXPECT_EQ(transfer_id(letters), "t-" + std::string(64, 'a'));
    EXPECT_EQ(transfer_id("!!!...///"), "t-");
    EXPECT_EQ(transfer_id("op_1/é-2 Z"), "t-op1-2Z");
    // The limit of 64 counts the characters kept, not those read; otherwise the 70 dots would use
    // it up and "abc" would be lost.
    EXPECT_EQ(transfer_id(std::string(70, '.') + "abc"), "t-abc");
}

TEST(DesktopRules, DataUrlsAndAppErrors) {
    // Four bytes are one full base64 group and one byte over, hence the two padding signs.
    EXPECT_EQ(data_url("\x89PNG", "image/png"), "data:image/png;base64,iVBORw==");
    EXPECT_EQ(data_url("", "image/gif"), "data:image/gif;base64,");
    auto undeclared = undeclared_app_error("viewer");
    EXPECT_EQ(undeclared.message, "viewer is not an app this plugin declares (`apps`)");
    EXPECT_EQ(undeclared.kind, PluginCallErrorCode::PermissionDenied);
    auto no_name = no_os_app_name_error("preview");
    EXPECT_EQ(no_name.message, "preview has no name for this OS");
    EXPECT_EQ(no_name.kind, PluginCallErrorCode::Unsupported);
}

} // namespace
} // namespace device_host
