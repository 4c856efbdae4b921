// The screenshot folders: under HOME, else under the account database's home, else none.
#include "platform/screenshot/screenshot.hpp"

#include "test_support/unprivileged_child.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using test_support::ChildUser;
using test_support::run_in_child;

// The folders as one line each, computed in a child with HOME set (or unset).
std::string dirs_with_home(const char* home, ChildUser user = ChildUser::same) {
    return run_in_child(user, [home] {
        if (home)
            ::setenv("HOME", home, 1);
        else
            ::unsetenv("HOME");
        std::string out;
        for (const auto& dir : platform::screenshot::screenshot_dirs()) out += dir.string() + "\n";
        return out;
    });
}

TEST(ScreenshotDirs, PicturesThenItsScreenshotsUnderHome) {
    // Neither folder exists: both are still named.
    EXPECT_EQ(dirs_with_home("/nonexistent/u"), "/nonexistent/u/Pictures\n/nonexistent/u/Pictures/Screenshots\n");
    // A trailing slash changes nothing.
    EXPECT_EQ(dirs_with_home("/nonexistent/u/"), "/nonexistent/u/Pictures\n/nonexistent/u/Pictures/Screenshots\n");
}

TEST(ScreenshotDirs, AnEmptyHomeFallsBackToTheAccountDatabase) {
    const std::string from_database = dirs_with_home(nullptr, ChildUser::nobody);
    EXPECT_EQ(dirs_with_home("", ChildUser::nobody), from_database);
    if (::geteuid() == 0) EXPECT_EQ(from_database, "/nonexistent/Pictures\n/nonexistent/Pictures/Screenshots\n");
}

TEST(ScreenshotDirs, NoneWithoutHomeOrAccountEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without an account entry";
    const std::string out = run_in_child(ChildUser::same, [] {
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) return std::string("setuid failed");
        ::unsetenv("HOME");
        return std::to_string(platform::screenshot::screenshot_dirs().size());
    });
    EXPECT_EQ(out, "0");
}

} // namespace
