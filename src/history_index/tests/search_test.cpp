// The ranked search through the read connection: the exact reply for a small chat, what
// matches, marks in UTF-16 units, ranking by kind, age and state, limits, the chat filter,
// a bad row, the pending count, the status record and reopening after a rebuild; and the
// replies against the same search done the plain way (one statement for every snippet
// and chat row, FTS5's own snippet()), for typical queries, random texts and queries
// full of overlapping hits, and across changes to the index between two searches.
#include "index_fixture.hpp"

#include "history_index/fold.hpp"
#include "history_index/search.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace history_index {
namespace {

using testing::IndexFixture;

// Ages are measured from this fixed time in milliseconds instead of the clock, so scores do not
// shift between runs. The literal 1800000000000 in the metadata below is the same moment.
constexpr std::uint64_t now = 1'800'000'000'000;
constexpr std::uint64_t day = 86'400'000;

// Sorts `items` stably by `before`, as std::stable_sort does. That one takes its buffer from
// std::get_temporary_buffer, which GCC 12's standard library marks deprecated and calls
// itself, and clang reports that in every unit that sorts stably.
template <class T, class Before>
void sort_stably(std::vector<T>& items, Before before) {
    std::vector<T> sorted;
    sorted.reserve(items.size());
    // upper_bound places an item after those equal to it, which keeps their order. Each insert may
    // shift elements, which is fine for lists of at most 300 candidates.
    for (auto& item : items) sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), item, before), std::move(item));
    items = std::move(sorted);
}

std::string json_of(const SearchResult& r) {
    core::json::Writer w;
    core::json::write(w, r);
    return std::move(w).finish().value();
}


// The text as a JSON string with its quotes and escapes, so that texts with tabs or line breaks
// can go into an event line.
std::string search_json_string(const std::string& s) { return core::json::write_compact(core::json::Value(s)).value(); }

