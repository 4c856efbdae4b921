// The fold of one chat: one transaction per batch over the new gzip members, events read
// line by line through fixed buffers.
#include "history_index/fold.hpp"

#include "history/gzip.hpp"
#include "history_index/database.hpp"
#include "history_index/records.hpp"
#include "history_index/text.hpp"

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "gw_fs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace history_index {

namespace {

// Brings one chat's rows up to date with its compressed event file. index_chat opens a transaction
// and fold_chat refreshes the chat row, seeks to the saved resume point and inflates one gzip
// member after another; Fold filters and parses each line and turns it into item, open_item and
// text rows. Progress is saved only at the end of a member, in the transaction that holds the rows
// read so far, so an interrupted fold resumes without losing or repeating a member.
constexpr std::size_t read_buffer = 8192;
constexpr std::size_t line_buffer = 8192;

// The state of one run.
struct Fold {
    Connection& db;
    std::int64_t chat;
    // The next free position in the chat, carried from run to run through save_progress.
    std::int64_t next_ordinal;
    std::int64_t rows = 0;  // texts added since the last commit
    std::uint64_t highest_seq;

    IndexResult<std::optional<std::int64_t>> item_row(std::string_view item_id) {
        auto st = KF_TRY(db.cached("SELECT rowid FROM item WHERE chat = ?1 AND item_id = ?2"));
        KF_TRY_VOID(st->bind(1, chat));
        KF_TRY_VOID(st->bind(2, item_id));
        bool row = KF_TRY(st->step());
        if (!row) return std::optional<std::int64_t>{};
        std::int64_t id = st->column_int64(0);
        st->reset();
        return std::optional<std::int64_t>(id);
    }

    IndexResult<void> text(std::int64_t rowid, std::string_view body) {
        auto st = KF_TRY(db.cached("INSERT INTO item_fts(rowid, text) VALUES (?1, ?2)"));
        KF_TRY_VOID(st->bind(1, rowid));
        KF_TRY_VOID(st->bind(2, body));
        KF_TRY_VOID(st->run());
        ++rows;
        return {};
    }

    IndexResult<void> insert(std::string_view item_id, std::int64_t ordinal, std::string_view kind, std::string_view body,
                             std::uint64_t at_ms) {
        auto st = KF_TRY(db.cached("INSERT INTO item(chat, item_id, ordinal, kind, at_ms) VALUES (?1, ?2, ?3, ?4, ?5)"));
        KF_TRY_VOID(st->bind(1, chat));
        KF_TRY_VOID(st->bind(2, item_id));
        KF_TRY_VOID(st->bind(3, ordinal));
        KF_TRY_VOID(st->bind(4, kind));
        KF_TRY_VOID(st->bind(5, static_cast<std::int64_t>(at_ms)));
        KF_TRY_VOID(st->run());
        // The rowid must be taken right after the item insert, because the insert into item_fts
        // sets last_insert_rowid as well.
        return text(db.last_insert_rowid(), body);
    }

    // Reserves the item's position at first sight. With next_ordinal 7, the first start stores 7
    // and moves it to 8; a repeated start is ignored, changes() is 0 and it stays 8. An item
    // already indexed keeps its row and position.
    IndexResult<void> started(std::string_view item_id) {
        auto existing = KF_TRY(item_row(item_id));
        if (existing) return {};
        auto st = KF_TRY(db.cached("INSERT OR IGNORE INTO open_item(chat, item_id, ordinal) VALUES (?1, ?2, ?3)"));
        KF_TRY_VOID(st->bind(1, chat));
        KF_TRY_VOID(st->bind(2, item_id));
        KF_TRY_VOID(st->bind(3, next_ordinal));
        KF_TRY_VOID(st->run());
        next_ordinal += st->changes();
        return {};
    }

    // For texts that have no start event. They borrow next_ordinal without advancing it: at 4, the
    // text gets 4 and so does the next item started. Blank text is dropped, and the first text
    // stored under an id stays.
    IndexResult<void> unpositioned(std::string_view item_id, std::string_view kind, std::string_view body, std::uint64_t at_ms) {
        if (trim_white_space(body).empty()) return {};
        auto existing = KF_TRY(item_row(item_id));
        if (existing) return {};
        return insert(item_id, next_ordinal, kind, body, at_ms);
    }

