// The writer thread's loop and its jobs: failures that are logged, a damaged database that
// is built anew, the catch-up's order and the jobs it takes between chats.
#include "index_fixture.hpp"
#include "own_jobs_slot.hpp"

#include "history_index/writer.hpp"

#include "core/log.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace history_index {
namespace {

using testing::IndexFixture;

// Records the rows inserted into `item`, in order.
class ItemInserts {
public:
    // SQLite keeps one update hook per connection, and this one holds a pointer to the object. The
    // object must therefore stay where it is and be destroyed before the connection, as it is when
    // declared after it.
    explicit ItemInserts(Connection& db) : m_db(db) { sqlite3_update_hook(db.raw(), &ItemInserts::hook, this); }
    ~ItemInserts() { sqlite3_update_hook(m_db.raw(), nullptr, nullptr); }

    // The session id of each inserted item, read back once the run is over.
    std::vector<std::string> sessions() {
        // Reads the rows only after the run, since an update hook must not use its own connection.
        // An item deleted in the meantime shows up as "?", so it still takes its place in the
        // order.
        std::vector<std::string> out;
        for (auto rowid : m_rows) {
            auto st = m_db.cached("SELECT c.session_id FROM item i JOIN chat c ON c.id = i.chat WHERE i.rowid = ?1").value();
            (void)st->bind(1, static_cast<std::int64_t>(rowid));
            out.push_back(st->step().value() ? st->column_text(0) : "?");
        }
        return out;
    }

private:
    static void hook(void* self, int op, const char*, const char* table, sqlite3_int64 rowid) {
        // The hook hears of changes to other tables on this connection too, so both the operation
        // and the table name are checked.
        if (op == SQLITE_INSERT && std::string_view(table) == "item") static_cast<ItemInserts*>(self)->m_rows.push_back(rowid);
    }
    Connection& m_db;
    std::vector<sqlite3_int64> m_rows;
};

// Most cases call run() directly with a private channel; the loop cases start a thread. The slot
// held here receives jobs the writer queues for itself, so a case can tell those apart from the
// ones it sent.
class Writer : public IndexFixture {
protected:
    JobReceiver& jobs_slot() { return m_jobs.receiver(); }
    testing::OwnJobsSlot m_jobs{true};

    std::string chat_with_item(std::string session, std::string activity) {
        // The activity is pasted in as a bare JSON number. An empty string leaves the field out
        // altogether, which is how a chat without known activity is made.
        copy("h", session, {{completed(1, "i", message("user_message", "text of " + session))}},
             activity.empty() ? "{}" : R"({"last_activity_ms":)" + activity + "}");
        return session;
    }
};

TEST_F(Writer, ChangedFoldsTheChatAndRemovesOneWithoutItsCopy) {
    auto db = writer();
    auto [tx, rx] = job_channel();
    chat_with_item("s", "");
    ASSERT_TRUE(run(db, Job::Changed{"h", "s"}, rx));
    EXPECT_EQ(items(db, "s").size(), 1u);

    // A record naming another chat in its folder counts as no copy.
    auto dir = history::copy_dir("h", "s");
    auto state = *history::load_state(dir);
    // The folder stays and only the id in its record changes, so the removal must come from
    // comparing the record with the job and not from a missing directory.
    state.session_id = "other";
    ASSERT_TRUE(history::save_state(dir, state));
    ASSERT_TRUE(run(db, Job::Changed{"h", "s"}, rx));
    EXPECT_EQ(count(db, "SELECT count(*) FROM chat"), 0);
    // item_fts is tied to item by rowid alone, so its rows are checked apart from those of chat.
    EXPECT_EQ(count(db, "SELECT count(*) FROM item_fts"), 0);
}

TEST_F(Writer, ClearEmptiesEverythingButMeta) {
    auto db = writer();
    auto [tx, rx] = job_channel();
    chat_with_item("s", "");
    ASSERT_TRUE(run(db, Job::Changed{"h", "s"}, rx));
    // Puts a row into open_item by hand, so that the check below has something to find gone.
    ASSERT_TRUE(db.exec("INSERT INTO open_item(chat, item_id, ordinal) SELECT id, 'o', 9 FROM chat"));
    ASSERT_TRUE(run(db, Job::Clear{}, rx));
    for (const char* table : {"chat", "item", "open_item", "item_fts"})
        EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table), 0) << table;
    EXPECT_EQ(count(db, "SELECT count(*) FROM meta"), 1);
}

