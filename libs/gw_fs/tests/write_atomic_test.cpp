// Contract of write_atomic: content, modes, durability, temporary names and every failure.
#include "gw_fs/write_atomic.hpp"

#include "test_support/expected.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged_child.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using gw_fs::Durability;
using gw_fs::write_atomic;
using test_support::ChildUser;
using test_support::HasValue;
using test_support::run_in_child;
using test_support::TempDir;
using ::testing::MatchesRegex;

// A failed stat gives 0, which equals none of the modes expected below, so a missing file fails
// the comparison instead of passing it.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> tmp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(".tmp")) out.push_back(name);
    }
    return out;
}

// The mask belongs to the whole process, so the destructor puts the previous one back for later
// tests. Nested guards unwind in reverse order, each restoring the mask that was set when it was
// made.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

// Lets the unprivileged child reach into the test's directory.
void open_for_nobody(const TempDir& dir) { fs::permissions(dir.path(), fs::perms(0755)); }

std::string text_of(const std::expected<void, gw_fs::IoError>& r) { return r ? "ok" : r.error().text(); }

const char* k_temp_name = R"(\.tmp[A-Za-z0-9]{6})";

TEST(WriteAtomic, ReplacesTheWholeContentInEveryForm) {
    struct Case {
        std::string content;
        Durability durability;
        bool existed;
    };
    // The cases cover both durabilities, fresh and existing targets, empty content, 3,145,735
    // bytes and binary data. The last string gives its length of 8 because a plain literal would
    // end at the NUL after "bin".
    const Case cases[] = {
        {"", Durability::durable, false},
        {"", Durability::buffered, true},
        {"{\"a\":1}\n", Durability::durable, true},
        {std::string(3 * 1024 * 1024 + 7, 'x'), Durability::buffered, false},
        {std::string("bin\0ary\xff", 8), Durability::durable, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto target = dir / "state.json";
        // These 43 bytes are longer than the 0 and 8 bytes that replace them, so a write in place
        // without truncation would leave a tail and fail the comparison.
        if (c.existed) dir.write("state.json", "old content that is longer than the new one");
        EXPECT_THAT(write_atomic(target, c.content, std::nullopt, c.durability), HasValue());
        EXPECT_EQ(TempDir::read(target), c.content);
        EXPECT_TRUE(tmp_files(dir.path()).empty());
    }
}

TEST(WriteAtomic, AcceptsBytes) {
    TempDir dir;
    const std::uint8_t bytes[] = {0, 1, 2, 255};
    ASSERT_THAT(write_atomic(dir / "k", std::span<const std::uint8_t>(bytes), std::nullopt, Durability::durable),
                HasValue());
    EXPECT_EQ(TempDir::read(dir / "k"), std::string("\0\1\2\xff", 4));
}

TEST(WriteAtomic, EndsWith0600WithoutAModeUnderUmask022) {
    Umask mask(022);
    TempDir dir;
    auto fresh = dir / "fresh";
    auto was_open = dir.write("was_open", "x");
    // This target starts as 0644, which shows that without a mode argument the old file's mode is
    // not carried over: both files end as 0600.
    fs::permissions(was_open, fs::perms(0644));
    ASSERT_THAT(write_atomic(fresh, "a", std::nullopt, Durability::durable), HasValue());
    ASSERT_THAT(write_atomic(was_open, "b", std::nullopt, Durability::durable), HasValue());
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(mode_of(was_open), 0600u);
}

TEST(WriteAtomic, TheMaskCanOnlyNarrowTheDefaultMode) {
    Umask mask(077);
    TempDir dir;
    ASSERT_THAT(write_atomic(dir / "f", "a", std::nullopt, Durability::buffered), HasValue());
    EXPECT_EQ(mode_of(dir / "f"), 0600u);
    // The mask 077 removes nothing from 0600, but 0277 also takes the owner's write bit: 0600 &
    // ~0277 = 0400. This guard is destroyed before the first, so 077 comes back and then the
    // original mask.
    Umask strict(0277);
    ASSERT_THAT(write_atomic(dir / "g", "a", std::nullopt, Durability::buffered), HasValue());
    EXPECT_EQ(mode_of(dir / "g"), 0400u);
}

TEST(WriteAtomic, AGivenModeIsKeptWhateverTheMask) {
    Umask mask(077);
    // Under 077 a mode passed only to file creation would shrink, 0644 to 0600 and 0755 to 0700,
    // so equality shows that the mask has no say. With 0400 the content must still arrive,
    // although the finished file gives its owner no write permission.
    for (mode_t mode : {0644u, 0600u, 0755u, 0640u, 0400u}) {
        TempDir dir;
        auto target = dir / "config";
        ASSERT_THAT(write_atomic(target, "Include x\n", mode, Durability::buffered), HasValue());
        EXPECT_EQ(mode_of(target), mode);
        EXPECT_EQ(TempDir::read(target), "Include x\n");
    }
}

TEST(WriteAtomic, ATargetWithoutDirectoryGoesThroughTheCurrentDirectory) {
    TempDir dir;
    // chdir changes the whole process, so it runs in a child and the test process keeps its own
    // current directory. A setup failure returns the name of its call, which cannot equal "ok".
    std::string out = run_in_child(ChildUser::same, [&] {
        if (::chdir(dir.path().c_str()) != 0) return std::string("chdir");
        return text_of(write_atomic("state.json", "{}", std::nullopt, Durability::durable));
    });
    EXPECT_EQ(out, "ok");
    EXPECT_EQ(TempDir::read(dir / "state.json"), "{}");
    EXPECT_TRUE(tmp_files(dir.path()).empty());
}

TEST(WriteAtomic, ARelativeDirectoryIsResolvedAgainstTheCurrentDirectory) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    std::string out = run_in_child(ChildUser::same, [&] {
        if (::chdir(dir.path().c_str()) != 0) return std::string("chdir");
        // The failing call comes first, so the second also shows that a failure does not disturb
        // the next write. The argument is relative, yet the error must name the temporary file by
        // its absolute path.
        auto r = write_atomic("sub/missing/x", "{}", std::nullopt, Durability::durable);
        std::string first = text_of(r);
        return first + "|" + text_of(write_atomic("sub/x", "{}", std::nullopt, Durability::durable));
    });
    EXPECT_THAT(out, MatchesRegex("No such file or directory at path \"" + dir.path().string() + "/sub/missing/" +
                                  k_temp_name + "\"\\|ok"));
    EXPECT_EQ(TempDir::read(dir / "sub" / "x"), "{}");
}

