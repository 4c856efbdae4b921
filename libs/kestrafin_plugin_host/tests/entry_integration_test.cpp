// Turning a manifest's entry into a file inside the package: the path checks, links
// that leave the package, and the checks of a native executable.
#include "kestrafin_plugin_host/process.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using kestrafin_plugin_host::PluginCallError;
using Code = kestrafin_plugin_host::PluginCallErrorCode;
namespace process = kestrafin_plugin_host::process;
namespace fs = std::filesystem;

// A refusal has one of two wordings. An empty entry, a leading slash or a backslash gives the
// "relative package path" text. A ".." at any position or a "." at the front gives the "leave the
// package" text. The judgement is made on the text alone: "a/.." would end at the package itself
// and is still refused, while the "." inside "dist/./main.js" passes.
TEST(CheckedEntry, PassesPlainRelativePathsAndRefusesTheRest) {
    struct Case {
        std::string entry;
        // Empty means the entry is accepted. The entry is expected quoted and escaped, so a real
        // newline shows up in the message as a backslash and an n.
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"index.js", std::nullopt},
        {"dist/main.js", std::nullopt},
        {"dist//main.js", std::nullopt},
        {"dist/./main.js", std::nullopt},
        {"dist/", std::nullopt},
        {"", R"(entry "" must be a relative package path)"},
        {"/etc/passwd", R"(entry "/etc/passwd" must be a relative package path)"},
        {"dist\\main.js", R"(entry "dist\\main.js" must be a relative package path)"},
        {"./index.js", R"(entry "./index.js" must not leave the package)"},
        {".", R"(entry "." must not leave the package)"},
        {"../index.js", R"(entry "../index.js" must not leave the package)"},
        {"dist/../../x", R"(entry "dist/../../x" must not leave the package)"},
        {"a/..", R"(entry "a/.." must not leave the package)"},
        {"..\"x\"/..", R"(entry "..\"x\"/.." must not leave the package)"},
        {"x\n/..", R"(entry "x\n/.." must not leave the package)"},
    };
    for (const auto& c : cases) {
        auto checked = process::checked_entry(c.entry);
        if (!c.refusal) {
            ASSERT_TRUE(checked) << c.entry << ": " << checked.error();
            // Paths compare element by element, so "dist//main.js" would also equal
            // "dist/main.js", but a dropped "." or a lost trailing slash would fail here.
            EXPECT_EQ(*checked, fs::path(c.entry));
        } else {
            // Stops the test before error() is read from a result that holds a value, which would
            // be undefined behaviour.
            ASSERT_FALSE(checked) << c.entry;
            EXPECT_EQ(checked.error(), *c.refusal);
        }
    }
}

// The fixture gives each test its own temporary directory. package() only names the folder and
// creates nothing, so a test must write a file below "pkg" before the package exists.
class PackageTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    fs::path package() const { return dir / "pkg"; }
};

// The package is reached through a link here: dir and path must come back with links resolved,
// while relative keeps the entry as the caller gave it.
TEST_F(PackageTest, ResolvesTheEntryInsideThePackage) {
    dir.write("pkg/dist/main.js", "x");
    fs::create_directory_symlink(dir / "pkg", dir / "link-to-pkg");
    auto file = process::package_file(dir / "link-to-pkg", "dist//main.js", "device entry");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->dir, fs::canonical(package()));
    EXPECT_EQ(file->path, fs::canonical(package()) / "dist" / "main.js");
    EXPECT_EQ(file->relative, fs::path("dist//main.js"));
}

