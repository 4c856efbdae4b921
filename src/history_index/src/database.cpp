// The database file, the writer's opening, chat rows and forgetting a chat.
#include "history_index/database.hpp"

#include "history_index/timing.hpp"

#include "core/log.hpp"
#include "core/result.hpp"
#include "gw_fs/write_atomic.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace history_index {

namespace {

// Opens the index for writing and keeps its chat rows. open_writer makes a pass over directory,
// file, connection settings and schema; if that fails for a reason other than a file step, it
// deletes the files and makes one more pass. upsert_chat refreshes a chat's row from the copy's
// state and returns its resume point, which save_progress later moves on. Those two leave the
// transaction to their caller, while forget runs its own and so can't be called inside one.
constexpr std::string_view log_target = "history_index";

// Steps 3 to 7 of one pass: open, settings, schema or its version.
IndexResult<Connection> open_and_check(const std::filesystem::path& path) {
    auto db = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    if (!db) return db;
    KF_TRY_VOID(db->busy_timeout(static_cast<int>(Timing{}.writer_busy.count())));
    // SQLite holds foreign_keys per connection; without it the ON DELETE CASCADE clauses do
    // nothing and forget would leave item and open_item rows behind. A negative cache_size counts
    // KiB, so -8000 allows about 8 MB.
    KF_TRY_VOID(db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-8000;"));
    auto count = KF_TRY(db->cached("SELECT count(*) FROM sqlite_master WHERE name = 'meta'"));
    bool has_row = KF_TRY(count->step());
    std::int64_t tables = has_row ? count->column_int64(0) : 0;
    count->reset();
    // A new or empty file has no meta table. Tables and version row go in as one transaction, so a
    // failed creation leaves no half-made schema for the next opening to find.
    if (tables < 1) {
        std::string batch = "BEGIN; ";
        batch += SCHEMA;
        batch += " INSERT INTO meta(k, v) VALUES ('schema_version', '";
        batch += schema_version;
        batch += "'); COMMIT;";
        if (auto created = db->exec(batch); !created) {
            rollback(*db);
            return std::unexpected(std::move(created).error());
        }
        return db;
    }
    auto version = KF_TRY(db->cached("SELECT v FROM meta WHERE k = 'schema_version'"));
    bool row = KF_TRY(version->step());
    bool matches = row && version->column_type(0) == SQLITE_TEXT && version->column_text(0) == schema_version;
    version->reset();
    // is_file_step_failure recognises this error by its exact message, so the two strings must
    // change together; otherwise a version change would end the opening instead of rebuilding the
    // index.
    if (!matches) return std::unexpected(IndexError::io(std::make_error_code(std::errc::invalid_argument), "index schema version differs"));
    return db;
}

IndexResult<Connection> open_pass() {
    std::filesystem::path path = index_path();
    if (auto made = history::create_private_dirs(path.parent_path()); !made)
        return std::unexpected(index_error(made.error()));
    // SQLite opens what it finds: a FIFO there would hold its first read for good. Such a
    // file is no index, and the writer builds a new one in its place.
    if (auto odd = not_regular_index_file(); odd)
        return std::unexpected(IndexError::database(SQLITE_NOTADB, odd->string() + " is not a regular file"));
    struct stat st{};
    // Making the file here settles its mode before SQLite writes to it, and SQLite gives the -wal
    // and -shm files the mode of the main file. An empty file reads as a database without tables,
    // so open_and_check goes on to create the schema.
    if (::stat(path.c_str(), &st) != 0) {
        auto written = gw_fs::write_atomic(path, std::string_view(), std::nullopt, gw_fs::Durability::durable);
        if (!written) return std::unexpected(index_error(written.error()));
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(index_error(history::last_os_error()));
        if ((st.st_mode & 0777) != 0600)
            return std::unexpected(IndexError::io(std::make_error_code(std::errc::permission_denied),
                                                  path.string() + " did not retain mode 0600"));
    }
    return open_and_check(path);
}

// The failures of open_pass that come before the database is touched end the opening at
// once; those are the file errors other than the schema version.
bool is_file_step_failure(const IndexError& e) {
    return e.kind == IndexError::Kind::io && e.message != "index schema version differs";
}

} // namespace

// An existing file is accepted by its version alone, so a change to these tables needs a new
// schema_version. A text in item_fts is tied to its item only by sharing its rowid; no foreign key
// covers it, so texts must be deleted explicitly, before the item rows that name them. With '_' as
// a token character, read_buffer is one word, and prefix='2 3' adds indexes for prefixes of two
// and three characters.
const std::string_view SCHEMA = R"(
CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE chat (
  id INTEGER PRIMARY KEY,
  host_id TEXT NOT NULL, session_id TEXT NOT NULL,
  title TEXT, workspace_path TEXT, agent_id TEXT,
  last_activity_ms INTEGER, archived INTEGER, unlisted_ms INTEGER,
  copy_seq INTEGER NOT NULL DEFAULT 0,       -- the copy's last_seq
  indexed_seq INTEGER NOT NULL DEFAULT 0,    -- events folded so far
  indexed_gz_len INTEGER NOT NULL DEFAULT 0, -- resume point in events.jsonl.gz
  next_ordinal INTEGER NOT NULL DEFAULT 0,   -- items seen so far, in first-seen order
  UNIQUE(host_id, session_id)
);
CREATE TABLE item (
  rowid INTEGER PRIMARY KEY,
  chat INTEGER NOT NULL REFERENCES chat(id) ON DELETE CASCADE,
  item_id TEXT NOT NULL, ordinal INTEGER, kind TEXT, at_ms INTEGER,
  UNIQUE(chat, item_id)
);
-- Items started and not yet completed, holding the position they were
-- first seen at; an item that completes unindexed leaves no row.
CREATE TABLE open_item (
  chat INTEGER NOT NULL REFERENCES chat(id) ON DELETE CASCADE,
  item_id TEXT NOT NULL, ordinal INTEGER NOT NULL,
  PRIMARY KEY(chat, item_id)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE item_fts USING fts5(
  text, tokenize="unicode61 remove_diacritics 2 tokenchars '_'", prefix='2 3'
);
)";

std::atomic<std::uint64_t>& GENERATION() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

std::filesystem::path index_path() { return history::history_dir() / "index.sqlite3"; }

// A missing file passes, since stat fails on it, and a symbolic link is judged by its target.
std::optional<std::filesystem::path> not_regular_index_file() {
    const std::string path = index_path().string();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string file = path + suffix;
        struct stat st{};
        if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::filesystem::path(file);
    }
    return std::nullopt;
}

