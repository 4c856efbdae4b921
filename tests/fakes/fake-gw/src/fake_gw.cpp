// The fake daemon's serving side. Everything of a connection runs on one io_context
// thread, so its state needs no locks; the test's calls are posted onto that thread.
//
// Compiled twice: with FAKE_GW_P2P (library `fake_gw`) it also serves peer to peer; without
// it (library `fake_gw_lines`, the executable's pipe mode) it links none of the QUIC, TLS,
// HTTP and URL libraries, so that a process started for each forwarded connection loads a
// handful of shared libraries instead of over forty.
#include "fake_gw/fake_gw.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"

#if FAKE_GW_P2P
#include <gw_protocol/pairing.hpp>
#include <p2p/endpoint.hpp>
#include <sodium.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <type_traits>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fake_gw {

// Parses the line anew on each call and yields nothing for text that is not JSON, not an object,
// or has no string "method". Lines of that kind are still recorded; they just never match in
// wait_for_method.
std::optional<std::string> Received::method() const {
    auto v = core::json::parse(line);
    if (!v || !v->is_object() || !v->contains("method") || !(*v)["method"].is_string()) return std::nullopt;
    return (*v)["method"].get<std::string>();
}

Recording::Recording(std::optional<std::filesystem::path> file) : m_file(std::move(file)) {}

// For connections that did not come peer to peer: the last three fields, which take_line fills
// with the QUIC connection, stream and client id, stay empty.
void Recording::add(std::uint64_t conn, std::string line) { add(Received{conn, std::move(line), {}, {}, {}}); }

void Recording::add(Received received) {
    std::lock_guard lock(m_mutex);
    // An entry is a header of connection number and byte count, a line feed, the line and another
    // line feed. Line {"id":1} on connection 3 becomes "3 8", then the 8 bytes. The count lets
    // read_recording take the line back without searching its content. The stream is opened and
    // destroyed for each entry, so the entry has been handed to the system before any waiter is
    // woken.
    if (m_file) {
        std::ofstream out(*m_file, std::ios::binary | std::ios::app);
        out << received.conn << ' ' << received.line.size() << '\n' << received.line << '\n';
    }
    // Moves the entry away, so it must come after the file write above, which still reads the
    // line.
    m_lines.push_back(std::move(received));
    m_cv.notify_all();
}

std::vector<Received> Recording::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

