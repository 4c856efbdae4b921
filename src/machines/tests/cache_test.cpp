// The account machine cache on real files: the byte-exact file, the strict reader with
// its warning, the loads by site and user, the save's texts and mode, and the sign-out's
// delete that also clears the link error.
#include "machines/cache.hpp"

#include "machines/session.hpp"

#include <core/log.hpp>
#include <test_support/expected.hpp>
#include <test_support/hostile_files.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/umask.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace {

using machines::AccountMachine;
using machines::CacheFile;
using machines::MachineCache;
using test_support::HasError;
using test_support::HasValue;
using test_support::TempDir;

// The two machines cover both ends of the format: one with relays and a negative last-seen time,
// one with an empty relay list and no time. sample_text is this value written out, so the two must
// change together.
CacheFile sample() {
    return CacheFile{"https://site.example",
                     "u1",
                     1700000000123,
                     {AccountMachine{"aa", "p2p:aa", "Box", {"https://r1.example", "https://r2.example"}, true, -3},
                      AccountMachine{"bb", "p2p:bb", "bb", {}, false, std::nullopt}}};
}

// The exact layout of a saved file: two-space indent, an empty list on one line, an absent time
// written as null rather than left out, and no newline at the end.
constexpr const char* sample_text = R"({
  "site_origin": "https://site.example",
  "user_id": "u1",
  "fetched_at_ms": 1700000000123,
  "machines": [
    {
      "id": "aa",
      "host_id": "p2p:aa",
      "label": "Box",
      "relays": [
        "https://r1.example",
        "https://r2.example"
      ],
      "online": true,
      "last_seen_at_ms": -3
    },
    {
      "id": "bb",
      "host_id": "p2p:bb",
      "label": "bb",
      "relays": [],
      "online": false,
      "last_seen_at_ms": null
    }
  ]
})";

using test_support::Umask;

