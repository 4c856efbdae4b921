// The admission rule and the bucket file: kept values (" 42 \n", "+42"), damaged ones
// replaced by a draw written without a line break, a data directory that does not exist
// yet, unwritable directories and a failing random source.
#include "rollout/rollout.hpp"

#include <core/log.hpp>
#include <test_support/hostile_files.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/unprivileged_child.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using nlohmann::json;
using rollout::admits_bucket;
using test_support::TempDir;

// Checks the rollout decision first as a pure function of value, manual flag and bucket, then with
// the bucket the process keeps, and last the parser and the file behind that bucket. A bucket runs
// from 0 to 99, and a positive number admits it when the bucket is below that number. The file
// tests share a fixture with a temporary directory, a draw counter and a log capture. Scripted
// random bytes make their draws predictable, and the counter shows whether a stored value was used
// or a new one drawn.
TEST(Admits, OnlyNumbersLimit) {
    for (const auto& value : {std::optional<json>(), std::optional<json>(json()), std::optional<json>(json("50")),
                              std::optional<json>(json(true)), std::optional<json>(json::object()),
                              std::optional<json>(json::array({1}))}) {
        EXPECT_TRUE(admits_bucket(value, false, 99));
    }
}

TEST(Admits, ZeroOrNegativeRefusesEvenByHand) {
    for (double x : {0.0, -1.0, -0.5}) {
        // Bucket 0 is the first one a positive number admits, so refusing it means that nobody
        // gets in.
        EXPECT_FALSE(admits_bucket(json(x), false, 0)) << x;
        EXPECT_FALSE(admits_bucket(json(x), true, 0)) << x;
    }
    EXPECT_FALSE(admits_bucket(json(-3), true, 0));
}

TEST(Admits, HundredOrMoreAdmitsEveryBucket) {
    // Bucket 99 is the last to be admitted, so admitting it admits all of them; 99.5 is already
    // enough, because 99 < 99.5.
    EXPECT_TRUE(admits_bucket(json(100), false, 99));
    EXPECT_TRUE(admits_bucket(json(250.5), false, 99));
    EXPECT_TRUE(admits_bucket(json(99.5), false, 99));
}

TEST(Admits, ComparesWithTheBucket) {
    // The comparison is strict and keeps the fraction: bucket 37 is refused at 37 and admitted at
    // 37.5, and a value of 1 admits bucket 0 but not bucket 1.
    EXPECT_FALSE(admits_bucket(json(37), false, 37));
    EXPECT_TRUE(admits_bucket(json(37.5), false, 37));
    EXPECT_TRUE(admits_bucket(json(38), false, 37));
    EXPECT_TRUE(admits_bucket(json(1), false, 0));
    EXPECT_FALSE(admits_bucket(json(1), false, 1));
    EXPECT_TRUE(admits_bucket(json(0.5), false, 0));
    // By hand, a value above zero is enough: 0.01 would refuse bucket 99 without the flag.
    EXPECT_TRUE(admits_bucket(json(0.01), true, 99));
    // The JSON library stores unsigned, signed and floating-point numbers as different kinds, and
    // all must count as numbers: 49 < 50 admits, 50 < 50 does not.
    EXPECT_TRUE(admits_bucket(json(std::uint64_t{50}), false, 49));
    EXPECT_FALSE(admits_bucket(json(std::int64_t{50}), false, 50));
}

TEST(Admits, ProcessBucketIsDecidedOnceWhenNeeded) {
    TempDir dir;
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
    // The file must be in place before the first comparison, because the bucket found then stays
    // for the whole process. Another test in this binary that needed the process bucket earlier
    // would fix a different value.
    dir.write("update-bucket", "37");
    // Values that never consult the bucket.
    EXPECT_TRUE(rollout::admits(std::nullopt, false));
    EXPECT_FALSE(rollout::admits(json(0), true));
    EXPECT_FALSE(rollout::admits(json(37), false));
    EXPECT_TRUE(rollout::admits(json(38), false));
    dir.write("update-bucket", "90");
    EXPECT_TRUE(rollout::admits(json(38), false));  // still 37 for this process, not 90
    EXPECT_EQ(rollout::bucket::BUCKET(), 37);
    ::unsetenv("GW_CLIENT_DATA_DIR");
}

