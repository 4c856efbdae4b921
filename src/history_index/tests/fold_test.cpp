// Folding copies into items: ordinals and kinds, resuming and refolding, batch commits at
// member ends, and failures that keep what was committed.
#include "index_fixture.hpp"

#include "history_index/fold.hpp"

#include "test_support/hostile_files.hpp"

#include <gmock/gmock.h>

namespace history_index {
namespace {

using testing::IndexFixture;
using ItemRow = IndexFixture::ItemRow;
using ::testing::ElementsAre;

using testing::count_commits;

// Keeps one writer connection open for the whole test and counts its commits, so a test can tell
// how often index_chat committed as well as what it left in the database.
class Fold : public IndexFixture {
protected:
    void SetUp() override {
        IndexFixture::SetUp();
        m_db.emplace(writer());
        // Hooked up after the open, so commits made while opening are not counted. The hook writes
        // through the address of m_commits.
        sqlite3_commit_hook(m_db->raw(), count_commits, &m_commits);
    }
    Connection& db() { return *m_db; }
    std::optional<Connection> m_db;
    int m_commits = 0;
};

// Starting A and B hands out 0 and 1, and B keeps 1 although it completes first. The rows come
// back by rowid, so in order of completion. The peer message takes the next ordinal, 2, without
// using it up, which is why C gets 2 as well.
TEST_F(Fold, OrdinalsFollowFirstSightAndKindsFollowTheItem) {
    auto state = copy("h", "s", {{started(1, "A"), started(2, "B"), completed(3, "B", message("user_message", "bee")),
                                  completed(4, "A", message("agent_message", "ay")),
                                  line(5, R"({"type":"agent_message","text":"peer says"})"), started(6, "C"),
                                  completed(7, "C", R"({"type":"command_exec","command":"cd /r && make"})")}});
    EXPECT_TRUE(index_chat(db(), state).value());
    EXPECT_THAT(items(db(), "s"), ElementsAre(ItemRow{"B", 1, "user", "bee"}, ItemRow{"A", 0, "agent", "ay"},
                                              ItemRow{"msg-5", 2, "peer", "peer says"}, ItemRow{"C", 2, "command", "make"}));
    // The chat's id is not known beforehand and is read back, so in effect the other three fields
    // are compared: last sequence number 7, the copy's whole length, and next ordinal 3 after A, B
    // and C.
    EXPECT_EQ(progress(db(), "s"), (ChatRow{progress(db(), "s").id, 7, static_cast<std::int64_t>(state.gz_len), 3}));
    EXPECT_EQ(count(db(), "SELECT count(*) FROM open_item"), 0);
}

// Ordinals go to lone (0), x (1), y (2) and z (3) and stay spent even when no row is left, so the
// next is 4. The message m and the failed turn both show 4 without advancing it. The second text
// for m is ignored, and the first title that is not empty stays.
TEST_F(Fold, ItemRules) {
    auto state = copy("h", "s",
                      {{completed(1, "lone", R"({"type":"reasoning"})"),          // never started, no text: the ordinal goes
                        completed(2, "x", message("user_message", "first")),      // ordinal 1
                        completed(3, "x", message("agent_message", "second")),    // replaces kind and text
                        started(4, "y"), started(5, "y"),                         // one ordinal
                        completed(6, "y", message("user_message", " \\t ")),       // no text: no row
                        started(7, "z"), completed(8, "z", message("user_message", "zed")),
                        completed(9, "z", R"({"type":"user_message"})"),          // a completion without text deletes
                        line(10, R"({"type":"agent_message","message_id":"m","text":"once"})"),
                        line(11, R"({"type":"agent_message","message_id":"m","text":"twice"})"),
                        line(12, R"({"type":"turn_failed","error":"it broke"})"),
                        line(13, R"({"type":"session_title","title":""})"),
                        line(14, R"({"type":"session_title","title":"From events"})"),
                        line(15, R"({"type":"session_title","title":"Later"})")}});
    EXPECT_TRUE(index_chat(db(), state).value());
    EXPECT_THAT(items(db(), "s"), ElementsAre(ItemRow{"x", 1, "agent", "second"}, ItemRow{"m", 4, "peer", "once"},
                                              ItemRow{"turn-failed-12", 4, "error", "it broke"}));
    EXPECT_EQ(progress(db(), "s").next_ordinal, 4);
    auto title = db().cached("SELECT title FROM chat").value();
    ASSERT_TRUE(title->step().value());
    EXPECT_EQ(title->column_text(0), "From events");
}

TEST_F(Fold, LinesThatDoNotReadAreSkipped) {
    std::string lone_name = line(2, R"({"type":"other","text":"mentions \"item_started\" in a string"})");
    // The record is given last_seq 1 while the last line carries 5, so an indexed_seq of 5 cannot
    // have come from the record. The first line has text after its object, the second a string for
    // seq, the third no payload.
    auto state = raw_copy("h", "s",
                      {{R"({"seq":1,"payload":{"type":"item_started","item_id":"t"}} trailing)", R"({"seq":"3","payload":{"type":"item_started","item_id":"q"}})",
                        R"({"seq":4})", lone_name, started(5, "ok")}}, 1);
    EXPECT_TRUE(index_chat(db(), state).value());
    EXPECT_EQ(count(db(), "SELECT count(*) FROM open_item"), 1);
    EXPECT_EQ(progress(db(), "s").next_ordinal, 1);
    EXPECT_EQ(progress(db(), "s").indexed_seq, 5);  // from the lines that read
}

TEST_F(Fold, ResumesAtTheLastMemberAndRefoldsACopyThatWentBack) {
    auto first = copy("h", "s", {{started(1, "a"), completed(2, "a", message("user_message", "one"))}});
    EXPECT_TRUE(index_chat(db(), first).value());
    m_commits = 0;
    EXPECT_FALSE(index_chat(db(), first).value());
    EXPECT_EQ(m_commits, 1);
    EXPECT_EQ(progress(db(), "s").indexed_seq, 2);

    // copy() appends to the existing record, so this member follows the first. Item b was never
    // started and takes ordinal 1, so the counter was carried over from the first run.
    auto second = copy("h", "s", {{completed(3, "b", message("user_message", "two"))}});
    EXPECT_TRUE(index_chat(db(), second).value());
    EXPECT_THAT(items(db(), "s"), ElementsAre(ItemRow{"a", 0, "user", "one"}, ItemRow{"b", 1, "user", "two"}));
    EXPECT_EQ(progress(db(), "s").indexed_gz_len, static_cast<std::int64_t>(second.gz_len));

    // The copy was made anew and is shorter: everything goes and is folded from byte 0.
    std::filesystem::remove_all(history::copy_dir("h", "s"));
    auto rebuilt = copy("h", "s", {{completed(1, "c", message("agent_message", "three"))}});
    ASSERT_LT(rebuilt.gz_len, second.gz_len);
    EXPECT_TRUE(index_chat(db(), rebuilt).value());
    EXPECT_THAT(items(db(), "s"), ElementsAre(ItemRow{"c", 0, "agent", "three"}));
    // items() starts from the item table, so text rows left behind in item_fts by the old copy
    // would show only in this count.
    EXPECT_EQ(count(db(), "SELECT count(*) FROM item_fts"), 1);

    // A record that went back in sequence refolds too.
    history::State older = rebuilt;
    ASSERT_TRUE(history::save_state(history::copy_dir("h", "s"), older));
    // The length is unchanged here, so the refold hangs on the sequence number alone: 50 in the
    // index against 1 in the record.
    ASSERT_TRUE(db().exec("UPDATE chat SET indexed_seq = 50"));
    EXPECT_TRUE(index_chat(db(), older).value());
    EXPECT_EQ(progress(db(), "s").indexed_seq, 1);
    EXPECT_EQ(items(db(), "s").size(), 1u);
}

// Completions for n new items with consecutive sequence numbers: texts(1201, 2) gives i1201 with
// text w1201 and i1202 with w1202. Ids follow the numbers, so ranges that do not overlap never
// touch the same item.
std::vector<std::string> texts(std::uint64_t first_seq, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::uint64_t seq = first_seq + static_cast<std::uint64_t>(i);
        out.push_back(IndexFixture::completed(seq, "i" + std::to_string(seq), IndexFixture::message("user_message", "w" + std::to_string(seq))));
    }
    return out;
}

