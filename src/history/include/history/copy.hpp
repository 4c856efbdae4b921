// The local history copy: the history directory under the program's data directory, its
// switch "settings.json", and per machine and session a copy made of "events.jsonl.gz"
// (one gzip member per stored page, only the first `gz_len` bytes count) and the cursor
// record "state.json". Every operation here blocks; callers run them on the blocking
// pool. Directory names come from `component`, which is not one-to-one, so a copy is
// found through `copy_dir` and always checked against the ids inside its "state.json".
#pragma once

#include "core/json_read.hpp"
#include "gw_fs/write_atomic.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace history {

// A failed file operation: the operating system's error and its text.
using IoError = gw_fs::IoError;
template <class T>
using IoResult = std::expected<T, IoError>;

// An error of a given kind with a text of its own.
IoError io_error(std::errc kind, std::string text);
// The error of the last failed system call (errno), with the system's text.
IoError last_os_error();

// The directory name of an id, character by character over Unicode scalar values: ASCII
// letters, digits and "-" stay, every other character becomes one "_" (bytes that are not
// UTF-8 too). The result never holds "~", "/" or ".".
std::string component(std::string_view id);

// hosts::client_data_dir() / "history".
std::filesystem::path history_dir();
// history_dir() / component(host id), the name cut to the 255 bytes a file name may have
// (machines may share a folder: every copy's state.json names its machine).
std::filesystem::path machine_dir(std::string_view host_id);
// machine_dir(host id) / component(session id); for a session whose component is longer
// than a file name may be, its sibling folder instead (the session then has that one only).
std::filesystem::path session_dir(std::string_view host_id, std::string_view session_id);
// The folder beside the primary one for a pair whose primary folder holds another
// pair's copy: component(session id) + "~" + 16 hex digits of SHA-256 over host id, NUL
// and session id, the component cut so that the name keeps within 255 bytes. No
// component holds "~", so a sibling never takes another session's primary name.
std::filesystem::path sibling_dir(std::string_view host_id, std::string_view session_id);
// Where the pair's copy is: the primary folder when its state.json names the pair, else
// the sibling when its state.json does; for a pair without a copy, the primary folder
// when it holds no readable state.json, else the sibling.
std::filesystem::path copy_dir(std::string_view host_id, std::string_view session_id);

// The most of a "state.json" that is read: a record keeps its session's list row whole,
// and a row came in one line of the daemon's (at most `gateway::k_max_line_bytes`).
inline constexpr std::uint64_t max_state_bytes = 2 * 64ull * 1024 * 1024;
// The most of "settings.json" that is read.
inline constexpr std::uint64_t max_settings_bytes = 64 * 1024;

// Whether history is on: false only when "settings.json" parses and says {"enabled":false}.
bool enabled();
// The exact bytes the enable command writes: {"enabled":true} or {"enabled":false}.
std::string settings_text(bool enabled);

// "state.json", the cursor record of one copy.
struct State {
    std::string host_id;
    std::string session_id;
    std::uint64_t last_seq = 0;
    std::optional<std::uint64_t> next_offset;
    std::uint64_t gz_len = 0;
    core::json::Value meta;  // the session's list row, kept whole
    std::uint64_t synced_at_ms = 0;
    std::optional<std::uint64_t> unlisted_ms;

    bool names(std::string_view host, std::string_view session) const { return host_id == host && session_id == session; }
    bool operator==(const State&) const = default;
};

// A new record for a pair: everything zero, no meta.
State fresh_state(std::string_view host_id, std::string_view session_id);

// The strict reader: an object (keys in any order, unknown keys ignored) or the array of
// the fields in order; a key given twice, a wrong type, a missing required key or
// anything after the value makes it unreadable (none).
std::optional<State> parse_state(std::string_view text);
// One line of compact JSON, keys in record order, null for absent values, "meta" with
// sorted keys; no line break.
std::string state_text(const State& state);

// The record in <dir>/state.json, or none for any failure (a FIFO, a device or a file
// over `max_state_bytes` among them: none is waited for or read on).
std::optional<State> load_state(const std::filesystem::path& dir);
// Replaces <dir>/state.json (atomically, synced), then requires mode 0600: "<path> did
// not retain mode 0600" (permission denied) otherwise.
[[nodiscard]] IoResult<void> save_state(const std::filesystem::path& dir, const State& state);

// Which "state.json" a record was read from.
struct FileIdentity {
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t size = 0;
    bool operator==(const FileIdentity&) const = default;
};
struct CachedState {
    State state;
    FileIdentity identity;
};
struct CachedRead {
    std::optional<State> state;
    std::optional<CachedState> entry;  // what to keep from now on
};
// The record, from the cached entry while state.json has the same modification time and
// size (the file is then not read), else read afresh.
CachedRead cached_state(const std::filesystem::path& dir, std::optional<CachedState> entry);

// Appends one page as one gzip member (level 6): opens events.jsonl.gz (created 0666 less
// the umask, never truncated on open), cuts it to `state.gz_len`, writes the member and
// flushes the data to disk; only then grows `state.gz_len`. On failure `state` is unchanged.
[[nodiscard]] IoResult<void> append_page(const std::filesystem::path& dir, State& state,
                                         std::span<const core::json::Value> events);

// `STORE`: taken by every read-check-write of copies for its whole duration.
std::mutex& store_lock();

// `FORGOTTEN`: pairs the forget command removed during this run.
void add_forgotten(std::string_view host_id, std::string_view session_id);
bool forgotten(std::string_view host_id, std::string_view session_id);

// At the end of a machine's pass: under `STORE`, stamps `unlisted_ms` (now) on every copy
// of the machine that is not stamped and whose session is not in `listed` (all of them when
// it is empty), saves it and queues it for re-indexing. The first save error ends it.
[[nodiscard]] IoResult<void> mark_unlisted(std::string_view host_id, const std::set<std::string>& listed);

struct DirSize {
    std::uint64_t bytes = 0;   // every non-directory entry below, links by their own size
    std::uint64_t copies = 0;  // entries named exactly "state.json"
    bool operator==(const DirSize&) const = default;
};
DirSize dir_size(const std::filesystem::path& dir);

// The copy as one JSON text, {"meta":…,"events":[…],"last_seq":N,"synced_at_ms":N,
// "unlisted_ms":N|null}, the stored lines inserted unchanged; "null" when the pair has no
// copy. Fails on an unreadable events file, a damaged or cut member, and a line that is
// not UTF-8 ("stream did not contain valid UTF-8"); nothing partial is returned.
[[nodiscard]] IoResult<std::string> read_copy(std::string_view host_id, std::string_view session_id);

// Creates a directory and its missing parents, each new one with mode 0700.
[[nodiscard]] IoResult<void> create_private_dirs(const std::filesystem::path& dir);

} // namespace history
