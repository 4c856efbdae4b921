// One machine's sync pass over a scripted daemon: the list parameters and their fallbacks,
// the list checks, paging with its limits and pauses, the three failures, and what the
// pass leaves on disk and in the job queue.
#include "history/sync.hpp"

#include "history_fixture.hpp"

#include "core/json_write.hpp"
#include "core/runtime.hpp"

#include <gmock/gmock.h>

#include <deque>
#include <mutex>

namespace history {
namespace {

using gateway::GatewayError;
using history_index::Job;
using ::testing::ElementsAre;
using Json = nlohmann::json;

// A daemon that answers requests in order from a script and records each request as
// "<method> <params>".
class Script {
public:
    using Answer = std::expected<Json, GatewayError>;
    // Queues one answer, either an error or a JSON reply. Replies are parsed here, so a typo in a
    // script fails while the test is being set up and not in the middle of a pass.
    void then(std::unexpected<GatewayError> error) { m_answers.push_back(std::move(error)); }
    void then(std::string_view json) { m_answers.push_back(core::json::parse(json).value()); }

    // The returned callable points back to this Script, and its coroutine reads that pointer from
    // the callable itself, so both must last until the answer is ready. The tests ensure this by
    // running the whole pass inside block_on, in the expression that creates the callable.
    Request request() {
        return [this](std::string method, Json params) -> asio::awaitable<Answer> {
            std::lock_guard lock(m_mutex);
            // Recorded before an answer is looked up, so a request the script did not expect shows
            // in seen() as well.
            m_seen.push_back(method + " " + core::json::write_compact(params).value());
            m_times.push_back(std::chrono::steady_clock::now());
            // An unplanned request gets a transport error in place of blocking. The pass then
            // fails, so a test expecting success also proves that no request was made beyond its
            // script.
            if (m_answers.empty()) co_return std::unexpected(GatewayError::transport("script ran out"));
            Answer a = std::move(m_answers.front());
            m_answers.pop_front();
            co_return a;
        };
    }
    // Takes no lock, so it is meant for use after a pass has returned.
    std::vector<std::string> seen() const { return m_seen; }
    std::vector<std::chrono::steady_clock::time_point> times() const { return m_times; }

private:
    std::mutex m_mutex;
    std::deque<Answer> m_answers;
    std::vector<std::string> m_seen;
    std::vector<std::chrono::steady_clock::time_point> m_times;
};

// Runs sync_host_rows for the machine "m" against a Script. Two things carry over between passes
// in a test: the rows object, with its list version and plain_list flag, and the copies on disk. A
// test of a second pass must therefore hand in the same rows.
class SyncPass : public testing::HistoryFixture {
protected:
    std::expected<void, SyncFailure> pass(Script& script, HistoryRows& rows, bool p2p = false) {
        // Ordinary pauses shrink to 1 ms to keep the tests quick. The peer-to-peer pause is 40 ms,
        // long enough to be told apart from the ordinary one when the request times are compared.
        Timing timing;
        timing.pause = std::chrono::milliseconds(1);
        timing.p2p_pause = std::chrono::milliseconds(40);
        return core::runtime::block_on(sync_host_rows(script.request(), "m", rows, p2p, timing));
    }
    static std::string list_request(std::string params) { return "session.list " + params; }
    // Spells the keys in the sorted order in which the JSON is written. The offset is text so that
    // it can be null: ("s", 1, "10", 65536) gives session.events
    // {"after_seq":1,"max_bytes":65536,"offset":10,"session_id":"s"}.
    static std::string events_request(std::string session, std::uint64_t after, std::string offset, std::uint64_t max) {
        return "session.events {\"after_seq\":" + std::to_string(after) + ",\"max_bytes\":" + std::to_string(max) +
               ",\"offset\":" + offset + ",\"session_id\":\"" + session + "\"}";
    }
};

TEST_F(SyncPass, CopiesANewSessionAndAsksSinceTheVersionNextTime) {
    Script script;
    script.then(R"({"sessions":[{"id":"s.1","last_seq":2,"title":"Greeting"}],"list_version":7})");
    script.then(R"({"events":[{"seq":1,"type":"a"},{"seq":2,"type":"b"}],"next_offset":2,"more":false})");
    HistoryRows rows;
    ASSERT_TRUE(pass(script, rows));
    EXPECT_THAT(script.seen(), ElementsAre(list_request(R"({"include_heads":true})"), events_request("s.1", 0, "null", 262144)));
    auto state = load_state(copy_dir("m", "s.1")).value();
    EXPECT_EQ(state.last_seq, 2u);
    EXPECT_EQ(state.next_offset, 2u);
    EXPECT_EQ(state.meta, json(R"({"id":"s.1","last_seq":2,"title":"Greeting"})"));
    EXPECT_EQ(drain_jobs(), (std::vector<Job>{Job::Changed{"m", "s.1"}}));
    EXPECT_EQ(rows.list_version, 7u);

    // The next pass: unchanged with heads, nothing to fetch, nothing queued.
    script.then(R"({"unchanged":true,"heads":[{"id":"s.1","last_seq":2}],"list_version":7})");
    // The head reports last_seq 2, which the copy already has, so the list is the only request of
    // this pass.
    ASSERT_TRUE(pass(script, rows));
    EXPECT_EQ(script.seen().back(), list_request(R"({"include_heads":true,"since_version":7})"));
    EXPECT_EQ(script.seen().size(), 3u);
    EXPECT_TRUE(drain_jobs().empty());
}

TEST_F(SyncPass, InvalidParametersSwitchToPlainListsForGood) {
    Script script;
    // The daemon rejects include_heads. The same pass asks again with empty parameters, and rows
    // remembers the choice, so the second pass starts with the plain form and spends no request on
    // trying heads again.
    script.then(std::unexpected(GatewayError::rpc(-32602, "invalid params")));
    script.then(R"({"sessions":[]})");
    HistoryRows rows;
    ASSERT_TRUE(pass(script, rows));
    script.then(R"({"sessions":[]})");
    ASSERT_TRUE(pass(script, rows));
    EXPECT_THAT(script.seen(), ElementsAre(list_request(R"({"include_heads":true})"), list_request("{}"), list_request("{}")));
    EXPECT_TRUE(rows.plain_list);
    EXPECT_FALSE(rows.list_version);

    // Once plain, the same error ends the pass.
    script.then(std::unexpected(GatewayError::rpc(-32602, "invalid params")));
    // In plain mode there is no simpler list left to fall back to, so the error is handed to the
    // caller unchanged.
    auto failed = pass(script, rows);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<GatewayError>(failed.error()).code(), -32602);
}

TEST_F(SyncPass, AnInvalidListIsAskedForOnceInFull) {
    struct Case {
        std::string name;
        std::vector<std::string> kept;  // rows kept from an earlier list
        std::string first;
    } cases[] = {
        {"a head not among the kept rows", {R"({"id":"a","last_seq":1})"}, R"({"unchanged":true,"heads":[{"id":"b","last_seq":1}]})"},
        {"more heads than rows", {R"({"id":"a","last_seq":1})"},
         R"({"unchanged":true,"heads":[{"id":"a","last_seq":1},{"id":"b","last_seq":1}]})"},
        {"unchanged with a head and no rows", {}, R"({"unchanged":true,"heads":[{"id":"a","last_seq":1}]})"},
        {"a row without last_seq", {}, R"({"sessions":[{"id":"a"}]})"},
        {"a negative last_seq", {}, R"({"sessions":[{"id":"a","last_seq":-1}]})"},
        {"no sessions", {}, R"({"list_version":3})"},
        {"not an object", {}, R"([1,2])"},
    };
    // Each first answer fails a check, and the pass asks once more with empty parameters. Leaving
    // out since_version matters: the daemon must send full rows, as an "unchanged" could not
    // repair the kept ones.
    for (const auto& c : cases) {
        Script script;
        script.then(c.first);
        script.then(R"({"sessions":[]})");
        HistoryRows rows;
        // Fills the rows directly, as if an earlier list had delivered them, but without a list
        // version.
        for (const auto& k : c.kept) rows.rows.push_back(json(k));
        ASSERT_TRUE(pass(script, rows)) << c.name;
        ASSERT_EQ(script.seen().size(), 2u) << c.name;
        EXPECT_EQ(script.seen()[1], list_request("{}")) << c.name;
    }
    // An unchanged list over no rows with no heads is fine and yields nothing.
    Script empty;
    empty.then(R"({"unchanged":true,"heads":[]})");
    HistoryRows rows;
    ASSERT_TRUE(pass(empty, rows));
    // One request shows that the answer was accepted. The count of heads must match the count of
    // rows, and zero matches zero, unlike the case above with one head and no rows.
    EXPECT_EQ(empty.seen().size(), 1u);

    // A second invalid list ends the pass with the transport error.
    Script twice;
    twice.then(R"({"sessions":7})");
    twice.then(R"({"sessions":[{"id":1,"last_seq":1}]})");
    // The first list fails because sessions is a number, the second because the id is one. A third
    // request would have met an empty script and changed the error text checked below.
    auto failed = pass(twice, rows);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<GatewayError>(failed.error()).text(), "transport error: invalid history session list");
}

