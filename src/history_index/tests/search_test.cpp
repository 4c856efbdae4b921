// The ranked search through the read connection: the exact reply for a small chat, what
// matches, marks in UTF-16 units, ranking by kind, age and state, limits, the chat filter,
// a bad row, the pending count, the status record and reopening after a rebuild.
#include "index_fixture.hpp"

#include "history_index/fold.hpp"
#include "history_index/search.hpp"

#include <gmock/gmock.h>

#include <cmath>

namespace history_index {
namespace {

using testing::IndexFixture;

constexpr std::uint64_t now = 1'800'000'000'000;
constexpr std::uint64_t day = 86'400'000;

std::string json_of(const SearchResult& r) {
    core::json::Writer w;
    core::json::write(w, r);
    return std::move(w).finish().value();
}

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
            page.push_back(started(2 * seq - 1, "i" + std::to_string(seq)));
            page.push_back(completed(2 * seq, "i" + std::to_string(seq), message("user_message", t)));
        }
        auto state = copy("local", session, {page},
                          R"({"title":"T )" + session + R"(","last_activity_ms":)" + std::to_string(activity) + extra_meta + "}");
        ASSERT_TRUE(index_chat(*m_db, state).value());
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
    auto state = copy("local", "s.1", {{started(1, "i1"), completed(2, "i1", message("user_message", "hello world"))}},
                      R"({"title":"Greeting","last_activity_ms":1700000000000})");
    ASSERT_TRUE(index_chat(*m_db, state).value());
    const std::string expected =
        R"({"hits":[{"host_id":"local","session_id":"s.1","title":"Greeting","workspace_path":null,"agent_id":null,)"
        R"("last_activity_ms":1700000000000,"archived":false,"unlisted_ms":null,"items":[{"item_id":"i1","ordinal":0,)"
        R"("kind":"user","at_ms":20,"snippet":"hello world","marks":[[0,5]],"head":"hello world"}]}],"pending_chats":0})";
    EXPECT_EQ(json_of(find("hello")), expected);
    EXPECT_EQ(json_of(find("hel")), expected);
    EXPECT_THAT(json_of(find("\"hello world\"")), ::testing::HasSubstr(R"("snippet":"hello world","marks":[[0,11]])"));
    for (const char* miss : {"h", "hel ", "--", "", "   ", "world hel "}) EXPECT_TRUE(find(miss).hits.empty()) << miss;
}

TEST_F(Search, MarksCountUtf16UnitsPastCharactersOutsideTheBmp) {
    chat("s", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 then hello"}, now);
    auto hits = find("hello").hits;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].items[0].snippet, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 then hello");
    EXPECT_EQ(hits[0].items[0].marks, (std::vector<std::array<std::uint32_t, 2>>{{10, 15}}));
}

TEST_F(Search, RanksByAgeArchiveAndUnlistedState) {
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

    EXPECT_TRUE(find("needle", 20, 3, std::vector<ChatPair>{}).hits.empty());
    auto only = find("needle", 20, 3, std::vector<ChatPair>{{"local", "one"}, {"elsewhere", "five"}});
    ASSERT_EQ(only.hits.size(), 1u);
    EXPECT_EQ(only.hits[0].session_id, "one");
}

TEST_F(Search, OneBadRowFailsTheSearch) {
    chat("s", {"needle"}, now);
    ASSERT_TRUE(m_db->exec("UPDATE item SET ordinal = 'not a number'"));
    auto r = search("needle", 20, 3, std::nullopt, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IndexError::Kind::database);
}

TEST_F(Search, PendingChatsAndStatus) {
    chat("s", {"needle"}, now);
    ASSERT_TRUE(m_db->exec("UPDATE chat SET copy_seq = copy_seq + 1"));
    auto r = find("nothing matches this");
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.pending_chats, 1u);
    EXPECT_EQ(find("").pending_chats, 1u);
    auto s = status();
    EXPECT_EQ(s["pending_chats"], 1u);
    std::uint64_t bytes = std::filesystem::file_size(index_path());
    if (std::filesystem::exists(index_path().string() + "-wal")) bytes += std::filesystem::file_size(index_path().string() + "-wal");
    EXPECT_EQ(s["index_bytes"], bytes);
    EXPECT_EQ(s.size(), 2u);
}

TEST_F(Search, TheNextSearchAfterARebuildReadsTheNewFile) {
    chat("old", {"needle"}, now);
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

TEST(SearchBeforeTheWriter, FindsNothing) {
    if (GENERATION().load() != 0) GTEST_SKIP() << "the index was opened earlier in this process";
    auto r = search("hello", 20, 3, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->hits.empty());
    EXPECT_EQ(r->pending_chats, 0u);
}

} // namespace
} // namespace history_index
