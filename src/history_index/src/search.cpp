// Query compilation, the read connection and the ranked search.
#include "history_index/search.hpp"

#include "history_index/database.hpp"
#include "history_index/fold.hpp"
#include "history_index/text.hpp"


#include "core/result.hpp"
#include "util/util.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>

namespace history_index {

namespace {

// READER: the read connection and the generation it was opened at.
struct Reader {
    std::mutex mutex;
    std::optional<std::pair<std::uint64_t, Connection>> open;
    // The pending count of the open connection and the data version it was counted at:
    // the version moves whenever the writer commits, so an unchanged one means an
    // unchanged count.
    std::optional<std::pair<std::int64_t, std::uint64_t>> pending;
    // Chat rows earlier searches read, each as read or as the failure of its first bad
    // column, and the data version they were read at; dropped when it moves.
    std::optional<std::int64_t> chats_version;
    std::map<std::int64_t, IndexResult<ChatHit>> chats;
};

Reader& READER() {
    static Reader* reader = new Reader();
    return *reader;
}

// Snippets are made afterwards, only for the items of the chats that are returned.
constexpr std::string_view item_statement_head =
    "SELECT i.rowid, i.chat, i.item_id, i.ordinal, i.kind, i.at_ms, bm25(item_fts) AS s\n"
    "             FROM item_fts JOIN item i ON i.rowid = item_fts.rowid\n"
    "             WHERE item_fts MATCH ?1 ";
constexpr std::string_view item_statement_tail =
    "\n             ORDER BY s * CASE i.kind WHEN 'user' THEN 1.3 WHEN 'agent' THEN 1.0 WHEN 'peer' THEN 1.0\n"
    "                                       WHEN 'error' THEN 0.6 ELSE 0.7 END\n"
    "             LIMIT ";
// The chat filter takes the ids of the chats asked for (?2: a JSON array of chat ids),
// each found by its two ids bound as they are: an id taken out of JSON text by
// json_extract ends at its first NUL, so "mine\u0000x" would have found the chat "mine".
constexpr std::string_view chat_filter = "AND i.chat IN (SELECT value FROM json_each(?2))";
constexpr std::string_view chat_by_ids = "SELECT id FROM chat WHERE host_id = ?1 AND session_id = ?2";
// The rows of every candidate chat at once (?1: a JSON array of chat ids).
constexpr std::string_view chat_statement =
    "SELECT id, host_id, session_id, title, workspace_path, agent_id, last_activity_ms, archived, unlisted_ms\n"
    "             FROM chat WHERE id IN (SELECT value FROM json_each(?1))";
// The snippets of every shown item at once (?2: a JSON array of item rowids). When the
// item statement returned every match, the match is run once over the rowid range and
// the shown rows are picked from it ("+rowid" keeps the list from being handed to the
// full-text index, which would run the match again for each rowid, a prefix term's
// expansion included); otherwise each shown rowid is looked up on its own.
constexpr std::string_view snippet_head =
    "SELECT rowid, snippet(item_fts, 0, char(1), char(2), '\xE2\x80\xA6', 12), substr(text, 1, 300)\n"
    "             FROM item_fts WHERE item_fts MATCH ?1 ";
constexpr std::string_view snippet_scan =
    "AND rowid BETWEEN ?3 AND ?4 AND +rowid IN (SELECT value FROM json_each(?2))";
constexpr std::string_view snippet_lookup = "AND rowid IN (SELECT value FROM json_each(?2))";
constexpr std::string_view pending_statement = "SELECT count(*) FROM chat WHERE indexed_seq < copy_seq";
constexpr int candidate_limit = 300;
// More chat rows than this are not kept between searches.
constexpr std::size_t kept_chat_limit = 4096;

double kind_weight(std::string_view kind) {
    if (kind == "user") return 1.3;
    if (kind == "agent" || kind == "peer") return 1.0;
    if (kind == "error") return 0.6;
    return 0.7;
}

// A total order on doubles (as the IEEE totalOrder predicate): larger first.
std::int64_t total_key(double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
bool better(double a, double b) { return total_key(a) > total_key(b); }

IndexError bad_column(int column) {
    return IndexError::database(SQLITE_MISMATCH, "invalid column type at index " + std::to_string(column));
}

IndexResult<std::int64_t> integer_or_zero(Statement& st, int column) {
    int type = st.column_type(column);
    if (type == SQLITE_NULL) return 0;
    if (type != SQLITE_INTEGER) return std::unexpected(bad_column(column));
    return st.column_int64(column);
}

IndexResult<std::optional<std::string>> optional_text(Statement& st, int column) {
    int type = st.column_type(column);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return std::unexpected(bad_column(column));
    return std::optional<std::string>(st.column_text(column));
}

IndexResult<std::string> required_text(Statement& st, int column) {
    if (st.column_type(column) != SQLITE_TEXT) return std::unexpected(bad_column(column));
    return st.column_text(column);
}

// The rows of the item statement as (chat id, ItemHit) in statement order.
IndexResult<std::vector<std::pair<std::int64_t, ItemHit>>> collect_item_rows(Statement& items) {
    std::vector<std::pair<std::int64_t, ItemHit>> out;
    for (;;) {
        bool row = KF_TRY(items.step());
        if (!row) return out;
        ItemHit hit;
        hit.rowid = items.column_int64(0);
        std::int64_t chat = items.column_int64(1);
        hit.item_id = KF_TRY(required_text(items, 2));
        hit.ordinal = KF_TRY(integer_or_zero(items, 3));
        hit.kind = KF_TRY(optional_text(items, 4)).value_or("");
        hit.at_ms = KF_TRY(integer_or_zero(items, 5));
        int type = items.column_type(6);
        if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::unexpected(bad_column(6));
        hit.score = kind_weight(hit.kind) * -items.column_double(6);
        out.emplace_back(chat, std::move(hit));
    }
}

// A chat row of the chat statement, its columns checked as they are read.
IndexResult<ChatHit> read_chat(Statement& st) {
    ChatHit hit;
    hit.host_id = KF_TRY(required_text(st, 1));
    hit.session_id = KF_TRY(required_text(st, 2));
    hit.title = KF_TRY(optional_text(st, 3));
    hit.workspace_path = KF_TRY(optional_text(st, 4));
    hit.agent_id = KF_TRY(optional_text(st, 5));
    hit.last_activity_ms = KF_TRY(integer_or_zero(st, 6));
    hit.archived = KF_TRY(integer_or_zero(st, 7)) != 0;
    if (!st.is_null(8)) hit.unlisted_ms = KF_TRY(integer_or_zero(st, 8));
    return hit;
}

std::string id_list_json(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k) out += ',';
        out += std::to_string(ids[k]);
    }
    out += ']';
    return out;
}

// The rows of the given chats by id, each as read or as the failure of its first bad
// column; a chat without a row is absent.
IndexResult<std::map<std::int64_t, IndexResult<ChatHit>>> read_chats(Connection& db, const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, IndexResult<ChatHit>> out;
    if (ids.empty()) return out;
    auto st = KF_TRY(db.cached(chat_statement));
    KF_TRY_VOID(st->bind(1, id_list_json(ids)));
    for (;;) {
        bool row = KF_TRY(st->step());
        if (!row) break;
        out.emplace(st->column_int64(0), read_chat(*st));
    }
    st->reset();
    return out;
}

// The rows of the given chats as read_chats gives them, from those kept by earlier
// searches while the data version is the one they were read at (`version`: the version
// of the running read transaction; none keeps nothing).
IndexResult<const std::map<std::int64_t, IndexResult<ChatHit>>*> chat_rows(Connection& db, const std::vector<std::int64_t>& ids,
                                                                         std::optional<std::int64_t> version) {
    auto& reader = READER();
    if (!version || reader.chats_version != version || reader.chats.size() + ids.size() > kept_chat_limit) {
        reader.chats.clear();
        reader.chats_version = version;
    }
    std::vector<std::int64_t> missing;
    for (std::int64_t id : ids)
        if (!reader.chats.contains(id)) missing.push_back(id);
    if (!missing.empty()) {
        auto fresh = read_chats(db, missing);
        if (!fresh) {
            reader.chats.clear();
            return std::unexpected(std::move(fresh).error());
        }
        reader.chats.merge(*fresh);
    }
    return &reader.chats;
}

// The snippet and head of every given item, in one statement.
IndexResult<void> fill_snippets(Connection& db, const std::string& match, const std::vector<ItemHit*>& items, bool all_matches) {
    std::vector<std::int64_t> rowids;
    std::map<std::int64_t, std::vector<ItemHit*>> by_rowid;
    for (ItemHit* item : items) {
        auto [it, fresh] = by_rowid.try_emplace(item->rowid);
        if (fresh) rowids.push_back(item->rowid);
        it->second.push_back(item);
    }
    std::string sql(snippet_head);
    sql += all_matches ? snippet_scan : snippet_lookup;
    if (rowids.empty()) return {};
    auto st = KF_TRY(db.cached(sql));
    KF_TRY_VOID(st->bind(1, match));
    KF_TRY_VOID(st->bind(2, id_list_json(rowids)));
    if (all_matches) {
        auto [low, high] = std::minmax_element(rowids.begin(), rowids.end());
        KF_TRY_VOID(st->bind(3, *low));
        KF_TRY_VOID(st->bind(4, *high));
    }
    for (;;) {
        bool row = KF_TRY(st->step());
        if (!row) break;
        auto it = by_rowid.find(st->column_int64(0));
        if (it == by_rowid.end()) continue;
        Snippet s = unmark_snippet(st->column_text(1));
        std::string head = st->column_text(2);
        for (ItemHit* item : it->second) {
            item->snippet = s.text;
            item->marks = s.marks;
            item->head = head;
        }
    }
    st->reset();
    return {};
}

// The ids of the chats of the given pairs that have a row, each id compared byte for byte.
IndexResult<std::vector<std::int64_t>> chat_ids(Connection& db, const std::vector<ChatPair>& pairs) {
    std::vector<std::int64_t> ids;
    auto st = KF_TRY(db.cached(chat_by_ids));
    for (const auto& [host, session] : pairs) {
        KF_TRY_VOID(st->bind(1, std::string_view(host)));
        KF_TRY_VOID(st->bind(2, std::string_view(session)));
        auto row = st->step();
        if (!row) {
            st->reset();
            return std::unexpected(std::move(row).error());
        }
        if (*row) ids.push_back(st->column_int64(0));
        st->reset();
    }
    return ids;
}

IndexResult<std::vector<ChatHit>> ranked(Connection& db, const std::string& match, std::uint64_t limit_chats,
                                         std::uint64_t per_chat, const std::optional<std::vector<ChatPair>>& only,
                                         std::uint64_t now_ms, std::optional<std::int64_t> version) {
    std::string sql(item_statement_head);
    if (only) sql += chat_filter;
    sql += item_statement_tail;
    sql += std::to_string(candidate_limit);
    auto items = KF_TRY(db.cached(sql));
    KF_TRY_VOID(items->bind(1, match));
    if (only) {
        std::vector<std::int64_t> ids = KF_TRY(chat_ids(db, *only));
        KF_TRY_VOID(items->bind(2, id_list_json(ids)));
    }
    auto rows = collect_item_rows(*items);
    items->reset();
    if (!rows) return std::unexpected(std::move(rows).error());
    const bool all_matches = rows->size() < static_cast<std::size_t>(candidate_limit);

    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::vector<ItemHit>> by_chat;
    for (auto& [chat, hit] : *rows) {
        auto [it, fresh] = by_chat.try_emplace(chat);
        if (fresh) order.push_back(chat);
        it->second.push_back(std::move(hit));
    }

    const auto& rows_by_id = *KF_TRY(chat_rows(db, order, version));
    std::vector<ChatHit> chats;
    for (std::int64_t chat : order) {
        auto& hits = by_chat[chat];
        std::stable_sort(hits.begin(), hits.end(), [](const ItemHit& a, const ItemHit& b) { return better(a.score, b.score); });
        double score = hits[0].score + (hits.size() > 1 ? 0.25 * hits[1].score : 0.0);
        if (hits.size() > per_chat) hits.resize(static_cast<std::size_t>(per_chat));
        auto found = rows_by_id.find(chat);
        if (found == rows_by_id.end()) continue;
        if (!found->second) return std::unexpected(found->second.error());
        ChatHit& row = chats.emplace_back(*found->second);
        std::int64_t age = static_cast<std::int64_t>(now_ms) - row.last_activity_ms;
        if (age < 1) age = 0;
        score *= std::max(std::pow(2.0, -static_cast<double>(age) / 86'400'000.0 / 21.0), 0.15);
        if (row.archived || row.unlisted_ms) score *= 0.6;
        row.score = score;
        row.items = std::move(hits);
    }
    std::stable_sort(chats.begin(), chats.end(), [](const ChatHit& a, const ChatHit& b) {
        if (total_key(a.score) != total_key(b.score)) return better(a.score, b.score);
        return a.last_activity_ms > b.last_activity_ms;
    });
    if (chats.size() > limit_chats) chats.resize(static_cast<std::size_t>(limit_chats));
    std::vector<ItemHit*> shown_items;
    for (auto& chat : chats)
        for (auto& item : chat.items) shown_items.push_back(&item);
    KF_TRY_VOID(fill_snippets(db, match, shown_items, all_matches));
    return chats;
}

// PRAGMA data_version of the connection, which moves whenever another connection
// commits; as the first statement of a read transaction it starts it, and holds for it.
IndexResult<std::optional<std::int64_t>> data_version(Connection& db) {
    auto version = KF_TRY(db.cached("PRAGMA data_version"));
    bool has_version = KF_TRY(version->step());
    std::optional<std::int64_t> now;
    if (has_version) now = version->column_int64(0);
    version->reset();
    return now;
}

// The count of chats still waiting, on the read connection (under READER's lock): counted
// again only when the data version (read before the count) changed since the last count.
IndexResult<std::uint64_t> count_pending(Connection& db, std::optional<std::int64_t> version) {
    auto& cached = READER().pending;
    if (version && cached && cached->first == *version) return cached->second;
    auto st = KF_TRY(db.cached(pending_statement));
    bool row = KF_TRY(st->step());
    std::uint64_t count = row ? static_cast<std::uint64_t>(st->column_int64(0)) : 0;
    st->reset();
    cached.reset();
    if (version) cached.emplace(*version, count);
    return count;
}

std::uint64_t file_size_or_zero(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

} // namespace

namespace {

// FTS5 reads its query as a C string: a NUL would end it inside a term ("unterminated
// string"), so between words it separates as white space does.
bool is_query_separator(char32_t c) { return c == 0 || is_white_space(c); }

} // namespace

std::optional<std::string> compile_query(std::string_view text) {
    struct Token {
        std::string_view text;
        bool quoted;
    };
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        Decoded d = decode_utf8(text.substr(i));
        if (is_query_separator(d.value)) {
            i += d.width;
            continue;
        }
        if (d.value == '"') {
            std::size_t start = i + 1;
            std::size_t close = text.find('"', start);
            if (close == std::string_view::npos) {
                tokens.push_back({text.substr(start), true});
                i = text.size();
            } else {
                tokens.push_back({text.substr(start, close - start), true});
                i = close + 1;
            }
            continue;
        }
        std::size_t start = i;
        while (i < text.size()) {
            Decoded c = decode_utf8(text.substr(i));
            if (is_query_separator(c.value)) break;
            i += c.width;
        }
        tokens.push_back({text.substr(start, i - start), false});
    }

