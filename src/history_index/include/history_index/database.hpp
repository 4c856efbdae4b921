// The index database "index.sqlite3" in the history directory: its schema, the writer's
// connection (opened, checked and, once, thrown away and built anew), the chat rows with
// their fold progress, the removal of one chat, and `GENERATION`, which tells readers that
// the files were opened or replaced.
#pragma once

#include "history/copy.hpp"
#include "history_index/sqlite.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace history_index {

// The schema, exactly as stored by a new database.
extern const std::string_view SCHEMA;
inline constexpr std::string_view schema_version = "1";

// `GENERATION`: 0 until the writer first opened the index; up by one for that open and for
// every deletion of the files.
std::atomic<std::uint64_t>& GENERATION();

// history_dir() / "index.sqlite3".
std::filesystem::path index_path();
// The first of the database and its "-wal" and "-shm" files that exists and is not a
// regular file (a FIFO, a device, a directory): SQLite would open it and could wait on it
// for good. None when there is none.
std::optional<std::filesystem::path> not_regular_index_file();

// The writer's connection: history directory made 0700, a missing file created empty with
// mode 0600, opened read-write with a 2-second busy timeout and the writer's pragmas, the
// schema created or its version checked ("index schema version differs"). A failure of the
// database steps (a database file or one of its companions that is not a regular file
// among them) is logged ("history index: building a new one"), the files deleted and
// everything tried once more.
[[nodiscard]] IndexResult<Connection> open_writer();
// Removes the database and its "-wal" and "-shm" files, ignoring failures, then raises
// GENERATION by one.
void delete_index();

struct ChatRow {
    std::int64_t id = 0;
    std::int64_t indexed_seq = 0;
    std::int64_t indexed_gz_len = 0;
    std::int64_t next_ordinal = 0;
    bool operator==(const ChatRow&) const = default;
};

// Inserts or updates the chat row of a copy (never replacing a title by none, never
// touching the progress columns) and reads back its progress. Runs inside the caller's
// transaction.
[[nodiscard]] IndexResult<ChatRow> upsert_chat(Connection& db, const history::State& state);
[[nodiscard]] IndexResult<void> save_progress(Connection& db, std::int64_t chat, std::int64_t indexed_seq,
                                              std::int64_t indexed_gz_len, std::int64_t next_ordinal);
// Removes one chat with its items and texts, in a transaction of its own; a chat the index
// never saw is no error and starts no transaction.
[[nodiscard]] IndexResult<void> forget(Connection& db, std::string_view host_id, std::string_view session_id);

// Runs "ROLLBACK", dropping its own failure.
void rollback(Connection& db);

} // namespace history_index
