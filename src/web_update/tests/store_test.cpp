// The state file's bytes and read rules, the stored-file check and `load` with each of its
// texts and its refresh of the recorded modification times.
#include "web_update/store.hpp"

#include "web_update/web_updates.hpp"

#include "test_support/hostile_files.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

namespace web_update {
namespace {

namespace fs = std::filesystem;

// Each text becomes the state.json of a directory of its own, and the State read back is compared
// whole. A refused text has to give the plain default State, with nothing kept from its valid
// parts: "no trial" holds active 5, yet no active build may come back.
TEST(StateFile, ReadCases) {
    struct Case {
        const char* name;
        const char* text;
        State state;
    };
    // "trial" and "bad" have to be there, while the three builds may be missing and unknown keys
    // are passed over. The refused objects each carry a non-default value, active 5 or trial true,
    // so a reader that wrongly accepted one would return something other than State{} and be
    // noticed.
    const std::vector<Case> cases = {
        {"full", R"({"active":3,"pending":4,"previous":2,"trial":true,"bad":[1]})", State{3, 4, 2, true, {1}}},
        {"no trial", R"({"active":5,"pending":null,"previous":null,"bad":[]})", State{}},
        {"no bad", R"({"active":5,"trial":true})", State{}},
        {"builds missing, extra key", R"({"trial":false,"bad":[3,4],"whatever":{"x":1}})",
         State{std::nullopt, std::nullopt, std::nullopt, false, {3, 4}}},
        {"whitespace around", " \n{\"trial\":true,\"bad\":[]}\n ", State{std::nullopt, std::nullopt, std::nullopt, true, {}}},
        {"trailing character", R"({"trial":true,"bad":[]}x)", State{}},
        {"a key twice", R"({"trial":true,"trial":true,"bad":[]})", State{}},
        {"negative build", R"({"active":-1,"trial":true,"bad":[]})", State{}},
        {"fractional build", R"({"active":1.5,"trial":true,"bad":[]})", State{}},
        {"build as text", R"({"active":"1","trial":true,"bad":[]})", State{}},
        {"not an object", R"([null,null,null,true,[]])", State{}},
        {"empty", "", State{}},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        dir.write("state.json", c.text);
        EXPECT_EQ(read_state(dir.path()), c.state) << c.name;
    }
    // A directory without any state.json gives the default as well; read_state returns a bare
    // State, so a caller can't tell absence from a refused text.
    test_support::TempDir none;
    EXPECT_EQ(read_state(none.path()), State{});
}

TEST(StateFile, WritesTheCompactObjectIntoANewDirectory) {
    test_support::TempDir dir;
    // Neither "a" nor "a/b" exists yet, so the write succeeds only if write_state makes both
    // levels.
    const fs::path store = dir.path() / "a" / "b";
    ASSERT_TRUE(write_state(store, State{}));
    // The exact bytes are fixed: key order, null for an absent build and no spaces. "trial" and
    // "bad" are written even at their defaults, because read_state drops the whole file when
    // either is missing.
    EXPECT_EQ(test_support::TempDir::read(store / "state.json"),
              R"({"active":null,"pending":null,"previous":null,"trial":false,"bad":[]})");
    // The bad builds are deliberately out of order: [2,1] in the file shows that the list is
    // written as it stands and not sorted. This second write also has to replace the file left by
    // the first.
    const State full{7, 9, 6, true, {2, 1}};
    ASSERT_TRUE(write_state(store, full));
    EXPECT_EQ(test_support::TempDir::read(store / "state.json"),
              R"({"active":7,"pending":9,"previous":6,"trial":true,"bad":[2,1]})");
    EXPECT_EQ(read_state(store), full);
    EXPECT_EQ(manifest_path(store, 42), store / "bundles" / "42.json");
}

TEST(StateFile, WriteFailsWhereTheDirectoryCannotBeMade) {
    test_support::TempDir dir;
    // A regular file stands where a parent directory would be needed, so creating "file/store"
    // fails with ENOTDIR, which is error 20 on Linux.
    dir.write("file", "x");
    auto r = write_state(dir.path() / "file" / "store", State{});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("os error 20"), std::string::npos) << r.error().text();
}

// A store with one build whose files are written here.
class Store : public ::testing::Test {
protected:
    // The listings are measured against this stamp: to load, a build needs the same fingerprint
    // "fp" and a number above 1870.
    const Stamp builtin{"0.1.10", 1870, "fp"};

