// The database file: schema, the writer's opening and rebuild, chat rows and forgetting.
#include "index_fixture.hpp"
#include "history_index/search.hpp"

#include "core/log.hpp"
#include "test_support/hostile_files.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <random>

namespace history_index {
namespace {

using testing::IndexFixture;

// Tests the index database: its schema text, creation, rebuilding of unusable files, chat rows,
// forgetting and deletion. The database tests share IndexFixture; they open the index, often spoil
// or change it, then check rows, file modes, log lines or the GENERATION counter. That counter is
// global, so tests compare it with a value read just before the step. The schema test pins the
// length and both ends of the text, so an edit that changes the size fails here.
TEST(IndexSchema, IsTheExactText) {
    EXPECT_EQ(SCHEMA.size(), 1252u);
    EXPECT_EQ(SCHEMA.front(), '\n');
    EXPECT_TRUE(SCHEMA.ends_with(");\n"));
}

class IndexDatabase : public IndexFixture {};

// Covers the modes of the file and its folder, the single meta row and the WAL journal. lstat
// looks at the path itself, so a link in its place would not pass for the file.
TEST_F(IndexDatabase, ANewFileIsMadeWithMode0600AndTheSchema) {
    auto db = writer();
    struct stat st{};
    ASSERT_EQ(::lstat(index_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(history::history_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto meta = db.cached("SELECT k, v FROM meta").value();
    ASSERT_TRUE(meta->step().value());
    EXPECT_EQ(meta->column_text(0), "schema_version");
    EXPECT_EQ(meta->column_text(1), "1");
    // No second row: the version is all that a new index keeps in meta.
    EXPECT_FALSE(meta->step().value());
    auto mode = db.cached("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode->step().value());
    EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(IndexDatabase, AnExistingFileKeepsItsModeAndItsRows) {
    {
        // This connection ends with the block, so the second writer below opens a file that nobody
        // holds.
        auto db = writer();
        ASSERT_TRUE(db.exec("INSERT INTO chat(host_id, session_id) VALUES ('h', 's')"));
    }
    ::chmod(index_path().c_str(), 0644);
    // Capture starts after the first open, so a rebuild line could only come from the second.
    core::log::Capture log;
    auto db = writer();
    EXPECT_EQ(count(db, "SELECT count(*) FROM chat"), 1);
    EXPECT_TRUE(log.find("history index: building a new one").empty());
    struct stat st{};
    ASSERT_EQ(::lstat(index_path().c_str(), &st), 0);
    // Mode 0600 belongs to creation; a file that was already there keeps the mode it has.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(IndexDatabase, AnUnusableFileIsDeletedAndBuiltAgain) {
    // Each case leaves an unusable file behind, and its name labels the failures in the loop
    // below.
    struct Case {
        std::string name;
        std::function<void()> spoil;
    } cases[] = {
        {"random bytes",
         [] {
             // The fixed seed gives the same bytes on every run.
             std::mt19937 random(7);
             std::string bytes(64 * 1024, '\0');
             for (auto& b : bytes) b = static_cast<char>(random());
             // The loop has just removed the folder. The other two cases get it back through
             // open_writer.
             std::filesystem::create_directories(history::history_dir());
             std::ofstream(index_path(), std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"schema version 2",
         [] {
             auto db = open_writer().value();
             ASSERT_TRUE(db.exec("UPDATE meta SET v = '2'"));
         }},
        {"no version row",
         [] {
             auto db = open_writer().value();
             ASSERT_TRUE(db.exec("DELETE FROM meta"));
         }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(history::history_dir());
        c.spoil();
        // Appending nothing makes sure a "-shm" file exists beside the database without altering
        // one that is already there.
        std::ofstream(index_path().string() + "-shm", std::ios::app) << "";
        core::log::Capture log;
        std::uint64_t before = GENERATION().load();
        auto db = open_writer();
        ASSERT_TRUE(db) << c.name << ": " << db.error().text();
        auto lines = log.find("history index: building a new one");
        // Exactly one line, so the open rebuilds once and does not try again and again.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, core::log::Level::info);
        EXPECT_TRUE(lines[0].field("err")) << c.name;
        EXPECT_EQ(GENERATION().load(), before + 1) << c.name;
        // The version row is back at 1 in all three cases, including the one that had deleted it.
        EXPECT_EQ(count(*db, "SELECT count(*) FROM meta WHERE k = 'schema_version' AND v = '1'"), 1) << c.name;
        EXPECT_EQ(count(*db, "SELECT count(*) FROM chat"), 0) << c.name;
    }
}

// A FIFO or a link to /dev/zero in place of the database or of its "-wal" file: the
// writer's open neither waits on it nor reads on, builds a new index in its place, and a
// search before that finds no index to read instead of waiting.
TEST_F(IndexDatabase, AFileThatIsNoRegularFileIsReplacedWithoutWaiting) {
    using namespace std::chrono_literals;
    // Two kinds of file at two paths make four rounds, each starting without the history folder.
    for (auto kind : {test_support::HostileFile::fifo, test_support::HostileFile::dev_zero_link}) {
        for (const char* suffix : {"", "-wal"}) {
            std::filesystem::remove_all(history::history_dir());
            const std::filesystem::path odd = index_path().string() + suffix;
            test_support::make_hostile_file(odd, kind, 0);
            // In the "-wal" rounds the main file must exist too, here as an empty regular file, so
            // that the odd file is the only obstacle.
            if (*suffix) std::ofstream(index_path()) << "";
            GENERATION().fetch_add(1);  // as after a writer's open: the search looks for the file
            // The work runs under a limit of five seconds and reports back as text, so a blocked
            // open shows up as a failed comparison and does not hang the test run.
            std::string text = test_support::run_bounded(5s, [] {
                // The search comes before open_writer, while the odd file is still in place.
                auto found = search("needle", 20, 3, std::nullopt);
                std::string out = found ? "searched " + std::to_string(found->hits.size()) : found.error().text();
                auto db = open_writer();
                if (!db) return out + " | " + db.error().text();
                return out + " | opened " + std::to_string(count(*db, "SELECT count(*) FROM meta"));
            });
            // The search succeeds with 0 hits rather than an error, and the new index holds its
            // one meta row.
            EXPECT_EQ(text, "searched 0 | opened 1") << describe(kind) << " at index.sqlite3" << suffix;
        }
    }
}

// Pins the wording of the reason, where the rebuild test above only asks that some reason is
// logged.
TEST_F(IndexDatabase, AWrongSchemaVersionIsNamedInTheRebuildLine) {
    auto db = writer();
    ASSERT_TRUE(db.exec("UPDATE meta SET v = '2'"));
    core::log::Capture log;
    auto again = open_writer();
    ASSERT_TRUE(again);
    EXPECT_EQ(log.find("history index: building a new one")[0].field("err"), "index schema version differs");
}

TEST_F(IndexDatabase, ANewFileThatLosesMode0600IsRefusedAtOnce) {
    // The folder is made before the umask changes, or it would lose its owner write bit as well.
    std::filesystem::create_directories(history::history_dir());
    core::log::Capture log;
    // Masking 0600 with 0277 leaves 0400, so the new file cannot have the mode it was asked for.
    // The old mask is put back before the assertions, so an early exit from the test cannot leak
    // it into later ones.
    mode_t old = ::umask(0277);
    auto db = open_writer();
    ::umask(old);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, IndexError::Kind::io);
    EXPECT_EQ(db.error().text(), index_path().string() + " did not retain mode 0600");
    // An io error of this sort is returned as it is and does not lead to a rebuild.
    EXPECT_TRUE(log.find("history index: building a new one").empty());
}

// Upserts the same chat twice, with good metadata and then with missing or mistyped fields, to
// show which columns survive and which are replaced.
TEST_F(IndexDatabase, UpsertKeepsATitleAndFallsBackToTheSyncTime) {
    auto db = writer();
    history::State s = history::fresh_state("h", "s");
    s.last_seq = 4;
    s.synced_at_ms = 777;
    s.meta = core::json::parse(R"({"title":"First","workspace_path":"/w","agent_info":{"id":"a1"},"archived":true,
        "last_activity_ms":55})").value();
    ChatRow row = upsert_chat(db, s).value();
    EXPECT_EQ(row.indexed_seq, 0);
    // Stores progress between the two upserts, so the second one has something it could wrongly
    // reset.
    ASSERT_TRUE(save_progress(db, row.id, 3, 40, 2));

    // Here the title and workspace path are absent, the activity is negative, and the archived
    // flag and agent id have the wrong types.
    s.meta = core::json::parse(R"({"last_activity_ms":-5,"archived":"yes","agent_info":{"id":7}})").value();
    s.unlisted_ms = 99;
    s.last_seq = 6;
    ChatRow again = upsert_chat(db, s).value();
    // The row keeps its id and the saved 3, 40 and 2, although last_seq went from 4 to 6.
    EXPECT_EQ(again, (ChatRow{row.id, 3, 40, 2}));
    auto st = db.cached("SELECT title, workspace_path, agent_id, last_activity_ms, archived, unlisted_ms, copy_seq FROM chat").value();
    ASSERT_TRUE(st->step().value());
    // Only the title outlives its absence; the workspace path and agent id become NULL.
    EXPECT_EQ(st->column_text(0), "First");
    EXPECT_TRUE(st->is_null(1));
    EXPECT_TRUE(st->is_null(2));
    // The rejected -5 falls back to synced_at_ms, not to the 55 stored earlier.
    EXPECT_EQ(st->column_int64(3), 777);
    EXPECT_EQ(st->column_int64(4), 0);
    EXPECT_EQ(st->column_int64(5), 99);
    EXPECT_EQ(st->column_int64(6), 6);
}

using testing::count_commits;

TEST_F(IndexDatabase, ForgetRemovesOneChatWithItsTextsAndSkipsAnUnknownOne) {
    auto db = writer();
    int commits = 0;
    // SQLite calls the hook on each commit, which lets the test count transactions.
    sqlite3_commit_hook(db.raw(), count_commits, &commits);
    ASSERT_TRUE(forget(db, "h", "never"));
    // Forgetting an unknown chat succeeds without committing anything.
    EXPECT_EQ(commits, 0);

    // Chat 1 owns item 10, its text and an open item; chat 2 owns item 11 and must come through
    // untouched.
    ASSERT_TRUE(db.exec("INSERT INTO chat(id, host_id, session_id) VALUES (1, 'h', 's'), (2, 'h', 't');"
                        "INSERT INTO item(rowid, chat, item_id) VALUES (10, 1, 'a'), (11, 2, 'b');"
                        "INSERT INTO item_fts(rowid, text) VALUES (10, 'alpha'), (11, 'beta');"
                        "INSERT INTO open_item(chat, item_id, ordinal) VALUES (1, 'o', 0);"));
    // The inserts above committed as well, so the count starts again.
    commits = 0;
    ASSERT_TRUE(forget(db, "h", "s"));
    // The chat, its items and its texts go in one transaction, so no reader sees half of it
    // removed.
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM chat"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM item"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM open_item"), 0);
    EXPECT_EQ(count(db, "SELECT count(*) FROM item_fts"), 1);
    // The remaining text is the one of chat 2, which the count alone would not show.
    EXPECT_EQ(count(db, "SELECT rowid FROM item_fts"), 11);
}

TEST_F(IndexDatabase, DeleteRemovesTheThreeFilesAndRaisesTheGeneration) {
    { auto db = writer(); }
    // SQLite usually removes these side files when the last connection closes, so they are made by
    // hand.
    std::ofstream(index_path().string() + "-wal") << "x";
    std::ofstream(index_path().string() + "-shm") << "x";
    std::uint64_t before = GENERATION().load();
    delete_index();
    EXPECT_EQ(GENERATION().load(), before + 1);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(index_path().string() + suffix));
    delete_index();  // nothing left: still no failure
    // The counter rises on every call, even when there was no file to delete.
    EXPECT_EQ(GENERATION().load(), before + 2);
}

// An extended SQLite code keeps its primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and
// 267 & 0xFF is 11, SQLITE_CORRUPT. An io error has no SQLite code and reports 0.
TEST(IndexErrors, KeepBothResultCodes) {
    auto e = IndexError::database(SQLITE_CORRUPT_VTAB, "database disk image is malformed");
    EXPECT_EQ(e.primary(), SQLITE_CORRUPT);
    EXPECT_EQ(e.code, SQLITE_CORRUPT_VTAB);
    EXPECT_EQ(e.text(), "database disk image is malformed");
    EXPECT_EQ(IndexError::io({}, "x").primary(), 0);
}

} // namespace
} // namespace history_index