// Returns a copy of the first match in order of arrival, or nothing once the limit has passed.
// `match` runs with m_mutex held and again over the whole list at each wake-up, so it must not
// call back into this Recording and should have no side effects.
std::optional<Received> Recording::wait_for(const std::function<bool(const Received&)>& match,
                                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    std::optional<Received> found;
    // The predicate is tested before the first wait, so a line recorded before the call is found
    // at once and no wake-up is lost between a check and the wait.
    m_cv.wait_for(lock, limit, [&] {
        for (const auto& r : m_lines) {
            if (match(r)) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Raw bytes are collected per connection in memory and do not go to the recording file;
// consecutive chunks join into one string, so chunk borders are not kept.
void Recording::add_bytes(std::uint64_t conn, std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    m_bytes[conn].append(bytes);
    m_cv.notify_all();
}

std::string Recording::bytes(std::uint64_t conn) const {
    std::lock_guard lock(m_mutex);
    auto it = m_bytes.find(conn);
    return it == m_bytes.end() ? std::string() : it->second;
}

// Gives back whatever has arrived when the wait ends: more than `size` if a chunk went past it,
// fewer after a timeout, so the caller has to check the length. A connection without any recorded
// bytes has no entry and waits out the limit even for size 0.
std::string Recording::wait_for_bytes(std::uint64_t conn, std::size_t size, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, limit, [&] {
        auto it = m_bytes.find(conn);
        return it != m_bytes.end() && it->second.size() >= size;
    });
    auto it = m_bytes.find(conn);
    return it == m_bytes.end() ? std::string() : it->second;
}

// Called from read_loop when a connection's input is over, but not when reading was stopped on
// purpose; such a connection therefore never satisfies wait_for_end.
void Recording::add_end(std::uint64_t conn) {
    std::lock_guard lock(m_mutex);
    m_ended.push_back(conn);
    m_cv.notify_all();
}

bool Recording::wait_for_end(std::uint64_t conn, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return std::find(m_ended.begin(), m_ended.end(), conn) != m_ended.end(); });
}

// The inverse of Recording::add for the file form. The fields for peer-to-peer streams are not in
// the file, so they come back empty.
std::expected<std::vector<Received>, std::string> read_recording(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read recording " + path.string());
    std::vector<Received> out;
    for (;;) {
        std::uint64_t conn = 0;
        std::size_t size = 0;
        // Running out of input here, between two entries, is the normal way out of the loop.
        // Inside an entry it is an error, reported below.
        if (!(in >> conn >> size)) break;
        // The extraction above stops in front of the line feed. It has to be taken by hand, or the
        // counted read would start one byte early and every later entry would be shifted.
        if (in.get() != '\n') return std::unexpected(std::string("malformed recording"));
        std::string line(size, '\0');
        if (!in.read(line.data(), static_cast<std::streamsize>(size)) || in.get() != '\n') {
            return std::unexpected(std::string("truncated recording"));
        }
        out.push_back(Received{conn, std::move(line), {}, {}, {}});
    }
    return out;
}

namespace {

using core::json::Value;
using asio::experimental::as_tuple;
using asio::use_awaitable;

// The result is pasted into hand-built JSON text all over this file, so a value that cannot be
// written becomes the valid text null instead of an empty gap.
std::string compact(const Value& v) { return core::json::write_compact(v).value_or("null"); }

// High half first: 0xa7 gives digits[10] and digits[7], "a7". The one caller, enable_p2p, exists
// with FAKE_GW_P2P only, hence the attribute.
[[maybe_unused]] std::string fmt_hex(unsigned char b) {
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

// `id` is JSON text already, so a string id brings its quotes along. For {"id":$ID} and id 12 the
// match is at 6 and the search goes on at 8, behind the inserted text; an id that itself contains
// $ID is thus not expanded again and the loop ends.
std::string replace_id(std::string line, const std::string& id) {
    for (std::size_t at = line.find("$ID"); at != std::string::npos; at = line.find("$ID", at + id.size())) {
        line.replace(at, 3, id);
    }
    return line;
}

// The script and the uses left of its rules, shared by every connection of one fake.
struct Rules {
    // Guards all the members below, not just the script: the test's thread replaces rules and
    // reads installed files while the serving thread takes rules and changes sessions and uploads.
    // It is not recursive, so code that holds it must not call the locking methods of this struct.
    std::mutex mutex;
    Script script;
    // `used` and `skipped` run parallel to script.rules, index by index. Whatever changes the list
    // of rules must change all three together.
    std::vector<int> used;
    std::vector<int> skipped;

    // Starts every rule's counts from zero but leaves terminal sessions, uploads and installed
    // files alone, so a test can swap the script in the middle of an upload.
    void set(Script s) {
        std::lock_guard lock(mutex);
        script = std::move(s);
        used.assign(script.rules.size(), 0);
        skipped.assign(script.rules.size(), 0);
    }
    // The new rule goes first and so wins over the script's rules for the same method. Inserting
    // zeros at the front of both count lists keeps the older rules paired with the counts they
    // already have.
    void add_front(Rule r) {
        std::lock_guard lock(mutex);
        script.rules.insert(script.rules.begin(), std::move(r));
        used.insert(used.begin(), 0);
        skipped.insert(skipped.begin(), 0);
    }
    // The rule for a method (taking one of its uses), if any. A rule still letting
    // requests past counts this one and leaves it to the next rules.
    std::optional<Rule> take(const std::string& method) {
        std::lock_guard lock(mutex);
        // With skip 1 and times 2 and no other rule for the method: request 1 raises skipped to 1
        // and falls through to the default answer, requests 2 and 3 get the rule, and from request
        // 4 on used is 2 and the rule is passed over.
        for (std::size_t i = 0; i < script.rules.size(); ++i) {
            const Rule& r = script.rules[i];
            if (r.method != method) continue;
            if (r.times && used[i] >= *r.times) continue;
            if (skipped[i] < r.skip) {
                ++skipped[i];
                continue;
            }
            ++used[i];
            // Returned by value, so the caller can go on using the rule after the lock is gone and
            // set() has replaced the list.
            return r;
        }
        return std::nullopt;
    }
    // A snapshot of the whole script, session store included. Callers read from it without the
    // lock, and calling it anew at each request lets a replaced script act on connections already
    // open.
    Script copy() {
        std::lock_guard lock(mutex);
        return script;
    }

    // Terminal mode's sessions: the shell of each session id, with its attachment.
    struct PtySession {
        // Also the shell's process group, because the child calls setsid before anything else;
        // end_pty signals the group through it.
        pid_t pid = -1;
        std::uint64_t attachment = 0;
    };
    std::map<std::string, PtySession> ptys;
    std::uint64_t next_pty = 1;

    // One number serves as the attachment and inside the session id: the first shell is "pty-1"
    // with attachment 1. The counter only goes up and is shared by all connections, so ids are not
    // used twice even after drop_pty.
    std::pair<std::string, std::uint64_t> add_pty(pid_t pid) {
        std::lock_guard lock(mutex);
        std::uint64_t n = next_pty++;
        std::string id = "pty-" + std::to_string(n);
        ptys[id] = PtySession{pid, n};
        return {id, n};
    }
    // Both halves must fit. A known session with another attachment number is treated like an
    // unknown one.
    std::optional<pid_t> pty_of(const std::string& session, std::uint64_t attachment) {
        std::lock_guard lock(mutex);
        auto it = ptys.find(session);
        if (it == ptys.end() || it->second.attachment != attachment) return std::nullopt;
        return it->second.pid;
    }
    void drop_pty(const std::string& session) {
        std::lock_guard lock(mutex);
        ptys.erase(session);
    }

    // Upload mode's uploads and the files installed.
    struct Upload {
        // Compared as text with hex_of's result over the unpacked content, so it has to be
        // lower-case hex and must not be the digest of the gzip data.
        std::string sha256;
        std::string version;
        std::string bytes;
    };
    std::map<std::string, Upload> uploads;
    // The unpacked content of each successful install, in order of installation. A repeated
    // install of one upload adds it again.
    std::vector<std::string> installed;
};

std::string hex_of(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Wants padded text: a length that is no multiple of 4 is refused, which also makes the output
// buffer, 3 bytes for every 4 characters, exactly large enough.
std::optional<std::string> base64_decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off again. "TWE="
    // decodes to n = 3 with one pad and leaves the 2 bytes "Ma"; "TQ==" has two pads and leaves
    // "M".
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::optional<std::string> gunzip(const std::string& data) {
    z_stream z{};
    // In zlib's window argument 15 is the largest window and the added 16 asks for a gzip wrapper,
    // so plain zlib or raw deflate data fails in the loop below.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[65536];
    int rc = Z_OK;
    // Each round offers a fresh 64 KiB and appends what was filled. Input that stops too early
    // makes inflate report that it cannot go on, which ends the loop with something other than
    // Z_STREAM_END and so yields nothing. Bytes behind the end of the first gzip member are
    // ignored.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// A /bin/sh on a new pseudo-terminal of that size, as the session leader with the
// terminal as its controlling terminal; the master side and the shell's pid.
std::expected<std::pair<int, pid_t>, std::string> spawn_shell(std::uint16_t cols, std::uint16_t rows,
                                                               const std::vector<std::pair<std::string, std::string>>& extra) {
    // O_NOCTTY keeps the terminal from becoming the serving process's own controlling terminal;
    // the child claims it explicitly instead. On success the caller owns the master descriptor;
    // each failure path closes what was opened so far.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return std::unexpected(std::string("posix_openpt: ") + std::strerror(errno));
    char name[256];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return std::unexpected(std::string("pty: ") + std::strerror(errno));
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        return std::unexpected(std::string("open pty: ") + std::strerror(errno));
    }
    // The size is set before the fork, so the shell and whatever it starts see the right columns
    // and rows from their first look.
    struct winsize size {};
    size.ws_col = cols;
    size.ws_row = rows;
    ::ioctl(master, TIOCSWINSZ, &size);

    // The shell's environment is built from nothing: only PATH and HOME are taken from this
    // process. An extra pair replaces the default of the same name, so HOME given by the script
    // wins, and any other name is appended.
    std::vector<std::pair<std::string, std::string>> env_pairs;
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    env_pairs.emplace_back("PATH", path ? path : "/usr/bin:/bin");
    env_pairs.emplace_back("HOME", home ? home : "/");
    env_pairs.emplace_back("TERM", "dumb");
    env_pairs.emplace_back("PS1", "$ ");
    for (const auto& [k, v] : extra) {
        bool replaced = false;
        for (auto& e : env_pairs) {
            if (e.first == k) {
                e.second = v;
                replaced = true;
            }
        }
        if (!replaced) env_pairs.emplace_back(k, v);
    }
    // All strings and pointer arrays are made ready before the fork, because the child of a
    // process with several threads should not allocate memory. `envp` points into env_text, which
    // therefore must not change or go away until the fork is done.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_pairs) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char sh[] = "/bin/sh";
    char* argv[] = {sh, nullptr};

    // The child closes its end of this pipe once it leads its own session, so that a
    // hang-up sent to its process group right after the answer finds it.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        ::close(master);
        ::close(slave);
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(master);
        ::close(slave);
        ::close(started[0]);
        ::close(started[1]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    // The order matters. setsid makes the child a session leader without a terminal, which it must
    // be to claim one with TIOCSCTTY. The dup2 copies lack the close-on-exec flag and survive
    // execve. Closing everything from 3 up also closes the child's end of the `started` pipe, and
    // as that comes after setsid, the parent learns that the process group exists. Exit status 127
    // is the shells' usual one for a command that cannot be run.
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // Nothing of the serving process (its sockets above all) may stay open in the shell.
        ::close_range(3, ~0U, 0);
        ::execve(sh, argv, envp.data());
        ::_exit(127);
    }
    ::close(slave);
    ::close(started[1]);
    // Nothing is ever written to the pipe: the read returns 0 once all write ends are closed. That
    // is why the parent has to close its own started[1] first; with it open the read would wait
    // forever.
    char byte;
    while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    // The caller takes over both: attach_pty wraps the descriptor, and pty_output waits for the
    // pid so that no zombie is left.
    return std::pair{master, pid};
}

// One byte of kind, the payload's length in 32 bits with the highest byte first, then the payload:
// kind 2 with 4 bytes starts 02 00 00 00 04. The fake sends kind 0 for output, 2 for an exit
// status and 5 when a terminal is ready.
std::string frame(std::uint8_t kind, std::string_view payload) {
    std::string out(5, '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    out[0] = static_cast<char>(kind);
    out[1] = static_cast<char>(n >> 24);
    out[2] = static_cast<char>(n >> 16);
    out[3] = static_cast<char>(n >> 8);
    out[4] = static_cast<char>(n);
    out.append(payload);
    return out;
}

// The fake's session store: rows for "session.list", pages for "session.events".
std::uint64_t last_seq_of(const Session& s) {
    std::uint64_t last = 0;
    for (const auto& e : s.events) {
        auto v = core::json::parse(e);
        if (v && v->contains("seq") && (*v)["seq"].is_number_unsigned()) last = std::max(last, (*v)["seq"].get<std::uint64_t>());
    }
    return last;
}

// Missing, negative, fractional and quoted numbers all come back as nothing: for "cols" the values
// -1, 80.5 and "80" are each the same as no value. Callers then use their default or refuse the
// request.
std::optional<std::uint64_t> unsigned_param(const Value& params, const char* key) {
    if (!params.is_object() || !params.contains(key) || !params[key].is_number_unsigned()) return std::nullopt;
    return params[key].get<std::uint64_t>();
}

std::string heads_of(const SessionStore& store) {
    std::string out = "[";
    for (std::size_t i = 0; i < store.sessions.size(); ++i) {
        if (i) out += ",";
        out += "{\"id\":" + compact(Value(store.sessions[i].id)) + ",\"last_seq\":" + std::to_string(last_seq_of(store.sessions[i])) + "}";
    }
    return out + "]";
}

std::string session_list(const SessionStore& store, const Value& params) {
    const std::string version = std::to_string(store.list_version);
    // An absent or malformed since_version is an empty optional, which equals no number, so such a
    // request gets the full list. The same version gets the heads alone, without rows.
    if (unsigned_param(params, "since_version") == store.list_version)
        return "{\"heads\":" + heads_of(store) + ",\"list_version\":" + version + ",\"unchanged\":true}";
    std::string rows = "[";
    for (std::size_t i = 0; i < store.sessions.size(); ++i) {
        const Session& s = store.sessions[i];
        // The session's own metadata is the base of the row; `id` and `last_seq` are written over
        // it afterwards, so the store wins if the metadata has these keys too. Metadata that is no
        // JSON object counts as empty.
        Value row = core::json::parse(s.meta).value_or(Value::object());
        if (!row.is_object()) row = Value::object();
        row["id"] = s.id;
        row["last_seq"] = last_seq_of(s);
        if (i) rows += ",";
        rows += compact(row);
    }
    rows += "]";
    bool heads = params.is_object() && params.contains("include_heads") && params["include_heads"] == true;
    return std::string("{") + (heads ? "\"heads\":" + heads_of(store) + "," : "") + "\"list_version\":" + version +
           ",\"sessions\":" + rows + "}";
}

// A page: the events after "after_seq", from "offset" (an index into the session's events)
// when given, as many as fit into "max_bytes" (at least one).
std::optional<std::string> session_events(const SessionStore& store, const Value& params) {
    // Every empty result, whether the id is missing, not a string or unknown, becomes the "no such
    // session" error in default_answer.
    if (!params.is_object() || !params.contains("session_id") || !params["session_id"].is_string()) return std::nullopt;
    const std::string id = params["session_id"].get<std::string>();
    const Session* session = nullptr;
    for (const auto& s : store.sessions)
        if (s.id == id) session = &s;
    if (!session) return std::nullopt;
    std::uint64_t after = unsigned_param(params, "after_seq").value_or(0);
    std::uint64_t max_bytes = unsigned_param(params, "max_bytes").value_or(262144);
    // Clamped to the number of events, so an offset past the end gives an empty page with more =
    // false instead of reading outside the list.
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(unsigned_param(params, "offset").value_or(0), session->events.size()));
    std::string events = "[";
    std::uint64_t bytes = 0;
    bool any = false;
    // Each event costs its size plus one for the comma. With three events of 100 bytes and
    // max_bytes 250 the first makes 101, the second 202, and the third would make 303, so the page
    // stops with at = 2. The first event is taken whatever its size, otherwise a client with a
    // small limit would never get past it.
    for (; at < session->events.size(); ++at) {
        const std::string& e = session->events[at];
        auto v = core::json::parse(e);
        if (!v || (*v)["seq"].get<std::uint64_t>() <= after) continue;
        if (any && bytes + e.size() + 1 > max_bytes) break;
        if (any) events += ",";
        events += e;
        bytes += e.size() + 1;
        any = true;
    }
    events += "]";
    // The break leaves `at` on the first event not sent. It is therefore both the offset to resume
    // from and, compared with the end, the sign that there is more.
    bool more = at < session->events.size();
    return "{\"events\":" + events + ",\"more\":" + (more ? "true" : "false") + ",\"next_offset\":" + std::to_string(at) + "}";
}

#if FAKE_GW_P2P
// A peer-to-peer stream as the serving loop's two sides.
struct QuicIn {
    // Gives the receiving half the two calls Conn uses on a read side, async_read_some and
    // close(ec), so one serving loop covers sockets, pipes and QUIC streams.
    p2p::RecvStream stream;
    template <class Buffers, class Token>
    asio::awaitable<std::tuple<std::error_code, std::size_t>> async_read_some(const Buffers& buffers, Token&& token) {
        return stream.async_read_some(buffers, std::forward<Token>(token));
    }
    void close(std::error_code&) { stream.stop(0); }
};
struct QuicOut {
    // Has no asio-style write, which is why write_out treats this type apart, and no shutdown, so
    // end_sending goes through close and finishes the stream.
    p2p::SendStream stream;
    void close(std::error_code&) { (void)stream.finish(); }
};
#else
// Never a side without peer to peer; named only so the serving loop reads the same.
struct QuicOut;
#endif

// Where a stream came from, for the recording; present only on peer-to-peer streams,
// which must begin with "auth".
struct QuicTag {
    // `conn` numbers the QUIC connection and `stream` counts from 1 within it. `token` is the one
    // the fake expects, against which gate compares what the client sends.
    std::uint64_t conn = 0;
    std::uint64_t stream = 0;
    std::string client_id;
    std::string token;
};

// Hides the stream types of Conn, so that one map can hold socket and QUIC connections alike. The
// implementations take no lock; call them on the io_context's thread, as FakeGw does by posting.
class ConnBase {
public:
    virtual ~ConnBase() = default;
    virtual void push(std::string line) = 0;
    virtual void push_bytes(std::string bytes) = 0;
    virtual void close() = 0;
    virtual void stop_reading() = 0;
    virtual void end_sending() = 0;
};

// One served connection over a read side and a write side (the same socket, or the two
// descriptors of pipe mode).
template <class In, class Out>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<In, Out>> {
public:
    // For a socket, `in` and `out` point to the same object, and end_sending tells the cases apart
    // by that. `quic` present means that the stream has to pass gate before its requests are
    // handled. `on_end` may be empty.
    Conn(asio::io_context& io, std::uint64_t id, std::shared_ptr<In> in, std::shared_ptr<Out> out,
         std::shared_ptr<Rules> rules, std::shared_ptr<Recording> recording, std::function<void()> on_end,
         std::optional<QuicTag> quic = std::nullopt)
        : m_io(io), m_id(id), m_in(std::move(in)), m_out(std::move(out)), m_rules(std::move(rules)),
          m_recording(std::move(recording)), m_on_end(std::move(on_end)), m_quic(std::move(quic)) {}

    // Separate from the constructor because shared_from_this needs an owning shared_ptr. The
    // greeting lines are queued before the reader is started, so they go out ahead of any answer.
    void start() {
        for (auto& line : m_rules->copy().on_connect) push(line);
        asio::co_spawn(m_io, read_loop(this->shared_from_this()), asio::detached);
    }

    void push(std::string line) override { push_bytes(std::move(line) + "\n"); }

    // The one way into the write queue. m_writing is set before the loop is spawned, so a second
    // push in the same turn only appends: there is one writer at a time and chunks go out whole
    // and in order. After close the bytes are dropped.
    void push_bytes(std::string bytes) override {
        if (m_closed) return;
        m_queue.push_back(std::move(bytes));
        if (!m_writing) {
            m_writing = true;
            asio::co_spawn(m_io, write_loop(this->shared_from_this()), asio::detached);
        }
    }

    void close() override {
        if (m_closed) return;
        // Set before anything is closed, since the coroutines that wake up with errors look at it
        // to decide whether to go on, and since it makes a second call do nothing.
        m_closed = true;
        std::error_code ec;
        m_in->close(ec);
        m_out->close(ec);
        if (m_port) m_port->close(ec);
        // Cancelling lets each delayed answer's handler finish with an error, which drops the
        // answer and the reference to this connection that the handler holds.
        for (auto& [id, timer] : m_delayed) timer->cancel();
        m_delayed.clear();
        // A real daemon keeps the session when its attachment goes; the fake hangs the
        // shell up (its terminal's master closes), so that nothing outlives a test.
        if (m_master) m_master->close(ec);
    }

    // Takes effect when the reader next looks at the flag. A socket's bytes are still in the
    // kernel at that point; on a pipe or QUIC stream a chunk that a pending read delivers
    // afterwards is thrown away. Writing goes on as before.
    void stop_reading() override { m_stop_reading = true; }

    // The client reads the end of the stream; the connection stays open otherwise. A
    // socket shuts its sending side down; a pipe's write end closes.
    void end_sending() override {
        if (m_closed) return;
        std::error_code ec;
        // Decided at compile time, because stream descriptors and QUIC sides have no shutdown.
        // Closing instead of shutting down a shared socket would end the reading side along with
        // the sending side.
        if constexpr (requires { m_out->shutdown(asio::socket_base::shutdown_send, ec); }) {
            if (static_cast<const void*>(m_out.get()) == static_cast<const void*>(m_in.get())) {
                m_out->shutdown(asio::socket_base::shutdown_send, ec);
                return;
            }
        }
        m_out->close(ec);
    }

private:
    // Takes whole lines, one at a time, and handles each before taking the next, so that
    // once reading stops (by the test or by a rule) nothing more is taken: the bytes stay
    // in the stream and the client's writes back up. A tail without a line feed at the end
    // of the stream is no line and is dropped.
    static asio::awaitable<void> read_loop(std::shared_ptr<Conn> self) {
        // Only a socket can be peeked at. Pipes and QUIC streams are read in chunks, and bytes
        // behind a line that changes the mode are kept for the next phase.
        if constexpr (std::is_same_v<In, asio::local::stream_protocol::socket>) {
            co_await self->read_socket_lines();
        } else {
            co_await self->read_stream_lines();
        }
        // The line phase ends by itself when a request opens a port or changes the mode; the same
        // coroutine then carries on with the bytes, so there is one reader throughout.
        if (self->m_port) co_await self->splice_up();
        else if (self->m_mode != Mode::lines) co_await self->read_stream_bytes();
        // The end is recorded also when the fake closed the connection itself, but not after
        // stop_reading, where the client has not ended anything.
        if (!self->m_stop_reading) self->m_recording->add_end(self->m_id);
        if (self->m_on_end && !self->m_stop_reading) self->m_on_end();
    }

    // What the connection speaks: request lines, then (after a raw rule or a terminal's
    // answer) raw bytes or terminal frames.
    enum class Mode : std::uint8_t { lines, raw, pty };

    // False once a port is connected, because from then on splice_up is the one to take the input.
    bool reading() const { return !m_stop_reading && !m_closed && !m_port; }
    bool reading_lines() const { return reading() && m_mode == Mode::lines; }

    // The bytes after the switch: recorded (raw) or read as terminal frames (pty), the
    // bytes already taken with the last line first.
    asio::awaitable<void> read_stream_bytes() {
        // Moved into a local first: take_bytes gets a view and may suspend, so the text has to
        // stay put until it returns.
        std::string first = std::exchange(m_leftover, std::string());
        if (!first.empty()) co_await take_bytes(first);
        std::vector<char> chunk(64 * 1024);
        while (reading()) {
            auto [ec, n] = co_await m_in->async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
            // The flag is tested before the bytes are used, so a chunk that arrives after reading
            // was stopped is not recorded.
            if (!reading() || ec || n == 0) co_return;
            co_await take_bytes(std::string_view(chunk.data(), n));
        }
    }

    // Sends every whole stream frame (kind, 32-bit big-endian length, payload) back.
    void echo_frames(std::string_view bytes) {
        // Input may cut frames anywhere. If 10 bytes are held, a frame with length 2 covers 7 and
        // the remaining 3 are less than a header, so `whole` stays 7: those bytes go back as one
        // chunk and 3 wait for more input. The kind is not looked at.
        m_echoing.append(bytes);
        std::size_t whole = 0;
        while (m_echoing.size() - whole >= 5) {
            const auto* p = reinterpret_cast<const unsigned char*>(m_echoing.data() + whole);
            const std::size_t len = static_cast<std::size_t>(p[1]) << 24 | static_cast<std::size_t>(p[2]) << 16 |
                                    static_cast<std::size_t>(p[3]) << 8 | p[4];
            if (m_echoing.size() - whole < 5 + len) break;
            whole += 5 + len;
        }
        if (whole == 0) return;
        push_bytes(m_echoing.substr(0, whole));
        m_echoing.erase(0, whole);
    }

    asio::awaitable<void> take_bytes(std::string_view bytes) {
        if (m_mode == Mode::raw) {
            m_recording->add_bytes(m_id, bytes);
            if (m_echo) echo_frames(bytes);
            co_return;
        }
        // Terminal input is gathered until a frame is complete, so a frame may come in pieces or
        // several may come in one chunk. Each is removed from the buffer before it is acted on,
        // which keeps the buffer aligned on a header even for frames that are ignored.
        m_frames.append(bytes);
        while (m_frames.size() >= 5) {
            const auto* p = reinterpret_cast<const unsigned char*>(m_frames.data());
            const std::size_t len = static_cast<std::size_t>(p[1]) << 24 | static_cast<std::size_t>(p[2]) << 16 |
                                    static_cast<std::size_t>(p[3]) << 8 | p[4];
            if (m_frames.size() < 5 + len) break;
            const unsigned char kind = p[0];
            std::string payload = m_frames.substr(5, len);
            m_frames.erase(0, 5 + len);
            if (!m_master) continue;
            if (kind == 0) {
                // Waits until the terminal has taken the whole payload before looking at the next
                // frame, so typed input keeps its order and a slow terminal slows the client down.
                // The payload is a local copy, which stays valid across the wait.
                auto [ec, n] = co_await asio::async_write(*m_master, asio::buffer(payload), as_tuple(use_awaitable));
                (void)n;
                if (ec) co_return;
                // Counts line feeds over the life of the connection, not per frame. With a limit
                // of 2, the frames "a\n" and "b\n" close it on the second, just as "a\nb\n" in one
                // frame would. The line is handed to the shell before the connection goes.
                m_typed_lines += static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '\n'));
                auto limit = m_rules->copy().terminal_close_after_lines;
                if (limit && m_typed_lines >= *limit) {
                    close();
                    co_return;
                }
            } else if (kind == 1 && len == 4) {
                // Columns, then rows, each as 16 bits with the high byte first: 00 50 00 18 is 80
                // by 24. Setting a changed size makes the kernel signal the terminal's foreground
                // processes, so they can redraw.
                const auto* q = reinterpret_cast<const unsigned char*>(payload.data());
                struct winsize size {};
                size.ws_col = static_cast<unsigned short>(q[0] << 8 | q[1]);
                size.ws_row = static_cast<unsigned short>(q[2] << 8 | q[3]);
                ::ioctl(m_master->native_handle(), TIOCSWINSZ, &size);
            }
        }
    }

    // A raw rule's flood: its frames cut from one pattern buffer, each pushed only while
    // fewer than four wait to be written.
    static asio::awaitable<void> flood_out(std::shared_ptr<Conn> self, Rule::Flood flood) {
        // The byte at overall offset p has the value p % 251, so a receiver can check its
        // position. The 251 extra bytes let a slice start at any remainder: with frame_bytes 1000
        // the second frame starts at 1000 % 251 = 247 and ends at 1247, inside the 1251 bytes.
        // frame_bytes has to be at least 1, as each round advances by the frame's size.
        std::string pattern(flood.frame_bytes + 251, '\0');
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
        asio::steady_timer timer(self->m_io);
        for (std::uint64_t at = 0; at < flood.bytes && !self->m_closed;) {
            // Looks at the queue every millisecond while the client is slow. The writer takes a
            // chunk out of the queue before writing it, so about five frames are in memory at
            // most, however large the flood is.
            while (self->m_queue.size() >= 4 && !self->m_closed) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(as_tuple(use_awaitable));
            }
            if (self->m_closed) co_return;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(flood.frame_bytes, flood.bytes - at));
            self->push_bytes(frame(0, std::string_view(pattern).substr(static_cast<std::size_t>(at % 251), n)));
            at += n;
        }
        // Queued behind the last frame, so its arrival tells the client that the flood came
        // through complete.
        if (!self->m_closed && !flood.then.empty()) self->push_bytes(flood.then);
    }

    // The shell's output as kind-0 frames; when the terminal hangs up (the shell and all
    // it started are gone), its exit status as kind 2, then the connection closes.
    static asio::awaitable<void> pty_output(std::shared_ptr<Conn> self, pid_t pid, std::string session) {
        std::vector<char> chunk(4096);
        // Its own reference, held while reads are pending. close() closes the descriptor, which
        // ends the read below with an error.
        auto master = self->m_master;
        for (;;) {
            auto [ec, n] = co_await master->async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
            // On Linux, reading the master fails once no process has the terminal open, so any
            // error is taken as the hang-up and not as a fault of its own.
            if (ec || n == 0) break;
            self->push_bytes(frame(0, std::string_view(chunk.data(), n)));
        }
        int status = 0;
        asio::steady_timer timer(self->m_io);
        // Polls every 10 ms instead of blocking, since the other connections share this thread.
        // After 500 rounds, about 5 seconds, a shell that is still there is killed, and the loop
        // goes on until it has been waited for. A negative result means there is no child left to
        // wait for; status then stays 0.
        for (int tries = 0;; ++tries) {
            pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid || got < 0) break;
            if (tries == 500) ::kill(pid, SIGKILL);
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(as_tuple(use_awaitable));
        }
        // Follows waitpid without a suspension in between. end_pty runs on the same thread and so
        // cannot find the session of a pid that the system may already have given to another
        // process.
        self->m_rules->drop_pty(session);
        // The shells' convention: exit status 3 is sent as 3, death by SIGHUP, signal 1, as 128 +
        // 1 = 129.
        std::uint32_t code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                               : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
        const char be[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                            static_cast<char>(code)};
        self->push_bytes(frame(2, std::string_view(be, 4)));
        // The push above started the writer or joined a running one, and that closes the
        // connection once the exit frame is out. If nothing is being written, the connection was
        // closed earlier and the direct call has no effect.
        self->m_close_after_write = true;
        if (!self->m_writing) self->close();
    }

    void take_line(std::string line) {
        if (m_quic) {
            // Recorded before the gate looks at it, so a test sees refused lines as well, along
            // with the stream they came on.
            m_recording->add(Received{m_id, line, m_quic->conn, m_quic->stream, m_quic->client_id});
            if (!m_authed) {
                gate(line);
                return;
            }
        } else {
            m_recording->add(m_id, line);
        }
        handle(line);
    }

    // The first line of a peer-to-peer stream: "auth" with the token (checked here) or
    // with the account (answered by the rules, else accepted). Anything else is refused
    // and the stream closed.
    void gate(const std::string& line) {
        auto parsed = core::json::parse(line);
        // The refusals below echo the request's id where there is one, and null for lines that are
        // no JSON object or carry no id.
        std::string id = "null";
        if (parsed && parsed->is_object() && parsed->contains("id")) id = compact((*parsed)["id"]);
        const bool is_auth = parsed && parsed->is_object() && parsed->contains("method") && (*parsed)["method"] == "auth";
        if (!is_auth) {
            push("{\"id\":" + id + ",\"error\":{\"code\":-32002,\"message\":\"auth required\"}}");
            // Ends the reading but not the connection, so the writer still delivers the queued
            // refusal. The lines behind it are not handled.
            m_stop_reading = true;
            return;
        }
        const Value params = parsed->contains("params") ? (*parsed)["params"] : Value();
        if (params.is_object() && params.contains("token")) {
            if (!params["token"].is_string() || params["token"].get<std::string>() != m_quic->token) {
                push("{\"id\":" + id + ",\"error\":{\"code\":-32002,\"message\":\"invalid token\"}}");
                m_stop_reading = true;
                return;
            }
            // A matching token is answered here and never reaches the rules, so a rule for "auth"
            // sees only requests without a token.
            m_authed = true;
            push("{\"id\":" + id + ",\"result\":{\"ok\":true}}");
            return;
        }
        // Set before the rules answer, so the stream counts as authenticated whatever a rule for
        // "auth" replies, and its next line goes to handle.
        m_authed = true;
        handle(line);
    }

    // A socket: wait until bytes are there, peek at them and take exactly up to the next
    // line feed, so that nothing after a line is taken before that line is handled.
    asio::awaitable<void> read_socket_lines() {
        std::error_code ec;
        // The wait below may wake up without data being there; with a blocking socket the receive
        // would then hold up the whole thread instead of returning would_block.
        m_in->non_blocking(true, ec);
        std::string pending;
        std::vector<char> peek(64 * 1024);
        while (reading_lines()) {
            auto [wait_ec] = co_await m_in->async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
            if (!reading() || wait_ec) co_return;
            std::size_t seen = m_in->receive(asio::buffer(peek), asio::socket_base::message_peek, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            if (ec || seen == 0) co_return;
            const void* newline = std::memchr(peek.data(), '\n', seen);
            // If "ab\ncd" is peeked, the line feed is at index 2 and 3 bytes are taken, while "cd"
            // stays in the socket. Without a line feed everything seen is taken into `pending`;
            // left in place, it would fill the peek buffer and a line longer than 64 KiB would
            // never end.
            std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - peek.data()) + 1 : seen;
            std::size_t got = m_in->receive(asio::buffer(peek.data(), take), 0, ec);
            if (ec) co_return;
            pending.append(peek.data(), got);
            if (got < take || !newline) continue;
            // The line feed was taken along with the line and is cut off here, so handlers and
            // recording see the bare line.
            pending.pop_back();
            take_line(std::exchange(pending, std::string()));
        }
    }

    // A pipe cannot be peeked at: bytes come in chunks, and lines still in the chunk when
    // reading stops are never handled.
    asio::awaitable<void> read_stream_lines() {
        std::string buf;
        std::vector<char> chunk(64 * 1024);
        while (reading_lines()) {
            auto [ec, n] = co_await m_in->async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
            if (!reading() || ec) co_return;
            buf.append(chunk.data(), n);
            // The state is tested again for each line, because take_line may stop reading, open a
            // port or change the mode. If "A\nB\nxyz" is read and A switches to raw bytes,
            // "B\nxyz" is not split any more and becomes the first raw bytes.
            for (std::size_t end; reading_lines() && (end = buf.find('\n')) != std::string::npos;) {
                std::string line = buf.substr(0, end);
                buf.erase(0, end + 1);
                take_line(std::move(line));
            }
            // Bytes behind an accepted "net.connect" belong to the port.
            if (m_port) m_port_pending = std::move(buf);
        }
        // Only for a changed mode. In line mode the rest is a line without its end and is dropped
        // with the buffer.
        if (m_mode != Mode::lines) m_leftover = std::move(buf);
    }

    // Writes all of `bytes` to the client's side; false when that failed.
    asio::awaitable<bool> write_out(std::string_view bytes) {
        // `bytes` is only a view, so the caller has to keep the text alive until this has
        // finished; write_loop and splice_down each hold it in a local.
        if constexpr (std::is_same_v<Out, QuicOut>) {
            auto wrote = co_await m_out->stream.write_all(
                {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            co_return wrote.has_value();
        } else {
            auto [ec, n] = co_await asio::async_write(*m_out, asio::buffer(bytes.data(), bytes.size()),
                                                      as_tuple(use_awaitable));
            (void)n;
            co_return !ec;
        }
    }

    // The single writer started by push_bytes. It runs until the queue is empty, a write fails or
    // the connection closes.
    static asio::awaitable<void> write_loop(std::shared_ptr<Conn> self) {
        while (!self->m_queue.empty() && !self->m_closed) {
            // Taken out before the wait, so the queue's length tells flood_out how many chunks
            // have not been started.
            std::string chunk = std::move(self->m_queue.front());
            self->m_queue.pop_front();
            if (auto written = co_await self->write_out(chunk); !written) break;
        }
        // After a failed write the remaining chunks go too, since the client could no longer read
        // them. There is no suspension between the last look at the queue and clearing m_writing,
        // so no push can slip in between and be left without a writer.
        self->m_queue.clear();
        self->m_writing = false;
        if (self->m_close_after_write) self->close();
        // The answer to "net.connect" is out: the port's bytes follow it.
        if (self->m_port && !self->m_splicing_down && !self->m_closed) {
            // Marks the direction as started. Both this loop and net_connect may start it, and two
            // readers on one port would mix up its bytes.
            self->m_splicing_down = true;
            asio::co_spawn(self->m_io, splice_down(self), asio::detached);
        }
    }

    // How the answer to an accepted "net.connect" goes out: on its own, or held until the
    // port's first bytes have come and written together with them.
    enum class PortAnswer : std::uint8_t { alone, with_first_bytes };

    // "net.connect": connects to the port on 127.0.0.1 and, once the answer is written,
    // carries the connection's raw bytes both ways.
    void net_connect(const std::string& id, const Value& params, PortAnswer how) {
        std::optional<std::uint64_t> port = unsigned_param(params, "port");
        auto socket = std::make_shared<asio::ip::tcp::socket>(m_io);
        // Starts out as an error, so a missing port or one above 65535 gets the same "connection
        // refused" as a port where nothing listens.
        std::error_code ec = asio::error::invalid_argument;
        if (port && *port <= 65535) {
            // Connects synchronously: nothing else on this thread runs until the loopback has
            // accepted or refused.
            socket->connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(*port)), ec);
        }
        if (ec) {
            push("{\"id\":" + id + ",\"error\":{\"code\":-32000,\"message\":\"connection refused\"}}");
            return;
        }
        // From here on reading() is false, so the line reader stops after this request and
        // read_loop goes over to splice_up.
        m_port = std::move(socket);
        const std::string answer = "{\"id\":" + id + ",\"result\":{}}\n";
        if (how == PortAnswer::alone) {
            push_bytes(answer);
            return;
        }
        // The splice down sends the held answer in front of the port's first bytes. It
        // starts here unless a write is under way; the write loop starts it once done.
        m_held_answer = answer;
        if (!m_writing && !m_closed) {
            m_splicing_down = true;
            asio::co_spawn(m_io, splice_down(this->shared_from_this()), asio::detached);
        }
    }

    // How the client's bytes went to the port inside the kernel.
    enum class Spliced : std::uint8_t { ended, failed, unsupported };

    // Pipe mode: the client's bytes go from the input pipe to the port with splice, without
    // a copy through this process, as a daemon carrying bulk transfers would do it. A
    // source that is no pipe (splice refuses it) is copied instead.
    asio::awaitable<Spliced> splice_pipe_up() {
        // One call moves at most 1 MiB. Four full calls reach the 4 MiB of a turn, after which the
        // coroutine queues itself behind other work; a fast sender would otherwise keep
        // splice_down from running.
        constexpr std::size_t k_most = 1 << 20;
        constexpr std::size_t k_turn = 4 << 20;  // then the connection's other tasks run
        const int from = m_in->native_handle();
        const int to = m_port->native_handle();
        std::error_code ec;
        // Makes splice report EAGAIN when the port's buffer is full instead of blocking the
        // thread.
        m_port->non_blocking(true, ec);
        if (ec) co_return Spliced::unsupported;
        bool moved_any = false;
        std::size_t turn = 0;
        while (!m_closed) {
            const ssize_t n = ::splice(from, nullptr, to, nullptr, k_most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                moved_any = true;
                turn += static_cast<std::size_t>(n);
                // Posting to the io_context and waiting for it is the yield: handlers that are
                // already queued run first.
                if (turn >= k_turn) {
                    turn = 0;
                    co_await asio::post(m_io, use_awaitable);
                }
                continue;
            }
            if (n == 0) co_return Spliced::ended;
            if (errno == EINTR) continue;
            // Counts as "not a pipe" only before the first byte has moved. Later the same error is
            // a failure of the transfer, not a reason to start copying.
            if (errno == EINVAL && !moved_any) co_return Spliced::unsupported;
            if (errno != EAGAIN) co_return Spliced::failed;
            turn = 0;
            ::pollfd ends[2] = {{from, POLLIN, 0}, {to, POLLOUT, 0}};
            // EAGAIN does not tell which end was not ready, so a poll without waiting finds out:
            // an input without data is waited for first, otherwise a port that takes none. A
            // hang-up counts as ready, since the next splice has to report it. If both are ready
            // by now, the loop just tries again.
            if (::poll(ends, 2, 0) < 0) ends[0].revents = 0;
            if ((ends[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                auto [wec] = co_await m_in->async_wait(In::wait_read, as_tuple(use_awaitable));
                if (wec) co_return Spliced::failed;
            } else if ((ends[1].revents & (POLLOUT | POLLHUP | POLLERR)) == 0) {
                auto [wec] = co_await m_port->async_wait(asio::ip::tcp::socket::wait_write, as_tuple(use_awaitable));
                if (wec) co_return Spliced::failed;
            }
        }
        co_return Spliced::failed;
    }

    asio::awaitable<void> splice_up() {
        auto self = this->shared_from_this();
        std::vector<char> chunk(64 * 1024);
        bool ok = true;
        // These bytes were read in one chunk with the "net.connect" line. They come before
        // anything still in the stream, so they have to reach the port first.
        if (!m_port_pending.empty()) {
            auto [ec, n] = co_await asio::async_write(*m_port, asio::buffer(m_port_pending), as_tuple(use_awaitable));
            (void)n;
            ok = !ec;
            m_port_pending.clear();
        }
        // Only pipe mode reads from a descriptor. Sockets and QUIC streams go straight to the
        // copying loop below, as does a descriptor that turned out to be no pipe.
        if constexpr (std::is_same_v<In, asio::posix::stream_descriptor>) {
            if (ok && !m_closed) {
                const Spliced spliced = co_await splice_pipe_up();
                if (spliced != Spliced::unsupported) {
                    std::error_code ignored;
                    // At the end of input only the sending side of the port is shut down: the port
                    // sees the end, while its remaining answer still flows back through
                    // splice_down. After a failure the port is closed, which ends that direction
                    // too.
                    if (spliced == Spliced::ended) {
                        m_port->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                    } else {
                        m_port->close(ignored);
                    }
                    co_return;
                }
            }
        }
        while (ok && !m_closed) {
            auto [ec, n] = co_await m_in->async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
            // Any read error is treated as the client's end of input; `ok` stays true, so the port
            // gets an orderly end below.
            if (ec) break;
            auto [wec, wn] = co_await asio::async_write(*m_port, asio::buffer(chunk.data(), n), as_tuple(use_awaitable));
            (void)wn;
            ok = !wec;
        }
        std::error_code ignored;
        if (ok) {
            m_port->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        } else {
            m_port->close(ignored);
        }
    }

    // Writes directly and not through the queue. That works because it starts only when no write
    // is under way, after the answer has gone out or with the answer held in m_held_answer.
    static asio::awaitable<void> splice_down(std::shared_ptr<Conn> self) {
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await self->m_port->async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
            if (self->m_closed) break;
            // A held answer goes out with the first bytes, or alone when the port ends first.
            std::string bytes = std::exchange(self->m_held_answer, std::string());
            // On the first successful read this makes one write of answer plus data. If the port
            // ends without a byte, `ec` is set, nothing is appended and the answer goes out by
            // itself; the loop then ends below.
            if (!ec) bytes.append(chunk.data(), n);
            if (!bytes.empty()) {
                if (auto written = co_await self->write_out(bytes); !written) break;
            }
            if (ec) break;
        }
        // The port's end is the end of what the client reads.
        std::error_code ignored;
        // Each kind of output has its own way of telling the client that no more will come. A
        // socket is shut down for sending only, so that the client's remaining bytes can still go
        // up to the port.
        if constexpr (std::is_same_v<Out, QuicOut>) {
            (void)ignored;
            (void)self->m_out->stream.finish();
        } else if constexpr (std::is_same_v<Out, asio::posix::stream_descriptor>) {
            self->m_out->close(ignored);
        } else {
            self->m_out->shutdown(Out::shutdown_send, ignored);
        }
    }

    // Answers one request: a matching rule decides first, then the modes the script has switched
    // on, and default_answer takes the rest.
    void handle(const std::string& line) {
        auto parsed = core::json::parse(line);
        if (!parsed || !parsed->is_object()) return;
        const Value& msg = *parsed;
        // Responses, notifications without an id and malformed lines are left without an answer.
        // They are in the recording already, and they do not use up any rule.
        if (!msg.contains("method") || !msg["method"].is_string() || !msg.contains("id")) return;
        const std::string method = msg["method"].get<std::string>();
        // Kept as JSON text, so the id goes back in the type it came in: 7 as 7 and "7" with its
        // quotes.
        const std::string id = compact(msg["id"]);
        const Value params = msg.contains("params") ? msg["params"] : Value();

        std::optional<Rule> rule = m_rules->take(method);
        // What goes out, as byte chunks: whole lines with their line feeds, and an
        // unterminated reply without one.
        std::vector<std::string> out;
        auto line_out = [&out](std::string line) { out.push_back(std::move(line) + "\n"); };
        std::chrono::milliseconds delay{0};
        bool close_after = false;
        if (rule) {
            // Closing comes before all else, so the other settings of such a rule have no effect
            // and answers still queued are lost.
            if (rule->close) {
                close();
                return;
            }
            if (rule->with_port_bytes && method == "net.connect") {
                net_connect(id, params, PortAnswer::with_first_bytes);
                return;
            }
            delay = rule->delay;
            close_after = rule->close_after;
            // The first form that is set wins, in this order: unterminated, lines, error,
            // result_bytes, result. A rule with none of them answers with a null result.
            if (!rule->no_answer) {
                if (rule->unterminated) {
                    // A reply of that many x without a line feed: 5 gives "xxxxx", which a client
                    // that reads by lines cannot complete.
                    out.push_back(std::string(*rule->unterminated, 'x'));
                } else if (!rule->lines.empty()) {
                    for (const auto& l : rule->lines) line_out(replace_id(l, id));
                } else if (rule->error) {
                    std::string e = "{\"code\":" + std::to_string(rule->error->code) + ",\"message\":" +
                                    compact(Value(rule->error->message));
                    // `data` is pasted as it stands and so has to be JSON text, unlike the
                    // message, which is quoted above.
                    if (rule->error->data) e += ",\"data\":" + *rule->error->data;
                    line_out("{\"id\":" + id + ",\"error\":" + e + "}}");
                } else if (rule->result_bytes) {
                    line_out("{\"id\":" + id + ",\"result\":\"" + std::string(*rule->result_bytes, 'x') + "\"}");
                } else {
                    line_out("{\"id\":" + id + ",\"result\":" + rule->result.value_or("null") + "}");
                }
            }
            // Added after the answer, and also when no_answer left it out; a rule can in this way
            // send other lines in place of a reply.
            for (const auto& l : rule->then) line_out(replace_id(l, id));
            if (rule->stop_reading) m_stop_reading = true;
            if (rule->raw) {
                // The answer is queued first, then the raw bytes, then the flood. This path
                // returns without looking at the rule's delay or close_after; the reader sees the
                // new mode as soon as this handler is back.
                for (auto& bytes : out) push_bytes(std::move(bytes));
                m_mode = Mode::raw;
                m_echo = rule->echo;
                if (!rule->raw->empty()) push_bytes(*rule->raw);
                if (rule->flood) asio::co_spawn(m_io, flood_out(this->shared_from_this(), *rule->flood), asio::detached);
                return;
            }
        } else if ((method == "pty.attach" || method == "pty.open") && m_rules->copy().terminal) {
            attach_pty(id, params);
            return;
        } else if (method == "gateway.upload_begin" || method == "gateway.upload_chunk" ||
                   method == "gateway.install_upload") {
            // With uploads switched off these methods are unknown to default_answer and get its
            // "method not found".
            line_out(m_rules->copy().uploads ? upload_answer(method, id, params) : default_answer(method, id, params));
        } else if (method == "pty.end" && m_rules->copy().terminal) {
            line_out(end_pty(id, params));
        } else if (method == "net.connect") {
            net_connect(id, params, PortAnswer::alone);
            return;
        } else {
            line_out(default_answer(method, id, params));
        }
        // An unanswered request is finished here unless the rule also wants the connection closed,
        // which the code below still has to do.
        if (out.empty() && !close_after) return;
        if (delay.count() == 0) {
            send_then_maybe_close(std::move(out), close_after);
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(m_io, delay);
        // Filed under the request's id, so that "rpc.cancel" and close() can find the timer while
        // the answer waits. Other requests are handled in the meantime, so answers may overtake
        // each other.
        m_delayed[id] = timer;
        timer->async_wait([self = this->shared_from_this(), id, timer, out = std::move(out),
                           close_after](const std::error_code& ec) mutable {
            // Removes the entry only if it is still this timer's own; a later request with the
            // same id may have put its timer there.
            auto it = self->m_delayed.find(id);
            if (it != self->m_delayed.end() && it->second == timer) self->m_delayed.erase(it);
            // A cancelled request gets no answer at all; the client sees only the reply to its
            // "rpc.cancel".
            if (ec) return;
            self->send_then_maybe_close(std::move(out), close_after);
        });
    }

    // Sends the chunks; with `close_after` the connection closes once they are written.
    void send_then_maybe_close(std::vector<std::string> chunks, bool close_after) {
        for (auto& bytes : chunks) push_bytes(std::move(bytes));
        if (!close_after) return;
        m_close_after_write = true;
        // With chunks queued the writer closes at the end. Without any, as with no_answer and
        // close_after, no writer may be running and nobody else would close.
        if (!m_writing) close();
    }

    // "pty.attach" in terminal mode: a shell on a new terminal of the asked size, the
    // answer {"attachment_id","session_id","shell"} (with "chat" and "login" echoed when
    // given), the ready frame, then terminal frames both ways.
    void attach_pty(const std::string& id, const Value& params) {
        // A size that is missing, malformed or above 65535 falls back to 80 by 24, for each
        // direction separately. A zero is passed on as given.
        auto size = [&](const char* key, std::uint16_t fallback) {
            auto v = unsigned_param(params, key);
            return v && *v <= 0xFFFF ? static_cast<std::uint16_t>(*v) : fallback;
        };
        auto shell = spawn_shell(size("cols", 80), size("rows", 24), m_rules->copy().terminal_env);
        if (!shell) {
            push("{\"id\":" + id + ",\"error\":{\"code\":-32000,\"message\":" + compact(Value(shell.error())) + "}}");
            return;
        }
        auto [session, attachment] = m_rules->add_pty(shell->second);
        Value result = Value::object();
        result["attachment_id"] = attachment;
        result["session_id"] = session;
        result["shell"] = "/bin/sh";
        for (const char* key : {"chat", "login"}) {
            if (params.is_object() && params.contains(key) && params[key].is_string()) result[key] = params[key];
        }
        // The answer is still a line, and the ready frame comes right behind it. Both are queued
        // before pty_output is started, so no shell output can get in front of them.
        push("{\"id\":" + id + ",\"result\":" + compact(result) + "}");
        m_mode = Mode::pty;
        push_bytes(frame(5, {}));
        // Hands the master to a descriptor that closes it. take_bytes writes to it, pty_output
        // reads from it, and close() hangs the shell up through it.
        m_master = std::make_shared<asio::posix::stream_descriptor>(m_io, shell->first);
        asio::co_spawn(m_io, pty_output(this->shared_from_this(), shell->second, session), asio::detached);
    }

    std::string upload_answer(const std::string& method, const std::string& id, const Value& params) {
        auto text = [&](const char* key) -> std::optional<std::string> {
            if (!params.is_object() || !params.contains(key) || !params[key].is_string()) return std::nullopt;
            return params[key].get<std::string>();
        };
        auto fail = [&](int code, const std::string& message) {
            return "{\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" +
                   compact(Value(message)) + "}}";
        };
        // Held for the whole request, because uploads belong to the fake and not to the
        // connection: one may be begun on one connection and continued on another. For the same
        // reason nothing below may call the locking methods of Rules.
        std::lock_guard lock(m_rules->mutex);
        auto& uploads = m_rules->uploads;
        if (method == "gateway.upload_begin") {
            // Numbered from the map's size: u1, then u2. Uploads are not removed after an install,
            // so a number does not come up twice.
            std::string upload_id = "u" + std::to_string(uploads.size() + 1);
            uploads[upload_id] = {text("sha256").value_or(""), text("version").value_or(""), {}};
            return "{\"id\":" + id + ",\"result\":{\"upload_id\":" + compact(Value(upload_id)) + "}}";
        }
        auto upload_id = text("upload_id");
        auto it = upload_id ? uploads.find(*upload_id) : uploads.end();
        if (it == uploads.end()) return fail(-32001, "no such upload");
        if (method == "gateway.upload_chunk") {
            auto data = text("data");
            auto offset = unsigned_param(params, "offset");
            auto bytes = data ? base64_decode(*data) : std::nullopt;
            if (!bytes || !offset) return fail(-32602, "bad chunk");
            std::string& file = it->second.bytes;
            // Chunks may come in any order and may overlap. With 4 bytes present, 3 bytes at
            // offset 6 grow the content to 9; bytes 4 and 5 are zero until a chunk covers them,
            // and the last chunk written to a place wins.
            if (file.size() < *offset + bytes->size()) file.resize(*offset + bytes->size());
            file.replace(*offset, bytes->size(), *bytes);
            return "{\"id\":" + id + ",\"result\":{}}";
        }
        if (method == "gateway.install_upload") {
            // Unpacks first and takes the digest of the result, so a gap or a missing chunk shows
            // up here as bad gzip data or as a wrong checksum.
            auto plain = gunzip(it->second.bytes);
            if (!plain) return fail(-32000, "not gzip");
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char*>(plain->data()), plain->size(), digest);
            if (hex_of(digest, sizeof digest) != it->second.sha256) return fail(-32000, "checksum mismatch");
            m_rules->installed.push_back(*plain);
            return "{\"id\":" + id + ",\"result\":{\"state\":\"installing\",\"version\":" +
                   compact(Value(it->second.version)) + "}}";
        }
        return fail(-32601, "method not found: " + method);
    }

    // "pty.end": hangs the session's shell up; -32001 for ids that name no session.
    std::string end_pty(const std::string& id, const Value& params) {
        std::optional<pid_t> pid;
        auto attachment = unsigned_param(params, "attachment_id");
        // Both ids are needed; if either is missing or of the wrong type, the answer is the same
        // as for an unknown session.
        if (params.is_object() && params.contains("session_id") && params["session_id"].is_string() && attachment)
            pid = m_rules->pty_of(params["session_id"].get<std::string>(), *attachment);
        if (!pid) return "{\"id\":" + id + ",\"error\":{\"code\":-32001,\"message\":\"no such terminal session\"}}";
        ::kill(-*pid, SIGHUP);
        // Does not wait for the shell to go. Its end is reported by pty_output, as an exit frame
        // on the connection that attached it.
        return "{\"id\":" + id + ",\"result\":{}}";
    }

    // What a request gets when neither a rule nor a mode of the script has taken it. Apart from
    // cancelling a delayed answer it changes nothing.
    std::string default_answer(const std::string& method, const std::string& id, const Value& params) {
        if (method == "hello") {
            Script s = m_rules->copy();
            Value result = Value::object();
            result["features"] = Value::object();
            result["gateway_platform"] = s.platform;
            if (s.version) result["gateway_version"] = *s.version;
            result["protocol"] = 1;
            return "{\"id\":" + id + ",\"result\":" + compact(result) + "}";
        }
        if (method == "auth") return "{\"id\":" + id + ",\"result\":{\"ok\":true}}";
        if (method == "rpc.cancel") {
            if (params.is_object() && params.contains("request_id")) {
                // The key is the id's JSON text, so the client has to repeat the id in the same
                // type: "7" does not find the request 7. Only requests of this very connection can
                // be cancelled.
                auto it = m_delayed.find(compact(params["request_id"]));
                if (it != m_delayed.end()) {
                    // The timer's handler runs later with an error and holds its own reference to
                    // the timer, so the entry can go at once. The answer is null whether or not
                    // something was found.
                    it->second->cancel();
                    m_delayed.erase(it);
                }
            }
            return "{\"id\":" + id + ",\"result\":null}";
        }
        if (method == "session.list" || method == "session.events") {
            Script s = m_rules->copy();
            // A script without a session store falls through to "method not found", as from a
            // gateway that does not know these methods.
            if (s.sessions) {
                if (method == "session.list") return "{\"id\":" + id + ",\"result\":" + session_list(*s.sessions, params) + "}";
                if (auto page = session_events(*s.sessions, params)) return "{\"id\":" + id + ",\"result\":" + *page + "}";
                return "{\"id\":" + id + ",\"error\":{\"code\":-32001,\"message\":\"no such session\"}}";
            }
        }
        return "{\"id\":" + id + ",\"error\":{\"code\":-32601,\"message\":" + compact(Value("method not found: " + method)) +
               "}}";
    }

    // A reference: the io_context has to outlive the connection and its coroutines.
    asio::io_context& m_io;
    std::uint64_t m_id;
    std::shared_ptr<In> m_in;
    std::shared_ptr<Out> m_out;
    std::shared_ptr<Rules> m_rules;
    std::shared_ptr<Recording> m_recording;
    std::function<void()> m_on_end;
    std::deque<std::string> m_queue;
    // True from the moment a writer is spawned until it has emptied the queue; code that wants to
    // close after the last byte checks it to see whether a writer will do so.
    bool m_writing = false;
    bool m_closed = false;
    bool m_stop_reading = false;
    bool m_close_after_write = false;
    std::size_t m_typed_lines = 0;
    Mode m_mode = Mode::lines;
    std::string m_leftover;  // bytes read with the line that switched modes
    std::string m_frames;    // terminal frames not yet complete
    bool m_echo = false;     // raw mode: whole frames go back as they come
    std::string m_echoing;   // raw mode with echo: a frame not yet complete
    std::shared_ptr<asio::posix::stream_descriptor> m_master;
    // Answers held back by a rule's delay, by the request's id as JSON text.
    std::map<std::string, std::shared_ptr<asio::steady_timer>> m_delayed;
    std::shared_ptr<asio::ip::tcp::socket> m_port;  // after an accepted "net.connect"
    std::string m_port_pending;
    std::string m_held_answer;  // an accepted "net.connect" answer waiting for the port's bytes
    bool m_splicing_down = false;
    std::optional<QuicTag> m_quic;
    // Looked at only for streams with m_quic; other connections are served without the gate.
    bool m_authed = false;
};