// The search done the plain way over the writer's connection: the bare item statement,
// then each chat row and each shown item's snippet and head by a statement of its own.
SearchResult plain_search(Connection& db, std::string_view query, std::uint64_t limit_chats, std::uint64_t per_chat,
                          const std::optional<ChatPair>& only) {
    SearchResult out;
    // Counted before the query is looked at, so a query with nothing to search for still reports
    // the pending chats.
    out.pending_chats = static_cast<std::uint64_t>(testing::IndexFixture::count(db, "SELECT count(*) FROM chat WHERE indexed_seq < copy_seq"));
    auto match = compile_query(query);
    if (!match) return out;
    std::string sql =
        "SELECT i.rowid, i.chat, i.item_id, i.ordinal, i.kind, i.at_ms, bm25(item_fts) AS s FROM item_fts JOIN item i ON "
        "i.rowid = item_fts.rowid WHERE item_fts MATCH ?1 ";
    // Filtering inside the statement makes all 300 rows come from this chat; filtering afterwards
    // could lose its hits behind those of other chats.
    if (only) sql += "AND i.chat IN (SELECT id FROM chat WHERE host_id = ?2 AND session_id = ?3) ";
    // bm25 is negative and lower for better matches, so ascending order puts the best first and a
    // larger weight pulls a row forward. The cut to 300 comes before the grouping by chat. The
    // weights must agree with the lambda below.
    sql += "ORDER BY s * CASE i.kind WHEN 'user' THEN 1.3 WHEN 'agent' THEN 1.0 WHEN 'peer' THEN 1.0 WHEN 'error' THEN 0.6 "
           "ELSE 0.7 END LIMIT 300";
    auto items = db.cached(sql).value();
    EXPECT_TRUE(items->bind(1, *match));
    if (only) {
        EXPECT_TRUE(items->bind(2, only->first));
        EXPECT_TRUE(items->bind(3, only->second));
    }
    auto weight = [](const std::string& kind) { return kind == "user" ? 1.3 : kind == "agent" || kind == "peer" ? 1.0 : kind == "error" ? 0.6 : 0.7; };
    // The map sorts by chat id, so the order in which chats first turn up is kept here; it decides
    // between chats that tie on score and activity.
    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::vector<ItemHit>> by_chat;
    while (items->step().value()) {
        ItemHit hit;
        hit.rowid = items->column_int64(0);
        hit.item_id = items->column_text(2);
        hit.ordinal = items->column_int64(3);
        hit.kind = items->column_text(4);
        hit.at_ms = items->column_int64(5);
        // The sign is turned so that higher is better: a bm25 of -2 becomes 2.6 for a user item
        // and 1.2 for an error.
        hit.score = weight(hit.kind) * -items->column_double(6);
        std::int64_t chat = items->column_int64(1);
        if (!by_chat.contains(chat)) order.push_back(chat);
        by_chat[chat].push_back(std::move(hit));
    }
    items->reset();
    for (std::int64_t chat : order) {
        auto& hits = by_chat[chat];
        sort_stably(hits, [](const ItemHit& a, const ItemHit& b) { return a.score > b.score; });
        auto row = db.cached("SELECT host_id, session_id, title, workspace_path, agent_id, last_activity_ms, archived, "
                             "unlisted_ms FROM chat WHERE id = ?1")
                       .value();
        EXPECT_TRUE(row->bind(1, chat));
        EXPECT_TRUE(row->step().value());
        ChatHit c;
        c.host_id = row->column_text(0);
        c.session_id = row->column_text(1);
        if (!row->is_null(2)) c.title = row->column_text(2);
        if (!row->is_null(3)) c.workspace_path = row->column_text(3);
        if (!row->is_null(4)) c.agent_id = row->column_text(4);
        c.last_activity_ms = row->column_int64(5);
        c.archived = row->column_int64(6) != 0;
        if (!row->is_null(7)) c.unlisted_ms = row->column_int64(7);
        row->reset();
        // The best hit counts in full and the second by a quarter; further hits add nothing. This
        // is taken before the cut to per_chat, so that limit cannot change the ranking.
        double score = hits[0].score + (hits.size() > 1 ? 0.25 * hits[1].score : 0.0);
        std::int64_t age = std::max<std::int64_t>(static_cast<std::int64_t>(now) - c.last_activity_ms, 0);
        if (age < 1) age = 0;
        // The weight halves every 21 days down to a floor of 0.15, reached between day 57 and 58:
        // 21 days give 0.5, 42 give 0.25, a year 0.15. Scores are later compared for exact
        // equality, so even the order of these operations matters.
        score *= std::max(std::pow(2.0, -static_cast<double>(age) / 86'400'000.0 / 21.0), 0.15);
        // An archived chat that is also unlisted is marked down once.
        if (c.archived || c.unlisted_ms) score *= 0.6;
        c.score = score;
        if (hits.size() > per_chat) hits.resize(per_chat);
        c.items = std::move(hits);
        out.hits.push_back(std::move(c));
    }
    sort_stably(out.hits, [](const ChatHit& a, const ChatHit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.last_activity_ms > b.last_activity_ms;
    });
    if (out.hits.size() > limit_chats) out.hits.resize(limit_chats);
    for (auto& c : out.hits)
        for (auto& item : c.items) {
            // snippet() needs the match expression again to know what to mark, so MATCH is
            // repeated and the rowid picks the item. Bytes 1 and 2 stand around each hit, and
            // unmark_snippet turns them into ranges.
            auto st = db.cached("SELECT snippet(item_fts, 0, char(1), char(2), '\xE2\x80\xA6', 12), substr(text, 1, 300) FROM "
                                "item_fts WHERE item_fts MATCH ?1 AND rowid = ?2")
                          .value();
            EXPECT_TRUE(st->bind(1, *match));
            EXPECT_TRUE(st->bind(2, item.rowid));
            EXPECT_TRUE(st->step().value());
            Snippet snippet = unmark_snippet(st->column_text(0));
            item.snippet = snippet.text;
            item.marks = snippet.marks;
            item.head = st->column_text(1);
            st->reset();
        }
    return out;
}

