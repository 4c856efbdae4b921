// read_regular_file and open_regular_file: what they read and open, and that a FIFO, a
// device, a directory or a file past the limit is refused without blocking or reading on.
#include "gw_fs/read_file.hpp"

#include "test_support/hostile_files.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_support::HostileFile;
using test_support::TempDir;
using namespace std::chrono_literals;

constexpr std::uint64_t k_limit = 4096;

std::string outcome(const std::expected<std::string, gw_fs::IoError>& read) {
    return read ? "read " + std::to_string(read->size()) : read.error().text();
}

TEST(ReadRegularFile, ReadsAWholeFileUpToTheLimitAndFollowsLinks) {
    TempDir dir;
    const std::string exact(k_limit, 'x');
    auto path = dir.write("exact.json", exact);
    EXPECT_EQ(gw_fs::read_regular_file(path, k_limit).value(), exact);
    fs::create_symlink(path, dir / "link.json");
    EXPECT_EQ(gw_fs::read_regular_file(dir / "link.json", k_limit).value(), exact);
    EXPECT_EQ(gw_fs::read_regular_file(dir.write("empty", ""), 0).value(), "");
}

TEST(ReadRegularFile, MissingDirectoryAndOverTheLimit) {
    TempDir dir;
    auto missing = gw_fs::read_regular_file(dir / "none", k_limit);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

    fs::create_directory(dir / "dir");
    EXPECT_EQ(outcome(gw_fs::read_regular_file(dir / "dir", k_limit)), "Is a directory");

    auto big = dir.write("big", std::string(k_limit + 1, 'x'));
    EXPECT_EQ(outcome(gw_fs::read_regular_file(big, k_limit)), big.string() + " is larger than 4096 bytes");
}

// Each kind of file that would block a plain read or let it grow without end comes back at
// once with its refusal.
TEST(ReadRegularFile, RefusesFifoDeviceAndOversizedFileAtOnce) {
    TempDir dir;
    for (HostileFile kind : test_support::k_hostile_files) {
        const fs::path path = dir / "state.json";
        test_support::make_hostile_file(path, kind, 1ull << 32);
        const std::string expected = kind == HostileFile::oversized ? path.string() + " is larger than 4096 bytes"
                                                                    : path.string() + " is not a regular file";
        EXPECT_EQ(test_support::run_bounded(5s, [&] { return outcome(gw_fs::read_regular_file(path, k_limit)); }), expected)
            << describe(kind);
    }
}

// /proc files are regular files of size 0 that give more than they say: the limit holds
// for what reading gives.
TEST(ReadRegularFile, LimitHoldsForWhatTheFileGivesNotWhatItSays) {
    const fs::path maps = "/proc/self/maps";
    EXPECT_EQ(outcome(gw_fs::read_regular_file(maps, 16)), maps.string() + " is larger than 16 bytes");
    EXPECT_TRUE(gw_fs::read_regular_file(maps, 1 << 24));
}

TEST(OpenRegularFile, CreatesReadsAndRefusesWhatIsNotARegularFile) {
    TempDir dir;
    auto created = gw_fs::open_regular_file(dir / "events", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(::write(*created, "abc", 3), 3);
    // A regular file's descriptor is left blocking, as the caller opened it.
    EXPECT_EQ(::fcntl(*created, F_GETFL) & O_NONBLOCK, 0);
    ::close(*created);
    auto reopened = gw_fs::open_regular_file(dir / "events", O_RDONLY);
    ASSERT_TRUE(reopened);
    ::close(*reopened);

    for (HostileFile kind : {HostileFile::fifo, HostileFile::dev_zero_link}) {
        const fs::path path = dir / "events";
        test_support::make_hostile_file(path, kind, 0);
        for (int flags : {O_RDONLY, O_WRONLY | O_CREAT}) {
            std::string text = test_support::run_bounded(5s, [&] {
                auto fd = gw_fs::open_regular_file(path, flags);
                if (fd) ::close(*fd);
                return fd ? std::string("opened") : fd.error().text();
            });
            EXPECT_EQ(text, path.string() + " is not a regular file") << describe(kind) << " flags " << flags;
        }
    }
    auto missing = gw_fs::open_regular_file(dir / "none", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

// With O_NOFOLLOW a link is refused, whatever it points at, and a regular file opens.
TEST(OpenRegularFile, WithoutFollowingLinksRefusesEveryLink) {
    TempDir dir;
    auto target = dir.write("key", "k");
    fs::create_symlink(target, dir / "to-file");
    fs::create_symlink("/dev/zero", dir / "to-device");
    for (const char* name : {"to-file", "to-device"}) {
        auto fd = gw_fs::open_regular_file(dir / name, O_RDONLY | O_NOFOLLOW);
        if (fd) ::close(*fd);
        ASSERT_FALSE(fd) << name;
        EXPECT_TRUE(fd.error().code == std::errc::too_many_symbolic_link_levels) << fd.error().text() << " " << name;
    }
    auto opened = gw_fs::open_regular_file(target, O_RDONLY | O_NOFOLLOW);
    ASSERT_TRUE(opened) << opened.error().text();
    ::close(*opened);
}

// A writer may replace what is missing or readable; anything else is the read's refusal.
TEST(ReadableOrMissing, RefusesOnlyWhatCannotBeRead) {
    TempDir dir;
    EXPECT_TRUE(gw_fs::readable_or_missing(dir / "none", k_limit));
    EXPECT_TRUE(gw_fs::readable_or_missing(dir.write("small", "{}"), k_limit));
    for (HostileFile kind : test_support::k_hostile_files) {
        const fs::path path = dir / "state.json";
        test_support::make_hostile_file(path, kind, k_limit + 1);
        const std::string expected = kind == HostileFile::oversized ? path.string() + " is larger than 4096 bytes"
                                                                    : path.string() + " is not a regular file";
        EXPECT_EQ(test_support::run_bounded(5s, [&] {
                      auto checked = gw_fs::readable_or_missing(path, k_limit);
                      return checked ? std::string("fine") : checked.error().text();
                  }),
                  expected)
            << describe(kind);
    }
}

} // namespace