TEST_F(SyncPass, HeadsRefreshTheRowsLastSeq) {
    HistoryRows rows;
    // With full sessions the heads merely update rows. "a" appears twice and the later value 6
    // wins; "junk" and the unknown "c" are passed over, and the negative list version counts as
    // none.
    auto got = rows.apply(json(R"({"sessions":[{"id":"a","last_seq":1},{"id":"b","last_seq":1}],
        "heads":[{"id":"a","last_seq":5},{"id":"a","last_seq":6},"junk",{"id":"c","last_seq":9}],"list_version":-2})"));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0]["last_seq"], 6u);
    EXPECT_EQ((*got)[1]["last_seq"], 1u);
    EXPECT_FALSE(rows.list_version);
    // For an unchanged list the heads must cover the kept rows, but their order is free: "b" comes
    // first here and still updates the second row.
    auto unchanged = rows.apply(json(R"({"unchanged":true,"heads":[{"id":"b","last_seq":4},{"id":"a","last_seq":6}],"list_version":9})"));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ((*unchanged)[1]["last_seq"], 4u);
    EXPECT_EQ(rows.list_version, 9u);
    // Invalid: nothing changes.
    EXPECT_FALSE(rows.apply(json(R"({"unchanged":true,"heads":[{"id":"a","last_seq":6}],"list_version":1})")));
    // One head for two rows makes the list invalid. Version 9 and the rows survive, so the checks
    // have to finish before anything is assigned.
    EXPECT_EQ(rows.list_version, 9u);
    EXPECT_EQ(rows.rows[1]["last_seq"], 4u);
}

