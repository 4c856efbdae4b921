// Hex text, wall-clock milliseconds, Unicode trims and the process identity values.
#include "util/process_values.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace {

// Checks the text and time helpers on fixed inputs, and the identity values both within one
// process and across processes. For the latter, this same binary is started again with an
// environment variable set, so that a test which is otherwise skipped prints its id for the parent
// to parse.
TEST(Hex, TwoLowercaseDigitsPerByte) {
    std::array<std::uint8_t, 2> bytes{0x00, 0xAB};
    EXPECT_EQ(util::hex(std::span<const std::uint8_t>(bytes)), "00ab");
    EXPECT_EQ(util::hex(std::string_view()), "");
    EXPECT_EQ(util::hex(std::string_view("\x01\xff", 2)), "01ff");
}

TEST(NowMs, SecondsTimesThousandPlusWholeMilliseconds) {
    using namespace std::chrono;
    // The 999'999 nanoseconds past millisecond 123 must be dropped, not rounded up to 124.
    system_clock::time_point t{seconds(1'700'000'000) + nanoseconds(123'999'999)};
    EXPECT_EQ(util::ms_since_epoch(t), 1'700'000'000'123u);
    EXPECT_EQ(util::ms_since_epoch(system_clock::time_point{} - seconds(5)), 0u);
    EXPECT_GT(util::now_ms(), 1'700'000'000'000u);
}

TEST(Text, TrimsUnicodeWhiteSpaceAndChecksUtf8) {
    // E2 80 83 is U+2003 and C2 A0 is U+00A0; both are trimmed, while the space between x and y
    // stays.
    EXPECT_EQ(util::trim_white_space(" \t\xE2\x80\x83x y\xC2\xA0\n"), "x y");
    EXPECT_EQ(util::trim_white_space("\xE3\x80\x80"), "");
    EXPECT_EQ(util::trim_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // a BOM is not white space
    EXPECT_TRUE(util::is_utf8("h\xC3\xA9"));
    EXPECT_FALSE(util::is_utf8("\xff"));
    // C3 opens a two-byte sequence whose second byte is missing.
    EXPECT_FALSE(util::is_utf8("\xC3"));
    EXPECT_FALSE(util::is_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(AppInstance, HasItsFormAndIsStableWithinAProcess) {
    const auto& id = gateway::app_instance::INSTANCE();
    EXPECT_TRUE(std::regex_match(id, std::regex("app-[0-9a-f]{16}"))) << id;
    // Compares addresses, so a second call must return the same string object and not just equal
    // text.
    EXPECT_EQ(&id, &gateway::app_instance::INSTANCE());
}

// Run by DiffersBetweenProcesses in fresh processes of this binary: prints the id.
TEST(AppInstance, PrintForParent) {
    if (std::getenv("KF_PRINT_APP_INSTANCE") == nullptr) GTEST_SKIP();
    std::printf("INSTANCE=%s\n", gateway::app_instance::INSTANCE().c_str());
}

std::string instance_of_a_new_process() {
    // The pid is written into the path because /proc/self would be resolved in the shell that
    // popen starts, and so would not name this test binary.
    std::string command = "KF_PRINT_APP_INSTANCE=1 /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=AppInstance.PrintForParent";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    auto at = out.find("INSTANCE=");
    if (at == std::string::npos) return {};
    // 9 is the length of "INSTANCE=", and 20 is "app-" plus 16 digits, so the newline and later
    // test output are cut off.
    return out.substr(at + 9, 20);
}

TEST(AppInstance, DiffersBetweenProcesses) {
    std::string a = instance_of_a_new_process();
    std::string b = instance_of_a_new_process();
    // The form is checked as well because a single failed child yields an empty string, which
    // would still differ from the other id.
    EXPECT_TRUE(std::regex_match(a, std::regex("app-[0-9a-f]{16}"))) << a;
    EXPECT_TRUE(std::regex_match(b, std::regex("app-[0-9a-f]{16}"))) << b;
    EXPECT_NE(a, b);
}

TEST(ActivityEpoch, IsTakenOnceAtFirstUse) {
    auto a = gateway::activity_epoch::EPOCH();
    auto b = gateway::activity_epoch::EPOCH();
    EXPECT_EQ(a, b);
    EXPECT_LE(a, std::chrono::steady_clock::now());
}

} // namespace

