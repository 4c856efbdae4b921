// A fixture for tests of the index: a fresh data directory in GW_CLIENT_DATA_DIR, copies
// written through the real copy code, the writer's connection, and a few readers of what
// the database holds.
#pragma once

#include "history_index/database.hpp"
#include "history_index/jobs.hpp"

#include "history/copy.hpp"
#include "history/gzip.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace history_index::testing {

// A commit hook (sqlite3_commit_hook) that counts the commits in the int it is given.
inline int count_commits(void* counter) {
    ++*static_cast<int*>(counter);
    // Zero lets the commit go ahead; any other value would make SQLite turn it into a rollback.
    return 0;
}

class IndexFixture : public ::testing::Test {
public:
    // The variable belongs to the whole process, so tests with this fixture cannot run side by
    // side in one process. It has to be set before copy() or writer() is called, as both work in
    // the directory it names.
    void SetUp() override { ::setenv("GW_CLIENT_DATA_DIR", m_dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("GW_CLIENT_DATA_DIR"); }

    Connection writer() {
        auto db = open_writer();
        EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
        return std::move(*db);
    }

    // Appends one member per page to the pair's copy and saves its record; returns it.
    history::State copy(std::string host, std::string session, const std::vector<std::vector<std::string>>& pages,
                        std::string meta = "null") {
        auto dir = history::copy_dir(host, session);
        // A first call starts a fresh record, a later one for the same pair goes on with the saved
        // one, so its members are added behind those already there.
        auto state = history::load_state(dir).value_or(history::fresh_state(host, session));
        state.meta = core::json::parse(meta).value();
        EXPECT_TRUE(history::create_private_dirs(dir).has_value());
        for (const auto& page : pages) {
            std::vector<core::json::Value> events;
            for (const auto& e : page) {
                events.push_back(core::json::parse(e).value());
                // Kept as a maximum, so a page with lower numbers than before leaves last_seq
                // alone. An event without seq counts as 0.
                state.last_seq = std::max<std::uint64_t>(state.last_seq, events.back().value("seq", std::uint64_t{0}));
            }
            EXPECT_TRUE(history::append_page(dir, state, events).has_value());
        }
        state.synced_at_ms = 1000;
        EXPECT_TRUE(history::save_state(dir, state).has_value());
        return state;
    }

    // A copy whose members hold these raw lines exactly (one "\n" after each).
    history::State raw_copy(std::string host, std::string session, const std::vector<std::vector<std::string>>& members,
                            std::uint64_t last_seq) {
        auto dir = history::copy_dir(host, session);
        EXPECT_TRUE(history::create_private_dirs(dir).has_value());
        std::string bytes;
        for (const auto& m : members) {
            std::string text;
            for (const auto& l : m) text += l + "\n";
            bytes += history::gzip_member(text).value();
        }
        // Unlike copy(), this replaces the events file, and it bypasses the JSON parser so that
        // lines that are no JSON at all can be stored. That is also why the caller has to supply
        // last_seq.
        std::ofstream(dir / "events.jsonl.gz", std::ios::binary | std::ios::trunc) << bytes;
        history::State state = history::fresh_state(host, session);
        state.gz_len = bytes.size();
        state.last_seq = last_seq;
        EXPECT_TRUE(history::save_state(dir, state).has_value());
        return state;
    }

    // One event line: {"seq", "at_ms", "payload": event}.
    static std::string line(std::uint64_t seq, std::string event, std::uint64_t at_ms = 0) {
        // The event is pasted in as JSON text, unchecked. With at_ms left at 0 the time is ten
        // times the sequence number, so event 2 happened at 20.
        return "{\"at_ms\":" + std::to_string(at_ms == 0 ? seq * 10 : at_ms) + ",\"payload\":" + event + ",\"seq\":" + std::to_string(seq) + "}";
    }
    static std::string started(std::uint64_t seq, std::string id) {
        return line(seq, R"({"type":"item_started","item_id":")" + id + "\"}");
    }
    static std::string completed(std::uint64_t seq, std::string id, std::string payload) {
        return line(seq, R"({"type":"item_completed","item_id":")" + id + "\",\"payload\":" + payload + "}");
    }
    static std::string message(std::string type, std::string text) {
        // The text goes between the quotes unescaped: a caller writes a tab as a backslash and a
        // t, and a bare quote would end the string early.
        return R"({"type":")" + type + R"(","content":[{"type":"text","text":")" + text + "\"}]}";
    }

    static std::int64_t count(Connection& db, const std::string& sql) {
        auto st = db.cached(sql).value();
        EXPECT_TRUE(st->step().value()) << sql;
        return st->column_int64(0);
    }

    struct ItemRow {
        std::string item_id;
        std::int64_t ordinal;
        std::string kind;
        std::string text;
        bool operator==(const ItemRow&) const = default;
    };
    friend std::ostream& operator<<(std::ostream& os, const ItemRow& r) {
        return os << "{" << r.item_id << " " << r.ordinal << " " << r.kind << " \"" << r.text << "\"}";
    }
    // The items of a chat with their texts, by rowid.
    static std::vector<ItemRow> items(Connection& db, std::string_view session) {
        // Rowid order is the order the rows were made in, which need not be that of the ordinals.
        // The left join keeps an item that has no row in item_fts. The host is not compared, so a
        // session id should be used under one host per test.
        auto st = db.cached("SELECT i.item_id, i.ordinal, i.kind, f.text FROM item i JOIN chat c ON c.id = i.chat "
                            "LEFT JOIN item_fts f ON f.rowid = i.rowid WHERE c.session_id = ?1 ORDER BY i.rowid")
                      .value();
        (void)st->bind(1, session);
        std::vector<ItemRow> out;
        while (st->step().value()) out.push_back({st->column_text(0), st->column_int64(1), st->column_text(2), st->column_text(3)});
        return out;
    }
    static ChatRow progress(Connection& db, std::string_view session) {
        auto st = db.cached("SELECT id, indexed_seq, indexed_gz_len, next_ordinal FROM chat WHERE session_id = ?1").value();
        (void)st->bind(1, session);
        // An unknown session gives a default ChatRow, not a failure.
        if (!st->step().value()) return {};
        return {st->column_int64(0), st->column_int64(1), st->column_int64(2), st->column_int64(3)};
    }

    // As a base class member it outlives the members of derived fixtures, so their connections are
    // closed before the directory object goes.
    test_support::TempDir m_dir;
};

} // namespace history_index::testing