TEST_F(SyncPass, PagesFollowMoreWithThePeerToPeerLimits) {
    Script script;
    script.then(R"({"sessions":[{"id":"s","last_seq":3}]})");
    script.then(R"({"events":[{"seq":1}],"next_offset":10,"more":true})");
    script.then(R"({"events":[{"seq":2}],"next_offset":20,"more":true})");
    script.then(R"({"events":[{"seq":3}],"more":false})");
    HistoryRows rows;
    ASSERT_TRUE(pass(script, rows, true));
    // Each request continues from the page before it: after_seq is the last stored event and
    // offset the daemon's next_offset, null at first. Over a peer-to-peer link max_bytes is 65536,
    // a quarter of the usual 262144.
    EXPECT_THAT(script.seen(), ElementsAre(list_request(R"({"include_heads":true})"), events_request("s", 0, "null", 65536),
                                           events_request("s", 1, "10", 65536), events_request("s", 2, "20", 65536)));
    auto times = script.times();
    // Index 0 is the list, so 1 and 2 are the first two page requests. Just the lower bound is
    // checked, since a pause may run longer on a busy machine.
    EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(40));
    EXPECT_EQ(drain_jobs().size(), 3u);  // one per stored page
    // The last page named no next_offset, so the 20 from the page before must not stay in the
    // record.
    EXPECT_FALSE(load_state(copy_dir("m", "s"))->next_offset);
}

TEST_F(SyncPass, APageOfOldEventsEndsTheSessionEvenWithMore) {
    Script script;
    script.then(R"({"sessions":[{"id":"s","last_seq":9}]})");
    script.then(R"({"events":[{"seq":1}],"more":true})");
    script.then(R"({"events":[{"seq":1}],"more":true})");
    HistoryRows rows;
    ASSERT_TRUE(pass(script, rows));
    // One list and two pages. The second page brings nothing newer than event 1, so the session
    // ends although more is true and the list promised 9. Going on would repeat the same request
    // without end.
    EXPECT_EQ(script.seen().size(), 3u);
    EXPECT_EQ(load_state(copy_dir("m", "s"))->last_seq, 1u);
}