TEST(BucketParse, Rules) {
    // White space around the number, a leading plus and leading zeros are accepted.
    EXPECT_EQ(rollout::bucket::parse(" 42 \n"), 42);
    EXPECT_EQ(rollout::bucket::parse("+42"), 42);
    EXPECT_EQ(rollout::bucket::parse("0"), 0);
    EXPECT_EQ(rollout::bucket::parse("99"), 99);
    EXPECT_EQ(rollout::bucket::parse("007"), 7);
    EXPECT_EQ(rollout::bucket::parse("100"), std::nullopt);
    // 256 would wrap to 0 in an 8-bit integer, so the range has to be checked before any such
    // narrowing.
    EXPECT_EQ(rollout::bucket::parse("256"), std::nullopt);
    EXPECT_EQ(rollout::bucket::parse("-3"), std::nullopt);
    EXPECT_EQ(rollout::bucket::parse("4x"), std::nullopt);
    EXPECT_EQ(rollout::bucket::parse(""), std::nullopt);
    EXPECT_EQ(rollout::bucket::parse("+"), std::nullopt);
    // White space is dropped at the ends but not between digits, so this must not become 42.
    EXPECT_EQ(rollout::bucket::parse("4 2"), std::nullopt);
}

// Builds a source that gives the same two bytes on each call. The bytes are captured by value and
// outlive this function, while the copied pointer still reaches the caller's counter, which must
// live as long as the source does.
rollout::bucket::RandomSource fixed(std::uint8_t low, std::uint8_t high, int* calls) {
    return [=]() -> std::expected<std::array<std::uint8_t, 2>, std::string> {
        ++*calls;
        return std::array<std::uint8_t, 2>{low, high};
    };
}

class BucketFile : public ::testing::Test {
protected:
    TempDir dir;
    // Built from `dir`, which therefore has to be declared before it. The file itself does not
    // exist until a test writes it or a load saves a draw.
    std::filesystem::path file = dir / "update-bucket";
    int draws = 0;
    core::log::Capture log;
};

TEST_F(BucketFile, ValidValuesAreKeptUnchanged) {
    for (const char* text : {" 42 \n", "+42", "42"}) {
        dir.write("update-bucket", text);
        // The scripted draw would give 1, so 42 can come only from the file.
        EXPECT_EQ(rollout::bucket::load_or_draw(file, fixed(1, 0, &draws)), 42) << text;
        // The spaces and the plus sign are still there: a valid file is not rewritten in a tidier
        // form.
        EXPECT_EQ(TempDir::read(file), text);
    }
    EXPECT_EQ(draws, 0);
}

TEST_F(BucketFile, DamagedValuesAreReplacedByADraw) {
    // 0x01F4 = 500 (low byte first); 500 % 100 = 0. 0x0141 = 321 -> 21.
    for (const char* text : {"100", "-3", "4x", ""}) {
        dir.write("update-bucket", text);
        EXPECT_EQ(rollout::bucket::load_or_draw(file, fixed(0x41, 0x01, &draws)), 21) << text;
        EXPECT_EQ(TempDir::read(file), "21") << text;
    }
    // Four damaged texts cost one draw each, and replacing them is not worth a log record.
    EXPECT_EQ(draws, 4);
    EXPECT_TRUE(log.records().empty());
}