TEST(WriteAtomic, FailsWhenTheCurrentDirectoryIsGone) {
    TempDir dir;
    fs::create_directory(dir / "gone");
    std::string out = run_in_child(ChildUser::same, [&] {
        if (::chdir((dir / "gone").c_str()) != 0) return std::string("chdir");
        // A process may stay in a directory that has been removed, but that directory's path can
        // no longer be resolved. The expected error carries no path, unlike the one for a missing
        // target directory.
        if (::rmdir((dir / "gone").c_str()) != 0) return std::string("rmdir");
        return text_of(write_atomic("state.json", "{}", std::nullopt, Durability::durable));
    });
    EXPECT_EQ(out, "No such file or directory");
}

TEST(WriteAtomic, NeverCreatesTheDirectory) {
    TempDir dir;
    auto r = write_atomic(dir / "missing" / "state.json", "{}", std::nullopt, Durability::durable);
    EXPECT_THAT(text_of(r), MatchesRegex("No such file or directory at path \"" + dir.path().string() + "/missing/" +
                                         k_temp_name + "\""));
    EXPECT_EQ(r.error().code, std::error_code(ENOENT, std::system_category()));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteAtomic, RefusesADirectoryTheUserCannotWrite) {
    TempDir dir;
    open_for_nobody(dir);
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms(0755));
    // Root bypasses permission bits, so the write runs as an unprivileged user. That user can pass
    // through the opened parent, but mode 0755 lets only the owner of "locked" write there, so
    // creating the temporary file is what fails.
    std::string out = run_in_child(ChildUser::nobody, [&] {
        return text_of(write_atomic(dir / "locked" / "state.json", "{}", std::nullopt, Durability::durable));
    });
    EXPECT_THAT(out, MatchesRegex("Permission denied at path \"" + (dir / "locked").string() + "/" + k_temp_name +
                                  "\""));
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

TEST(WriteAtomic, AFailedWriteRemovesTheTemporaryFile) {
    TempDir dir;
    dir.write("state.json", "old");
    std::string out = run_in_child(ChildUser::same, [&] {
        // A file-size limit makes the second write fail after a partial first one.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{};
        // Of the 11 bytes in "new content" the first write can store 4; the next starts at the
        // limit and fails with EFBIG. Ignoring SIGXFSZ above matters because its default action
        // kills the process. The limit and the signal setting stay confined to the child.
        lim.rlim_cur = lim.rlim_max = 4;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("setrlimit");
        return text_of(write_atomic(dir / "state.json", "new content", std::nullopt, Durability::durable));
    });
    EXPECT_THAT(out, MatchesRegex("File too large at path \"" + dir.path().string() + "/" + k_temp_name + "\""));
    EXPECT_EQ(TempDir::read(dir / "state.json"), "old");
    EXPECT_TRUE(tmp_files(dir.path()).empty());
}

TEST(WriteAtomic, AFailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
    TempDir dir;
    // A file cannot be renamed over a directory, so the content is written and only the rename
    // fails. The error is expected without a path.
    fs::create_directory(dir / "state.json");
    dir.write("state.json/inside", "kept");
    auto r = write_atomic(dir / "state.json", "new", std::nullopt, Durability::durable);
    EXPECT_EQ(text_of(r), "Is a directory");
    EXPECT_EQ(TempDir::read(dir / "state.json" / "inside"), "kept");
    EXPECT_TRUE(tmp_files(dir.path()).empty());
}