// The error of the second pass is returned as it is. A rebuild loses only derived rows: in the new
// database each chat starts with indexed_gz_len 0, so index_chat folds its copy again from the
// first byte.
IndexResult<Connection> open_writer() {
    auto first = open_pass();
    if (first || is_file_step_failure(first.error())) return first;
    core::log::info(log_target, "history index: building a new one", {{"err", first.error().text()}});
    delete_index();
    return open_pass();
}

// The side files go too, because a -wal left behind could be taken for part of the new database.
// The generation rises last, so whoever sees the new number looks at the path after the removal.
void delete_index() {
    std::filesystem::path path = index_path();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path.string() + suffix).c_str());
    GENERATION().fetch_add(1);
}

// The result is dropped because SQLite may already have ended the transaction after an error, and
// ROLLBACK then fails with nothing left to undo.
void rollback(Connection& db) { (void)db.exec("ROLLBACK"); }

// The progress columns are left out of the upsert: a new row gets their default 0 and an existing
// one keeps its values, which lets a fold resume where the last one stopped.
IndexResult<ChatRow> upsert_chat(Connection& db, const history::State& state) {
    const core::json::Value& meta = state.meta;
    auto member = [&](const char* key) -> const core::json::Value* {
        if (!meta.is_object()) return nullptr;
        auto it = meta.find(key);
        return it == meta.end() ? nullptr : &*it;
    };
    auto text_member = [&](const core::json::Value* v) -> std::optional<std::string> {
        if (v && v->is_string()) return v->get<std::string>();
        return std::nullopt;
    };
    std::optional<std::string> title = text_member(member("title"));
    std::optional<std::string> workspace = text_member(member("workspace_path"));
    std::optional<std::string> agent;
    if (const auto* info = member("agent_info"); info && info->is_object()) {
        if (auto it = info->find("id"); it != info->end() && it->is_string()) agent = it->get<std::string>();
    }
    // The sync time stands unless the metadata holds a non-negative integer that fits a signed
    // 64-bit column; -5 and 9223372036854775808 both leave it in place.
    std::int64_t last_activity = static_cast<std::int64_t>(state.synced_at_ms);
    if (const auto* v = member("last_activity_ms"); v && v->is_number_integer()) {
        if (v->is_number_unsigned() ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : v->get<std::int64_t>() >= 0)
            last_activity = v->get<std::int64_t>();
    }
    bool archived = false;
    if (const auto* v = member("archived"); v && v->is_boolean()) archived = v->get<bool>();

    // Only the title survives being absent: a chat titled "Build" keeps that name when the new
    // state has none, while a missing workspace, agent or unlisted time overwrites the old value
    // with NULL.
    auto upsert = KF_TRY(db.cached(R"(INSERT INTO chat(host_id, session_id, title, workspace_path, agent_id, last_activity_ms, archived,
                          unlisted_ms, copy_seq)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
         ON CONFLICT(host_id, session_id) DO UPDATE SET
           title = COALESCE(excluded.title, chat.title), workspace_path = excluded.workspace_path,
           agent_id = excluded.agent_id, last_activity_ms = excluded.last_activity_ms,
           archived = excluded.archived, unlisted_ms = excluded.unlisted_ms, copy_seq = excluded.copy_seq)"));
    auto bind_text = [&](int i, const std::optional<std::string>& v) { return v ? upsert->bind(i, *v) : upsert->bind_null(i); };
    KF_TRY_VOID(upsert->bind(1, state.host_id));
    KF_TRY_VOID(upsert->bind(2, state.session_id));
    KF_TRY_VOID(bind_text(3, title));
    KF_TRY_VOID(bind_text(4, workspace));
    KF_TRY_VOID(bind_text(5, agent));
    KF_TRY_VOID(upsert->bind(6, last_activity));
    KF_TRY_VOID(upsert->bind(7, std::int64_t(archived ? 1 : 0)));
    if (state.unlisted_ms)
        KF_TRY_VOID(upsert->bind(8, static_cast<std::int64_t>(*state.unlisted_ms)));
    else
        KF_TRY_VOID(upsert->bind_null(8));
    KF_TRY_VOID(upsert->bind(9, static_cast<std::int64_t>(state.last_seq)));
    KF_TRY_VOID(upsert->run());

    auto select = KF_TRY(db.cached("SELECT id, indexed_seq, indexed_gz_len, next_ordinal FROM chat WHERE host_id = ?1 AND session_id = ?2"));
    KF_TRY_VOID(select->bind(1, state.host_id));
    KF_TRY_VOID(select->bind(2, state.session_id));
    bool row = KF_TRY(select->step());
    if (!row) return std::unexpected(IndexError::database(SQLITE_NOTFOUND, "the chat row is missing after its upsert"));
    ChatRow out{select->column_int64(0), select->column_int64(1), select->column_int64(2), select->column_int64(3)};
    select->reset();
    return out;
}

