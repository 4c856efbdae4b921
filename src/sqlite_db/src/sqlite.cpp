// Connections, statements and their errors.
#include "sqlite_db/sqlite.hpp"

namespace sqlite_db {

// Turns failed SQLite calls into `Error` values and manages the lifetime of connections and
// prepared statements. A caller opens a connection, takes a statement from its cache, binds
// parameters, steps through the rows and reads columns from the current one. The error message
// lives in the connection, so it is copied right after the failing call, before another call can
// replace it. Statements are shared between the cache and their callers, and finalized when the
// last holder lets go.
Error Error::io(std::error_code code, std::string message) {
    Error e;
    e.kind = Kind::io;
    e.io_code = code;
    e.message = std::move(message);
    return e;
}

Error Error::database(int extended_code, std::string message) {
    Error e;
    e.kind = Kind::database;
    e.code = extended_code;
    e.message = std::move(message);
    return e;
}

namespace {

// With extended result codes on, `rc` is the extended code itself; the connection's
// message belongs to the call that just failed.
Error error_of(sqlite3* db, int rc) { return Error::database(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

} // namespace

Statement::~Statement() { sqlite3_finalize(m_stmt); }

// Both calls are needed: `sqlite3_reset` keeps the bindings, so a parameter the next user leaves
// out would otherwise carry an old value instead of NULL. The result of the reset is dropped
// because it only repeats the failure of the last step.
void Statement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

Result<void> Statement::check(int rc) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(error_of(m_db, rc));
}

Result<void> Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(m_stmt, index, value)); }
Result<void> Statement::bind(int index, double value) { return check(sqlite3_bind_double(m_stmt, index, value)); }
Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer need
    // not live until `step`.
    return check(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind_blob(int index, std::string_view bytes) {
    // A null pointer would bind NULL; a zero-length BLOB needs sqlite3_bind_zeroblob.
    if (bytes.empty()) return check(sqlite3_bind_zeroblob(m_stmt, index, 0));
    return check(sqlite3_bind_blob64(m_stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(m_stmt, index)); }

Result<bool> Statement::step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is taken before the reset, which is itself a call on the connection and could
    // change the message.
    Error e = error_of(m_db, rc);
    sqlite3_reset(m_stmt);
    return std::unexpected(std::move(e));
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return {};
    }
}

std::string Statement::column_text(int column) const {
    // The order matters: `sqlite3_column_text` may convert the value, and `sqlite3_column_bytes`
    // then gives the converted size. Using that size keeps zero bytes inside the text.
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    int size = sqlite3_column_bytes(m_stmt, column);
    // NULL and empty text both come out as an empty string; `is_null` tells them apart.
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string Statement::column_blob(int column) const {
    const void* bytes = sqlite3_column_blob(m_stmt, column);
    int size = sqlite3_column_bytes(m_stmt, column);
    if (!bytes) return {};
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite normally returns a handle even when opening fails. It holds the message and must
        // still be closed, in that order.
        Error e = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// The null left behind keeps the old object from closing the handle. Cached statements point to
// the SQLite handle, not to this object, so they stay valid after the move.
Connection::Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)), m_cache(std::move(other.m_cache)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Releasing the cache first finalizes the statements that no caller shares.
    m_cache.clear();
    // close_v2 waits for statements a caller may still hold before it lets go.
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

Error Connection::error(int rc) const { return error_of(m_db, rc); }

Result<void> Connection::busy_timeout(int milliseconds) {
    int rc = sqlite3_busy_timeout(m_db, milliseconds);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

Result<void> Connection::exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error e = error_of(m_db, rc);
    if (message) {
        // The message from `sqlite3_exec` is allocated by SQLite, so it is copied and then
        // released with `sqlite3_free`.
        e.message = message;
        sqlite3_free(message);
    }
    return std::unexpected(std::move(e));
}

// Finds a statement by its exact SQL text and moves a hit to the front. A hit is reset even if an
// earlier caller still holds it, so the same SQL must not be asked for again while its rows are
// being read.
Result<std::shared_ptr<Statement>> Connection::cached(std::string_view sql) {
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (it->first == sql) {
            m_cache.splice(m_cache.begin(), m_cache, it);
            m_cache.front().second->reset();
            return m_cache.front().second;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error(rc));
    }
    // Text with nothing but white space or comments prepares without an error and yields no
    // statement.
    if (!stmt) return std::unexpected(Error::database(SQLITE_MISUSE, "empty statement"));
    auto statement = std::make_shared<Statement>(stmt, m_db);
    m_cache.emplace_front(std::string(sql), statement);
    // The 17th entry pushes out the last one; a caller still holding that statement keeps it
    // alive.
    if (m_cache.size() > statement_cache_size) m_cache.pop_back();
    return statement;
}

} // namespace sqlite_db
