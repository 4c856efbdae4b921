// Contract of create_private_dir: 0700 under any creation mask, existing directories and
// missing parents refused with the system's error.
#include "gw_sys/unix/private_dir.hpp"

#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged_child.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using gw_sys::unix::fs::create_private_dir;
using test_support::TempDir;

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
// which matches none of the modes expected below.
mode_t dir_mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The creation mask belongs to the whole process, so it is restored on scope exit, also when a
// failed assertion returns early.
struct DirUmask {
    mode_t old;
    explicit DirUmask(mode_t m) : old(::umask(m)) {}
    ~DirUmask() { ::umask(old); }
};

TEST(CreatePrivateDir, Is0700WhateverTheCreationMask) {
    // Mask 0777 is the hard case: it clears each bit that mkdir is asked for, so a mode passed to
    // mkdir alone would leave the directory at 0000.
    for (mode_t mask : {0000u, 0022u, 0077u, 0777u}) {
        DirUmask scoped(mask);
        TempDir dir;
        auto target = dir / "staging";
        ASSERT_TRUE(create_private_dir(target).has_value()) << std::oct << mask;
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(dir_mode_of(target), 0700u) << "mask " << std::oct << mask;
    }
}

TEST(CreatePrivateDir, RefusesAnExistingDirectoryAndLeavesItsMode) {
    TempDir dir;
    auto target = dir / "existing";
    fs::create_directory(target);
    // Set explicitly, since the mode from create_directory depends on the mask in force.
    fs::permissions(target, fs::perms(0755));
    auto r = create_private_dir(target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::file_exists);
    EXPECT_EQ(r.error().message(), "File exists");
    EXPECT_EQ(dir_mode_of(target), 0755u);
}

TEST(CreatePrivateDir, CreatesOnlyTheLastComponent) {
    TempDir dir;
    auto r = create_private_dir(dir / "missing" / "staging");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "No such file or directory");
    // The failed call must not leave the parent behind either.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(CreatePrivateDir, ReportsAParentItMayNotWriteTo) {
    TempDir dir;
    // With 0755 other users can enter the directory but not add entries, so the refusal comes from
    // the missing write permission and not from an unreachable path.
    fs::permissions(dir.path(), fs::perms(0755));
    std::string out = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        auto r = create_private_dir(dir / "staging");
        return r ? std::string("ok") : r.error().message();
    });
    EXPECT_EQ(out, "Permission denied");
    EXPECT_FALSE(fs::exists(dir / "staging"));
}

} // namespace