TEST_F(SyncPass, SessionErrorsTheirScopeAndNoStampsAfterAFailure) {
    // No list below names "old", which makes it a candidate for the unlisted stamp.
    write_copy(copy_dir("m", "old"), state_of("m", "old", 1), {"{\"seq\":1}\n"});
    // -32001 skips one session; the others go on and the unlisted copy is stamped.
    Script skip;
    skip.then(R"({"sessions":[{"id":"a","last_seq":1},{"id":"b","last_seq":1}]})");
    // Sessions are fetched in list order, so this error meets "a" and the page after it goes to
    // "b".
    skip.then(std::unexpected(GatewayError::rpc(-32001, "busy")));
    skip.then(R"({"events":[{"seq":1}],"more":false})");
    HistoryRows rows;
    ASSERT_TRUE(pass(skip, rows));
    EXPECT_FALSE(std::filesystem::exists(copy_dir("m", "a")));
    EXPECT_TRUE(std::filesystem::exists(copy_dir("m", "b")));
    // The skipped session did not count as a failure of the pass, so the stamping at its end still
    // took place.
    EXPECT_TRUE(load_state(copy_dir("m", "old"))->unlisted_ms);

    // -32601 ends the pass as the machine lacking the method; nothing is stamped.
    write_copy(copy_dir("m", "older"), state_of("m", "older", 1), {"{\"seq\":1}\n"});
    Script missing;
    missing.then(R"({"sessions":[{"id":"c","last_seq":1}]})");
    missing.then(std::unexpected(GatewayError::rpc(-32601, "method not found")));
    auto failed = pass(missing, rows);
    ASSERT_FALSE(failed);
    // The failure type is a variant. This alternative lets a caller tell a machine without
    // session.events from one whose request went wrong.
    EXPECT_TRUE(std::holds_alternative<NoSessionEvents>(failed.error()));
    // "older" is absent from the list and would have been stamped had the pass reached its end.
    EXPECT_FALSE(load_state(copy_dir("m", "older"))->unlisted_ms);

    // Any other error ends the pass with it, also before the stamps.
    Script lost;
    lost.then(R"({"sessions":[{"id":"c","last_seq":1}]})");
    lost.then(std::unexpected(GatewayError::not_connected("m")));
    failed = pass(lost, rows);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<GatewayError>(failed.error()).kind(), GatewayError::Kind::not_connected);
    EXPECT_FALSE(load_state(copy_dir("m", "older"))->unlisted_ms);
}

TEST_F(SyncPass, ForgottenAndEmptyIdsAreLeftAlone) {
    add_forgotten("m", "gone");
    // Written directly, past the steps that refuse forgotten pairs, so there is a copy the pass
    // could wrongly touch.
    write_copy(copy_dir("m", "gone"), state_of("m", "gone", 1), {"{\"seq\":1}\n"});
    Script script;
    script.then(R"({"sessions":[{"id":"","last_seq":4},{"id":"gone","last_seq":4}]})");
    HistoryRows rows;
    ASSERT_TRUE(pass(script, rows));
    // Both rows promise events up to 4, yet neither is asked for; the list is the sole request.
    EXPECT_EQ(script.seen().size(), 1u);
    EXPECT_FALSE(load_state(copy_dir("m", "gone"))->unlisted_ms);  // listed, so never stamped
    // An empty session id adds no folder name of its own, so its record would land in the
    // machine's folder. None may appear there.
    EXPECT_FALSE(std::filesystem::exists(history_dir() / "m" / "state.json"));
}

TEST_F(SyncPass, AChangedRowOfACurrentCopyIsSavedWithoutFetching) {
    write_copy(copy_dir("m", "s"), state_of("m", "s", 2), {"{\"seq\":1}\n{\"seq\":2}\n"});
    drain_jobs();
    Script script;
    script.then(R"({"sessions":[{"id":"s","last_seq":2,"title":"New title"}]})");
    HistoryRows rows;
    ASSERT_TRUE(pass(script, rows));
    // The copy already ends at 2, the listed number, so the title is saved from the row alone.
    EXPECT_EQ(script.seen().size(), 1u);
    EXPECT_EQ(load_state(copy_dir("m", "s"))->meta["title"], "New title");
    EXPECT_EQ(drain_jobs(), (std::vector<Job>{Job::Changed{"m", "s"}}));
}