// The three values describe one point in the copy and belong in the same transaction as the rows
// folded up to it; committed apart, a crash between the two could skip events or fold them twice.
IndexResult<void> save_progress(Connection& db, std::int64_t chat, std::int64_t indexed_seq, std::int64_t indexed_gz_len,
                                std::int64_t next_ordinal) {
    auto st = KF_TRY(db.cached("UPDATE chat SET indexed_seq = ?2, indexed_gz_len = ?3, next_ordinal = ?4 WHERE id = ?1"));
    KF_TRY_VOID(st->bind(1, chat));
    KF_TRY_VOID(st->bind(2, indexed_seq));
    KF_TRY_VOID(st->bind(3, indexed_gz_len));
    KF_TRY_VOID(st->bind(4, next_ordinal));
    return st->run();
}

IndexResult<void> forget(Connection& db, std::string_view host_id, std::string_view session_id) {
    auto select = KF_TRY(db.cached("SELECT id FROM chat WHERE host_id = ?1 AND session_id = ?2"));
    KF_TRY_VOID(select->bind(1, host_id));
    KF_TRY_VOID(select->bind(2, session_id));
    bool row = KF_TRY(select->step());
    if (!row) return {};
    std::int64_t id = select->column_int64(0);
    select->reset();
    KF_TRY_VOID(db.exec("BEGIN"));
    // KF_TRY leaves only this lambda on an error, so a failed delete still reaches the rollback
    // below.
    auto removal = [&]() -> IndexResult<void> {
        // The texts go first, while the item rows that list their rowids still exist; deleting the
        // chat then removes its item and open_item rows through the cascade.
        auto texts = KF_TRY(db.cached("DELETE FROM item_fts WHERE rowid IN (SELECT rowid FROM item WHERE chat = ?1)"));
        KF_TRY_VOID(texts->bind(1, id));
        KF_TRY_VOID(texts->run());
        auto chat = KF_TRY(db.cached("DELETE FROM chat WHERE id = ?1"));
        KF_TRY_VOID(chat->bind(1, id));
        return chat->run();
    }();
    if (!removal) {
        rollback(db);
        return removal;
    }
    return db.exec("COMMIT");
}

} // namespace history_index