// One member of 1200 lines is not enough for a commit, two are, and the last ten lines are left to
// the final commit.
TEST_F(Fold, BatchesCommitOnlyAtMemberEndsBeforeTheEnd) {
    auto state = copy("h", "s", {texts(1, 1200), texts(1201, 1200), texts(2401, 10)});
    EXPECT_TRUE(index_chat(db(), state).value());
    EXPECT_EQ(m_commits, 2);  // after the second member, and the final one
    EXPECT_EQ(count(db(), "SELECT count(*) FROM item_fts"), 2410);

    // A member that ends exactly at gz_len is covered by the final commit only.
    auto single = copy("h", "t", {texts(1, 2100)});
    m_commits = 0;
    EXPECT_TRUE(index_chat(db(), single).value());
    EXPECT_EQ(m_commits, 1);
}

TEST_F(Fold, ADamagedMemberKeepsTheCommittedBatch) {
    auto state = copy("h", "s", {texts(1, 1200), texts(1201, 1200), texts(2401, 10)});
    // Spoil the checksum of the last member.
    auto path = history::copy_dir("h", "s") / "events.jsonl.gz";
    std::string bytes = test_support::TempDir::read(path);
    // A gzip member ends in a four byte CRC-32 and a four byte length, so the sixth byte from the
    // end lies in the CRC. The file keeps its size and the lines still unpack; the damage shows at
    // the member's end.
    bytes[bytes.size() - 6] ^= 0x55;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    auto failed = index_chat(db(), state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, IndexError::Kind::io);
    EXPECT_EQ(count(db(), "SELECT count(*) FROM item_fts"), 2400);
    ChatRow kept = progress(db(), "s");
    EXPECT_EQ(kept.indexed_seq, 2400);
    EXPECT_LT(kept.indexed_gz_len, static_cast<std::int64_t>(state.gz_len));
    // The next run starts at that boundary and fails at the same member again.
    EXPECT_FALSE(index_chat(db(), state));
    EXPECT_EQ(progress(db(), "s"), kept);
}