// m_db writes, while search() reads through a connection of its own, so a test sees what has been
// committed. plain_search runs on m_db instead.
class Search : public IndexFixture {
protected:
    void SetUp() override {
        IndexFixture::SetUp();
        m_db.emplace(writer());
        GENERATION().fetch_add(1);  // as the writer thread does after its open
    }
    // A chat with one user item per text, last active at `activity`.
    void chat(std::string session, std::vector<std::string> texts, std::uint64_t activity, std::string extra_meta = "") {
        std::vector<std::string> page;
        std::uint64_t seq = 0;
        for (const auto& t : texts) {
            ++seq;
            // Item n gets the sequence numbers 2n-1 and 2n: the third starts at 5 and completes at
            // 6.
            page.push_back(started(2 * seq - 1, "i" + std::to_string(seq)));
            page.push_back(completed(2 * seq, "i" + std::to_string(seq), message("user_message", t)));
        }
        // extra_meta is pasted in before the closing brace, so it has to begin with a comma.
        auto state = copy("local", session, {page},
                          R"({"title":"T )" + session + R"(","last_activity_ms":)" + std::to_string(activity) + extra_meta + "}");
        ASSERT_TRUE(index_chat(*m_db, state).value());
    }
    // A chat of items with these texts exactly, alternately from the user and the agent.
    void texts_chat(std::string session, const std::vector<std::string>& texts, std::uint64_t activity, std::string extra_meta = "") {
        // Called again for the same session, this appends a member whose sequence numbers and item
        // ids start over, so t0 and its followers are completed anew with the new texts.
        std::vector<std::string> page;
        std::uint64_t seq = 0;
        for (std::size_t k = 0; k < texts.size(); ++k) {
            std::string id = "t" + std::to_string(k);
            page.push_back(started(++seq, id));
            page.push_back(completed(++seq, id,
                                     std::string(R"({"type":")") + (k % 2 ? "agent_message" : "user_message") +
                                         R"(","content":[{"type":"text","text":)" + search_json_string(texts[k]) + "}]}"));
        }
        auto state = copy("local", session, {page}, R"({"title":"T )" + session + R"(","last_activity_ms":)" + std::to_string(activity) + extra_meta + "}");
        ASSERT_TRUE(index_chat(*m_db, state).value());
    }
    // The search's reply beside the plain one, as JSON, with the chat scores.
    void expect_plain(std::string q, std::uint64_t chats = 20, std::uint64_t per = 3, std::optional<ChatPair> only = std::nullopt) {
        std::optional<std::vector<ChatPair>> filter;
        if (only) filter = std::vector<ChatPair>{*only};
        SearchResult got = find(q, chats, per, filter);
        SearchResult want = plain_search(*m_db, q, chats, per, only);
        // The JSON leaves out the scores, so they are compared on their own below, and exactly,
        // not within a tolerance.
        EXPECT_EQ(json_of(got), json_of(want)) << "query " << q;
        ASSERT_EQ(got.hits.size(), want.hits.size()) << q;
        for (std::size_t k = 0; k < got.hits.size(); ++k) EXPECT_EQ(got.hits[k].score, want.hits[k].score) << q;
    }
    SearchResult find(std::string q, std::uint64_t chats = 20, std::uint64_t per = 3,
                      std::optional<std::vector<ChatPair>> only = std::nullopt) {
        auto r = search(q, chats, per, only, now);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        return r.value_or(SearchResult{});
    }
    std::optional<Connection> m_db;
};

TEST_F(Search, TheExactReplyForOneChat) {
    // at_ms is 20 in the reply because line() gives event 2, the completion, ten times its
    // sequence number.
    auto state = copy("local", "s.1", {{started(1, "i1"), completed(2, "i1", message("user_message", "hello world"))}},
                      R"({"title":"Greeting","last_activity_ms":1700000000000})");
    ASSERT_TRUE(index_chat(*m_db, state).value());
    const std::string expected =
        R"({"hits":[{"host_id":"local","session_id":"s.1","title":"Greeting","workspace_path":null,"agent_id":null,)"
        R"("last_activity_ms":1700000000000,"archived":false,"unlisted_ms":null,"items":[{"item_id":"i1","ordinal":0,)"
        R"("kind":"user","at_ms":20,"snippet":"hello world","marks":[[0,5]],"head":"hello world"}]}],"pending_chats":0})";
    EXPECT_EQ(json_of(find("hello")), expected);
    // A prefix finds the word and marks all of it, so the reply is the same as for the full word.
    EXPECT_EQ(json_of(find("hel")), expected);
    EXPECT_THAT(json_of(find("\"hello world\"")), ::testing::HasSubstr(R"("snippet":"hello world","marks":[[0,11]])"));
    // A single letter is not searched. A blank after hel makes it a whole word, which the text
    // does not have, and all words of a query must be found, so world does not help in the last
    // one.
    for (const char* miss : {"h", "hel ", "--", "", "   ", "world hel "}) EXPECT_TRUE(find(miss).hits.empty()) << miss;
}

