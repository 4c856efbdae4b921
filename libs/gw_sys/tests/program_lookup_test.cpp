// Tests of program lookup along a search path, the execute-bit test and the local file
// system check.
#include "gw_sys/linux/local_path.hpp"
#include "gw_sys/unix/executable.hpp"
#include "gw_sys/unix/process.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged_child.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using gw_sys::unix::fs::is_executable_file;
using gw_sys::unix::process::resolve_program;

// Checks which file a program name resolves to along a colon-separated search path, what counts as
// an executable file, and which paths and file system types count as local. The tests build
// temporary trees, mostly of small shell scripts with chosen permission bits, and compare the
// answers with the expected ones. Lookups that depend on the current directory run through
// in_directory; the check that needs a user without rights runs in a child process.
fs::path make_file(const test_support::TempDir& dir, const std::string& name, fs::perms perms) {
    auto path = dir.write(name, "#!/bin/sh\n");
    fs::permissions(path, perms);
    return path;
}

// Runs a check with the current directory set to `dir`, then goes back.
template <class F>
auto in_directory(const fs::path& dir, F f) {
    // The current directory belongs to the whole process, so it is put back before the caller goes
    // on to its next step.
    auto before = fs::current_path();
    fs::current_path(dir);
    auto result = f();
    fs::current_path(before);
    return result;
}

TEST(ResolveProgram, TriesEachEntryInOrderWithEmptyEntriesAsTheCurrentDirectory) {
    test_support::TempDir dir;
    const auto a = (dir / "a").string();
    const auto b = (dir / "b").string();
    const auto cwd = dir / "cwd";
    // This directory exists but stays empty at first, so the lookup has to move on past it.
    fs::create_directories(a);
    make_file(dir, "b/tool", fs::perms::owner_all);
    fs::create_directories(cwd);

    const std::string path = a + "::" + b;
    EXPECT_EQ(in_directory(cwd, [&] { return resolve_program("tool", path); }), b + "/tool");

    // A candidate in the current directory comes before the later entry.
    make_file(dir, "cwd/tool", fs::perms::owner_all);
    // The hit in the current directory comes back as the bare name, with no directory or "./"
    // before it.
    EXPECT_EQ(in_directory(cwd, [&] { return resolve_program("tool", path); }), "tool");

    // The first entry wins over both.
    make_file(dir, "a/tool", fs::perms::owner_all);
    EXPECT_EQ(in_directory(cwd, [&] { return resolve_program("tool", path); }), a + "/tool");
}

TEST(ResolveProgram, EmptySearchPathTriesOnlyTheBareName) {
    test_support::TempDir dir;
    // Asked before the file exists, so the hit below can come only from the file made in between.
    EXPECT_EQ(in_directory(dir.path(), [] { return resolve_program("tool", ""); }), std::nullopt);
    make_file(dir, "tool", fs::perms::owner_all);
    EXPECT_EQ(in_directory(dir.path(), [] { return resolve_program("tool", ""); }), "tool");
}

TEST(ResolveProgram, JoinsWithOneSlashAndTakesAbsoluteNamesAsTheyAre) {
    test_support::TempDir dir;
    make_file(dir, "bin/tool", fs::perms::owner_all);
    const auto bin = (dir / "bin").string();
    // The entry already ends in a slash, so plain joining would give bin//tool.
    EXPECT_EQ(resolve_program("tool", bin + "/"), bin + "/tool");
    // The search path names another directory, which shows that an absolute name is not looked up
    // along it.
    EXPECT_EQ(resolve_program("/bin/sh", "/nonexistent"), "/bin/sh");
    EXPECT_EQ(resolve_program("kf-no-such-tool", bin), std::nullopt);
    // A relative name with a slash is joined like a bare one.
    make_file(dir, "bin/sub/tool", fs::perms::owner_all);
    EXPECT_EQ(resolve_program("sub/tool", bin), bin + "/sub/tool");
}

TEST(IsExecutableFile, NeedsARegularFileWithAnExecuteBit) {
    test_support::TempDir dir;
    auto plain = make_file(dir, "plain", fs::perms::owner_read | fs::perms::owner_write);
    // Mode 0401: the owner may not run it, yet one execute bit for others is enough to count.
    auto others_only = make_file(dir, "others", fs::perms::owner_read | fs::perms::others_exec);
    auto tool = make_file(dir, "tool", fs::perms::owner_all);
    fs::create_symlink(tool, dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    fs::create_directories(dir / "directory");

    struct Case {
        fs::path path;
        bool executable;
    };
    for (const auto& c : std::vector<Case>{{plain, false},
                                           {others_only, true},
                                           {tool, true},
                                           {dir / "link", true},
                                           {dir / "dangling", false},
                                           {dir / "directory", false},
                                           {dir / "missing", false}}) {
        EXPECT_EQ(is_executable_file(c.path), c.executable) << c.path;
    }
}

TEST(IsExecutableFile, AFileThatCannotBeLookedAtIsNotExecutable) {
    test_support::TempDir dir;
    auto tool = make_file(dir, "private/tool", fs::perms::owner_all);
    // Lets the child's user pass through the temporary directory, so that only "private" stops it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    // No one but root may look into the directory; the child is not root.
    fs::permissions(dir / "private", fs::perms::none);
    auto seen = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        return std::string(is_executable_file(tool) ? "yes" : "no");
    });
    // Opened again before the comparisons, since the last one looks at the same file from the
    // parent.
    fs::permissions(dir / "private", fs::perms::owner_all);
    EXPECT_EQ(seen, "no");
    EXPECT_TRUE(is_executable_file(tool));
}

TEST(IsLocalPath, LocalFileSystemsMissingPathsAndNulBytes) {
    test_support::TempDir dir;
    // Holds only where the temporary directory and the root lie on local file systems.
    EXPECT_TRUE(gw_sys::linux::is_local_path(dir.path()));
    EXPECT_TRUE(gw_sys::linux::is_local_path("/"));
    EXPECT_FALSE(gw_sys::linux::is_local_path(dir / "missing"));
    // Six bytes with a NUL in fifth place; read as a C string the path would shrink to /tmp, which
    // is another path.
    EXPECT_FALSE(gw_sys::linux::is_local_path(fs::path(std::string("/tmp\0x", 6))));
}

TEST(IsLocalPath, NetworkFileSystemTypesAreRemote) {
    using gw_sys::linux::detail::is_remote_file_system;
    for (std::uint64_t magic : {0x6969ull, 0x517Bull, 0xFE534D42ull, 0xFF534D42ull, 0x5346414Full, 0x73757245ull,
                                0x01021997ull, 0x00C36400ull}) {
        EXPECT_TRUE(is_remote_file_system(magic)) << std::hex << magic;
    }
    // Only the low 32 bits count.
    EXPECT_TRUE(is_remote_file_system(0xFFFFFFFF00006969ull));
    // The tmpfs value differs from 0x01021997 above only in its last digit, so the match has to be
    // exact.
    for (std::uint64_t magic : {0xEF53ull /* ext4 */, 0x01021994ull /* tmpfs */, 0x9123683Eull /* btrfs */}) {
        EXPECT_FALSE(is_remote_file_system(magic)) << std::hex << magic;
    }
}

} // namespace