// The copies are made in the order five, none, nine, so the expected nine, five, none can come
// only from sorting by last activity, newest first, with an unknown activity last.
TEST_F(Writer, CatchUpFoldsByRecencyAndRemovesChatsWithoutACopy) {
    auto db = writer();
    auto [tx, rx] = job_channel();
    chat_with_item("five", "5");
    chat_with_item("none", "");
    chat_with_item("nine", "9");
    // An indexed chat that has no copy, with rows in all three tables; rowid 500 links the item to
    // its text. It is inserted before the hook is set, so it does not appear in the recorded
    // order.
    ASSERT_TRUE(db.exec("INSERT INTO chat(host_id, session_id) VALUES ('h', 'gone');"
                        "INSERT INTO item(rowid, chat, item_id) SELECT 500, id, 'x' FROM chat WHERE session_id = 'gone';"
                        "INSERT INTO item_fts(rowid, text) VALUES (500, 'stale');"));
    core::log::Capture log;
    ItemInserts inserts(db);
    ASSERT_TRUE(run(db, Job::Catchup{}, rx));
    EXPECT_THAT(inserts.sessions(), ::testing::ElementsAre("nine", "five", "none"));
    EXPECT_EQ(count(db, "SELECT count(*) FROM chat WHERE session_id = 'gone'"), 0);
    EXPECT_EQ(count(db, "SELECT count(*) FROM item_fts WHERE rowid = 500"), 0);
    auto lines = log.find("history index: caught up");
    ASSERT_EQ(lines.size(), 1u);
    // The removed chat is not counted: chats are those with a copy, and caught_up those that had
    // to be folded.
    EXPECT_EQ(lines[0].field("chats"), "3");
    EXPECT_EQ(lines[0].field("caught_up"), "3");
    EXPECT_TRUE(lines[0].field("ms"));

    // Nothing new: every chat is current.
    ASSERT_TRUE(run(db, Job::Catchup{}, rx));
    // The capture still holds the first run's line, hence index 1.
    EXPECT_EQ(log.find("history index: caught up")[1].field("caught_up"), "0");
}

