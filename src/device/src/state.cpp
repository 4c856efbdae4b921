// The device store's operations over its one connection.
#include "device/state.hpp"

#include <core/json_write.hpp>
#include <gw_fs/private_dirs.hpp>
#include <util/util.hpp>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace device {

namespace state {

// Keeps trust, enablement, grants, clipboard permission, plugin storage and operation receipts in
// one SQLite database. Opening it creates the tables, mints a device id on first use and prunes
// old receipts. Public operations on the database take m_mutex, since they share one connection
// and its cached statements. Grants and clipboard permission belong to a package digest, so
// accepting a new digest in trust or set_trusted deletes those of other digests. Storage writes go
// through a transaction with a revision check, and settle_interrupted rewrites receipts still
// marked as running.
std::string err(std::string_view message) { return "device state: " + std::string(message); }

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t system_now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace state

namespace {

using sqlite_db::Statement;
using state::err;
using state::Result;

// Run on every open, and IF NOT EXISTS leaves existing tables as they are. A column added to this
// text therefore doesn't reach a database that already has the table. The grants key spans all the
// columns a grant is matched on, so one command can have separate rows for several digests.
constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS trust (plugin_id TEXT PRIMARY KEY, digest TEXT NOT NULL, items TEXT NOT NULL, "
    "trusted_at_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS enablement (plugin_id TEXT PRIMARY KEY, enabled INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS grants (plugin_id TEXT NOT NULL, gateway TEXT NOT NULL, workspace TEXT NOT NULL, "
    "command TEXT NOT NULL, digest TEXT NOT NULL, device TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (plugin_id, gateway, workspace, command, digest, device));"
    "CREATE TABLE IF NOT EXISTS clipboard (plugin_id TEXT PRIMARY KEY, digest TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS kv (plugin_id TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, "
    "revision INTEGER NOT NULL, PRIMARY KEY (plugin_id, key));"
    "CREATE TABLE IF NOT EXISTS receipts (plugin_id TEXT NOT NULL, operation_id TEXT NOT NULL, receipt TEXT NOT NULL, "
    "created_at_ms INTEGER NOT NULL, PRIMARY KEY (plugin_id, operation_id));";

constexpr std::string_view SETTLED_MESSAGE = "the app quit while this ran; whether it finished is unknown";

std::string db_err(const sqlite_db::Error& e) { return err(e.message); }

// A value to bind: text, an integer or a BLOB.
struct Blob {
    // A type of its own because a plain string_view is bound as text, and kv_get accepts only BLOB
    // values.
    std::string_view bytes;
};
using Param = std::variant<std::string_view, std::int64_t, Blob>;

// The cached statement with its parameters bound in order (?1, ?2, ...).
Result<std::shared_ptr<Statement>> prepare(sqlite_db::Connection& db, std::string_view sql,
                                           std::initializer_list<Param> params) {
    // The statement is shared through the connection's cache, so whoever steps it should reset it
    // when done. In SQLite a query left in the middle of its rows keeps its read open.
    auto stmt = db.cached(sql);
    if (!stmt) return std::unexpected(db_err(stmt.error()));
    // SQLite numbers its parameters from 1.
    int index = 1;
    for (const Param& p : params) {
        sqlite_db::Result<void> bound;
        if (const auto* text = std::get_if<std::string_view>(&p))
            bound = (*stmt)->bind(index, *text);
        else if (const auto* n = std::get_if<std::int64_t>(&p))
            bound = (*stmt)->bind(index, *n);
        else
            bound = (*stmt)->bind_blob(index, std::get<Blob>(p).bytes);
        if (!bound) return std::unexpected(db_err(bound.error()));
        ++index;
    }
    return std::move(*stmt);
}

// Runs a statement that returns no rows worth reading.
Result<void> execute(sqlite_db::Connection& db, std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = prepare(db, sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    // The result is held while the statement is reset, so a failed run leaves it ready for reuse
    // as well.
    auto ran = (*stmt)->run();
    (*stmt)->reset();
    if (!ran) return std::unexpected(db_err(ran.error()));
    return {};
}

// Whether a query gives at least one row.
Result<bool> exists(sqlite_db::Connection& db, std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = prepare(db, sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    // One step is enough, as only the presence of a row matters.
    auto row = (*stmt)->step();
    (*stmt)->reset();
    if (!row) return std::unexpected(db_err(row.error()));
    return *row;
}

// An empty string means the value could not be written, since valid JSON text is never empty.
// settle_interrupted relies on this to skip such a receipt.
std::string compact(const nlohmann::ordered_json& value) {
    core::json::Writer w;
    w.value(value);
    auto text = std::move(w).finish();
    return text ? *text : std::string();
}

Result<std::string> compact_lines(const std::vector<std::string>& lines) {
    core::json::Writer w;
    core::json::write(w, lines);
    auto text = std::move(w).finish();
    if (!text) return std::unexpected(err(text.error().text()));
    return std::move(*text);
}

// The stored consent list; anything that is not an array of strings reads as empty.
std::vector<std::string> stored_lines(std::string_view items) {
    auto parsed = core::json::parse(items);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& item : *parsed) {
        // One odd item discards the whole list: ["a", 1] reads as empty. Unless the digest is
        // unchanged, trust then asks for each line again rather than rely on a partly read
        // consent.
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Loops because getrandom may give fewer bytes than asked or be interrupted. Unlike
// prompts::new_id it returns other failures, so open can report them.
Result<std::string> mint_device_id() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(err(std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(n);
    }
    return "dev-" + util::hex(std::span<const std::uint8_t>(bytes));
}

// Leaves rows of the given digest alone. The caller must already hold m_mutex, as trust and
// set_trusted do; the mutex isn't taken here.
Result<void> delete_other_digests(sqlite_db::Connection& db, std::string_view plugin_id, std::string_view digest) {
    if (auto r = execute(db, "DELETE FROM grants WHERE plugin_id = ?1 AND digest <> ?2", {plugin_id, digest}); !r) return r;
    return execute(db, "DELETE FROM clipboard WHERE plugin_id = ?1 AND digest <> ?2", {plugin_id, digest});
}

} // namespace

Result<std::unique_ptr<DeviceState>> DeviceState::open(const std::filesystem::path& dir, state::Clock clock) {
    // SQLite can create the database file but not the directories above it, so this comes first.
    if (auto made = gw_fs::create_private_dirs(dir); !made) return std::unexpected(err(made.error().message));
    auto opened = sqlite_db::Connection::open(dir / std::string(state::FILE_NAME),
                                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    if (!opened) return std::unexpected(db_err(opened.error()));
    sqlite_db::Connection db = std::move(*opened);
    // Set before the first SQL, so that creating the tables already waits for another connection's
    // lock instead of failing at once.
    if (auto r = db.busy_timeout(state::BUSY_TIMEOUT_MS); !r) return std::unexpected(db_err(r.error()));
    if (auto r = db.exec(std::string(SCHEMA)); !r) return std::unexpected(db_err(r.error()));

    std::string device_id;
    {
        auto stmt = prepare(db, "SELECT value FROM meta WHERE key = 'device_id'", {});
        if (!stmt) return std::unexpected(stmt.error());
        auto row = (*stmt)->step();
        if (!row) return std::unexpected(db_err(row.error()));
        if (*row) device_id = (*stmt)->column_text(0);
        // Copied out before the reset, after which the row can no longer be read.
        bool found = *row;
        (*stmt)->reset();
        if (!found) {
            auto minted = mint_device_id();
            if (!minted) return std::unexpected(minted.error());
            device_id = std::move(*minted);
            // The id has to be saved, because grants are stored and matched with it. If this row
            // were lost, the next open would mint a new id and the old grants would no longer
            // match.
            if (auto r = execute(db, "INSERT INTO meta (key, value) VALUES ('device_id', ?1)", {std::string_view(device_id)}); !r)
                return std::unexpected(r.error());
        }
    }

    std::int64_t now = clock ? clock() : state::system_now_ms();
    // The comparison is strict: with a lifetime of 1000 ms and a time of 5000, a receipt from 3999
    // goes and one from 4000 stays.
    if (auto r = execute(db, "DELETE FROM receipts WHERE created_at_ms < ?1", {now - state::RECEIPT_LIFETIME_MS}); !r)
        return std::unexpected(r.error());
    return std::unique_ptr<DeviceState>(new DeviceState(std::move(db), std::move(device_id), std::move(clock)));
}

std::int64_t DeviceState::now_ms() const {
    std::int64_t now = m_clock ? m_clock() : state::system_now_ms();
    return now < 0 ? 0 : now;
}

// Can't tell an operation still running in this process from one cut off earlier, so it has to run
// before new work writes its receipts. Failures are skipped without a report, and what could not
// be changed stays as it was.
void DeviceState::settle_interrupted() {
    std::lock_guard lock(m_mutex);
    struct Row {
        std::string plugin_id, operation_id, receipt;
    };
    // The rows are read in full first, so no UPDATE touches the table while the SELECT is still
    // walking it.
    std::vector<Row> rows;
    {
        auto stmt = prepare(m_connection, "SELECT plugin_id, operation_id, receipt FROM receipts", {});
        if (!stmt) return;
        for (;;) {
            auto row = (*stmt)->step();
            // An error ends the reading just as the last row does, and the rows read until then
            // are still settled.
            if (!row || !*row) break;
            bool texts = true;
            // SQLite types belong to values, not columns, so a TEXT column can still hold a BLOB.
            for (int c = 0; c < 3; ++c) texts = texts && (*stmt)->column_type(c) == SQLITE_TEXT;
            if (!texts) continue;
            rows.push_back({(*stmt)->column_text(0), (*stmt)->column_text(1), (*stmt)->column_text(2)});
        }
        (*stmt)->reset();
    }
    for (const Row& row : rows) {
        // With exceptions turned off, broken JSON gives a discarded value, and that receipt is
        // left alone.
        auto receipt = nlohmann::ordered_json::parse(row.receipt, nullptr, false);
        if (receipt.is_discarded() || !receipt.is_object()) continue;
        auto status = receipt.find("status");
        if (status == receipt.end() || !status->is_string() || status->get<std::string>() != "running") continue;
        *status = "unknown";
        // Replaces any error the receipt already carried. The row's created_at_ms isn't changed by
        // the update below, so its lifetime still counts from when it was stored.
        receipt["error"] = nlohmann::ordered_json{{"code", "Unavailable"}, {"message", SETTLED_MESSAGE}, {"retryable", false}};
        std::string text = compact(receipt);
        if (text.empty()) continue;
        (void)execute(m_connection, "UPDATE receipts SET receipt = ?3 WHERE plugin_id = ?1 AND operation_id = ?2",
                      {std::string_view(row.plugin_id), std::string_view(row.operation_id), std::string_view(text)});
    }
}

// Decides by digest first and by consent list second. With consent to [a, b], a new digest that
// discloses [a, b] is trusted, while [a, b, c] needs consent to c only. A list that only lost a
// line, such as [a], also gives Needed, but with no lines in it, so callers must go by the type
// and not by whether the list is empty.
Result<state::Trust> DeviceState::trust(std::string_view plugin_id, std::string_view digest,
                                        const std::vector<std::string>& lines) {
    std::lock_guard lock(m_mutex);
    std::string stored_digest, items;
    {
        auto stmt = prepare(m_connection, "SELECT digest, items FROM trust WHERE plugin_id = ?1", {plugin_id});
        if (!stmt) return std::unexpected(stmt.error());
        auto row = (*stmt)->step();
        if (!row) return std::unexpected(db_err(row.error()));
        if (!*row) {
            (*stmt)->reset();
            // Nothing was consented to yet, so the full list is needed.
            return state::Needed{lines};
        }
        stored_digest = (*stmt)->column_text(0);
        items = (*stmt)->column_text(1);
        (*stmt)->reset();
    }
    // For a digest already on record the given lines aren't compared at all.
    if (stored_digest == digest) return state::Trusted{};
    std::vector<std::string> consented = stored_lines(items);
    // The same disclosures under a new digest carry the trust over without asking, and
    // trusted_at_ms keeps its old value. Grants and clipboard permission don't carry over: rows of
    // other digests are deleted.
    if (consented == lines) {
        if (auto r = execute(m_connection, "UPDATE trust SET digest = ?2 WHERE plugin_id = ?1", {plugin_id, digest}); !r)
            return std::unexpected(r.error());
        if (auto r = delete_other_digests(m_connection, plugin_id, digest); !r) return std::unexpected(r.error());
        return state::Trusted{};
    }
    state::Needed needed;
    for (const auto& line : lines)
        if (std::find(consented.begin(), consented.end(), line) == consented.end()) needed.lines.push_back(line);
    return needed;
}

// Stores the complete list, not just the newly accepted lines, because trust compares the whole
// list next time. Passing only the lines from Needed would lose the earlier consent.
Result<void> DeviceState::set_trusted(std::string_view plugin_id, std::string_view digest,
                                      const std::vector<std::string>& lines) {
    auto items = compact_lines(lines);
    if (!items) return std::unexpected(items.error());
    std::lock_guard lock(m_mutex);
    if (auto r = execute(m_connection,
                         "INSERT INTO trust (plugin_id, digest, items, trusted_at_ms) VALUES (?1, ?2, ?3, ?4) "
                         "ON CONFLICT(plugin_id) DO UPDATE SET digest = excluded.digest, items = excluded.items, "
                         "trusted_at_ms = excluded.trusted_at_ms",
                         {plugin_id, digest, std::string_view(*items), now_ms()});
        !r)
        return r;
    // Grants already made for this same digest survive a repeated call.
    return delete_other_digests(m_connection, plugin_id, digest);
}

// Enablement, stored values and receipts stay. Trust is deleted first, so if a later delete fails
// the plugin is already untrusted.
Result<void> DeviceState::untrust(std::string_view plugin_id) {
    std::lock_guard lock(m_mutex);
    if (auto r = execute(m_connection, "DELETE FROM trust WHERE plugin_id = ?1", {plugin_id}); !r) return r;
    if (auto r = execute(m_connection, "DELETE FROM grants WHERE plugin_id = ?1", {plugin_id}); !r) return r;
    return execute(m_connection, "DELETE FROM clipboard WHERE plugin_id = ?1", {plugin_id});
}

// None stands both for a plugin that isn't trusted and for a failed read.
std::optional<std::string> DeviceState::trusted_digest(std::string_view plugin_id) {
    std::lock_guard lock(m_mutex);
    auto stmt = prepare(m_connection, "SELECT digest FROM trust WHERE plugin_id = ?1", {plugin_id});
    if (!stmt) return std::nullopt;
    auto row = (*stmt)->step();
    std::optional<std::string> out;
    if (row && *row) out = (*stmt)->column_text(0);
    (*stmt)->reset();
    return out;
}

Result<bool> DeviceState::enabled_checked(std::string_view plugin_id) {
    std::lock_guard lock(m_mutex);
    auto stmt = prepare(m_connection, "SELECT enabled FROM enablement WHERE plugin_id = ?1", {plugin_id});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(db_err(row.error()));
    // A plugin without a row counts as enabled, so rows exist only for plugins that set_enabled
    // was called for.
    bool enabled = !*row || (*stmt)->column_int64(0) != 0;
    (*stmt)->reset();
    return enabled;
}

// A failed read gives the same answer as a missing row; enabled_checked reports the failure
// instead. That call takes m_mutex, so this one must not be made with it held.
bool DeviceState::enabled(std::string_view plugin_id) {
    auto checked = enabled_checked(plugin_id);
    return checked ? *checked : true;
}

Result<void> DeviceState::set_enabled(std::string_view plugin_id, bool enabled) {
    std::lock_guard lock(m_mutex);
    return execute(m_connection,
                   "INSERT INTO enablement (plugin_id, enabled) VALUES (?1, ?2) "
                   "ON CONFLICT(plugin_id) DO UPDATE SET enabled = excluded.enabled",
                   {plugin_id, std::int64_t{enabled ? 1 : 0}});
}

// Lists the plugin's grants for whatever digest or device they were made, so an entry here need
// not satisfy grant_matches.
std::vector<nlohmann::ordered_json> DeviceState::grants(std::string_view plugin_id) {
    std::lock_guard lock(m_mutex);
    std::vector<nlohmann::ordered_json> out;
    auto stmt = prepare(m_connection, "SELECT gateway, workspace, command, created_at_ms FROM grants WHERE plugin_id = ?1",
                        {plugin_id});
    if (!stmt) return out;
    for (;;) {
        auto row = (*stmt)->step();
        if (!row) {
            // Drops the rows read so far, so the caller gets a complete list or an empty one. An
            // empty list can therefore also mean a failed read.
            out.clear();
            break;
        }
        if (!*row) break;
        out.push_back(nlohmann::ordered_json{{"gateway", (*stmt)->column_text(0)},
                                             {"workspace", (*stmt)->column_text(1)},
                                             {"command", (*stmt)->column_text(2)},
                                             {"createdAtMs", (*stmt)->column_int64(3)}});
    }
    (*stmt)->reset();
    return out;
}

// Repeating the same grant replaces its row and renews its time. The same command under another
// digest is a different key and gets a row of its own.
Result<void> DeviceState::grant_add(std::string_view plugin_id, std::string_view gateway, std::string_view workspace,
                                    std::string_view command, std::string_view digest) {
    std::lock_guard lock(m_mutex);
    return execute(m_connection,
                   "INSERT OR REPLACE INTO grants (plugin_id, gateway, workspace, command, digest, device, created_at_ms) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   {plugin_id, gateway, workspace, command, digest, std::string_view(m_device_id), now_ms()});
}

// All six columns must be equal, so a changed package digest or a new device id needs a fresh
// grant. A failed query counts as no grant.
bool DeviceState::grant_matches(std::string_view plugin_id, std::string_view gateway, std::string_view workspace,
                                std::string_view command, std::string_view digest) {
    std::lock_guard lock(m_mutex);
    auto found = exists(m_connection,
                        "SELECT 1 FROM grants WHERE plugin_id = ?1 AND gateway = ?2 AND workspace = ?3 AND command = ?4 "
                        "AND digest = ?5 AND device = ?6",
                        {plugin_id, gateway, workspace, command, digest, std::string_view(m_device_id)});
    return found && *found;
}

// Takes the clipboard permission along with the grants but leaves the plugin trusted.
Result<void> DeviceState::grants_clear(std::string_view plugin_id) {
    std::lock_guard lock(m_mutex);
    if (auto r = execute(m_connection, "DELETE FROM grants WHERE plugin_id = ?1", {plugin_id}); !r) return r;
    return execute(m_connection, "DELETE FROM clipboard WHERE plugin_id = ?1", {plugin_id});
}

// The table holds one row per plugin, so allowing digest d2 replaces d1, and clipboard_allowed
// then refuses d1.
Result<void> DeviceState::allow_clipboard(std::string_view plugin_id, std::string_view digest) {
    std::lock_guard lock(m_mutex);
    return execute(m_connection, "INSERT OR REPLACE INTO clipboard (plugin_id, digest) VALUES (?1, ?2)", {plugin_id, digest});
}

bool DeviceState::clipboard_allowed(std::string_view plugin_id, std::string_view digest) {
    std::lock_guard lock(m_mutex);
    auto found = exists(m_connection, "SELECT 1 FROM clipboard WHERE plugin_id = ?1 AND digest = ?2", {plugin_id, digest});
    return found && *found;
}

// Copies the bytes out under the lock and parses them after releasing it, so a large value doesn't
// hold up other calls. A missing key is an empty optional and not an error.
Result<std::optional<state::KvEntry>> DeviceState::kv_get(std::string_view plugin_id, std::string_view key) {
    std::string bytes;
    std::int64_t revision = 0;
    {
        std::lock_guard lock(m_mutex);
        auto stmt = prepare(m_connection, "SELECT value, revision FROM kv WHERE plugin_id = ?1 AND key = ?2", {plugin_id, key});
        if (!stmt) return std::unexpected(stmt.error());
        auto row = (*stmt)->step();
        if (!row) return std::unexpected(db_err(row.error()));
        if (!*row) {
            (*stmt)->reset();
            return std::optional<state::KvEntry>{};
        }
        if ((*stmt)->column_type(0) != SQLITE_BLOB) {
            (*stmt)->reset();
            return std::unexpected(err("the stored value is not a BLOB"));
        }
        bytes = (*stmt)->column_blob(0);
        revision = (*stmt)->column_int64(1);
        (*stmt)->reset();
    }
    auto value = core::json::parse(bytes);
    if (!value) return std::unexpected(err(value.error().text()));
    // A negative revision reads as 0 here and in kv_write_locked, so both report the same number.
    return state::KvEntry{std::move(*value), revision < 0 ? 0 : static_cast<std::uint64_t>(revision)};
}

// No value deletes the entry, while a JSON null is a value and is stored as one. The key limit
// counts bytes, so a key with non-ASCII letters reaches it with fewer characters.
Result<state::KvWrite> DeviceState::kv_set(std::string_view plugin_id, std::string_view key,
                                           const std::optional<core::json::Value>& value,
                                           std::optional<std::uint64_t> expected_revision) {
    if (key.empty() || key.size() > state::KV_KEY_MAX_BYTES) return std::unexpected(std::string("a storage key is 1-256 bytes"));
    std::lock_guard lock(m_mutex);
    // Reading the revision, adding up the sizes and writing share one transaction, so the entry
    // can't change between the check and the write.
    if (auto r = execute(m_connection, "BEGIN DEFERRED", {}); !r) return std::unexpected(r.error());
    auto written = kv_write_locked(plugin_id, key, value, expected_revision);
    // Every path that did not commit ends the transaction, so the entry stays as it was.
    if (!written || std::holds_alternative<state::Conflict>(*written)) (void)m_connection.exec("ROLLBACK");
    return written;
}

// Expects m_mutex to be held and a transaction to be open. It commits on success only; after an
// error or a Conflict the transaction is still open, and kv_set rolls it back.
Result<state::KvWrite> DeviceState::kv_write_locked(std::string_view plugin_id, std::string_view key,
                                                    const std::optional<core::json::Value>& value,
                                                    std::optional<std::uint64_t> expected_revision) {
    // Stays 0 when there is no entry, and the revision check below uses that.
    std::uint64_t current = 0;
    {
        auto stmt = prepare(m_connection, "SELECT revision FROM kv WHERE plugin_id = ?1 AND key = ?2", {plugin_id, key});
        if (!stmt) return std::unexpected(stmt.error());
        auto row = (*stmt)->step();
        if (!row) return std::unexpected(db_err(row.error()));
        if (*row) {
            std::int64_t r = (*stmt)->column_int64(0);
            current = r < 0 ? 0 : static_cast<std::uint64_t>(r);
        }
        (*stmt)->reset();
    }
    // An expected revision of 0 means the key must not exist yet. For an entry at revision 3,
    // expecting 2 gives Conflict{3}, so the caller learns the current number. Without an expected
    // revision the write goes ahead whatever is stored.
    if (expected_revision && *expected_revision != current) return state::Conflict{current};
    if (!value) {
        // Deleting a key that isn't there succeeds too. The revision goes with the row, so a later
        // write starts again at 1, and a number kept from before the delete may match a newer
        // entry.
        if (auto r = execute(m_connection, "DELETE FROM kv WHERE plugin_id = ?1 AND key = ?2", {plugin_id, key}); !r)
            return std::unexpected(r.error());
        if (auto r = execute(m_connection, "COMMIT", {}); !r) return std::unexpected(r.error());
        return state::Written{0};
    }
    core::json::Writer w;
    w.value(*value);
    auto bytes = std::move(w).finish();
    if (!bytes) return std::unexpected(err(bytes.error().text()));
    // Measures the JSON as written, quotes and escapes included: the one-letter string "a" takes 3
    // bytes.
    if (bytes->size() > state::KV_VALUE_MAX_BYTES) return std::unexpected(std::string("a storage value is at most 65536 bytes"));
    // Leaves this key out, because its old value is about to be replaced and must not count twice.
    std::int64_t others = 0;
    {
        // Keys are counted in bytes, as the limit's text says, not in characters.
        auto stmt = prepare(m_connection,
                            "SELECT COALESCE(SUM(LENGTH(value) + LENGTH(CAST(key AS BLOB))), 0) FROM kv "
                            "WHERE plugin_id = ?1 AND key <> ?2",
                            {plugin_id, key});
        if (!stmt) return std::unexpected(stmt.error());
        auto row = (*stmt)->step();
        if (!row) return std::unexpected(db_err(row.error()));
        if (*row) others = (*stmt)->column_int64(0);
        (*stmt)->reset();
    }
    // Reaching the limit exactly is allowed. With 1048000 bytes in other entries and an 8-byte
    // key, a value of 568 bytes brings the total to 1048576 and fits, while 569 is refused.
    if (static_cast<std::uint64_t>(others) + key.size() + bytes->size() > state::KV_PLUGIN_MAX_BYTES)
        return std::unexpected(std::string("a plugin's device storage is at most 1048576 bytes"));
    // A new entry gets revision 1, since current is 0 for a missing one.
    std::uint64_t revision = current + 1;
    if (auto r = execute(m_connection,
                         "INSERT INTO kv (plugin_id, key, value, revision) VALUES (?1, ?2, ?3, ?4) "
                         "ON CONFLICT(plugin_id, key) DO UPDATE SET value = excluded.value, revision = excluded.revision",
                         {plugin_id, key, Blob{*bytes}, static_cast<std::int64_t>(revision)});
        !r)
        return std::unexpected(r.error());
    if (auto r = execute(m_connection, "COMMIT", {}); !r) return std::unexpected(r.error());
    return state::Written{revision};
}

// Writing the receipt again under the same operation id replaces it with a new time, so its
// lifetime counts from the latest write. The JSON is made before the lock is taken.
Result<void> DeviceState::put_receipt(std::string_view plugin_id, std::string_view operation_id,
                                      const nlohmann::ordered_json& receipt) {
    core::json::Writer w;
    w.value(receipt);
    auto text = std::move(w).finish();
    if (!text) return std::unexpected(err(text.error().text()));
    std::lock_guard lock(m_mutex);
    return execute(m_connection,
                   "INSERT OR REPLACE INTO receipts (plugin_id, operation_id, receipt, created_at_ms) VALUES (?1, ?2, ?3, ?4)",
                   {plugin_id, operation_id, std::string_view(*text), now_ms()});
}

// None covers a missing receipt, a failed read and stored text that isn't JSON; callers can't tell
// these apart.
std::optional<nlohmann::ordered_json> DeviceState::receipt(std::string_view plugin_id, std::string_view operation_id) {
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        auto stmt = prepare(m_connection, "SELECT receipt FROM receipts WHERE plugin_id = ?1 AND operation_id = ?2",
                            {plugin_id, operation_id});
        if (!stmt) return std::nullopt;
        auto row = (*stmt)->step();
        // Tests the result before the row, because a failed step has no row value to look at.
        bool found = row && *row;
        if (found) text = (*stmt)->column_text(0);
        (*stmt)->reset();
        if (!found) return std::nullopt;
    }
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

} // namespace device
