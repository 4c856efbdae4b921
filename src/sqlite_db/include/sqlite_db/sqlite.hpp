// A thin layer over the SQLite C library shared by the program's databases: connections
// opened without SQLite's own mutex (each stays on one thread at a time, or behind its
// owner's lock), a cache of 16 prepared statements per connection, and `Error`, which
// keeps SQLite's primary and extended result codes so that callers can tell a damaged
// database from other failures.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace sqlite_db {

// The failure of a database operation: a file error, or an error of the SQLite library
// with its extended result code. Its text is the text of the error it carries.
struct Error {
    enum class Kind { io, database };
    Kind kind = Kind::io;
    std::error_code io_code;  // for Kind::io
    int code = 0;             // the extended result code, for Kind::database
    std::string message;

    static Error io(std::error_code code, std::string message);
    static Error database(int extended_code, std::string message);

    // SQLite's primary result code (the low byte), 0 for file errors.
    int primary() const { return kind == Kind::database ? (code & 0xff) : 0; }
    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

class Connection;

// One prepared statement. Parameters are bound by 1-based index; `step` answers true for
// a row and false when done.
class Statement {
public:
    Statement(sqlite3_stmt* stmt, sqlite3* db) : m_stmt(stmt), m_db(db) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Back to the start, bindings cleared.
    void reset();
    [[nodiscard]] Result<void> bind(int index, std::int64_t value);
    [[nodiscard]] Result<void> bind(int index, double value);
    [[nodiscard]] Result<void> bind(int index, std::string_view text);
    // Bytes bound as a BLOB (an empty run is a zero-length BLOB, not NULL).
    [[nodiscard]] Result<void> bind_blob(int index, std::string_view bytes);
    [[nodiscard]] Result<void> bind_null(int index);
    [[nodiscard]] Result<bool> step();
    // Steps until the statement is done, dropping any rows.
    [[nodiscard]] Result<void> run();

    int column_type(int column) const { return sqlite3_column_type(m_stmt, column); }
    bool is_null(int column) const { return column_type(column) == SQLITE_NULL; }
    std::int64_t column_int64(int column) const { return sqlite3_column_int64(m_stmt, column); }
    double column_double(int column) const { return sqlite3_column_double(m_stmt, column); }
    std::string column_text(int column) const;
    // The column's bytes, as text or BLOB alike.
    std::string column_blob(int column) const;
    int changes() const { return sqlite3_changes(m_db); }
    sqlite3_stmt* raw() const { return m_stmt; }

private:
    [[nodiscard]] Result<void> check(int rc);
    sqlite3_stmt* m_stmt;
    sqlite3* m_db;
};

class Connection {
public:
    // Opens a database file; `flags` are SQLite's open flags, to which
    // SQLITE_OPEN_NOMUTEX is always added. Extended result codes are switched on.
    [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    [[nodiscard]] Result<void> busy_timeout(int milliseconds);
    // Runs a batch of statements.
    [[nodiscard]] Result<void> exec(const std::string& sql);
    // A statement from the connection's cache (16 kept, least recently used dropped first),
    // reset and without bindings; prepared on first use.
    [[nodiscard]] Result<std::shared_ptr<Statement>> cached(std::string_view sql);
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }
    // The error SQLite reports for the connection's last call with the given result code.
    Error error(int rc) const;
    sqlite3* raw() const { return m_db; }

    static constexpr std::size_t statement_cache_size = 16;

private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    void close();
    sqlite3* m_db = nullptr;
    std::list<std::pair<std::string, std::shared_ptr<Statement>>> m_cache;  // most recent first
};

} // namespace sqlite_db