using Socket = asio::local::stream_protocol::socket;
using SocketConn = Conn<Socket, Socket>;

std::expected<void, std::string> prepare_dir(const std::filesystem::path& dir, const Script& script) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    if (script.admin_token) {
        std::ofstream tok(dir / "gw.token", std::ios::binary | std::ios::trunc);
        tok << *script.admin_token << "\n";
        if (!tok) return std::unexpected("cannot write " + (dir / "gw.token").string());
        ::chmod((dir / "gw.token").c_str(), 0600);
    }
    // Binding a local socket fails if the path exists, even when the process that made it is gone.
    // A missing file is no error here, so the result is not checked.
    std::filesystem::remove(dir / "gw.sock", ec);
    return {};
}

#if FAKE_GW_P2P
// The data directory's peer-to-peer identity ("p2p.json"), when enabled.
struct P2pIdentity {
    p2p::SecretKey key;
    std::string token;
    std::string relay;
    std::string pairing() const {
        gw_protocol::Pairing p;
        p.id = key.id_text();
        p.relays = {relay};
        p.token = token;
        return gw_protocol::pairing::encode(p);
    }
};

// Nothing means that peer to peer is off for this directory; a file that lacks one of the three
// fields or holds an unusable key is treated the same way.
std::optional<P2pIdentity> read_p2p(const std::filesystem::path& dir) {
    std::ifstream in(dir / "p2p.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto v = core::json::parse(text.str());
    if (!v || !v->is_object() || !v->contains("key") || !v->contains("token") || !v->contains("relay")) return std::nullopt;
    auto key = p2p::SecretKey::parse((*v)["key"].get<std::string>());
    if (!key) return std::nullopt;
    return P2pIdentity{*key, (*v)["token"].get<std::string>(), (*v)["relay"].get<std::string>()};
}

// Accepts QUIC connections through the relay and serves each of their streams as a
// connection of its own (numbered with the fake's other connections).
struct P2pServer {
    explicit P2pServer(P2pIdentity id) : identity(std::move(id)) {}
    ~P2pServer() {
        std::lock_guard lock(mutex);
        for (auto& conn : live) conn->close(0, "gateway stopped");
    }
    // Guards `live` and `ended`, which the peer-to-peer runtime changes while the test's thread
    // waits or asks.
    std::mutex mutex;
    p2p::EndpointHandle endpoint;
    P2pIdentity identity;
    // Atomic because the accept loop counts up while quic_connection_count reads it without the
    // mutex.
    std::atomic<std::size_t> connections{0};
    std::vector<p2p::ConnectionHandle> live;  // the accept loop's only
    // The numbers of the QUIC connections that ended, in the order they did; `on_change`
    // hears of each connection accepted (true) and ended (false).
    std::vector<std::uint64_t> ended;  // guarded by mutex
    std::condition_variable ended_cv;
    std::function<void(std::uint64_t, bool)> on_change;

    void connection_ended(std::uint64_t quic_id, const p2p::ConnectionHandle& conn) {
        {
            std::lock_guard lock(mutex);
            // Taken off the live list and noted as ended under one lock, so the destructor does
            // not close a connection already reported as ended. The callback runs after the lock
            // is released and may therefore ask the server for its state.
            std::erase(live, conn);
            ended.push_back(quic_id);
        }
        ended_cv.notify_all();
        if (on_change) on_change(quic_id, false);
    }
};

using Register = std::function<void(std::uint64_t, std::shared_ptr<ConnBase>)>;

std::expected<std::shared_ptr<P2pServer>, std::string> start_p2p(asio::io_context& io, P2pIdentity identity,
                                                                 std::shared_ptr<Rules> rules,
                                                                 std::shared_ptr<Recording> recording,
                                                                 std::function<std::uint64_t()> next_id, Register add,
                                                                 std::function<void(std::uint64_t, bool)> on_change = {}) {
    auto relay = url::Url::parse(identity.relay);
    if (!relay) return std::unexpected("bad relay url " + identity.relay);
    p2p::EndpointOptions options;
    options.incoming_alpns = rules->copy().p2p_alpns;
    // Retries of the relay connection start after 50 ms and are at most a second apart, so a test
    // that restarts the relay does not wait long.
    options.relay.timing.backoff_initial = std::chrono::milliseconds(50);
    options.relay.timing.backoff_max = std::chrono::milliseconds(1000);
    auto endpoint = p2p::bind_endpoint(identity.key, {{*relay, std::nullopt}}, options);
    if (!endpoint) return std::unexpected(endpoint.error().text());
    auto server = std::make_shared<P2pServer>(std::move(identity));
    server->endpoint = *endpoint;
    server->on_change = std::move(on_change);
    // Connections and their streams are taken on the peer-to-peer runtime, which outlives
    // the fake; each stream is then served on the fake's thread like any connection. (A
    // wait parked on the fake's io_context would outlive it.)
    std::weak_ptr<P2pServer> weak = server;
    auto serve_conn = [&io, weak, rules, recording, next_id, add](p2p::ConnectionHandle conn,
                                                                  std::uint64_t quic_id) -> asio::awaitable<void> {
        std::uint64_t stream_no = 0;
        for (;;) {
            auto s = co_await conn->accept_bi();
            auto server = weak.lock();
            if (!server) co_return;
            if (!s) {
                server->connection_ended(quic_id, conn);
                co_return;
            }
            QuicTag tag{quic_id, ++stream_no, gw_protocol::endpoint_key_text(conn->remote_id()), server->identity.token};
            auto in = std::make_shared<QuicIn>(QuicIn{std::move(s->recv)});
            auto out = std::make_shared<QuicOut>(QuicOut{std::move(s->send)});
            // Hops to the fake's thread: next_id and the register function touch state that
            // belongs to that thread, and Conn has no locks. The connection is registered before
            // it is started, so it can be found by its number when its first line is recorded.
            asio::post(io, [&io, in, out, rules, recording, next_id, add, tag = std::move(tag)]() mutable {
                auto id = next_id();
                auto c = std::make_shared<Conn<QuicIn, QuicOut>>(io, id, in, out, rules, recording, nullptr, std::move(tag));
                add(id, c);
                c->start();
            });
        }
    };
    auto accept_loop = [weak, serve_conn]() -> asio::awaitable<void> {
        for (;;) {
            // Declared outside the inner block so that the strong reference ends before the wait.
            // Held across accept(), it would keep the server from being destroyed while no client
            // connects.
            asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> next;
            {
                auto server = weak.lock();
                if (!server) co_return;
                next = server->endpoint->accept();  // holds the endpoint's state, not the endpoint
            }
            auto conn = co_await std::move(next);
            auto server = weak.lock();
            if (!conn || !server) co_return;
            // Counted up first, so the first QUIC connection has number 1; the same number is in
            // the recording and in `ended`.
            const std::uint64_t quic_id = ++server->connections;
            {
                std::lock_guard lock(server->mutex);
                server->live.push_back(*conn);
            }
            if (server->on_change) server->on_change(quic_id, true);
            // A lambda coroutine reads its captures through the closure, so the stream
            // loop runs inside a function object that co_spawn keeps until it ends: this
            // accept loop, and the closure it holds, may end first.
            auto serve = [serve_conn, conn = *conn, quic_id] { return serve_conn(conn, quic_id); };
            core::runtime::spawn(std::move(serve));
        }
    };
    core::runtime::spawn(accept_loop);
    return server;
}
#else
struct P2pServer;

// Without peer to peer a data directory where it is enabled is refused, not served
// without it.
std::expected<void, std::string> refuse_p2p(const std::filesystem::path& dir) {
    std::error_code ec;
    // The form with an error code returns false when the path cannot be examined, so only a file
    // that is really seen leads to the refusal.
    if (std::filesystem::exists(dir / "p2p.json", ec)) return std::unexpected(std::string("not built with peer to peer"));
    return {};
}
#endif

} // namespace