    // Names the stored file by the SHA-256 of its content, so the entry and the bytes agree until
    // a test changes one of them. No modification time is recorded yet.
    FileEntry add_file(const std::string& content) {
        FileEntry entry{sha256_hex(content), content.size(), std::nullopt};
        dir.write("files/" + entry.sha256, content);
        return entry;
    }
    // The file name comes from the manifest's own build, so the two agree; a test that needs them
    // to differ has to write the listing by hand.
    void write_listing(const Manifest& m) { dir.write("bundles/" + std::to_string(m.build) + ".json", listing_json(m).value()); }
    // The default build 1871 is one above the embedded 1870 and shares its fingerprint, so this
    // manifest loads unless a test alters it.
    Manifest two_files(std::uint64_t build = 1871) {
        Manifest m{"0.2.0", build, "fp", {}};
        m.files["index.html"] = add_file("<html></html>");
        m.files["app.js"] = add_file("console.log(1)");
        return m;
    }
    static void set_mtime(const fs::path& p, const timespec& t) {
        // utimensat takes the access time first and the modification time second; both get the
        // same value.
        const timespec both[2] = {t, t};
        // A failed ASSERT leaves only this helper; the calling test carries on with the failure
        // recorded.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0);
    }
    static timespec mtime_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The full timespec is returned, nanoseconds included, so that a time read here can be put
        // back exactly with set_mtime.
        return st.st_mtim;
    }

    test_support::TempDir dir;
};

// The altered listings start as copies of one good manifest and share its two stored files, so
// each expected text can be traced to what was changed in that copy. Every listing has its own
// build number, which is also how the table below picks it.
TEST_F(Store, LoadTexts) {
    Manifest good = two_files();
    write_listing(good);
    // Saved as 1872 but claiming build 1875, and with a foreign fingerprint too. The expected text
    // is the one about the build, which shows that this check comes before the one on the shell.
    Manifest other_build = good;
    other_build.build = 1875;
    other_build.fingerprint = "elsewhere";
    dir.write("bundles/1872.json", listing_json(other_build).value());
    Manifest other_shell = good;
    other_shell.build = 1873;
    other_shell.fingerprint = "elsewhere";
    write_listing(other_shell);
    // Build 1870 equals the embedded one, so this covers the boundary: an equal number is refused,
    // not just a lower one.
    Manifest same = good;
    same.build = 1870;
    write_listing(same);
    dir.write("bundles/1874.json", R"({"version":"1.0.0","build":1874,"fingerprint":"fp"})");
    Manifest missing = good;
    missing.build = 1876;
    // No file is stored under this digest of 64 "a" characters, so the entry fails because its
    // file is absent.
    missing.files["gone.css"] = FileEntry{std::string(64, 'a'), 1, std::nullopt};
    write_listing(missing);
    Manifest upper = good;
    upper.build = 1877;
    std::string digest = upper.files["app.js"].sha256;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The right bytes do exist under the upper-case name, so the refusal of app.js can only come
    // from the spelling of the digest.
    dir.write("files/" + digest, "console.log(1)");
    upper.files["app.js"].sha256 = digest;
    write_listing(upper);
    Manifest as_dir = good;
    as_dir.build = 1878;
    as_dir.files["dir.txt"] = FileEntry{std::string(64, 'b'), 0, std::nullopt};
    // A directory takes the place of the stored file; the entry's size of 0 doesn't make it pass.
    fs::create_directories(dir.path() / "files" / std::string(64, 'b'));
    write_listing(as_dir);

    struct Case {
        std::uint64_t build;
        std::string error;
    };
    // Build 1880 has no listing at all, which gives the system's text for error 2. Failures to
    // read or parse the listing carry the prefix "manifest: ", while the later checks have texts
    // of their own.
    const std::vector<Case> cases = {
        {1880, "manifest: No such file or directory (os error 2)"},
        {1874, "manifest: missing field `files`"},
        {1872, "manifest build does not match its identity"},
        {1873, "built for a different native shell"},
        {1870, "not newer than the embedded b1870"},
        {1876, "gone.css is missing or corrupt"},
        {1877, "app.js is missing or corrupt"},
        {1878, "dir.txt is missing or corrupt"},
    };
    for (const auto& c : cases) {
        auto r = load(dir.path(), c.build, builtin, true);
        ASSERT_FALSE(r) << c.build;
        EXPECT_EQ(r.error(), c.error) << c.build;
    }
    // The good build is loaded last, so it also shows that the refusals before it left the shared
    // files usable.
    auto loaded = load(dir.path(), 1871, builtin, true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->stamp(), (Stamp{"0.2.0", 1871, "fp"}));
}