    auto alphanumerics = [](std::string_view t) {
        std::size_t n = 0;
        for (std::size_t k = 0; k < t.size();) {
            Decoded c = decode_utf8(t.substr(k));
            if (is_alphanumeric(c.value)) ++n;
            k += c.width;
        }
        return n;
    };
    std::erase_if(tokens, [&](const Token& t) { return alphanumerics(t.text) == 0; });
    if (tokens.empty()) return std::nullopt;

    bool prefix = false;
    if (!text.empty()) {
        // The last character of the text: step back over continuation bytes.
        std::size_t k = text.size() - 1;
        while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        Decoded last = decode_utf8(text.substr(k));
        prefix = !is_query_separator(last.value) && last.value != '"';
    }

    std::vector<std::string> kept;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const Token& token = tokens[t];
        std::size_t count = alphanumerics(token.text);
        bool last = t + 1 == tokens.size();
        std::string term = "\"";
        for (char c : token.text) {
            if (c == '"') term += '"';
            // Inside a phrase, too, a NUL parts two words.
            term += c == '\0' ? ' ' : c;
        }
        term += '"';
        if (token.quoted) {
            kept.push_back(std::move(term));
        } else if (last && prefix) {
            if (count >= 2) kept.push_back(term + "*");
        } else if (count >= 3) {
            kept.push_back(std::move(term));
        }
    }
    if (kept.empty()) return std::nullopt;
    std::string out;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k) out += ' ';
        out += kept[k];
    }
    return out;
}

