// The session and page steps of a sync pass, and `disk`, on real files.
#include "history/steps.hpp"

#include "history_fixture.hpp"

#include "test_support/expected.hpp"
#include "util/util.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

namespace history {
namespace {

using history_index::Job;
using test_support::HasValue;
using ::testing::HasSubstr;

// These tests call the two steps directly, with no daemon. prepare_row yields the record to go on
// with, its folder and a cache entry; store_page takes the record and folder and writes one page.
// What a step returns and what it leaves on disk are checked separately, the latter through
// load_state or read_copy.
class CopySteps : public testing::HistoryFixture {
protected:
    // A current copy of "h"/"s" holding seq 1..n, its meta `meta`.
    State current_copy(std::uint64_t n, std::string_view meta) {
        State s = state_of("h", "s", n);
        s.meta = json(meta);
        std::string lines;
        // For n = 2 the text is {"seq":1} and {"seq":2}, each ended by a newline, and both lines
        // go into one gzip member.
        for (std::uint64_t i = 1; i <= n; ++i) lines += "{\"seq\":" + std::to_string(i) + "}\n";
        write_copy(copy_dir("h", "s"), s, {lines});
        // Empties the queue, so a test's next drain_jobs reports just what its own steps queued.
        drain_jobs();
        // Read back from disk because write_copy takes the state by value: the local s never
        // receives the gz_len that was saved, and store_page refuses a record whose gz_len differs
        // from the one on disk.
        return *load_state(copy_dir("h", "s"));
    }
};

TEST_F(CopySteps, FirstSightWithoutEventsWritesNothing) {
    auto row = json(R"({"id":"s","last_seq":0})");
    // The last argument is the sequence number the list reports. At 0 there is no event to fetch,
    // so the state comes back in memory only.
    auto prepared = prepare_row(std::nullopt, "h", "s", row, 0).value();
    EXPECT_EQ(prepared.state.host_id, "h");
    EXPECT_EQ(prepared.state.gz_len, 0u);
    EXPECT_EQ(prepared.state.meta, row);
    EXPECT_EQ(prepared.dir, session_dir("h", "s"));
    EXPECT_FALSE(prepared.entry);
    // Even the history root must not exist: looking up an unknown session may not create folders
    // on the way.
    EXPECT_FALSE(std::filesystem::exists(history_dir()));
    EXPECT_TRUE(drain_jobs().empty());
}

TEST_F(CopySteps, AChangedRowOfACurrentCopyIsSavedAtOnce) {
    // Stored and listed sequence numbers are both 2, so no page will follow that could carry the
    // new title to disk. prepare_row has to save it itself.
    current_copy(2, R"({"id":"s","last_seq":2,"title":"old"})");
    const std::filesystem::path state_path = copy_dir("h", "s") / "state.json";
    struct stat before{};
    ASSERT_EQ(::stat(state_path.c_str(), &before), 0);
    auto row = json(R"({"id":"s","last_seq":2,"title":"new"})");
    auto prepared = prepare_row(std::nullopt, "h", "s", row, 2).value();
    EXPECT_EQ(load_state(copy_dir("h", "s"))->meta, row);
    EXPECT_EQ(prepared.state.meta, row);
    EXPECT_EQ(drain_jobs(), (std::vector<Job>{Job::Changed{"h", "s"}}));

    // The rewrite landed within the same tick of the file system's clock, and the record
    // kept its size: the entry must not still answer with the record from before.
    struct stat after{};
    ASSERT_EQ(::stat(state_path.c_str(), &after), 0);
    // The titles "old" and "new" have equal length so that the size cannot give the rewrite away.
    // A field that changed its width would break this premise.
    ASSERT_EQ(after.st_size, before.st_size);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, state_path.c_str(), times, 0), 0);

    // The same row again: nothing to store.
    auto again = prepare_row(prepared.entry, "h", "s", row, 2).value();
    EXPECT_EQ(again.state.meta, row);
    // An entry still holding the title "old" would differ from the row once more, and this call
    // would save again and queue a second job.
    EXPECT_TRUE(drain_jobs().empty());
}

TEST_F(CopySteps, AChangedRowWithEventsPendingWaitsForThePage) {
    current_copy(2, R"({"title":"old"})");
    auto row = json(R"({"title":"new"})");
    // The list reports 5 while the copy ends at 2, so events are pending. The new row travels in
    // the returned state and reaches the disk when store_page saves it with a page; until then the
    // old title stays on disk.
    auto prepared = prepare_row(std::nullopt, "h", "s", row, 5).value();
    EXPECT_EQ(prepared.state.meta, row);
    EXPECT_EQ(load_state(copy_dir("h", "s"))->meta, json(R"({"title":"old"})"));
    EXPECT_TRUE(drain_jobs().empty());
}

