// "relay.key" in fresh directories: the file the first use writes, the key kept for the
// run, the files that are read, replaced or refused, and the client ids.
#include "relay/relay.hpp"

#include <core/log.hpp>
#include <test_support/hostile_files.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/unprivileged_child.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

mode_t file_mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A fixed key, known by its secret text.
p2p::SecretKey fixed_key() {
    p2p::SecretKey::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return p2p::SecretKey::from_seed(seed);
}

TEST(RelayKey, FirstUseWritesSixtyFiveBytesWithMode0600AndKeepsTheKey) {
    TempDir dir;
    const fs::path file = dir / "nested" / "relay.key";
    core::log::Capture capture;
    relay::KeyStore store(file);
    auto key = store.get();
    ASSERT_TRUE(key.has_value()) << key.error();
    const std::string text = TempDir::read(file);
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(text, key->secret_text() + "\n");
    EXPECT_EQ(file_mode(file), 0600u);
    auto made = capture.find("made a relay key");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].field("id"), key->id_text());
    EXPECT_EQ(made[0].field("file"), file.string());

    // Kept for the run: a deleted file changes nothing and is not written again.
    fs::remove(file);
    auto again = store.get();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id_text(), key->id_text());
    EXPECT_FALSE(fs::exists(file));
}

TEST(RelayKey, TheNextRunReadsTheSameKey) {
    TempDir dir;
    const fs::path file = dir / "relay.key";
    std::string first;
    {
        relay::KeyStore store(file);
        auto key = store.get();
        ASSERT_TRUE(key.has_value()) << key.error();
        first = key->id_text();
    }
    core::log::Capture capture;
    relay::KeyStore next_run(file);
    auto key = next_run.get();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->id_text(), first);
    EXPECT_TRUE(capture.find("made a relay key").empty());
}

TEST(RelayKey, WhiteSpaceAroundTheDigitsIsIgnored) {
    TempDir dir;
    const auto key = fixed_key();
    auto file = dir.write("relay.key", "  \t" + key.secret_text() + " \n\n");
    ::chmod(file.c_str(), 0600);
    relay::KeyStore store(file);
    auto got = store.get();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->id_text(), key.id_text());
}

struct NotAKeyCase {
    const char* name;
    std::string content;
};
void PrintTo(const NotAKeyCase& c, std::ostream* os) { *os << c.name; }

class RelayKeyNotAKey : public ::testing::TestWithParam<NotAKeyCase> {};

// Text that is no key (not UTF-8 included) is replaced by a new key, after a warning.
TEST_P(RelayKeyNotAKey, IsReplacedByANewKey) {
    TempDir dir;
    auto file = dir.write("relay.key", GetParam().content);
    core::log::Capture capture;
    relay::KeyStore store(file);
    auto key = store.get();
    ASSERT_TRUE(key.has_value()) << key.error();
    auto warned = capture.find("relay key does not parse; making a new one");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), file.string());
    EXPECT_EQ(TempDir::read(file), key->secret_text() + "\n");
    EXPECT_EQ(file_mode(file), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayKeyNotAKey,
                         ::testing::Values(NotAKeyCase{"Words", "not a key at all"},
                                           NotAKeyCase{"Empty", ""},
                                           NotAKeyCase{"ShortHex", std::string(62, 'a')},
                                           NotAKeyCase{"NotUtf8", std::string(64, 'a') + "\xff"},
                                           NotAKeyCase{"NonHexDigits", std::string(63, 'a') + "g"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayKey, AnotherModeIsSetTo0600WithAWarning) {
    TempDir dir;
    const auto key = fixed_key();
    auto file = dir.write("relay.key", key.secret_text() + "\n");
    ::chmod(file.c_str(), 0644);
    core::log::Capture capture;
    relay::KeyStore store(file);
    auto got = store.get();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->id_text(), key.id_text());
    EXPECT_EQ(file_mode(file), 0600u);
    auto warned = capture.find("relay key file had a mode other than 0600; set it to 0600");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("mode"), "0644");
    EXPECT_EQ(TempDir::read(file), key.secret_text() + "\n");
}

// A key file that cannot be set to 0600 (here: another user's) is an error, left as it is.
TEST(RelayKey, AModeThatCannotBeRepairedIsAnErrorAndTheFileStaysAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a file owned by another user than the reader";
    TempDir dir;
    const auto key = fixed_key();
    auto file = dir.write("relay.key", key.secret_text() + "\n");
    ::chmod(file.c_str(), 0644);
    ::chmod(dir.path().c_str(), 0755);
    auto text = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        relay::KeyStore store(file);
        auto first = store.get();
        auto second = store.get();  // nothing was cached: the file is read again
        if (first || second) return std::string("loaded");
        return first.error() + " | " + second.error();
    });
    EXPECT_EQ(text, "securing relay.key: Operation not permitted | securing relay.key: Operation not permitted");
    EXPECT_EQ(file_mode(file), 0644u);
    EXPECT_EQ(TempDir::read(file), key.secret_text() + "\n");
}