Snippet unmark_snippet(std::string_view marked) {
    Snippet out;
    std::uint32_t position = 0;
    bool is_open = false;
    std::uint32_t open = 0;
    out.text.reserve(marked.size());
    for (std::size_t i = 0; i < marked.size();) {
        // A run of printable ASCII is copied as it is: one unit a byte, nothing to replace.
        std::size_t run = i;
        while (run < marked.size() && static_cast<unsigned char>(marked[run]) - 0x20u < 0x60u) ++run;
        if (run > i) {
            out.text.append(marked, i, run - i);
            position += static_cast<std::uint32_t>(run - i);
            i = run;
            continue;
        }
        Decoded d = decode_utf8(marked.substr(i));
        std::string_view bytes = marked.substr(i, d.width);
        i += d.width;
        if (d.value == 1) {
            is_open = true;
            open = position;
        } else if (d.value == 2) {
            if (is_open && open < position) out.marks.push_back({open, position});
            is_open = false;
        } else if (d.value == '\t' || d.value == '\n' || d.value == '\r') {
            out.text += ' ';
            position += 1;
        } else {
            out.text += bytes;
            position += d.value > 0xFFFF ? 2 : 1;
        }
    }
    return out;
}

IndexResult<bool> with_reader(const std::function<IndexResult<void>(Connection&)>& step, const Timing& timing) {
    std::uint64_t generation = GENERATION().load();
    if (generation == 0) return false;
    std::lock_guard lock(READER().mutex);
    auto& open = READER().open;
    if (!open || open->first != generation) {
        open.reset();
        READER().pending.reset();
        READER().chats.clear();
        READER().chats_version.reset();
        struct stat st{};
        if (::stat(index_path().c_str(), &st) != 0) return false;
        // A FIFO in the files' place would hold the read for good: no index to read.
        if (not_regular_index_file()) return false;
        auto db = KF_TRY(Connection::open(index_path(), SQLITE_OPEN_READONLY));
        KF_TRY_VOID(db.busy_timeout(static_cast<int>(timing.reader_busy.count())));
        KF_TRY_VOID(db.exec("PRAGMA cache_size=-4000;"));
        open.emplace(generation, std::move(db));
    }
    KF_TRY_VOID(step(open->second));
    return true;
}