TEST_F(Search, MarksCountUtf16UnitsPastCharactersOutsideTheBmp) {
    chat("s", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 then hello"}, now);
    auto hits = find("hello").hits;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].items[0].snippet, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 then hello");
    // Each emoji is two UTF-16 units, so the two take 4 and the word then with its blanks takes 6:
    // hello runs from 10 to 15. In bytes it would start at 14.
    EXPECT_EQ(hits[0].items[0].marks, (std::vector<std::array<std::uint32_t, 2>>{{10, 15}}));
}

TEST_F(Search, RanksByAgeArchiveAndUnlistedState) {
    // The same text in all four makes bm25 equal, so the ratios of the scores show the age and
    // state factors alone: 1, 0.5, 0.15 from the floor, and 0.6.
    chat("now", {"needle"}, now);
    chat("weeks", {"needle"}, now - 21 * day);
    chat("year", {"needle"}, now - 365 * day);
    chat("archived", {"needle"}, now, R"(,"archived":true)");
    auto hits = find("needle").hits;
    ASSERT_EQ(hits.size(), 4u);
    std::map<std::string, double> score;
    for (const auto& h : hits) score[h.session_id] = h.score;
    EXPECT_EQ(hits[0].session_id, "now");
    EXPECT_NEAR(score["weeks"] / score["now"], 0.5, 1e-9);
    EXPECT_NEAR(score["year"] / score["now"], 0.15, 1e-9);
    EXPECT_NEAR(score["archived"] / score["now"], 0.6, 1e-9);
    EXPECT_EQ(hits[1].session_id, "archived");
    EXPECT_EQ(hits[3].session_id, "year");
}

TEST_F(Search, EqualScoresPutTheMoreRecentChatFirst) {
    // Both are active "in the future", so neither loses weight with age.
    chat("older", {"needle"}, now + 1000);
    chat("newer", {"needle"}, now + 2000);
    auto hits = find("needle").hits;
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].score, hits[1].score);
    EXPECT_EQ(hits[0].session_id, "newer");
}

TEST_F(Search, KindsWeighTheScore) {
    auto state = copy("local", "k", {{started(1, "u"), completed(2, "u", message("user_message", "needle")),
                                      started(3, "e"), completed(4, "e", R"({"type":"error","message":"needle"})")}},
                      R"({"last_activity_ms":1800000000000})");
    ASSERT_TRUE(index_chat(*m_db, state).value());
    auto hits = find("needle").hits;
    ASSERT_EQ(hits.size(), 1u);
    ASSERT_EQ(hits[0].items.size(), 2u);
    EXPECT_EQ(hits[0].items[0].kind, "user");
    // Both texts are the one word, so bm25 cancels out and the weights for error and user remain.
    EXPECT_NEAR(hits[0].items[1].score / hits[0].items[0].score, 0.6 / 1.3, 1e-9);
    EXPECT_NEAR(hits[0].score, hits[0].items[0].score + 0.25 * hits[0].items[1].score, 1e-9);
}