// Only a missing file or text that is no key leads to a new key: a directory in its
// place is an error, left alone, and nothing is cached.
TEST(RelayKey, ADirectoryNamedRelayKeyIsAnErrorAndLeftAlone) {
    TempDir dir;
    const fs::path file = dir / "relay.key";
    fs::create_directories(file / "inside");
    relay::KeyStore store(file);
    for (int round = 0; round < 2; ++round) {
        auto key = store.get();
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), "reading relay.key: Is a directory");
    }
    EXPECT_TRUE(fs::is_directory(file / "inside"));

    core::log::Capture capture;
    EXPECT_TRUE(relay::client_ids(store).empty());
    auto warned = capture.find("no relay key for this app");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("err"), "reading relay.key: Is a directory");
}

TEST(RelayKey, ALinkInItsPlaceIsNotFollowed) {
    TempDir dir;
    auto target = dir.write("elsewhere", fixed_key().secret_text() + "\n");
    const fs::path file = dir / "relay.key";
    fs::create_symlink(target, file);
    relay::KeyStore store(file);
    auto key = store.get();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), "reading relay.key: Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(file));
}

// A FIFO in the key's place is refused at once, never waited on, and a link to /dev/zero
// is not followed: both are errors that leave the file be. A file far longer than a key
// is read no further than that shows and is replaced as text that is not a key.
TEST(RelayKey, FifoAndDeviceLinkAreErrorsAndAnOversizedFileIsNoKey) {
    using namespace std::chrono_literals;
    TempDir dir;
    const fs::path file = dir / "relay.key";
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        test_support::make_hostile_file(file, kind, (1u << 16) + 1);
        std::string text = test_support::run_bounded(10s, [&] {
            relay::KeyStore store(file);
            auto key = store.get();
            return key ? "key " + key->secret_text() : key.error();
        });
        switch (kind) {
        case test_support::HostileFile::fifo:
            EXPECT_EQ(text, "reading relay.key: " + file.string() + " is not a regular file");
            EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
            break;
        case test_support::HostileFile::dev_zero_link:
            EXPECT_EQ(text, "reading relay.key: Too many levels of symbolic links");
            EXPECT_TRUE(fs::is_symlink(file));
            break;
        case test_support::HostileFile::oversized:
            EXPECT_EQ(text.substr(0, 4), "key ") << text;
            EXPECT_EQ(TempDir::read(file), text.substr(4) + "\n");
            break;
        }
    }
}

TEST(RelayKey, AnUnreadableFileIsAnErrorAndLeftAlone) {
    TempDir dir;
    auto file = dir.write("relay.key", fixed_key().secret_text() + "\n");
    ::chmod(file.c_str(), 0000);
    ::chmod(dir.path().c_str(), 0755);
    // No permission, whoever runs the suite: the child drops to "nobody" when it is root.
    auto text = test_support::run_in_child(test_support::ChildUser::nobody, [&] {
        relay::KeyStore store(file);
        auto key = store.get();
        return key ? std::string("loaded") : key.error();
    });
    EXPECT_EQ(text, "reading relay.key: Permission denied");
    EXPECT_EQ(file_mode(file), 0000u);
    EXPECT_EQ(fs::file_size(file), 65u);
}

// With a file-creation mask that takes the owner's write bit, the written file keeps
// 0400: the save fails and nothing is cached.
TEST(RelayKey, AMaskThatDropsTheWriteBitFailsTheSave) {
    TempDir dir;
    const fs::path file = dir / "relay.key";
    mode_t old_mask = ::umask(0277);
    relay::KeyStore store(file);
    auto key = store.get();
    ::umask(old_mask);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), "saving relay.key: " + file.string() + " did not retain mode 0600");

    // The next call tries again: the key on disk is read and its mode repaired.
    auto retry = store.get();
    ASSERT_TRUE(retry.has_value()) << retry.error();
    EXPECT_EQ(file_mode(file), 0600u);
}

TEST(RelayKey, ClientIdsAreThePublicKey) {
    TempDir dir;
    relay::KeyStore store(dir / "relay.key");
    auto ids = relay::client_ids(store);
    auto key = store.get();
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], key->public_key());
}

TEST(RelayKey, WithoutAKeyThereAreNoClientIdsAndAWarning) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "relay.key");
    relay::KeyStore store(dir.path() / "relay.key");
    core::log::Capture capture;
    EXPECT_TRUE(relay::client_ids(store).empty());
    auto warned = capture.find("no relay key for this app");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("err"), "reading relay.key: Is a directory");
}

} // namespace