TEST_F(CopySteps, ListedAgainClearsTheUnlistedStamp) {
    State s = current_copy(1, "null");
    // The row and the sequence number passed below equal the stored ones. The stamp is the sole
    // difference, which shows that clearing it is reason enough to save and to queue a job.
    s.unlisted_ms = 77;
    ASSERT_THAT(save_state(copy_dir("h", "s"), s), HasValue());
    auto prepared = prepare_row(std::nullopt, "h", "s", json("null"), 1).value();
    EXPECT_FALSE(prepared.state.unlisted_ms);
    EXPECT_FALSE(load_state(copy_dir("h", "s"))->unlisted_ms);
    EXPECT_EQ(drain_jobs(), (std::vector<Job>{Job::Changed{"h", "s"}}));
}

TEST_F(CopySteps, ARecordChangedOnDiskSinceItWasReadIsNotOverwritten) {
    State s = current_copy(1, R"({"title":"old"})");
    State grown = s;
    // Just the record changes here; no bytes are added to the events file. A different gz_len is
    // what tells the steps that someone else has written since.
    grown.gz_len += 10;
    grown.meta = json(R"({"title":"other"})");
    ASSERT_THAT(save_state(copy_dir("h", "s"), grown), HasValue());
    // A cache entry that still answers with the record read before the change.
    CachedRead now = cached_state(copy_dir("h", "s"), std::nullopt);
    // Pairs the old record with the identity of the file as it is now. The cache therefore accepts
    // the entry and answers with s although the disk holds grown, and the step must notice the
    // difference before it writes.
    CachedCopy entry{copy_dir("h", "s"), CachedState{s, now.entry->identity}};

    auto prepared = prepare_row(entry, "h", "s", json(R"({"title":"new"})"), 1).value();
    // The refused write is not an error: the step succeeds and carries on with the record it was
    // given.
    EXPECT_EQ(prepared.state.gz_len, s.gz_len);
    EXPECT_EQ(load_state(copy_dir("h", "s")), grown);
    EXPECT_TRUE(drain_jobs().empty());
    // And a page for the old record stores nothing either.
    EXPECT_FALSE(store_page(prepared.state, prepared.dir, json(R"({"events":[{"seq":2}]})")).value());
    EXPECT_EQ(load_state(copy_dir("h", "s")), grown);
}