#if FAKE_GW_P2P
// Has to run before the fake is started on the directory, because the identity is read once at the
// start. Each call makes a new key and token, so a pairing text from an earlier call no longer
// fits.
std::expected<std::string, std::string> enable_p2p(const std::filesystem::path& data_dir, std::optional<std::string> relay_url) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected("cannot create " + data_dir.string() + ": " + ec.message());
    std::array<unsigned char, 16> raw{};
    // 16 random bytes, written as 32 hex digits.
    randombytes_buf(raw.data(), raw.size());
    std::string token;
    for (auto b : raw) token += fmt_hex(b);
    P2pIdentity identity{p2p::SecretKey::generate(), token, relay_url.value_or(std::string(k_default_relay))};
    Value file = Value::object();
    file["key"] = identity.key.secret_text();
    file["token"] = identity.token;
    file["relay"] = identity.relay;
    {
        std::ofstream out(data_dir / "p2p.json", std::ios::binary | std::ios::trunc);
        out << compact(file) << "\n";
        if (!out) return std::unexpected("cannot write " + (data_dir / "p2p.json").string());
    }
    ::chmod((data_dir / "p2p.json").c_str(), 0600);
    return identity.pairing();
}
#else
std::expected<std::string, std::string> enable_p2p(const std::filesystem::path&, std::optional<std::string>) {
    return std::unexpected(std::string("not built with peer to peer"));
}
#endif

