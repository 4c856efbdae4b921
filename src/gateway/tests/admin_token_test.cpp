// The daemon's admin token file read for a dial: what is kept of a regular file, and the
// files that give no token at once instead of holding the dial.
#include "gateway/dial.hpp"

#include <test_support/hostile_files.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(AdminToken, ARegularFileGivesItsTrimmedText) {
    test_support::TempDir dir;
    dir.write("gw.token", " \t tok-123  \n");
    EXPECT_EQ(gateway::read_admin_token(dir.path()), "tok-123");
}

// A FIFO, a link to /dev/zero or a file past the limit in place of "gw.token" gives no
// token at once: the dial neither waits on the FIFO nor reads the device on.
TEST(AdminToken, FifoDeviceAndOversizedFileGiveNoToken) {
    test_support::TempDir dir;
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        test_support::make_hostile_file(dir / "gw.token", kind, gateway::k_max_admin_token_bytes + 1);
        std::string text = test_support::run_bounded(10s, [&] {
            auto token = gateway::read_admin_token(dir.path());
            return token ? "token of " + std::to_string(token->size()) + " bytes" : std::string("no token");
        });
        EXPECT_EQ(text, "no token") << describe(kind);
    }
}

} // namespace