TEST_F(PackageTest, RefusesALinkThatLeavesThePackage) {
    dir.write("pkg/index.js", "x");
    dir.write("outside.js", "x");
    // Compared as plain text, the real path ".../pkg-evil/main.js" begins with ".../pkg", so the
    // test for "inside" has to respect whole path components.
    dir.write("pkg-evil/main.js", "x");
    fs::create_symlink(dir / "outside.js", dir / "pkg" / "escape.js");
    // A sibling whose name merely begins with the package's name is outside too.
    fs::create_symlink(dir / "pkg-evil" / "main.js", dir / "pkg" / "sibling.js");
    // The text check has nothing against this name. Only resolving the link shows where it leads,
    // so package_file can't rely on checked_entry alone.
    ASSERT_TRUE(process::checked_entry("escape.js"));
    for (std::string entry : {"escape.js", "sibling.js"}) {
        auto file = process::package_file(package(), entry, "device entry");
        ASSERT_FALSE(file) << entry;
        EXPECT_EQ(file.error(), PluginCallError::make(Code::InvalidArgument, false,
                                                      "the device entry " + entry + " resolves outside the package"));
    }
}

TEST_F(PackageTest, ReportsWhatCannotBeResolved) {
    dir.write("pkg/index.js", "x");
    // The target does not exist, so the link is there but resolving it fails just as for a name
    // that is absent.
    fs::create_symlink(dir / "gone.js", dir / "pkg" / "broken.js");
    struct Case {
        fs::path package;
        std::string entry;
        PluginCallError error;
    };
    // Paths that can't be found are Unavailable and may be retried. The start of the message tells
    // which one it was: "package directory" for the package, the caller's label for the entry. The
    // last two rows fail on the text of the entry, with the messages of checked_entry and no
    // retry.
    const Case cases[] = {
        {dir / "missing", "index.js",
         PluginCallError::make(Code::Unavailable, true, "package directory: No such file or directory (os error 2)")},
        {package(), "nope.js", PluginCallError::make(Code::Unavailable, true, "device entry: No such file or directory (os error 2)")},
        {package(), "broken.js",
         PluginCallError::make(Code::Unavailable, true, "device entry: No such file or directory (os error 2)")},
        {package(), "../index.js",
         PluginCallError::make(Code::InvalidArgument, false, R"(entry "../index.js" must not leave the package)")},
        {package(), "/index.js",
         PluginCallError::make(Code::InvalidArgument, false, R"(entry "/index.js" must be a relative package path)")},
    };
    for (const auto& c : cases) {
        auto file = process::package_file(c.package, c.entry, "device entry");
        ASSERT_FALSE(file) << c.entry;
        EXPECT_EQ(file.error(), c.error) << c.entry;
    }
}

TEST_F(PackageTest, ChecksANativeEntry) {
    auto exe = dir.write("pkg/bin/tool", "#!/bin/sh\n");
    auto plain = dir.write("pkg/bin/plain", "x");
    ::chmod(exe.c_str(), 0700);
    ::chmod(plain.c_str(), 0644);
    fs::create_directories(package() / "bin" / "dir");
    // The link is followed: its target is a regular file with an execute bit, so "bin/link" is
    // accepted.
    fs::create_symlink(exe, package() / "bin" / "link");
    const std::string label = "device executable";
    EXPECT_TRUE(process::check_native(exe, "bin/tool", label));
    EXPECT_TRUE(process::check_native(package() / "bin" / "link", "bin/link", label));
    // Mode 0610 gives the execute bit to the group but not to the owner. It is accepted, so one
    // execute bit of any class is enough, and the check does not ask whether the current user
    // could run the file.
    auto group_only = dir.write("pkg/bin/group", "x");
    ::chmod(group_only.c_str(), 0610);
    EXPECT_TRUE(process::check_native(group_only, "bin/group", label));

    EXPECT_EQ(process::check_native(plain, "bin/plain", label).error(),
              PluginCallError::make(Code::InvalidArgument, false, "the device executable bin/plain is not executable"));
    // A directory usually carries execute bits as well, so the mode alone could let it through.
    // The file type needs its own test.
    EXPECT_EQ(process::check_native(package() / "bin" / "dir", "bin/dir", label).error(),
              PluginCallError::make(Code::InvalidArgument, false, "the device executable bin/dir is not a regular file"));
    EXPECT_EQ(process::check_native(package() / "bin" / "none", "bin/none", label).error(),
              PluginCallError::make(Code::Unavailable, true, "device executable: No such file or directory (os error 2)"));
}

} // namespace