struct FakeGw::Impl {
    // Declared first and therefore destroyed last: the acceptor, the connections and their timers
    // all refer to it.
    asio::io_context io;
    std::optional<asio::local::stream_protocol::acceptor> acceptor;
    std::filesystem::path socket;
    std::shared_ptr<Rules> rules = std::make_shared<Rules>();
    std::shared_ptr<Recording> recording;
    // Touched on the io thread only, hence without a lock. Entries stay after a connection has
    // closed, so late calls for its number find it and do nothing.
    std::map<std::uint64_t, std::shared_ptr<ConnBase>> conns;
    std::uint64_t next_conn = 1;
    // Guards `accepted` alone, the one count that the test's thread waits for.
    mutable std::mutex count_mutex;
    mutable std::condition_variable count_cv;
    std::size_t accepted = 0;
    std::thread thread;
    bool stopped = false;
    std::shared_ptr<P2pServer> p2p;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(as_tuple(use_awaitable));
            // The error comes when stop() closes the acceptor and is the loop's normal end.
            if (ec) co_return;
            auto shared = std::make_shared<Socket>(std::move(sock));
            std::uint64_t id = next_conn++;
            auto conn = std::make_shared<SocketConn>(io, id, shared, shared, rules, recording, nullptr);
            // Entered before the count goes up. A test woken by wait_for_connections posts its
            // calls to this thread, where they run after this turn and so find the connection
            // started.
            conns[id] = conn;
            {
                std::lock_guard lock(count_mutex);
                ++accepted;
            }
            count_cv.notify_all();
            conn->start();
        }
    }

    // Runs `f` on the fake's thread in order of posting. Once the io_context has been stopped it
    // does not run any more, which is why callers that wait for it set a limit.
    template <class F>
    void on_io(F f) {
        asio::post(io, std::move(f));
    }
};