// Three members: item "y" starts in the first and completes in the last, "i5" completes
// again with a new text in the second, and texts end in blanks of both kinds.
std::vector<std::vector<std::string>> resume_pages() {
    // i1 to i1200 take the ordinals 0 to 1199, y 1200 and x 1201. The second member adds 1200
    // items and completes x, the third adds ten and completes y, which makes 2412 items in all.
    auto first = texts(1, 1200);
    first.push_back(IndexFixture::started(1201, "y"));
    first.push_back(IndexFixture::started(1202, "x"));
    auto second = texts(1203, 1200);
    second.push_back(IndexFixture::completed(2403, "x", IndexFixture::message("agent_message", "ex \\t\\n")));
    second.push_back(IndexFixture::completed(2404, "i5", IndexFixture::message("user_message", "again\u3000 ")));
    auto third = texts(2405, 10);
    third.push_back(IndexFixture::completed(2415, "y", IndexFixture::message("user_message", "why")));
    return {first, second, third};
}

TEST_F(Fold, AFoldInterruptedMidwayResumesToTheSameIndex) {
    auto whole = copy("h", "straight", resume_pages());
    ASSERT_TRUE(index_chat(db(), whole).value());

    auto cut = copy("h", "cut", resume_pages());
    auto path = history::copy_dir("h", "cut") / "events.jsonl.gz";
    const std::string good = test_support::TempDir::read(path);
    std::string spoiled = good;
    spoiled[spoiled.size() - 6] ^= 0x55;  // the last member's checksum
    std::ofstream(path, std::ios::binary | std::ios::trunc) << spoiled;
    ASSERT_FALSE(index_chat(db(), cut));
    ChatRow halfway = progress(db(), "cut");
    // The last number of the second member: its 1200 new items end at 2402, then come x at 2403
    // and i5 at 2404.
    EXPECT_EQ(halfway.indexed_seq, 2404);
    EXPECT_EQ(count(db(), "SELECT count(*) FROM open_item"), 1);  // "y", waiting in the committed batch

    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    ASSERT_TRUE(index_chat(db(), cut).value());
    auto straight_items = items(db(), "straight");
    EXPECT_EQ(items(db(), "cut"), straight_items);
    ASSERT_EQ(straight_items.size(), 2412u);
    // i5 completed twice and keeps its place and ordinal 4 with the later text. The ideographic
    // space and the blank at its end are stored, not trimmed.
    EXPECT_EQ(straight_items[4], (ItemRow{"i5", 4, "user", "again\u3000 "}));
    EXPECT_EQ(straight_items.back(), (ItemRow{"y", 1200, "user", "why"}));
    ChatRow a = progress(db(), "straight");
    ChatRow b = progress(db(), "cut");
    EXPECT_EQ(std::tie(a.indexed_seq, a.indexed_gz_len, a.next_ordinal), std::tie(b.indexed_seq, b.indexed_gz_len, b.next_ordinal));
    EXPECT_EQ(count(db(), "SELECT count(*) FROM open_item"), 0);
    EXPECT_EQ(count(db(), "SELECT count(*) FROM item_fts"), count(db(), "SELECT count(*) FROM item"));
}