    // A later completion replaces an earlier one: the old text is deleted, then the row either
    // gets the new kind, time and text under its old rowid and ordinal, or is removed when the new
    // text is blank or item_rule gave none.
    IndexResult<void> completed(std::string_view item_id, const std::optional<ItemText>& derived, std::uint64_t at_ms) {
        bool has_text = derived && !trim_white_space(derived->text).empty();
        auto existing = KF_TRY(item_row(item_id));
        if (existing) {
            auto drop_text = KF_TRY(db.cached("DELETE FROM item_fts WHERE rowid = ?1"));
            KF_TRY_VOID(drop_text->bind(1, *existing));
            KF_TRY_VOID(drop_text->run());
            if (has_text) {
                auto update = KF_TRY(db.cached("UPDATE item SET kind = ?2, at_ms = ?3 WHERE rowid = ?1"));
                KF_TRY_VOID(update->bind(1, *existing));
                KF_TRY_VOID(update->bind(2, derived->kind));
                KF_TRY_VOID(update->bind(3, static_cast<std::int64_t>(at_ms)));
                KF_TRY_VOID(update->run());
                return text(*existing, derived->text);
            }
            auto drop = KF_TRY(db.cached("DELETE FROM item WHERE rowid = ?1"));
            KF_TRY_VOID(drop->bind(1, *existing));
            return drop->run();
        }
        auto open = KF_TRY(db.cached("DELETE FROM open_item WHERE chat = ?1 AND item_id = ?2 RETURNING ordinal"));
        KF_TRY_VOID(open->bind(1, chat));
        KF_TRY_VOID(open->bind(2, item_id));
        std::optional<std::int64_t> ordinal;
        // Stepping on to the end finishes the DELETE; the primary key allows at most one returned
        // row.
        for (;;) {
            bool row = KF_TRY(open->step());
            if (!row) break;
            if (!ordinal) ordinal = open->column_int64(0);
        }
        // An item completed without a start takes the next position here. This comes before the
        // text check, so an item without text still uses up its ordinal though it leaves no row.
        if (!ordinal) ordinal = next_ordinal++;
        if (!has_text) return {};
        return insert(item_id, *ordinal, derived->kind, derived->text, at_ms);
    }

    // Fills a missing title only, so one already taken from the chat's metadata, or from an
    // earlier event, wins.
    IndexResult<void> title(std::string_view value) {
        auto st = KF_TRY(db.cached("UPDATE chat SET title = ?2 WHERE id = ?1 AND (title IS NULL OR title = '')"));
        KF_TRY_VOID(st->bind(1, chat));
        KF_TRY_VOID(st->bind(2, value));
        return st->run();
    }

    IndexResult<void> event(const Line& line) {
        const Outer& e = line.payload;
        if (e.type == "item_started") {
            if (e.item_id) return started(*e.item_id);
        } else if (e.type == "session_title") {
            if (e.title && !e.title->empty()) return title(*e.title);
        } else if (e.type == "agent_message") {
            if (e.text) {
                // The fallback id comes from the event's seq, such as "msg-42", so reading the
                // same line again finds the existing row instead of adding a second one.
                std::string id = e.message_id ? *e.message_id : "msg-" + std::to_string(line.seq);
                return unpositioned(id, "peer", cap(*e.text, 8192), line.at_ms);
            }
        } else if (e.type == "turn_failed") {
            if (e.error) return unpositioned("turn-failed-" + std::to_string(line.seq), "error", cap(*e.error, 2048), line.at_ms);
        } else if (e.type == "item_completed") {
            if (e.item_id && e.payload) return completed(*e.item_id, item_rule(*e.payload), line.at_ms);
        }
        return {};
    }

    IndexResult<void> line(std::string_view raw) {
        // Checked before the filter, so bad bytes fail the fold even in a line of no interest. A
        // line that is valid UTF-8 but doesn't parse is merely skipped.
        if (!core::json::is_utf8(raw))
            return std::unexpected(IndexError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                                  "stream did not contain valid UTF-8"));
        if (!passes_quick_filter(raw)) return {};
        auto parsed = parse_line(trim_white_space(raw));
        if (!parsed) return {};
        if (parsed->seq > highest_seq) highest_seq = parsed->seq;
        return event(*parsed);
    }
};