FakeGw::FakeGw(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The socket is bound and listening before the thread exists, so a client can connect as soon as
// this returns; the kernel queues it until the accept loop runs. Any failure up to then is
// returned and no thread has to be ended.
std::expected<std::unique_ptr<FakeGw>, std::string> FakeGw::start(const std::filesystem::path& data_dir, Script script,
                                                                  std::optional<std::filesystem::path> record_file) {
    if (auto ok = prepare_dir(data_dir, script); !ok) return std::unexpected(ok.error());
    auto impl = std::make_unique<Impl>();
    impl->socket = data_dir / "gw.sock";
    impl->rules->set(std::move(script));
    impl->recording = std::make_shared<Recording>(std::move(record_file));
    std::error_code ec;
    impl->acceptor.emplace(impl->io);
    impl->acceptor->open(asio::local::stream_protocol(), ec);
    if (!ec) impl->acceptor->bind(asio::local::stream_protocol::endpoint(impl->socket.string()), ec);
    if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot serve " + impl->socket.string() + ": " + ec.message());
    // The callbacks keep this plain pointer. Moving `impl` into the FakeGw below moves the
    // ownership and leaves the object where it is.
    Impl* raw = impl.get();
#if FAKE_GW_P2P
    if (auto identity = read_p2p(data_dir)) {
        auto server = start_p2p(
            raw->io, std::move(*identity), raw->rules, raw->recording, [raw] { return raw->next_conn++; },
            [raw](std::uint64_t id, std::shared_ptr<ConnBase> c) {
                raw->conns[id] = std::move(c);
                {
                    std::lock_guard lock(raw->count_mutex);
                    ++raw->accepted;
                }
                raw->count_cv.notify_all();
            });
        if (!server) return std::unexpected("cannot serve peer to peer: " + server.error());
        raw->p2p = *server;
    }
#else
    if (auto refused = refuse_p2p(data_dir); !refused) return std::unexpected("cannot serve peer to peer: " + refused.error());
#endif
    asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
    // Started last, so the setup above needs no locking. The spawned accept loop gives run()
    // something to wait for, otherwise it would return at once.
    raw->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<FakeGw>(new FakeGw(std::move(impl)));
}

// stop() has to come first, as its work is posted and needs a running loop. Stopping the
// io_context then ends run(), and the join makes sure that nothing on the thread uses the Impl
// when it is freed.
FakeGw::~FakeGw() {
    stop();
    m_impl->io.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::filesystem::path FakeGw::socket_path() const { return m_impl->socket; }

#if FAKE_GW_P2P
std::optional<std::string> FakeGw::pairing() const {
    if (!m_impl->p2p) return std::nullopt;
    return m_impl->p2p->identity.pairing();
}

std::size_t FakeGw::quic_connection_count() const { return m_impl->p2p ? m_impl->p2p->connections.load() : 0; }

std::vector<std::uint64_t> FakeGw::quic_connections_ended() const {
    if (!m_impl->p2p) return {};
    std::lock_guard lock(m_impl->p2p->mutex);
    return m_impl->p2p->ended;
}

// Ended connections are kept in a list, so waiting for one that has already ended returns true at
// once. Without peer to peer the answer is false without any wait.
bool FakeGw::wait_for_quic_end(std::uint64_t quic_conn, std::chrono::milliseconds limit) const {
    if (!m_impl->p2p) return false;
    auto& server = *m_impl->p2p;
    std::unique_lock lock(server.mutex);
    return server.ended_cv.wait_for(lock, limit, [&] { return std::ranges::find(server.ended, quic_conn) != server.ended.end(); });
}
#else
std::optional<std::string> FakeGw::pairing() const { return std::nullopt; }
std::size_t FakeGw::quic_connection_count() const { return 0; }
std::vector<std::uint64_t> FakeGw::quic_connections_ended() const { return {}; }
bool FakeGw::wait_for_quic_end(std::uint64_t, std::chrono::milliseconds) const { return false; }
#endif

// Acts on the next request of every open connection. A request already in progress keeps the copy
// of the rule it took.
void FakeGw::set_script(Script script) { m_impl->rules->set(std::move(script)); }
void FakeGw::add_rule(Rule rule) { m_impl->rules->add_front(std::move(rule)); }

std::size_t FakeGw::connection_count() const {
    std::lock_guard lock(m_impl->count_mutex);
    return m_impl->accepted;
}

bool FakeGw::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->count_mutex);
    return m_impl->count_cv.wait_for(lock, limit, [&] { return m_impl->accepted >= n; });
}