TEST_F(Store, LoadRecordsTimesOnceAndRewritesOnlyOnChange) {
    write_listing(two_files());
    const fs::path listing = manifest_path(dir.path(), 1871);
    auto first = load(dir.path(), 1871, builtin, true);
    ASSERT_TRUE(first) << first.error();
    const std::string rewritten = test_support::TempDir::read(listing);
    EXPECT_NE(rewritten.find("\"cached_modified\""), std::string::npos);
    for (const auto& [path, entry] : first->files) {
        ASSERT_TRUE(entry.cached_modified) << path;
        // The recorded time has to equal what modified_time reports for the stored file, since a
        // later check without rehash relies on that match.
        EXPECT_EQ(entry.cached_modified, modified_time(store_file(dir.path(), entry.sha256)));
    }
    // The manifest handed back and the listing on disk have to agree, recorded times included.
    EXPECT_EQ(read_manifest(rewritten).value(), *first);
    // The listing is dated back to second 1000 of the epoch. Any rewrite would move its time to
    // the present, so finding 1000 after the second load proves that nothing was written.
    const timespec old{1000, 5};
    set_mtime(listing, old);
    ASSERT_TRUE(load(dir.path(), 1871, builtin, true));
    EXPECT_EQ(mtime_of(listing).tv_sec, 1000);  // nothing changed, nothing written
    EXPECT_EQ(test_support::TempDir::read(listing), rewritten);
}

TEST_F(Store, InPlaceChangeWithTheTimeRestoredPassesOnlyWithoutRehash) {
    write_listing(two_files());
    auto loaded = load(dir.path(), 1871, builtin, true);
    ASSERT_TRUE(loaded);
    // The entry is taken from the loaded manifest because that one carries the recorded time; the
    // entries made by two_files() have none.
    const FileEntry entry = loaded->files.at("app.js");
    const fs::path file = store_file(dir.path(), entry.sha256);
    const timespec before = mtime_of(file);
    dir.write("files/" + entry.sha256, "console.log(2)");  // same size, other bytes
    // Writing the file moved its time, so the old one is put back. Size and time now both match
    // the entry, and only the bytes differ.
    set_mtime(file, before);
    EXPECT_TRUE(cached_file_matches(file, entry, false));
    EXPECT_FALSE(cached_file_matches(file, entry, true));
    // Without a recorded time there is nothing to compare, so the content is hashed even though no
    // rehash was asked for, and the change is found.
    FileEntry unrecorded = entry;
    unrecorded.cached_modified.reset();
    EXPECT_FALSE(cached_file_matches(file, unrecorded, false));
    auto refused = load(dir.path(), 1871, builtin, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "app.js is missing or corrupt");
}

TEST_F(Store, MatchTestCases) {
    const FileEntry entry = add_file("abc");
    const fs::path file = store_file(dir.path(), entry.sha256);
    EXPECT_TRUE(cached_file_matches(file, entry, false));
    EXPECT_TRUE(cached_file_matches(file, entry, true));
    FileEntry longer = entry;
    longer.size = 4;
    // The recorded time is made to match, which leaves the size, 4 against the 3 bytes of "abc",
    // as the only reason to refuse.
    longer.cached_modified = modified_time(file);
    EXPECT_FALSE(cached_file_matches(file, longer, false));  // size is tested before the time
    EXPECT_FALSE(cached_file_matches(dir.path() / "files" / "missing", entry, false));
    const fs::path link = dir.path() / "files" / "link";
    fs::create_symlink(file, link);
    EXPECT_TRUE(cached_file_matches(link, entry, true));  // links are followed
}

