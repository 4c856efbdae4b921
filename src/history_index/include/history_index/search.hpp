// The read side of the index: the cached read-only connection `READER` (reopened when
// GENERATION moves), the compiler from what the user typed to an FTS5 match expression,
// the ranked search with snippets and highlight ranges in UTF-16 units, the count of
// chats still waiting to be indexed, and the status record. Nothing here writes.
#pragma once

#include "history_index/sqlite.hpp"
#include "history_index/timing.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace history_index {

// The FTS5 expression for a query: every kept term in double quotes (quotes doubled), the
// last one with "*" when it is an unquoted prefix term; none when nothing searchable is
// left.
std::optional<std::string> compile_query(std::string_view text);

struct ItemHit {
    std::string item_id;
    std::int64_t ordinal = 0;
    std::string kind;
    std::int64_t at_ms = 0;
    std::string snippet;
    std::vector<std::array<std::uint32_t, 2>> marks;
    std::string head;
    std::int64_t rowid = 0;  // not written
    double score = 0;        // not written
};

struct ChatHit {
    std::string host_id;
    std::string session_id;
    std::optional<std::string> title;
    std::optional<std::string> workspace_path;
    std::optional<std::string> agent_id;
    std::int64_t last_activity_ms = 0;
    bool archived = false;
    std::optional<std::int64_t> unlisted_ms;
    std::vector<ItemHit> items;
    double score = 0;  // not written
};

struct SearchResult {
    std::vector<ChatHit> hits;
    std::uint64_t pending_chats = 0;
};

void write_json(core::json::Writer& w, const ItemHit& hit);
void write_json(core::json::Writer& w, const ChatHit& hit);
void write_json(core::json::Writer& w, const SearchResult& result);

// The snippet text without its U+0001/U+0002 marks (tabs and line breaks as blanks) and
// the marked ranges in UTF-16 code units.
struct Snippet {
    std::string text;
    std::vector<std::array<std::uint32_t, 2>> marks;
};
Snippet unmark_snippet(std::string_view marked);

// Runs `step` on the read connection under READER's lock and answers true; false (and
// `step` not run) when the writer never opened the index or "index.sqlite3" does not
// exist. Fails with the opening's failure or the step's.
[[nodiscard]] IndexResult<bool> with_reader(const std::function<IndexResult<void>(Connection&)>& step,
                                            const Timing& timing);
[[nodiscard]] IndexResult<bool> with_reader(const std::function<IndexResult<void>(Connection&)>& step);

// The rows of the item statement as (chat id, ItemHit) in statement order, each scored
// by its kind's weight times minus bm25; the first bad row fails the whole collection.
[[nodiscard]] IndexResult<std::vector<std::pair<std::int64_t, ItemHit>>> collect_item_hits(Statement& items);

using ChatPair = std::pair<std::string, std::string>;
// The ranked search; `now_ms` is the time ages are measured from.
[[nodiscard]] IndexResult<SearchResult> search(std::string_view query, std::uint64_t limit_chats, std::uint64_t per_chat,
                                               const std::optional<std::vector<ChatPair>>& only, std::uint64_t now_ms);
[[nodiscard]] IndexResult<SearchResult> search(std::string_view query, std::uint64_t limit_chats, std::uint64_t per_chat,
                                               const std::optional<std::vector<ChatPair>>& only);

// Chats whose copy holds events not yet indexed; 0 without an index to read.
[[nodiscard]] IndexResult<std::uint64_t> pending_chats();

// {"index_bytes": size of the database plus its "-wal" file, "pending_chats": as above or
// 0 when that fails}. Never fails.
core::json::Value status();

} // namespace history_index