// By activity, first (9) would come before second (5). The queued change turns this round, which
// shows that the channel is read before the first chat. The second chat is then current when its
// turn comes, so its item is inserted once and not twice.
TEST_F(Writer, CatchUpRunsWaitingJobsBetweenChats) {
    auto db = writer();
    auto [tx, rx] = job_channel();
    chat_with_item("first", "9");
    chat_with_item("second", "5");
    // Queued while the catch-up runs: a change (taken before the first chat) and another
    // catch-up (dropped).
    (void)tx.send(Job::Changed{"h", "second"});
    (void)tx.send(Job::Catchup{});
    core::log::Capture log;
    ItemInserts inserts(db);
    ASSERT_TRUE(run(db, Job::Catchup{}, rx));
    EXPECT_THAT(inserts.sessions(), ::testing::ElementsAre("second", "first"));
    EXPECT_EQ(log.find("history index: caught up").size(), 1u);
    // The channel is empty and there was one log line, so the queued catch-up was taken out and
    // not run.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// The chat had been due for folding, yet the table is empty afterwards: the catch-up must stop at
// the clear, or it would fill the index again. The missing log line shows that it did not count as
// finished.
TEST_F(Writer, AClearDuringACatchUpEndsItSilently) {
    auto db = writer();
    auto [tx, rx] = job_channel();
    chat_with_item("first", "9");
    (void)tx.send(Job::Clear{});
    core::log::Capture log;
    ASSERT_TRUE(run(db, Job::Catchup{}, rx));
    EXPECT_EQ(count(db, "SELECT count(*) FROM chat"), 0);
    EXPECT_TRUE(log.find("history index: caught up").empty());
}

TEST_F(Writer, CatchUpWithHistoryOffDoesNothing) {
    auto db = writer();
    auto [tx, rx] = job_channel();
    chat_with_item("first", "9");
    // History is switched off with the connection already open, so the setting has to be looked at
    // when the job runs.
    m_dir.write("history/settings.json", R"({"enabled":false})");
    core::log::Capture log;
    ASSERT_TRUE(run(db, Job::Catchup{}, rx));
    EXPECT_EQ(count(db, "SELECT count(*) FROM chat"), 0);
    EXPECT_TRUE(log.find("history index: caught up").empty());
}

// Runs the loop on a thread of its own over a private channel; returns when it ended.
void run_writer(JobReceiver rx, RunJob seam = {}) {
    // join() returns only when the loop has ended, which happens once the senders are gone or the
    // index fails to open. That is why callers first move tx into a short-lived JobSender. The
    // lambda is mutable so that it can move its captures on.
    std::thread thread([rx = std::move(rx), seam = std::move(seam)]() mutable { writer(std::move(rx), std::move(seam)); });
    thread.join();
}

TEST_F(Writer, AFailedJobIsLoggedAndTheNextRunsOnTheSameConnection) {
    auto [tx, rx] = job_channel();
    (void)tx.send(Job::Changed{"h", "busy"});
    (void)tx.send(Job::Changed{"h", "next"});
    std::vector<std::pair<Job, Connection*>> seen;
    // Stands in for run(): it notes the job and its connection and fails the first with
    // SQLITE_BUSY. Capturing by reference works because run_writer joins the thread before these
    // locals go away.
    auto seam = [&](Connection& db, Job job, JobReceiver&) -> IndexResult<void> {
        seen.emplace_back(job, &db);
        if (std::get<Job::Changed>(job.kind).session_id == "busy") return std::unexpected(IndexError::database(SQLITE_BUSY, "database is locked"));
        return {};
    };
    { JobSender gone = std::move(tx); }
    core::log::Capture log;
    std::uint64_t before = GENERATION().load();
    run_writer(std::move(rx), seam);
    // One step for the open and no more: a busy database is not treated as damaged, so no new file
    // is built.
    EXPECT_EQ(GENERATION().load(), before + 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, seen[1].second);
    auto failed = log.find("history index: a job failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, core::log::Level::warn);
    EXPECT_EQ(failed[0].field("err"), "database is locked");
    EXPECT_TRUE(log.find("history index: damaged; building a new one").empty());
    // After damage a catch-up waits in this slot; after an ordinary failure it stays empty.
    EXPECT_EQ(jobs_slot().try_recv(), std::nullopt);
}

// Overwrites the root pages of the chat table and its unique index, leaving the rest.
void spoil_chat_pages() {
    std::vector<std::int64_t> pages;
    {
        auto db = open_writer().value();
        // tbl_name matches the table and its indexes alike, so each of their root pages is found.
        auto st = db.cached("SELECT rootpage FROM sqlite_master WHERE tbl_name = 'chat'").value();
        while (st->step().value()) pages.push_back(st->column_int64(0));
        // Moves the pages from the write-ahead log into the main file. Otherwise a later reader
        // could take good copies from the log and never see the garbage.
        ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    int fd = ::open(index_path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string garbage(4096, '\xa5');
    // SQLite numbers pages from 1, so page 3 starts at byte 8192. The 4096 must match the page
    // size of the database. Page 1, with the header and schema, is not touched, so the file still
    // opens.
    for (auto page : pages) ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (page - 1) * 4096), 4096);
    ::close(fd);
}

// The open succeeds and the damage shows only when the job reads the chat pages. The loop then
// deletes the file, builds a new one and leaves a catch-up in the slot instead of repeating the
// job.
TEST_F(Writer, ADamagedDatabaseIsBuiltAnewAndCaughtUpLater) {
    chat_with_item("s", "");
    spoil_chat_pages();
    auto [tx, rx] = job_channel();
    (void)tx.send(Job::Changed{"h", "s"});
    std::vector<Job> seen;
    auto seam = [&](Connection& db, Job job, JobReceiver& r) -> IndexResult<void> {
        // Recorded before the job is moved into the real run() below.
        seen.push_back(job);
        return run(db, std::move(job), r);
    };
    { JobSender gone = std::move(tx); }
    core::log::Capture log;
    std::uint64_t before = GENERATION().load();
    run_writer(std::move(rx), seam);
    auto damaged = log.find("history index: damaged; building a new one");
    // If the damage was not recognised, the message shows the error that was logged instead.
    ASSERT_EQ(damaged.size(), 1u) << (log.find("history index: a job failed").empty() ? "" : *log.find("history index: a job failed")[0].field("err"));
    EXPECT_TRUE(log.find("history index: a job failed").empty());
    EXPECT_EQ(GENERATION().load(), before + 2);  // the first open and the deletion
    EXPECT_EQ(seen.size(), 1u);                  // the failed job is not run again
    EXPECT_EQ(jobs_slot().try_recv(), Job(Job::Catchup{}));
    // The new file is a working, empty index.
    auto db = writer();
    // The chat's copy is still there, but the index stays empty until the queued catch-up is run.
    EXPECT_EQ(count(db, "SELECT count(*) FROM chat"), 0);
}

TEST_F(Writer, WhenTheIndexCannotBeOpenedSearchIsOff) {
    m_dir.write("history", "a file where the directory should be");
    auto [tx, rx] = job_channel();
    (void)tx.send(Job::Catchup{});
    core::log::Capture log;
    std::uint64_t before = GENERATION().load();
    // tx is kept alive here on purpose: the loop must end by itself when the open fails, and the
    // send below can then report that the receiver is gone.
    run_writer(std::move(rx));
    auto lines = log.find("history index: cannot open; search is off");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::warn);
    // GENERATION rises only after a successful open, so it stays as it was.
    EXPECT_EQ(GENERATION().load(), before);
    EXPECT_FALSE(tx.send(Job::Catchup{}));  // nobody receives any more
}

} // namespace
} // namespace history_index
