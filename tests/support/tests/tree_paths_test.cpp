#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/tree_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path own_executable() { return fs::read_symlink("/proc/self/exe"); }

TEST(TreePaths, NameTheBuildAndSourceFoldersOfTheRunningProgram) {
    const fs::path cache = test_support::build_path("CMakeCache.txt");
    EXPECT_TRUE(fs::is_regular_file(cache)) << cache;
    // The build folder holds this very program.
    const fs::path build = cache.parent_path();
    const auto exe = own_executable().lexically_relative(build);
    ASSERT_FALSE(exe.empty());
    EXPECT_NE(*exe.begin(), "..") << exe;

    EXPECT_TRUE(fs::is_regular_file(test_support::source_path("tests/support/src/tree_paths.cpp")));
    // What lies beside the source folder is named from it, folded to a plain path.
    const fs::path beside = test_support::source_path("../x");
    const fs::path source = fs::path(test_support::source_path("tests")).parent_path();
    EXPECT_EQ(beside, source.parent_path() / "x");

    // A path handed out stays valid, whatever is asked for later.
    const char* first = test_support::build_path("a/b");
    for (int i = 0; i < 1000; ++i) test_support::build_path(std::to_string(i).c_str());
    EXPECT_STREQ(first, (build / "a/b").c_str());
    EXPECT_EQ(test_support::build_path("a/b"), first);
}

TEST(TreePaths, AProgramOutsideAnyBuildFolderStopsWithTheReason) {
    if (std::getenv("KF_TREE_PATHS_COPY")) {
        // This is the copy, outside any build folder: the lookup must stop the program.
        test_support::build_path("x");
        return;
    }
    test_support::TempDir dir;
    const fs::path copy = dir / "copy";
    fs::copy_file(own_executable(), copy);
    auto run = test_support::Process::start(
        {copy.string(), "--gtest_filter=TreePaths.AProgramOutsideAnyBuildFolderStopsWithTheReason"},
        {"KF_TREE_PATHS_COPY=1"});
    const auto status = run->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(run->output().find("test paths: no CMakeCache.txt in any folder above " + copy.string()),
              std::string::npos)
        << run->output();
}

} // namespace