// A FIFO, a link to /dev/zero or a file past the limit holds no bucket: the check neither
// waits on the FIFO nor reads the device on, and the draw replaces it (the link itself,
// not /dev/zero).
TEST_F(BucketFile, FifoDeviceAndOversizedFileAreReplacedByADraw) {
    using namespace std::chrono_literals;
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        // One byte past the limit is the smallest size that must count as oversized.
        test_support::make_hostile_file(file, kind, rollout::bucket::max_file_bytes + 1);
        // A load that waited on the FIFO or read the device without end would hang the suite, so
        // it runs under a ten-second bound and passes its bucket back as text.
        std::string text = test_support::run_bounded(10s, [&] {
            return std::to_string(rollout::bucket::load_or_draw(file, fixed(0x41, 0x01, &draws)));
        });
        EXPECT_EQ(text, "21") << describe(kind);
        EXPECT_FALSE(std::filesystem::is_symlink(file)) << describe(kind);
        EXPECT_EQ(TempDir::read(file), "21") << describe(kind);
    }
}

TEST_F(BucketFile, MissingFileIsWrittenWithMode0600AndNoLineBreak) {
    EXPECT_EQ(rollout::bucket::load_or_draw(file, fixed(0xF4, 0x01, &draws)), 0);
    EXPECT_EQ(TempDir::read(file), "0");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of `st_mode` and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This source would give 7, so getting 0 again with one draw counted shows that the saved
    // value was read back.
    EXPECT_EQ(rollout::bucket::load_or_draw(file, fixed(7, 0, &draws)), 0);
    EXPECT_EQ(draws, 1);
}

TEST_F(BucketFile, AMissingDataDirectoryIsCreatedAndTheDrawKept) {
    // Two directory levels are missing here, so creating just the last one would not be enough.
    auto fresh = dir / "profile" / "kestrafin-client" / "update-bucket";
    EXPECT_EQ(rollout::bucket::load_or_draw(fresh, fixed(12, 0, &draws)), 12);
    EXPECT_EQ(TempDir::read(fresh), "12");
    EXPECT_TRUE(log.records().empty());
    // The next process finds it.
    EXPECT_EQ(rollout::bucket::load_or_draw(fresh, fixed(13, 0, &draws)), 12);
    EXPECT_EQ(draws, 1);
}

TEST_F(BucketFile, UnwritableDirectoryKeepsTheDrawForThisProcessOnly) {
    // A directory nobody may write to, checked by an unprivileged child (as root the suite
    // could write anywhere).
    auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    // The child needs 0755 on the temporary directory to pass through it; 0555 on the inner one
    // lets it enter but not create a file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    auto file = locked / "update-bucket";
    auto outcome = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        std::string out;
        // Two loads play the part of two processes. Nothing could be saved, so the second load
        // draws again and gives 13, not 12.
        for (std::uint8_t low : {12, 13}) {
            out += std::to_string(rollout::bucket::load_or_draw(file, fixed(low, 0, &draws))) + " ";
        }
        auto warnings = log.records();
        out += std::to_string(warnings.size());
        for (const auto& w : warnings)
            out += w.level == core::log::Level::warn &&
                           w.message.rfind("update rollout: could not save " + file.string() + ": ", 0) == 0
                       ? " warned"
                       : " other: " + w.message;
        return out;
    });
    // Each process draws its own bucket and says why it could not keep it.
    EXPECT_EQ(outcome, "12 13 2 warned warned");
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(BucketFile, NoRandomnessGivesBucketZeroWithoutWriting) {
    auto failing = []() -> std::expected<std::array<std::uint8_t, 2>, std::string> {
        return std::unexpected(std::string("entropy source gone"));
    };
    EXPECT_EQ(rollout::bucket::load_or_draw(file, failing), 0);
    // The fallback bucket stays out of the file, so a later load can still try a proper draw.
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(log.find("update rollout: no randomness (entropy source gone); using bucket 0").size(), 1u);
}

TEST(SystemRandom, GivesBytes) {
    // `system_random` returns a source, and the second pair of parentheses makes the draw. The
    // bytes differ from run to run, so the test asks only whether there are any.
    auto bytes = rollout::bucket::system_random()();
    EXPECT_TRUE(bytes.has_value());
}

} // namespace
