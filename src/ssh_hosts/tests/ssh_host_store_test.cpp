// SshHostStore on real files: the record's JSON form (extra members dropped, both members
// required, duplicates refused), writes only on change, and the failure prefix.
#include "ssh_hosts/ssh_host_store.hpp"

#include <core/log.hpp>
#include <test_support/expected.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using ssh_hosts::SshHost;
using ssh_hosts::SshHostStore;
using test_support::HasError;
using test_support::HasValue;
using test_support::TempDir;

// EXPECT is used because an ASSERT macro needs a function returning void. A failed stat is
// therefore recorded and the caller gets the zeroed struct.
struct stat stat_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
}

TEST(SshHostStore, SavesRecordsInTheFileFormat) {
    TempDir dir;
    SshHostStore store(dir / "ssh_hosts.json");
    // Saved before "p2p:abc" but expected after it in the file, so the text is ordered by key, not
    // by insertion. The "$HOME" must come back unexpanded.
    ASSERT_THAT(store.save("ssh:box", SshHost{"box", "$HOME/.local/share/kestrafin"}), HasValue());
    ASSERT_THAT(store.save("p2p:abc", SshHost{"me@host", "/srv/gw"}), HasValue());
    EXPECT_EQ(TempDir::read(store.path()),
              "{\n  \"p2p:abc\": {\n    \"alias\": \"me@host\",\n    \"data_dir\": \"/srv/gw\"\n  },\n"
              "  \"ssh:box\": {\n    \"alias\": \"box\",\n    \"data_dir\": \"$HOME/.local/share/kestrafin\"\n  }\n}");
    // The mask drops the file-type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(stat_of(store.path()).st_mode & 0777, 0600u);
    EXPECT_EQ(store.get("ssh:box"), (SshHost{"box", "$HOME/.local/share/kestrafin"}));
    EXPECT_EQ(store.get("ssh:none"), std::nullopt);
}

TEST(SshHostStore, TheSameRecordAgainWritesNothingAndAChangedOneReplaces) {
    TempDir dir;
    SshHostStore store(dir / "ssh_hosts.json");
    ASSERT_THAT(store.save("m", SshHost{"box", "/a"}), HasValue());
    auto before = stat_of(store.path());
    ASSERT_THAT(store.save("m", SshHost{"box", "/a"}), HasValue());
    auto after = stat_of(store.path());
    // The two checks cover both ways of writing: replacing the file by a new one would give
    // another inode, rewriting it in place would move the modification time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    ASSERT_THAT(store.save("m", SshHost{"box", "/b"}), HasValue());
    EXPECT_EQ(store.get("m"), (SshHost{"box", "/b"}));
}

TEST(SshHostStore, AnExtraMemberIsReadWithoutItAndGoneAfterTheNextWrite) {
    TempDir dir;
    SshHostStore store(dir.write("ssh_hosts.json", R"({"m": {"port": 22, "alias": "box", "data_dir": "/a"}})"));
    EXPECT_EQ(store.get("m"), (SshHost{"box", "/a"}));
    // Saving "n" rewrites the whole file from the parsed records, which is why "port" also
    // disappears from the untouched record "m".
    ASSERT_THAT(store.save("n", SshHost{"other", "/b"}), HasValue());
    EXPECT_EQ(TempDir::read(store.path()),
              "{\n  \"m\": {\n    \"alias\": \"box\",\n    \"data_dir\": \"/a\"\n  },\n"
              "  \"n\": {\n    \"alias\": \"other\",\n    \"data_dir\": \"/b\"\n  }\n}");
}

TEST(SshHostStore, BrokenFilesReadAsEmptyWithTheStoreWarning) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* error;
    };
    // Columns count from 1 and mark where the parser stood when it gave up, not where the mistake
    // begins. A missing member and a wrong type show at the record's closing brace (22 and 36,
    // though the `1` is at 17), a duplicate at the closing quote of the second key (48).
    const Case cases[] = {
        {R"({"m": {"alias": "box"}})", "missing field `data_dir` at line 1 column 22"},
        {R"({"m": {"alias": "box", "data_dir": "/a", "alias": "x"}})", "duplicate field `alias` at line 1 column 48"},
        {R"({"m": {"alias": 1, "data_dir": "/a"}})", "invalid type: integer `1`, expected a string at line 1 column 36"},
        {R"(["m"])", "invalid type: sequence, expected a map at line 1 column 5"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, opened before the store exists, so the count of one
        // covers this case's construction and read together.
        core::log::Capture capture;
        SshHostStore store(dir.write("ssh_hosts.json", c.content));
        EXPECT_EQ(store.get("m"), std::nullopt) << c.content;
        auto warnings = capture.find("ssh_hosts.json failed to parse; using defaults");
        ASSERT_EQ(warnings.size(), 1u) << c.content;
        EXPECT_EQ(warnings[0].field("err"), c.error);
        EXPECT_EQ(warnings[0].field("path"), store.path().string());
    }
}

TEST(SshHostStore, RemoveAndItsFailureText) {
    TempDir dir;
    SshHostStore store(dir / "ssh_hosts.json");
    // Removing from a file that does not exist succeeds and must not create one, whereas removing
    // the last record below leaves an empty object behind.
    ASSERT_THAT(store.remove("m"), HasValue());
    EXPECT_FALSE(std::filesystem::exists(store.path()));
    ASSERT_THAT(store.save("m", SshHost{"box", "/a"}), HasValue());
    ASSERT_THAT(store.remove("m"), HasValue());
    EXPECT_EQ(TempDir::read(store.path()), "{}");

    // A regular file used as a directory makes the system answer ENOTDIR. Unlike the missing file
    // above, this is an error for remove too.
    dir.write("blocker", "x");
    SshHostStore blocked(dir / "blocker" / "ssh_hosts.json");
    EXPECT_THAT(blocked.save("m", SshHost{"box", "/a"}), HasError(std::string("saving the ssh host: Not a directory")));
    EXPECT_THAT(blocked.remove("m"), HasError(std::string("saving the ssh host: Not a directory")));
}

} // namespace