TEST_F(CopySteps, APageMovesTheCursor) {
    State s = state_of("h", "s");
    auto before = util::now_ms();
    auto stored = store_page(s, copy_dir("h", "s"), json(R"({"events":[{"seq":56},{"seq":57,"x":1}],"next_offset":4096,"more":true})"));
    ASSERT_THAT(stored, HasValue());
    // The result has two levels. The expected reports a failure, while the optional inside it is
    // empty when the page was valid to handle but stored nothing.
    ASSERT_TRUE(*stored);
    const State& after = **stored;
    EXPECT_EQ(after.last_seq, 57u);
    EXPECT_EQ(after.next_offset, 4096u);
    // One page becomes one gzip member of compact lines, each ended by a newline. gz_len counts
    // the compressed bytes, so compressing the same text again gives the expected value.
    EXPECT_EQ(after.gz_len, gzip_member("{\"seq\":56}\n{\"seq\":57,\"x\":1}\n").value().size());
    EXPECT_GE(after.synced_at_ms, before);
    EXPECT_LE(after.synced_at_ms, util::now_ms());
    EXPECT_EQ(load_state(copy_dir("h", "s")), after);
    struct stat st{};
    ASSERT_EQ(::stat(copy_dir("h", "s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto next = store_page(after, copy_dir("h", "s"), json(R"({"events":[{"seq":58}],"more":false})")).value();
    ASSERT_TRUE(next);
    // This page names no next_offset, so the stored 4096 is cleared and not kept for the next
    // request.
    EXPECT_FALSE(next->next_offset);
    EXPECT_EQ(read_copy("h", "s").value(),
              "{\"meta\":null,\"events\":[{\"seq\":56},{\"seq\":57,\"x\":1},{\"seq\":58}],\"last_seq\":58,\"synced_at_ms\":" +
                  std::to_string(next->synced_at_ms) + ",\"unlisted_ms\":null}");
}

TEST_F(CopySteps, APageThatRepeatsStoredEventsKeepsOnlyNewOnes) {
    State s = state_of("h", "s");
    State first = *store_page(s, copy_dir("h", "s"), json(R"({"events":[{"seq":1},{"seq":2}]})")).value();
    // Events 1 and 2 are already stored. The string "4", the negative number and the event without
    // a seq are dropped, and the closing 3 repeats the one kept earlier in the same page, so
    // repeats within a page are caught too.
    State second = *store_page(first, copy_dir("h", "s"), json(R"({"events":[{"seq":1},{"seq":2},{"seq":3},{"seq":"4"},{"seq":-5},{"nope":1},{"seq":3}]})")).value();
    EXPECT_EQ(second.last_seq, 3u);
    EXPECT_THAT(read_copy("h", "s").value(), HasSubstr(R"("events":[{"seq":1},{"seq":2},{"seq":3}])"));
}

TEST_F(CopySteps, PagesThatStoreNothing) {
    State s = state_of("h", "s", 5);
    // Measured against last_seq 5: an empty page, events that are not an array, no events, a reply
    // that is not an object, and a page with nothing usable. In the last one 4 and 5 are old, and
    // 1.5e1 equals 15 but parses as a floating-point number, which does not count as a seq.
    const char* replies[] = {
        R"({"events":[],"more":true})",
        R"({"events":{"seq":9}})",
        R"({"more":true})",
        R"([{"seq":9}])",
        R"({"events":[{"seq":4},{"seq":5},{"seq":1.5e1}],"more":true})",
    };
    for (const char* reply : replies) {
        EXPECT_FALSE(store_page(s, copy_dir("h", "s"), json(reply)).value()) << reply;
    }
    // The folder is not created either, so a useless page leaves no empty copy behind.
    EXPECT_FALSE(std::filesystem::exists(copy_dir("h", "s")));
}

TEST_F(CopySteps, NothingIsStoredForAForgottenPairOrIntoAnotherPairsFolder) {
    add_forgotten("h", "gone");
    EXPECT_FALSE(store_page(state_of("h", "gone"), copy_dir("h", "gone"), json(R"({"events":[{"seq":1}]})")).value());
    EXPECT_FALSE(std::filesystem::exists(copy_dir("h", "gone")));

    // "a:b" was resolved to the primary folder, then "a.b" took it first.
    auto dir = copy_dir("h", "a:b");
    ASSERT_TRUE(store_page(state_of("h", "a.b"), copy_dir("h", "a.b"), json(R"({"events":[{"seq":1}]})")).value());
    // The folder now holds the record of "a.b". Writing with the path resolved earlier would mix
    // two sessions, so store_page compares the pair in the record before it writes.
    EXPECT_FALSE(store_page(state_of("h", "a:b"), dir, json(R"({"events":[{"seq":1}]})")).value());
    EXPECT_THAT(read_copy("h", "a.b").value(), HasSubstr("\"last_seq\":1"));
    // Resolved again, "a:b" gets the folder beside it.
    auto own = prepare_row(std::nullopt, "h", "a:b", json("null"), 1).value();
    EXPECT_EQ(own.dir, sibling_dir("h", "a:b"));
    // Two events here against one for "a.b" make the copies distinguishable by last_seq.
    ASSERT_TRUE(store_page(own.state, own.dir, json(R"({"events":[{"seq":1},{"seq":2}]})")).value());
    EXPECT_THAT(read_copy("h", "a:b").value(), HasSubstr("\"last_seq\":2"));
    EXPECT_THAT(read_copy("h", "a.b").value(), HasSubstr("\"last_seq\":1"));
}

TEST_F(CopySteps, AGzLenChangedBetweenStepsStoresNothing) {
    current_copy(1, "null");
    auto prepared = prepare_row(std::nullopt, "h", "s", json("null"), 3).value();
    State elsewhere = prepared.state;
    // Plays a second writer that starts from the same record, appends event 2 and saves. The
    // gz_len on disk is then larger than the one in prepared.state.
    ASSERT_THAT(append_page(prepared.dir, elsewhere, events({R"({"seq":2})"})), HasValue());
    elsewhere.last_seq = 2;
    ASSERT_THAT(save_state(prepared.dir, elsewhere), HasValue());
    // Event 3 is new to both writers, yet the whole page is refused and not merged. The next pass
    // can fetch it from the newer record.
    EXPECT_FALSE(store_page(prepared.state, prepared.dir, json(R"({"events":[{"seq":2},{"seq":3}]})")).value());
    EXPECT_EQ(load_state(prepared.dir), elsewhere);
}

TEST_F(CopySteps, AnIdleSessionIsAnsweredFromItsCacheEntry) {
    current_copy(1, "null");
    auto first = prepare_row(std::nullopt, "h", "s", json("null"), 1).value();
    ASSERT_TRUE(first.entry);
    // Different content of the same size and time: only the cache can answer 1.
    auto path = first.dir / "state.json";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string text = slurp(path);
    auto at = text.find("\"last_seq\":1");
    ASSERT_NE(at, std::string::npos);
    // The text "last_seq": with its quotes and colon is 11 characters long, so at + 11 is the
    // digit. Swapping one digit for another keeps the file size.
    text[at + 11] = '9';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    timespec times[2] = {st.st_atim, st.st_mtim};
    // The rewrite moved the modification time. Putting it back leaves the content as the one thing
    // that differs from the cached file.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    auto second = prepare_row(first.entry, "h", "s", json("null"), 1).value();
    EXPECT_EQ(second.state.last_seq, 1u);
    EXPECT_EQ(second.dir, first.dir);
    EXPECT_TRUE(second.entry);
}

TEST(Disk, AStepThatThrowsBecomesAnIoError) {
    // The exception does not pass through block_on. disk turns it into the error of the IoResult,
    // with the exception's text after a fixed prefix, so callers handle one kind of failure.
    auto failed = core::runtime::block_on(disk([]() -> IoResult<int> { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "the blocking job failed: boom");
    EXPECT_EQ(core::runtime::block_on(disk([]() -> IoResult<int> { return 7; })), 7);
}

} // namespace
} // namespace history