TEST_F(Search, LimitsAndTheChatFilter) {
    chat("five", {"needle a", "needle b", "needle c", "needle d", "needle e"}, now);
    chat("one", {"needle"}, now);
    auto all = find("needle");
    ASSERT_EQ(all.hits.size(), 2u);
    auto five = std::find_if(all.hits.begin(), all.hits.end(), [](const ChatHit& h) { return h.session_id == "five"; });
    ASSERT_NE(five, all.hits.end());
    EXPECT_EQ(five->items.size(), 3u);
    EXPECT_NEAR(five->score, five->items[0].score + 0.25 * five->items[1].score, 1e-9);

    EXPECT_TRUE(find("needle", 0).hits.empty());
    auto none_per_chat = find("needle", 20, 0);
    ASSERT_EQ(none_per_chat.hits.size(), 2u);
    EXPECT_TRUE(none_per_chat.hits[0].items.empty());
    EXPECT_EQ(find("needle", 1).hits.size(), 1u);

    // An empty list means no chat at all, unlike no list, which means all of them.
    EXPECT_TRUE(find("needle", 20, 3, std::vector<ChatPair>{}).hits.empty());
    // The second pair names a session that exists, but under the wrong host, so it finds nothing:
    // both ids have to match.
    auto only = find("needle", 20, 3, std::vector<ChatPair>{{"local", "one"}, {"elsewhere", "five"}});
    ASSERT_EQ(only.hits.size(), 1u);
    EXPECT_EQ(only.hits[0].session_id, "one");
}

// Chats are picked by their ids as they are: a filter naming "mine\u0000x" finds that
// chat and never "mine" (an id read out of JSON text by json_extract ends at the NUL), and
// a query word holding a NUL searches instead of failing.
TEST_F(Search, IdsAndQueryWordsWithANul) {
    using namespace std::string_literals;
    const std::string nul_session = "mine\0x"s;
    const std::pair<std::string, std::string> chats[] = {
        {"mine", "needle in mine"}, {nul_session, "needle in the other"}, {"mine\0"s, "needle elsewhere"}};
    for (const auto& [session, text] : chats) {
        auto state = copy("local", session, {{started(1, "i1"), completed(2, "i1", message("user_message", text))}},
                          R"({"last_activity_ms":1800000000000})");
        ASSERT_TRUE(index_chat(*m_db, state).value());
    }

    auto mine = find("needle", 20, 3, std::vector<ChatPair>{{"local", "mine"}});
    ASSERT_EQ(mine.hits.size(), 1u);
    EXPECT_EQ(mine.hits[0].session_id, "mine");
    auto other = find("needle", 20, 3, std::vector<ChatPair>{{"local", nul_session}});
    ASSERT_EQ(other.hits.size(), 1u);
    EXPECT_EQ(other.hits[0].session_id, nul_session);
    EXPECT_EQ(other.hits[0].items[0].head, "needle in the other");
    EXPECT_TRUE(find("needle", 20, 3, std::vector<ChatPair>{{"local", "mine\0y"s}}).hits.empty());
    EXPECT_TRUE(find("needle", 20, 3, std::vector<ChatPair>{{"local\0"s, "mine"}}).hits.empty());

    // The NUL parts the words, so this asks for needle and for words beginning with other; of the
    // three chats one has both.
    auto worded = search("needle\0other"s, 20, 3, std::nullopt, now);
    ASSERT_TRUE(worded) << worded.error().text();
    ASSERT_EQ(worded->hits.size(), 1u);
    EXPECT_EQ(worded->hits[0].session_id, nul_session);
    // As a phrase this is needle followed by in, which two of the texts begin with; the third goes
    // on with elsewhere.
    auto phrased = search("\"needle\0in\""s, 20, 3, std::nullopt, now);
    ASSERT_TRUE(phrased) << phrased.error().text();
    EXPECT_EQ(phrased->hits.size(), 2u);
}

TEST_F(Search, OneBadRowFailsTheSearch) {
    chat("s", {"needle"}, now);
    // SQLite keeps text that is no number as it is in an integer column, so the row is there but
    // cannot be read as an item. The search reports that instead of leaving the row out.
    ASSERT_TRUE(m_db->exec("UPDATE item SET ordinal = 'not a number'"));
    auto r = search("needle", 20, 3, std::nullopt, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IndexError::Kind::database);
}

TEST_F(Search, PendingChatsAndStatus) {
    chat("s", {"needle"}, now);
    // A chat is pending while its indexed_seq is below its copy_seq, so one step up makes it so
    // without a new copy.
    ASSERT_TRUE(m_db->exec("UPDATE chat SET copy_seq = copy_seq + 1"));
    auto r = find("nothing matches this");
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.pending_chats, 1u);
    EXPECT_EQ(find("").pending_chats, 1u);
    auto s = status();
    EXPECT_EQ(s["pending_chats"], 1u);
    // The size counts the write-ahead log too when there is one, since committed pages may still
    // sit there.
    std::uint64_t bytes = std::filesystem::file_size(index_path());
    if (std::filesystem::exists(index_path().string() + "-wal")) bytes += std::filesystem::file_size(index_path().string() + "-wal");
    EXPECT_EQ(s["index_bytes"], bytes);
    EXPECT_EQ(s.size(), 2u);
}