IndexResult<void> reset_chat(Connection& db, std::int64_t chat) {
    for (const char* sql : {"DELETE FROM item_fts WHERE rowid IN (SELECT rowid FROM item WHERE chat = ?1)",
                            "DELETE FROM item WHERE chat = ?1", "DELETE FROM open_item WHERE chat = ?1",
                            "UPDATE chat SET indexed_seq = 0, indexed_gz_len = 0, next_ordinal = 0 WHERE id = ?1"}) {
        auto st = KF_TRY(db.cached(sql));
        KF_TRY_VOID(st->bind(1, chat));
        KF_TRY_VOID(st->run());
    }
    return {};
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Everything between "BEGIN" and the last "COMMIT"; the caller rolls back on failure.
IndexResult<bool> fold_chat(Connection& db, const history::State& state, const Timing& timing) {
    ChatRow row = KF_TRY(upsert_chat(db, state));
    // A copy shorter than what was already folded has been replaced, so its old offsets mean
    // nothing. With indexed_gz_len 5000 and gz_len 3000 the chat is emptied and folded from byte
    // 0.
    if (static_cast<std::int64_t>(state.gz_len) < row.indexed_gz_len || static_cast<std::int64_t>(state.last_seq) < row.indexed_seq) {
        KF_TRY_VOID(reset_chat(db, row.id));
        row.indexed_seq = row.indexed_gz_len = row.next_ordinal = 0;
    }
    const std::uint64_t start = static_cast<std::uint64_t>(row.indexed_gz_len);
    // Nothing new to read, yet the refreshed chat row is still committed by index_chat.
    if (state.gz_len <= start) return false;

    auto path = history::copy_dir(state.host_id, state.session_id) / "events.jsonl.gz";
    // Only a regular file: a FIFO there must not hold the writer thread for good.
    auto opened = gw_fs::open_regular_file(path, O_RDONLY);
    if (!opened) return std::unexpected(index_error(opened.error()));
    FileCloser file{*opened};
    // The resume point is 0 or the end of a member, so inflating can begin there without earlier
    // bytes.
    if (::lseek(file.fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(index_error(history::last_os_error()));

    Fold fold{db, row.id, row.next_ordinal, 0, static_cast<std::uint64_t>(row.indexed_seq)};
    Counted counted(history::file_source(file.fd, state.gz_len - start));
    history::MemberReader members([&counted](unsigned char* buffer, std::size_t size) { return counted.read(buffer, size); },
                                  read_buffer);
    auto source = [&members](char* out, std::size_t size) { return members.read(out, size); };
    history::LineReader lines(source, line_buffer);
    std::uint64_t boundary = start;
    for (;;) {
        auto more = members.next_member();
        if (!more) return std::unexpected(index_error(more.error()));
        if (!*more) break;
        lines.reset();
        for (;;) {
            auto line = lines.next();
            if (!line) return std::unexpected(index_error(line.error()));
            if (!*line) break;
            KF_TRY_VOID(fold.line(**line));
        }
        // Bytes read ahead but not yet inflated belong to the next member. With start 1000, 8192
        // bytes taken and 3000 still buffered, the member ended at 6192.
        boundary = start + counted.taken() - members.buffered();
        // Batches end only between members, so one large member can exceed batch_rows. After the
        // last member no commit is made here; index_chat does it. The pause falls between
        // transactions, when no write lock is held.
        if (fold.rows >= batch_rows && boundary < state.gz_len) {
            KF_TRY_VOID(save_progress(db, row.id, static_cast<std::int64_t>(fold.highest_seq), static_cast<std::int64_t>(boundary),
                                      fold.next_ordinal));
            KF_TRY_VOID(db.exec("COMMIT"));
            std::this_thread::sleep_for(timing.batch_pause);
            KF_TRY_VOID(db.exec("BEGIN"));
            fold.rows = 0;
        }
    }
    // Filtered and unparsed lines don't raise highest_seq, so a file ending in such lines would
    // otherwise be recorded as folded less far than it was.
    if (state.last_seq > fold.highest_seq) fold.highest_seq = state.last_seq;
    KF_TRY_VOID(save_progress(db, row.id, static_cast<std::int64_t>(fold.highest_seq), static_cast<std::int64_t>(boundary),
                              fold.next_ordinal));
    return true;
}

} // namespace

// A cheap substring test that spares most parsing work. A name quoted inside some other text
// passes too, and Fold::event then ignores the line. A type newly handled there must also be
// listed here, or its lines are dropped unread.
bool passes_quick_filter(std::string_view line) {
    static constexpr std::array<std::string_view, 5> names = {"\"item_completed\"", "\"item_started\"", "\"session_title\"",
                                                              "\"agent_message\"", "\"turn_failed\""};
    for (std::string_view n : names)
        if (line.find(n) != std::string_view::npos) return true;
    return false;
}

IndexResult<bool> index_chat(Connection& db, const history::State& state, const Timing& timing) {
    KF_TRY_VOID(db.exec("BEGIN"));
    auto folded = fold_chat(db, state, timing);
    // The rollback undoes only the current batch. Batches committed earlier stay, and the next run
    // continues from the boundary saved with them.
    if (!folded) {
        rollback(db);
        return folded;
    }
    // A failing final commit is returned as it is: the transaction stays SQLite's to end.
    KF_TRY_VOID(db.exec("COMMIT"));
    return folded;
}

} // namespace history_index