TEST(WriteAtomic, ADirectorySyncFailureComesAfterTheTargetIsReplaced) {
    TempDir dir;
    open_for_nobody(dir);
    // Writable and searchable but not readable: the rename works, opening the directory not.
    auto sub = dir / "wx";
    fs::create_directory(sub);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(sub.c_str(), test_support::k_nobody, test_support::k_nobody), 0);
    }
    fs::permissions(sub, fs::perms(0300));
    std::string out = run_in_child(ChildUser::nobody, [&] {
        std::string durable = text_of(write_atomic(sub / "a", "durable", std::nullopt, Durability::durable));
        std::string buffered = text_of(write_atomic(sub / "b", "buffered", std::nullopt, Durability::buffered));
        return durable + "|" + buffered;
    });
    // The durable call reports failure although its content is already in place, so an error does
    // not prove that the old target survived. The buffered call succeeds because it does not need
    // to open the directory.
    EXPECT_EQ(out, "Permission denied|ok");
    EXPECT_EQ(TempDir::read(sub / "a"), "durable");
    EXPECT_EQ(TempDir::read(sub / "b"), "buffered");
    EXPECT_TRUE(tmp_files(sub).empty());
}

TEST(WriteAtomic, GivesUpAfterTooManyExistingTemporaryNames) {
    TempDir dir;
    dir.write(".tmpAAAAAA", "stray");
    std::uint32_t calls = 0;
    // The name source keeps returning a name that already exists, so each attempt collides. The
    // call must stop at the attempt limit and name the directory, not a temporary file, in its
    // error.
    auto r = gw_fs::detail::write_atomic_with_names(dir / "state.json", "{}", std::nullopt, Durability::durable,
                                                    [&](std::uint32_t) {
                                                        ++calls;
                                                        return std::string(".tmpAAAAAA");
                                                    });
    EXPECT_EQ(text_of(r), "too many temporary files exist at path \"" + dir.path().string() + "\"");
    EXPECT_EQ(calls, gw_fs::detail::max_temp_name_attempts);
    EXPECT_FALSE(fs::exists(dir / "state.json"));
    EXPECT_EQ(TempDir::read(dir / ".tmpAAAAAA"), "stray");
}

TEST(WriteAtomic, NeverOpensAStrayTemporaryFile) {
    TempDir dir;
    dir.write(".tmpStray1", "left by a crash");
    // Attempts count from 0: attempts 0 and 1 hit the existing file, and attempt 2 gets the free
    // name. A further attempt would make at() throw, so needless retries are noticed too.
    std::vector<std::string> names = {".tmpStray1", ".tmpStray1", ".tmpFresh2"};
    auto r = gw_fs::detail::write_atomic_with_names(dir / "state.json", "{}", std::nullopt, Durability::buffered,
                                                    [&](std::uint32_t attempt) { return names.at(attempt); });
    ASSERT_THAT(r, HasValue());
    EXPECT_EQ(TempDir::read(dir / ".tmpStray1"), "left by a crash");
    EXPECT_EQ(TempDir::read(dir / "state.json"), "{}");
    EXPECT_EQ(tmp_files(dir.path()), std::vector<std::string>{".tmpStray1"});
}

TEST(WriteAtomic, TemporaryNamesAreTmpAndSixLettersOrDigits) {
    auto names = gw_fs::detail::random_temp_names();
    std::regex shape(k_temp_name);
    std::set<std::string> seen;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        std::string name = names(i);
        ASSERT_TRUE(std::regex_match(name, shape)) << name;
        seen.insert(name);
    }
    // There are 62^6, about 5.7e10, possible names, so even one repeat in 2000 draws is unlikely.
    // The bound still tolerates up to nine, so chance does not fail the test.
    EXPECT_GT(seen.size(), 1990u);
    // Two calls do not start from the same sequence.
    EXPECT_NE(gw_fs::detail::random_temp_names()(0), gw_fs::detail::random_temp_names()(0));
}

TEST(WriteAtomic, ConcurrentReplacementsLeaveOneWholeContent) {
    TempDir dir;
    auto target = dir / "shared.json";
    std::vector<std::thread> writers;
    std::vector<std::string> contents;
    // Each content is 65,536 copies of its own letter, "a" to "h", so a file mixed from two
    // writers would equal none of them. The vector is complete before the first thread starts and
    // only read afterwards, so it needs no lock.
    for (int i = 0; i < 8; ++i) contents.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                if (!write_atomic(target, contents[i], std::nullopt, Durability::buffered)) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::string final_content = TempDir::read(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    EXPECT_TRUE(tmp_files(dir.path()).empty());
}

} // namespace