std::vector<Received> FakeGw::received() const { return m_impl->recording->lines(); }

std::vector<std::string> lines_on(const std::vector<Received>& received, std::uint64_t conn) {
    std::vector<std::string> out;
    for (const auto& r : received)
        if (r.conn == conn) out.push_back(r.line);
    return out;
}

// A line without a method gives an empty optional, which equals no string. Lines recorded before
// the call count too, so this may return an earlier request.
std::optional<Received> FakeGw::wait_for_method(const std::string& method, std::chrono::milliseconds limit) const {
    return wait_for([&](const Received& r) { return r.method() == method; }, limit);
}

std::optional<Received> FakeGw::wait_for(const std::function<bool(const Received&)>& match,
                                         std::chrono::milliseconds limit) const {
    return m_impl->recording->wait_for(match, limit);
}

// Returns before anything is written, and a number that names no connection is ignored. The plain
// pointer in the posted function holds because the destructor joins the thread before the Impl
// goes.
void FakeGw::push(std::uint64_t conn, std::string line) {
    m_impl->on_io([impl = m_impl.get(), conn, line = std::move(line)]() mutable {
        if (auto it = impl->conns.find(conn); it != impl->conns.end()) it->second->push(std::move(line));
    });
}

void FakeGw::push_bytes(std::uint64_t conn, std::string bytes) {
    m_impl->on_io([impl = m_impl.get(), conn, bytes = std::move(bytes)]() mutable {
        if (auto it = impl->conns.find(conn); it != impl->conns.end()) it->second->push_bytes(std::move(bytes));
    });
}