IndexResult<bool> with_reader(const std::function<IndexResult<void>(Connection&)>& step) { return with_reader(step, Timing{}); }

IndexResult<std::vector<std::pair<std::int64_t, ItemHit>>> collect_item_hits(Statement& items) {
    return collect_item_rows(items);
}

IndexResult<SearchResult> search(std::string_view query, std::uint64_t limit_chats, std::uint64_t per_chat,
                                 const std::optional<std::vector<ChatPair>>& only, std::uint64_t now_ms) {
    SearchResult result;
    std::optional<std::string> match = compile_query(query);
    // One read transaction for the whole search: its statements share one snapshot and
    // take the file's locks once.
    auto read = with_reader([&](Connection& db) -> IndexResult<void> {
        auto begin = KF_TRY(db.cached("BEGIN"));
        KF_TRY_VOID(begin->run());
        auto body = [&]() -> IndexResult<void> {
            auto version = KF_TRY(data_version(db));
            if (match) result.hits = KF_TRY(ranked(db, *match, limit_chats, per_chat, only, now_ms, version));
            result.pending_chats = KF_TRY(count_pending(db, version));
            return {};
        }();
        if (!body) {
            (void)db.exec("ROLLBACK");
            return body;
        }
        auto commit = db.cached("COMMIT");
        auto ended = commit ? (*commit)->run() : IndexResult<void>(std::unexpected(commit.error()));
        if (!ended) (void)db.exec("ROLLBACK");
        return ended;
    });
    if (!read) return std::unexpected(std::move(read).error());
    return result;
}