TEST_F(Fold, ALineThatIsNotUtf8FailsTheRun) {
    auto state = copy("h", "s", {{started(1, "a")}});
    auto path = history::copy_dir("h", "s") / "events.jsonl.gz";
    // The bad line holds an event name in quotes, which is what passes_quick_filter looks for, so
    // the filter gives no reason to drop it unread.
    std::string bytes = history::gzip_member(started(1, "a") + "\n\"item_started\" \xff\n").value();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    state.gz_len = bytes.size();
    auto failed = index_chat(db(), state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "stream did not contain valid UTF-8");
    EXPECT_EQ(count(db(), "SELECT count(*) FROM chat"), 0);  // rolled back
}

TEST_F(Fold, AMissingEventFileIsAnIoError) {
    auto state = copy("h", "s", {{started(1, "a")}});
    std::filesystem::remove(history::copy_dir("h", "s") / "events.jsonl.gz");
    auto failed = index_chat(db(), state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, IndexError::Kind::io);
}

// An events file that is a FIFO or a link to /dev/zero fails the fold with that reason at
// once: the writer thread is never held by a FIFO nobody writes to.
TEST_F(Fold, AnEventsFileThatIsNoRegularFileFailsAtOnce) {
    using namespace std::chrono_literals;
    auto state = copy("h", "s", {{started(1, "a")}});
    const auto path = history::copy_dir("h", "s") / "events.jsonl.gz";
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and /dev/zero
    // never comes to an end, so the file's type has to be settled before any reading.
    for (auto kind : {test_support::HostileFile::fifo, test_support::HostileFile::dev_zero_link}) {
        test_support::make_hostile_file(path, kind, 0);
        test_support::FifoWatchdog watchdog(path, 5s);
        auto failed = index_chat(db(), state);
        EXPECT_FALSE(watchdog.fired()) << describe(kind);
        ASSERT_FALSE(failed) << describe(kind);
        EXPECT_EQ(failed.error().text(), path.string() + " is not a regular file") << describe(kind);
    }
    EXPECT_EQ(count(db(), "SELECT count(*) FROM chat"), 0);  // rolled back
}

TEST_F(Fold, FindsCollidingCopiesInTheirOwnFolders) {
    // Both chats use the item id x, so the rows must be kept apart by chat and not by item id
    // alone.
    auto dotted = copy("h", "a.b", {{completed(1, "x", message("user_message", "dotted"))}});
    auto coloned = copy("h", "a:b", {{completed(1, "x", message("user_message", "coloned"))}});
    EXPECT_TRUE(index_chat(db(), dotted).value());
    EXPECT_TRUE(index_chat(db(), coloned).value());
    EXPECT_THAT(items(db(), "a.b"), ElementsAre(ItemRow{"x", 0, "user", "dotted"}));
    EXPECT_THAT(items(db(), "a:b"), ElementsAre(ItemRow{"x", 0, "user", "coloned"}));
}

// The test is on the raw text: a quoted event name counts even under an unrelated key such as x,
// and such a line is left for the parser to judge. Without the closing quote in the match,
// item_completedX would pass.
TEST(QuickFilter, NeedsAnEventNameAsAJsonString) {
    EXPECT_TRUE(passes_quick_filter(R"({"type":"turn_failed"})"));
    EXPECT_TRUE(passes_quick_filter(R"({"x":"item_completed"})"));
    EXPECT_FALSE(passes_quick_filter(R"({"type":"item_completedX"})"));
    EXPECT_FALSE(passes_quick_filter(R"({"type":"token_count"})"));
}

} // namespace
} // namespace history_index