TEST_F(Search, TheNextSearchAfterARebuildReadsTheNewFile) {
    chat("old", {"needle"}, now);
    // This search gets a read connection going on the first file. A file deleted on a POSIX system
    // stays readable through open handles, so without a reopening the next search would still find
    // old.
    EXPECT_EQ(find("needle").hits.size(), 1u);
    m_db.reset();
    delete_index();
    m_db.emplace(writer());
    std::filesystem::remove_all(history::history_dir() / "local");
    chat("new", {"needle"}, now);
    auto hits = find("needle").hits;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].session_id, "new");
    // Without the file there is nothing to read.
    m_db.reset();
    delete_index();
    auto gone = find("needle");
    EXPECT_TRUE(gone.hits.empty());
    EXPECT_EQ(gone.pending_chats, 0u);
    EXPECT_EQ(status(), core::json::parse(R"({"index_bytes":0,"pending_chats":0})").value());
}

TEST_F(Search, RepliesAreThoseOfThePlainSearch) {
    // 400 items hold "common" (more than the 300 candidates), in chats of different ages
    // and states; "rare" is in three items, "twin" and "pair" together in some.
    std::mt19937 random(11);
    std::vector<std::string> filler = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "kappa"};
    for (int c = 0; c < 8; ++c) {
        std::vector<std::string> texts;
        for (int k = 0; k < 60; ++k) {
            std::string t;
            int words = 3 + static_cast<int>(random() % 30);
            // Every seventh word ends a sentence, because snippet() favours windows that begin
            // where a sentence does.
            for (int w = 0; w < words; ++w) t += filler[random() % filler.size()] + (w % 7 == 6 ? ". " : " ");
            if (k < 50) t += "common ";
            // k is 3, 23 and 43 here, which gives the three rare items.
            if (c == 2 && k % 20 == 3) t += "a rare word";
            if (k % 9 == c % 3) t += "twin and pair";
            // pair and twin end up at the two ends of the text, in longer texts too far apart for
            // one window of twelve tokens, so a choice has to be made.
            if (k % 11 == 0) t = "pair " + t + " twin";
            texts.push_back(t);
        }
        std::string meta = c == 5 ? R"(,"archived":true)" : "";
        // The chats lie three days apart, so c7 is 21 days old and has half the weight of c0.
        texts_chat("c" + std::to_string(c), texts, now - static_cast<std::uint64_t>(c) * 3 * day, meta);
    }
    for (const char* q : {"rare", "rar", "twin pair ", "twin pa", "common", "co", "\"and pair\"", "alpha beta gamma", "nothing"}) {
        // Each query runs with the default limits, a tight cut, many items of one chat, and the
        // chat filter.
        expect_plain(q);
        expect_plain(q, 3, 1);
        expect_plain(q, 1, 64);
        expect_plain(q, 20, 3, ChatPair{"local", "c2"});
    }
}