IndexResult<SearchResult> search(std::string_view query, std::uint64_t limit_chats, std::uint64_t per_chat,
                                 const std::optional<std::vector<ChatPair>>& only) {
    return search(query, limit_chats, per_chat, only, util::now_ms());
}

IndexResult<std::uint64_t> pending_chats() {
    std::uint64_t count = 0;
    auto read = with_reader([&](Connection& db) -> IndexResult<void> {
        auto version = KF_TRY(data_version(db));
        count = KF_TRY(count_pending(db, version));
        return {};
    });
    if (!read) return std::unexpected(std::move(read).error());
    return count;
}

core::json::Value status() {
    std::string path = index_path().string();
    core::json::Value out = core::json::Value::object();
    out["index_bytes"] = file_size_or_zero(path) + file_size_or_zero(path + "-wal");
    auto pending = pending_chats();
    out["pending_chats"] = pending ? *pending : std::uint64_t{0};
    return out;
}

void write_json(core::json::Writer& w, const ItemHit& hit) {
    w.begin_object();
    w.field("item_id", hit.item_id);
    w.field("ordinal", hit.ordinal);
    w.field("kind", hit.kind);
    w.field("at_ms", hit.at_ms);
    w.field("snippet", hit.snippet);
    w.key("marks");
    w.begin_array();
    for (const auto& m : hit.marks) {
        w.begin_array();
        w.unsigned_integer(m[0]);
        w.unsigned_integer(m[1]);
        w.end_array();
    }
    w.end_array();
    w.field("head", hit.head);
    w.end_object();
}

void write_json(core::json::Writer& w, const ChatHit& hit) {
    w.begin_object();
    w.field("host_id", hit.host_id);
    w.field("session_id", hit.session_id);
    w.field("title", hit.title);
    w.field("workspace_path", hit.workspace_path);
    w.field("agent_id", hit.agent_id);
    w.field("last_activity_ms", hit.last_activity_ms);
    w.field("archived", hit.archived);
    w.field("unlisted_ms", hit.unlisted_ms);
    w.field("items", hit.items);
    w.end_object();
}

void write_json(core::json::Writer& w, const SearchResult& result) {
    w.begin_object();
    w.field("hits", result.hits);
    w.field("pending_chats", result.pending_chats);
    w.end_object();
}

} // namespace history_index