TEST(MachineCache, SavesTheFileByteForByteWithMode0600) {
    // Under 022 a file created with the usual 0666 would come out as 0644, so the 0600 found below
    // has to come from the save itself.
    Umask mask(022);
    TempDir dir;
    // "sub" does not exist yet, so the save must create the parent directory too.
    MachineCache cache(dir / "sub" / "account_machines.json");
    ASSERT_THAT(cache.save(sample()), HasValue());
    EXPECT_EQ(TempDir::read(cache.path()), sample_text);
    struct stat st {};
    // lstat doesn't follow links, so the mode checked belongs to the entry at the path and not to
    // something it points to.
    ASSERT_EQ(::lstat(cache.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(cache.load_for_site("https://site.example"), sample());
}

TEST(MachineCache, SaveFailuresCarryThePrefix) {
    TempDir dir;
    // A regular file where the path needs a directory makes the system answer "Not a directory",
    // whatever the user's rights.
    dir.write("blocker", "x");
    EXPECT_THAT(MachineCache(dir / "blocker" / "account_machines.json").save(sample()),
                HasError(std::string("saving the machine list: Not a directory")));

    // A mask that takes the owner's write bit leaves the file at 0400: the content is in
    // place, and the save says so.
    Umask mask(0277);
    MachineCache cache(dir / "account_machines.json");
    EXPECT_THAT(cache.save(sample()), HasError("saving the machine list: " + cache.path().string() +
                                               " did not retain mode 0600"));
    // A failed save does not mean an unchanged file: the new content is already there when the
    // mode check reports its error.
    EXPECT_EQ(TempDir::read(cache.path()), sample_text);
}

TEST(MachineCache, LoadsOnlyForTheSameSiteAndUser) {
    TempDir dir;
    MachineCache cache(dir / "account_machines.json");
    CacheFile file = sample();
    // Saved with two slashes and asked for with none and with one, so the slashes are ignored on
    // both sides of the comparison.
    file.site_origin = "https://site.example//";
    ASSERT_THAT(cache.save(file), HasValue());
    // Started after the save, so the records are those of the loads alone.
    core::log::Capture capture;
    EXPECT_TRUE(cache.load_for_site("https://site.example").has_value());
    EXPECT_TRUE(cache.load_for_site("https://site.example/").has_value());
    EXPECT_FALSE(cache.load_for_site("https://SITE.example").has_value());
    EXPECT_FALSE(cache.load_for_site("https://site.example:443").has_value());
    EXPECT_FALSE(cache.load_for_site("https://other.example").has_value());
    EXPECT_TRUE(cache.load_for("https://site.example", "u1").has_value());
    // The user id must match exactly, including case. The right site with another user yields
    // nothing, so one account's list is not shown to the next.
    EXPECT_FALSE(cache.load_for("https://site.example", "u2").has_value());
    EXPECT_FALSE(cache.load_for("https://site.example", "U1").has_value());
    EXPECT_FALSE(cache.load_for("https://other.example", "u1").has_value());
    // None of these is worth a log line.
    EXPECT_TRUE(capture.records().empty());
    // A file that doesn't exist is the normal state before the first save, and is as quiet as a
    // mismatch.
    EXPECT_FALSE(MachineCache(dir / "none.json").load_for_site("https://site.example").has_value());
    EXPECT_TRUE(capture.records().empty());
}

TEST(MachineCache, AFileThatDoesNotParseIsWarnedAboutAndIgnored) {
    TempDir dir;
    // Has no last_seen_at_ms, the one field that may be left out; a missing `online`, as in the
    // cases below, is an error.
    const std::string machine = R"({"id": "aa", "host_id": "p2p:aa", "label": "Box", "relays": [], "online": true})";
    // The first three members without the opening brace, 54 characters long. The columns in the
    // expected errors count from this text, so changing it shifts them.
    const std::string head = R"("site_origin": "s", "user_id": "u", "fetched_at_ms": 1)";
    struct Case {
        std::string text;
        std::string error;
    };
    // Syntax errors and repeated fields carry a position, missing fields and wrong types don't.
    // With "{" the head ends at column 55; the second "user_id" then closes at 55 + 2 + 9 = 66,
    // and the stray "{" after the finished object stands at 74. "[]" is taken as the positional
    // form with no elements, and 1.0 is refused although its value is whole.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "invalid length 0, expected struct CacheFile with 4 elements"},
        {"{}", "missing field `site_origin`"},
        {"{" + head + R"(, "machines": [{"id": "aa", "host_id": "p2p:aa", "label": "Box", "relays": []}]})",
         "missing field `online`"},
        {"{" + head + R"(, "user_id": "v", "machines": []})", "duplicate field `user_id` at line 1 column 66"},
        {"{" + head + R"(, "machines": []} {})", "trailing characters at line 1 column 74"},
        {"{" + head + R"(, "machines": [] )", "EOF while parsing an object at line 1 column 72"},
        {R"({"site_origin": "s", "user_id": "u", "fetched_at_ms": 1.0, "machines": []})",
         "invalid type: floating point `1.0`, expected i64"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of one warning is not mixed up with earlier
        // rounds.
        core::log::Capture capture;
        auto path = dir.write("account_machines.json", c.text);
        // The static form takes the path directly. The asked origin "s" equals the one in the
        // head, so a refusal comes from parsing and not from the site check.
        EXPECT_FALSE(MachineCache::load_for_site(path, "s").has_value()) << c.text;
        auto warnings = capture.find("account_machines.json failed to parse; ignoring it");
        ASSERT_EQ(warnings.size(), 1u) << c.text;
        EXPECT_EQ(warnings[0].level, core::log::Level::warn);
        EXPECT_EQ(warnings[0].field("err"), c.error) << c.text;
        EXPECT_EQ(warnings[0].field("path"), path.string());
    }

    // Blanks after the value, unknown members and a machine without a last-seen time are
    // fine; the next save drops the unknown member.
    auto path = dir.write("account_machines.json", "{" + head + R"(, "extra": [1, {"x": 2}], "machines": [)" + machine + "]}\n\t\r ");
    auto loaded = MachineCache::load_for_site(path, "s");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->machines.at(0).last_seen_at_ms, std::nullopt);
    // Saving writes the parsed value, not the text that was read, and so a member the reader
    // skipped has nowhere to survive.
    ASSERT_THAT(MachineCache(path).save(*loaded), HasValue());
    EXPECT_EQ(TempDir::read(path).find("extra"), std::string::npos);

    // The positional form of the whole file.
    path = dir.write("account_machines.json", R"(["s", "u", 5, [["aa", "p2p:aa", "Box", [], true, null]]])");
    loaded = MachineCache::load_for_site(path, "s");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->fetched_at_ms, 5);
}

TEST(MachineCache, UnreadableFilesAreSilentlyAbsent) {
    TempDir dir;
    core::log::Capture capture;
    // A directory can be opened but not read as a file, so this is a read failure and not a parse
    // failure.
    std::filesystem::create_directory(dir / "account_machines.json");
    EXPECT_FALSE(MachineCache::load_for_site(dir / "account_machines.json", "s").has_value());
    // The byte 0xff never occurs in UTF-8. Such a file is dropped before the JSON reader sees it,
    // so unlike bad JSON it gives no warning.
    auto not_utf8 = dir.write("bad.json", "{\"site_origin\": \"\xff\"}");
    EXPECT_FALSE(MachineCache::load_for_site(not_utf8, "s").has_value());
    EXPECT_TRUE(capture.records().empty());
}