// An empty file list is valid: there is nothing to check and the build still loads, unlike a
// listing that lacks the "files" key.
TEST_F(Store, AListingWithoutFilesLoads) {
    write_listing(Manifest{"0.2.0", 1871, "fp", {}});
    auto r = load(dir.path(), 1871, builtin, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->files.empty());
}

// Builds the expected reason for a kind. Only the oversized file is a regular one and names the
// limit; for the other kinds the limit goes unused.
std::string refusal(const fs::path& path, test_support::HostileFile kind, std::uint64_t limit) {
    return kind == test_support::HostileFile::oversized ? path.string() + " is larger than " + std::to_string(limit) + " bytes"
                                                        : path.string() + " is not a regular file";
}

// A FIFO, a link to /dev/zero or a state.json over its limit: the status answers with the
// default state at once (the main thread neither waits on the FIFO nor reads on), and no
// write replaces the file, whose bad builds would be lost unseen.
TEST_F(Store, UnreadableStateFileReadsAsDefaultAndIsNotWrittenOver) {
    using namespace std::chrono_literals;
    write_listing(two_files());
    const Inner inner(dir.path(), builtin, "key", Remote{});
    const fs::path path = dir.path() / "state.json";
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        // One byte over the limit is the smallest size that has to be refused.
        test_support::make_hostile_file(path, kind, k_max_state_bytes + 1);
        std::string text = test_support::run_bounded(5s, [&] {
            const bool defaults = read_state(dir.path()) == State{} && inner.status() == WebUpdateStatus{true, "0.1.10", {}, {}};
            // Pending is set to 1871, so a write that went through in spite of the error would
            // show up in the read after the block.
            auto written = write_state(dir.path(), State{std::nullopt, 1871, std::nullopt, false, {}});
            return std::string(defaults ? "defaults" : "other") + " | " + (written ? "written" : written.error().text());
        });
        EXPECT_EQ(text, "defaults | state.json: " + refusal(path, kind, k_max_state_bytes)) << describe(kind);
        EXPECT_FALSE(read_state(dir.path()).pending) << describe(kind);
    }
}

// The same kinds in a pending build's listing: "ready" is null at once, and a switch is
// refused with the reason; in a store file's place, the file does not match.
TEST_F(Store, UnreadableListingOrStoreFileIsRefusedAtOnce) {
    using namespace std::chrono_literals;
    const Manifest m = two_files();
    // The state has to name 1871 as pending first; otherwise "ready" would be empty for want of a
    // pending build and prove nothing about the listing.
    ASSERT_TRUE(write_state(dir.path(), State{std::nullopt, 1871, std::nullopt, false, {}}));
    const Inner inner(dir.path(), builtin, "key", Remote{});
    const fs::path listing = manifest_path(dir.path(), 1871);
    const FileEntry& entry = m.files.at("app.js");
    const fs::path file = store_file(dir.path(), entry.sha256);
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        test_support::make_hostile_file(listing, kind, k_max_listing_bytes + 1);
        // A stored file is limited by its own entry's size, so one byte more is already too large.
        test_support::make_hostile_file(file, kind, entry.size + 1);
        std::string text = test_support::run_bounded(5s, [&] {
            // load stops at the unreadable listing and never gets to the stored files, which is
            // why the file is checked by a separate call below.
            auto loaded = load(dir.path(), 1871, builtin, true);
            return std::string(inner.status().ready ? "ready" : "not ready") + " | " + (loaded ? "loaded" : loaded.error()) +
                   " | " + (cached_file_matches(file, entry, true) ? "matches" : "no match");
        });
        EXPECT_EQ(text, "not ready | manifest: " + refusal(listing, kind, k_max_listing_bytes) + " | no match") << describe(kind);
    }
}

} // namespace
} // namespace web_update