TEST_F(SyncPass, CollidingSessionsKeepSeparateCopies) {
    Script script;
    // Both ids map to the same folder name. "a.b" comes first and takes it, and "a:b" must go to a
    // folder of its own. The events name their session, so a mix-up would show in the text.
    script.then(R"({"sessions":[{"id":"a.b","last_seq":1},{"id":"a:b","last_seq":2}]})");
    script.then(R"({"events":[{"seq":1,"who":"dot"}],"more":false})");
    script.then(R"({"events":[{"seq":1,"who":"colon"},{"seq":2,"who":"colon"}],"more":false})");
    HistoryRows rows;
    ASSERT_TRUE(pass(script, rows));
    EXPECT_THAT(read_copy("m", "a.b").value(), ::testing::HasSubstr(R"("events":[{"seq":1,"who":"dot"}])"));
    EXPECT_THAT(read_copy("m", "a:b").value(), ::testing::HasSubstr(R"("who":"colon"},{"seq":2,"who":"colon"}])"));
    EXPECT_NE(copy_dir("m", "a.b"), copy_dir("m", "a:b"));
}

// Ids whose folder names would pass the 255 bytes a file name may have: a session id of
// 300 characters, a sibling pushed over the limit (two ids of one 250-byte component)
// and, on another machine, a machine id of 300 characters. Each session is copied, those
// listed after them too, and the next pass finds every copy current.
TEST_F(SyncPass, IdsLongerThanAFileNameAreCopiedAndTheSessionsAfterThemToo) {
    const std::string longer(300, 'a');
    // 249 letters and one more character make 250 bytes, which still fits. The two ids share that
    // component, and it is the addition that tells the second folder apart that would exceed 255.
    const std::string dotted = std::string(249, 'x') + ".";
    const std::string coloned = std::string(249, 'x') + ":";
    const std::string list = R"({"sessions":[{"id":")" + longer + R"(","last_seq":1},{"id":")" + dotted +
                             R"(","last_seq":1},{"id":")" + coloned + R"(","last_seq":1},{"id":"after","last_seq":1}]})";
    const std::string page = R"({"events":[{"seq":1}],"more":false})";
    const std::string host(300, 'm');
    for (const std::string& machine : {std::string("m"), host}) {
        Script script;
        script.then(list);
        // One page for each of the four sessions, all with the single event 1.
        for (int i = 0; i < 4; ++i) script.then(page);
        HistoryRows rows;
        Timing timing;
        timing.pause = std::chrono::milliseconds(1);
        // Calls sync_host_rows directly because the pass() helper is tied to the machine "m".
        auto passed = core::runtime::block_on(sync_host_rows(script.request(), machine, rows, false, timing));
        ASSERT_TRUE(passed) << machine.size();
        // One list and four pages. A session that ended the pass early would leave fewer requests,
        // with "after" among those missing.
        EXPECT_EQ(script.seen().size(), 5u) << machine.size();
        for (const std::string& session : {longer, dotted, coloned, std::string("after")}) {
            auto state = load_state(copy_dir(machine, session));
            ASSERT_TRUE(state) << machine.size() << " " << session.size();
            // Finding a record is not enough: it must name this very pair, since the shortened or
            // shared names could lead to another session's folder.
            EXPECT_TRUE(state->names(machine, session));
            EXPECT_EQ(state->last_seq, 1u);
        }
        drain_jobs();
        // Only the list is queued again. If a copy were not found under its long name, the pass
        // would ask for its page and meet an empty script.
        script.then(list);
        passed = core::runtime::block_on(sync_host_rows(script.request(), machine, rows, false, timing));
        ASSERT_TRUE(passed) << machine.size();
        // Five requests from the first pass and the new list. The empty queue below shows that no
        // record was rewritten either.
        EXPECT_EQ(script.seen().size(), 6u) << machine.size();
        EXPECT_TRUE(drain_jobs().empty()) << machine.size();
    }
}

} // namespace
} // namespace history