TEST_F(Search, SnippetsAreFts5sOwnForRandomTextsAndOverlappingHits) {
    // Short and long texts from a small vocabulary, so that windows, sentence starts and
    // hits meet at every position: words of several tokens, the same word twice in a
    // query, a word beside its own prefix, accents folded away, characters outside the
    // BMP, tabs and line breaks, '.' and ':' before blanks or not.
    std::mt19937 random(5);
    std::vector<std::string> vocabulary = {"ab", "abc", "abcd", "ba", "bad", "cab", "dab", "ab-cd", "cr\xC3\xA8me", "creme",
                                           "x_y", "\xF0\x9F\x98\x80", "\xE6\x97\xA5\xE6\x9C\xAC", "zz"};
    std::vector<std::string> gaps = {" ", " ", " ", ". ", ": ", ".", "\t", "\n", " - ", ", ", "  .  ", ":\n"};
    auto text = [&] {
        std::string t;
        int words = 1 + static_cast<int>(random() % 40);
        if (random() % 4 == 0) t += gaps[random() % gaps.size()];
        for (int w = 0; w < words; ++w) {
            if (w) t += gaps[random() % gaps.size()];
            t += vocabulary[random() % vocabulary.size()];
        }
        if (random() % 3 == 0) t += ".";
        return t;
    };
    for (int c = 0; c < 4; ++c) {
        std::vector<std::string> texts;
        for (int k = 0; k < 60; ++k) texts.push_back(text());
        texts_chat("r" + std::to_string(c), texts, now);
    }
    std::vector<std::string> queries = {"ab ", "abc ", "ab", "abc", "cab dab ", "ab ab ", "abc ab", "ab-cd ", "\"ab cd\"",
                                        "\"abc abcd\" ba", "creme ", "cr\xC3\xA8", "x_y ", "zz ab cab", "\xE6\x97\xA5\xE6\x9C\xAC ",
                                        "ba bad ba", "dab ab-cd ab"};
    for (int k = 0; k < 12; ++k) queries.push_back(vocabulary[random() % vocabulary.size()] + " " + vocabulary[random() % vocabulary.size()]);
    // With 60 items a chat and 64 allowed, every matching item has its snippet compared; the 240
    // items in all stay below the 300 candidates.
    for (const auto& q : queries)
        for (int c = 0; c < 4; ++c) expect_plain(q, 1, 64, ChatPair{"local", "r" + std::to_string(c)});
}

TEST_F(Search, SnippetPiecesStopAtANulByteAsFts5sDo) {
    chat("n", {"needle"}, now);
    // A text with NUL bytes before, inside and after the window of the hit.
    std::string with_nul = std::string("one\0two three four five six seven eight nine ten eleven twelve thirteen needle "
                                       "fourteen\0fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo", 150);
    // The index holds one row, so no condition is needed. The explicit length above keeps the
    // bytes after the first NUL, and binding a string_view passes them on.
    auto st = m_db->cached("UPDATE item_fts SET text = ?1").value();
    ASSERT_TRUE(st->bind(1, std::string_view(with_nul)));
    ASSERT_TRUE(st->run());
    expect_plain("needle");
    expect_plain("eleven needle");
}

TEST_F(Search, ASearchAfterTheIndexChangedSeesTheChange) {
    texts_chat("a", {"needle one", "needle two"}, now);
    texts_chat("b", {"needle three"}, now - day);
    // These searches come before the changes, so anything wrongly kept from them would show as a
    // difference later.
    expect_plain("needle");
    expect_plain("needle", 1, 64);
    // New items and a new title, another chat archived, a third chat added: each search
    // after a commit gives the new rows, titles and snippets.
    texts_chat("a", {"needle one", "needle two", "needle four with more words"}, now, R"(,"title":"Renamed")");
    expect_plain("needle");
    texts_chat("b", {"needle three"}, now - day, R"(,"archived":true)");
    expect_plain("needle");
    // Active a day ahead of now, so c loses nothing to age, while b is archived and a day old;
    // that puts c first at the end.
    texts_chat("c", {"needle five", "other"}, now + day);
    expect_plain("needle");
    ASSERT_TRUE(forget(*m_db, "local", "a"));
    expect_plain("needle");
    auto hits = find("needle").hits;
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].session_id, "c");
    // This touches item_fts alone, leaving item and chat as they are. t0 exists in b and c, hence
    // two hits.
    ASSERT_TRUE(m_db->exec("UPDATE item_fts SET text = 'needle rewritten' WHERE rowid IN (SELECT rowid FROM item WHERE item_id = 't0')"));
    expect_plain("needle");
    EXPECT_EQ(find("rewritten").hits.size(), 2u);
}

TEST(SearchBeforeTheWriter, FindsNothing) {
    // The count is shared by the whole process, so the test does its work when it runs by itself
    // or before the Search tests.
    if (GENERATION().load() != 0) GTEST_SKIP() << "the index was opened earlier in this process";
    auto r = search("hello", 20, 3, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->hits.empty());
    EXPECT_EQ(r->pending_chats, 0u);
}

} // namespace
} // namespace history_index