std::string FakeGw::received_bytes(std::uint64_t conn) const { return m_impl->recording->bytes(conn); }

bool FakeGw::wait_for_end(std::uint64_t conn, std::chrono::milliseconds limit) const {
    return m_impl->recording->wait_for_end(conn, limit);
}

std::string FakeGw::wait_for_bytes(std::uint64_t conn, std::size_t size, std::chrono::milliseconds limit) const {
    return m_impl->recording->wait_for_bytes(conn, size, limit);
}

void FakeGw::close(std::uint64_t conn) {
    m_impl->on_io([impl = m_impl.get(), conn] {
        if (auto it = impl->conns.find(conn); it != impl->conns.end()) it->second->close();
    });
}

void FakeGw::end_sending(std::uint64_t conn) {
    m_impl->on_io([impl = m_impl.get(), conn] {
        if (auto it = impl->conns.find(conn); it != impl->conns.end()) it->second->end_sending();
    });
}

// Unlike push and close this waits, up to 5 seconds, until the flag is set, so that what the
// client sends after the call is not taken any more.
void FakeGw::stop_reading(std::uint64_t conn) {
    std::promise<void> done;
    auto applied = done.get_future();
    m_impl->on_io([impl = m_impl.get(), conn, &done] {
        if (auto it = impl->conns.find(conn); it != impl->conns.end()) it->second->stop_reading();
        done.set_value();
    });
    applied.wait_for(std::chrono::seconds(5));
}

std::vector<std::string> FakeGw::installed() const {
    std::lock_guard lock(m_impl->rules->mutex);
    return m_impl->rules->installed;
}

void FakeGw::stop() {
    std::promise<void> done;
    auto fut = done.get_future();
    m_impl->on_io([impl = m_impl.get(), &done] {
        // Makes repeated calls harmless: the destructor calls stop() again even if the test has
        // done so.
        if (!impl->stopped) {
            impl->stopped = true;
            std::error_code ec;
            if (impl->acceptor) impl->acceptor->close(ec);
            for (auto& [id, c] : impl->conns) c->close();
        }
        done.set_value();
    });
    // Waits only if somebody else can run the posted work. On the fake's own thread the wait would
    // hold up the very function it waits for.
    if (m_impl->thread.joinable() && std::this_thread::get_id() != m_impl->thread.get_id()) {
        fut.wait_for(std::chrono::seconds(5));
    }
    std::error_code ec;
    std::filesystem::remove(m_impl->socket, ec);
}

// Serves one connection over two descriptors and returns when it is over.
int serve_pipe(int in_fd, int out_fd, Script script, std::shared_ptr<Recording> recording) {
    asio::io_context io;
    auto rules = std::make_shared<Rules>();
    rules->set(std::move(script));
    // The asio objects close what they hold, so they get duplicates and the caller's descriptors
    // stay its own.
    auto in = std::make_shared<asio::posix::stream_descriptor>(io, ::dup(in_fd));
    auto out = std::make_shared<asio::posix::stream_descriptor>(io, ::dup(out_fd));
    // The connection's descriptor is then the only one left on the output, so closing it
    // (the end of a spliced port) is the end of what the client reads.
    if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, out_fd);
        ::close(null);
    }
    using PipeConn = Conn<asio::posix::stream_descriptor, asio::posix::stream_descriptor>;
    auto conn = std::make_shared<PipeConn>(io, 1, in, out, rules, std::move(recording), nullptr);
    conn->start();
    // From here the connection is kept alive by its own coroutines and timers, and run() returns
    // when none of them has anything left to wait for.
    conn.reset();
    io.run();
    return 0;
}

// The executable's form of FakeGw::start: it serves on the calling thread, reports on stdout and
// returns 1 if the directory or the socket cannot be set up. Nothing here closes the acceptor, so
// it goes on until accepting fails or the process ends.
int serve_socket(const std::filesystem::path& data_dir, Script script, std::shared_ptr<Recording> recording) {
    if (auto ok = prepare_dir(data_dir, script); !ok) {
        std::fprintf(stderr, "fake-gw: %s\n", ok.error().c_str());
        return 1;
    }
    asio::io_context io;
    auto rules = std::make_shared<Rules>();
    rules->set(std::move(script));
    asio::local::stream_protocol::acceptor acceptor(io);
    std::error_code ec;
    auto path = (data_dir / "gw.sock").string();
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "fake-gw: cannot serve %s: %s\n", path.c_str(), ec.message().c_str());
        return 1;
    }
    // Shared by socket connections and peer-to-peer streams. Both take their numbers on the thread
    // that runs `io`, so it needs no lock.
    std::uint64_t next = 1;
#if FAKE_GW_P2P
    std::shared_ptr<P2pServer> p2p_server;
    if (auto identity = read_p2p(data_dir)) {
        // Tells the spawning test which QUIC connections came and went.
        auto tell = [](std::uint64_t quic_id, bool opened) {
            std::printf("quic connection %llu %s\n", static_cast<unsigned long long>(quic_id), opened ? "opened" : "ended");
            // Output into a pipe is buffered by the C library in large blocks; without the flush
            // the reader would not see the line while the process runs.
            std::fflush(stdout);
        };
        // The register function is empty because no test can address these connections from
        // outside the process; they live through their own coroutines.
        auto server = start_p2p(io, std::move(*identity), rules, recording, [&next] { return next++; },
                                [](std::uint64_t, std::shared_ptr<ConnBase>) {}, tell);
        if (!server) {
            std::fprintf(stderr, "fake-gw: cannot serve peer to peer: %s\n", server.error().c_str());
            return 1;
        }
        p2p_server = *server;
    }
#else
    if (auto refused = refuse_p2p(data_dir); !refused) {
        std::fprintf(stderr, "fake-gw: cannot serve peer to peer: %s\n", refused.error().c_str());
        return 1;
    }
#endif
    // Printed once the socket is listening, so whoever waits for this line can connect right after
    // reading it.
    std::printf("listening %s\n", path.c_str());
    std::fflush(stdout);
    // The closure refers to locals of this function, which stay valid because run() below does not
    // return while the accept loop is pending.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [aec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
                if (aec) co_return;
                auto shared = std::make_shared<Socket>(std::move(sock));
                std::make_shared<SocketConn>(io, next++, shared, shared, rules, recording, nullptr)->start();
            }
        },
        asio::detached);
    io.run();
    return 0;
}

} // namespace fake_gw