// A FIFO, a link to /dev/zero or a file past the store's limit in the cache's place reads
// as no cache at once, without blocking the reader or growing it; being a cache of the
// site's list, the next save replaces it.
TEST(MachineCache, FifoDeviceAndOversizedFileReadAsNoCache) {
    using namespace std::chrono_literals;
    TempDir dir;
    const auto path = dir / "account_machines.json";
    // All kinds use the same path, and every round ends with a saved regular file there, which the
    // next round's hostile file takes the place of.
    for (test_support::HostileFile kind : test_support::k_hostile_files) {
        // One byte over the limit is the smallest size that must be refused.
        test_support::make_hostile_file(path, kind, machines::cache_file_max_bytes + 1);
        core::log::Capture capture;
        // Opening a FIFO without a writer can block forever and /dev/zero has no end, so the load
        // runs under a time limit and a hang becomes a failed check.
        std::string text = test_support::run_bounded(5s, [&] {
            return MachineCache::load_for_site(path, "s").has_value() ? std::string("loaded") : std::string("none");
        });
        EXPECT_EQ(text, "none") << describe(kind);
        // The save has to put a new file in place of the old entry; writing into it would feed the
        // FIFO or the device and leave nothing to load.
        ASSERT_THAT(MachineCache(path).save(sample()), HasValue()) << describe(kind);
        EXPECT_EQ(MachineCache::load_for_site(path, sample().site_origin), sample()) << describe(kind);
    }
}

TEST(ForgetCache, DeletesUnderTheLockAndClearsTheLinkError) {
    TempDir dir;
    MachineCache cache(dir / "account_machines.json");
    ASSERT_THAT(cache.save(sample()), HasValue());
    // The session is shared by the whole process, so the test sets the state it relies on. The
    // endpoint id is there to show that the link error is the one cleared, not the whole session.
    machines::session::update([](machines::Session& s) {
        s.link_error = "This machine: failed";
        s.local_endpoint_id = "abc";
    });
    core::log::Capture capture;
    machines::forget_cache_at(cache.path());
    EXPECT_FALSE(std::filesystem::exists(cache.path()));
    auto session = machines::session::snapshot();
    EXPECT_EQ(session.link_error, std::nullopt);
    EXPECT_EQ(session.local_endpoint_id, "abc");

    // No file: nothing logged, the link error cleared all the same.
    machines::session::update([](machines::Session& s) { s.link_error = "again"; });
    machines::forget_cache_at(cache.path());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(machines::session::snapshot().link_error, std::nullopt);
}

TEST(ForgetCache, AFailedDeleteIsWarnedAboutAndTheLinkErrorStillCleared) {
    TempDir dir;
    // A non-empty directory in the file's place cannot be removed as a file.
    dir.write("account_machines.json/inner", "x");
    // The link error is cleared whether or not the delete works, so a sign-out doesn't leave an
    // old error on the page.
    machines::session::update([](machines::Session& s) { s.link_error = "x"; });
    core::log::Capture capture;
    machines::forget_cache_at(dir / "account_machines.json");
    auto warnings = capture.find("could not delete account_machines.json");
    ASSERT_EQ(warnings.size(), 1u);
    // Just the presence of the error is checked, as its text comes from the system.
    EXPECT_TRUE(warnings[0].field("err").has_value());
    EXPECT_EQ(machines::session::snapshot().link_error, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(dir / "account_machines.json" / "inner"));
}

TEST(ForgetCache, WaitsForAWriterHoldingTheLock) {
    TempDir dir;
    MachineCache cache(dir / "account_machines.json");
    // Taken before the thread starts. Otherwise the delete could run first, find no file, and
    // leave the one saved afterwards.
    std::unique_lock held(machines::CACHE_LOCK());
    std::thread sign_out([&] { machines::forget_cache_at(cache.path()); });
    // The writer saves while it holds the lock; the delete can only come after it.
    ASSERT_THAT(cache.save(sample()), HasValue());
    // Must come before the join: the thread needs this lock to finish, so joining while holding it
    // would wait forever. Even if the thread hasn't reached the lock by now, its delete still
    // follows the save.
    held.unlock();
    sign_out.join();
    EXPECT_FALSE(std::filesystem::exists(cache.path()));
}

} // namespace
