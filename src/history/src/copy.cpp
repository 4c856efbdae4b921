// The copy files: names, the cursor record, appends, the unlisted stamp, sizes and the
// read of a whole copy.
#include "history/copy.hpp"

#include "gw_fs/private_dirs.hpp"
#include "gw_fs/read_file.hpp"

#include "history/gzip.hpp"
#include "history_index/jobs.hpp"

#include "gateway/wire.hpp"

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "hosts/data_dir.hpp"
#include "util/util.hpp"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace history {

// Keeps one folder per host and session pair, with a state.json record beside a file of gzip
// members that hold one JSON event per line. The record is the authority: its gz_len says how many
// bytes of the events file count, and its ids say whose copy the folder is, since different ids
// can map to one folder name. A page is therefore appended first and the record saved afterwards,
// under store_lock. Readers find the folder through copy_dir, check the names in the record and
// read no further than gz_len.
static_assert(max_state_bytes >= 2 * gateway::k_max_line_bytes, "a record must hold the longest row a daemon may send");

namespace {

constexpr std::string_view state_file = "state.json";
constexpr std::string_view events_file = "events.jsonl.gz";
constexpr std::string_view settings_file = "settings.json";

// The output of read_copy is reserved at six times the compressed size, bounded so that a
// damaged record cannot ask for more than this.
constexpr std::uint64_t max_copy_reserve = 64ull << 20;
constexpr std::size_t copy_input_buffer = 32 * 1024;
constexpr std::size_t copy_line_buffer = 8 * 1024;

// Owns one descriptor and closes it on every return path. It cannot be copied, as two owners would
// close the same number twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole of a small file of the copy, or none for any failure: a FIFO, a device and a
// file over `max_bytes` among them, none of which is waited for or read on.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto text = gw_fs::read_regular_file(path, max_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The longest file name the file systems of a data directory take (NAME_MAX).
constexpr std::size_t max_name_bytes = 255;
// "~" and 16 hexadecimal digits.
constexpr std::size_t digest_suffix_bytes = 17;

// "~" and the first 8 bytes of SHA-256 over host id, NUL and session id, in hex.
std::string pair_digest_suffix(std::string_view host_id, std::string_view session_id) {
    std::string input;
    input.reserve(host_id.size() + 1 + session_id.size());
    input.append(host_id);
    // The NUL keeps the boundary between the ids: without it "ab" with "c" and "a" with "bc" would
    // hash the same bytes.
    input.push_back('\0');
    input.append(session_id);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
    return "~" + util::hex(std::span<const std::uint8_t>(digest, 8));
}

// The sibling's name: the session's component, cut where the whole name would pass the
// limit, and the pair's digest. No component holds "~", so it never is another session's
// primary name; two siblings are one name only when their pairs' digests are.
std::string sibling_name(std::string_view host_id, std::string_view session_id) {
    std::string name = component(session_id);
    // 255 - 17 leaves 238 bytes for the component, so a 250-byte component loses its last 12. A
    // component is pure ASCII, so the cut cannot split a character.
    if (name.size() > max_name_bytes - digest_suffix_bytes) name.resize(max_name_bytes - digest_suffix_bytes);
    return name + pair_digest_suffix(host_id, session_id);
}

// Dots and slashes are not kept, so an id such as "../x" becomes "___x" and cannot lead out of its
// parent folder.
bool is_kept_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The pairs forgotten since the process started. They are held in memory only, and the mutex
// guards the set.
struct FORGOTTEN_t {
    std::mutex mutex;
    std::optional<std::set<std::pair<std::string, std::string>>> pairs;
};

// Allocated once and never destroyed, so a thread still running while the process exits can use
// it.
FORGOTTEN_t& FORGOTTEN() {
    static FORGOTTEN_t* f = new FORGOTTEN_t();
    return *f;
}

} // namespace

IoError io_error(std::errc kind, std::string text) { return IoError{std::make_error_code(kind), std::move(text)}; }

// Call it directly after the failing call, before anything else can overwrite errno.
IoError last_os_error() {
    std::error_code code(errno, std::system_category());
    return IoError{code, code.message()};
}

// Gives one output byte per character, and one per byte where no valid sequence starts: "a/b.c"
// becomes "a_b_c". The mapping is not reversible, as "a.b" and "a_b" both give "a_b", so a folder
// name alone never proves whose copy it holds.
std::string component(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    while (!id.empty()) {
        std::size_t width = core::utf8::sequence_width(id);
        if (width == 1 && is_kept_char(static_cast<unsigned char>(id.front()))) {
            out.push_back(id.front());
        } else {
            out.push_back('_');
        }
        id.remove_prefix(width == 0 ? 1 : width);
    }
    return out;
}

std::filesystem::path history_dir() { return hosts::client_data_dir() / "history"; }

std::filesystem::path machine_dir(std::string_view host_id) {
    // Machines may share a folder (every copy names its machine), so a cut name is enough.
    std::string name = component(host_id);
    if (name.size() > max_name_bytes) name.resize(max_name_bytes);
    return history_dir() / name;
}

std::filesystem::path session_dir(std::string_view host_id, std::string_view session_id) {
    std::string name = component(session_id);
    // A name the file system would refuse: the session has only its sibling, whose name fits.
    if (name.size() > max_name_bytes) return sibling_dir(host_id, session_id);
    return machine_dir(host_id) / name;
}

std::filesystem::path sibling_dir(std::string_view host_id, std::string_view session_id) {
    return machine_dir(host_id) / sibling_name(host_id, session_id);
}

// Picks the folder for a pair by looking at the records on disk. The primary wins if its record
// names the pair. If another pair holds the primary, the answer is the sibling, whether or not it
// exists yet. If the primary has no readable record, an existing sibling of this pair is still
// preferred, so a copy begun there is not abandoned once the primary becomes free.
std::filesystem::path copy_dir(std::string_view host_id, std::string_view session_id) {
    std::filesystem::path primary = session_dir(host_id, session_id);
    std::optional<State> at_primary = load_state(primary);
    if (at_primary && at_primary->names(host_id, session_id)) return primary;
    std::filesystem::path sibling = sibling_dir(host_id, session_id);
    if (!at_primary) {
        std::optional<State> at_sibling = load_state(sibling);
        if (at_sibling && at_sibling->names(host_id, session_id)) return sibling;
        return primary;
    }
    return sibling;
}

// History is on unless the file clearly says otherwise: a missing, unreadable or malformed file,
// or an "enabled" that is not a boolean, all give true.
bool enabled() {
    auto text = read_small_file(history_dir() / settings_file, max_settings_bytes);
    if (!text) return true;
    auto value = core::json::parse(*text);
    if (!value || !value->is_object()) return true;
    auto it = value->find("enabled");
    if (it == value->end() || !it->is_boolean()) return true;
    return it->get<bool>();
}

std::string settings_text(bool on) { return on ? R"({"enabled":true})" : R"({"enabled":false})"; }

State fresh_state(std::string_view host_id, std::string_view session_id) {
    State s;
    s.host_id = std::string(host_id);
    s.session_id = std::string(session_id);
    return s;
}

// One bad required field makes the whole record count as absent. Unknown keys are tolerated, while
// a repeated key is refused because it would leave two values to choose from.
std::optional<State> parse_state(std::string_view text) {
    auto value = core::json::parse(text, {core::json::DuplicateKeys::refuse});
    if (!value) return std::nullopt;
    State s;
    using namespace core::json;
    auto ok = read_record(*value, "State",
                          {required("host_id", s.host_id), required("session_id", s.session_id),
                           required("last_seq", s.last_seq), optional("next_offset", s.next_offset),
                           required("gz_len", s.gz_len), required("meta", s.meta),
                           required("synced_at_ms", s.synced_at_ms), optional("unlisted_ms", s.unlisted_ms)},
                          UnknownKeys::ignore);
    if (!ok) return std::nullopt;
    return s;
}

std::string state_text(const State& s) {
    core::json::Writer w;
    w.begin_object();
    w.field("host_id", s.host_id);
    w.field("session_id", s.session_id);
    w.field("last_seq", s.last_seq);
    w.field("next_offset", s.next_offset);
    w.field("gz_len", s.gz_len);
    w.field("meta", s.meta);
    w.field("synced_at_ms", s.synced_at_ms);
    w.field("unlisted_ms", s.unlisted_ms);
    w.end_object();
    // Every string in a record came through the strict reader, so it is UTF-8.
    return std::move(w).finish().value_or("null");
}

// None covers a missing, an oversized and a damaged record alike; callers cannot tell them apart.
std::optional<State> load_state(const std::filesystem::path& dir) {
    auto text = read_small_file(dir / state_file, max_state_bytes);
    if (!text) return std::nullopt;
    return parse_state(*text);
}

// Replaces the record as a whole, so a reader sees the old one or the new one. When the record
// covers new events, call it only after append_page has succeeded, or gz_len would claim bytes
// that are not there.
IoResult<void> save_state(const std::filesystem::path& dir, const State& state) {
    std::filesystem::path path = dir / state_file;
    auto written = gw_fs::write_atomic(path, state_text(state), std::nullopt, gw_fs::Durability::durable);
    if (!written) return std::unexpected(std::move(written).error());
    // The mode is read back from the file itself, because a file system may not keep the requested
    // permission bits. The new record is already in place when this check fails.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
    if ((st.st_mode & 0777) != 0600)
        return std::unexpected(io_error(std::errc::permission_denied, path.string() + " did not retain mode 0600"));
    return {};
}

// Avoids parsing the record again while its modification time and size are unchanged. The result
// carries an entry to keep for the next call only if the file could be both identified and parsed.
CachedRead cached_state(const std::filesystem::path& dir, std::optional<CachedState> entry) {
    std::optional<FileIdentity> identity;
    struct stat st{};
    // The identity is taken before the content is read. If the file is replaced in between, the
    // entry pairs new content with an old identity, which fails to match next time and merely
    // costs another read.
    if (::stat((dir / state_file).c_str(), &st) == 0) {
        identity = FileIdentity{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                                static_cast<std::uint64_t>(st.st_size)};
    }
    if (identity && entry && entry->identity == *identity) {
        CachedRead kept;
        kept.state = entry->state;
        kept.entry = std::move(entry);
        return kept;
    }
    CachedRead fresh;
    fresh.state = load_state(dir);
    if (identity && fresh.state) fresh.entry = CachedState{*fresh.state, *identity};
    return fresh;
}

// Adds the events as one gzip member at offset gz_len and moves gz_len on in memory; saving the
// record is the caller's part. With gz_len 100 and a file of 130 bytes left by an append whose
// record was never saved, the file is cut to 100, a 40-byte member is written and gz_len becomes
// 140. On failure gz_len is unchanged, so a retry starts from the same place.
IoResult<void> append_page(const std::filesystem::path& dir, State& state, std::span<const core::json::Value> events) {
    std::string text;
    for (const auto& event : events) {
        auto line = core::json::write_compact(event);
        if (!line) return std::unexpected(io_error(std::errc::invalid_argument, line.error().text()));
        text += *line;
        text += '\n';
    }
    // The page is fully encoded before the file is opened, so an encoding failure leaves the
    // stored events untouched.
    auto member = gzip_member(text);
    if (!member) return std::unexpected(std::move(member).error());
    // Checked before the cast below, which could otherwise turn a huge recorded length into a
    // negative one.
    if (state.gz_len > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(io_error(std::errc::invalid_argument, "gz_len is too large for a file length"));

    auto opened = gw_fs::open_regular_file(dir / events_file, O_WRONLY | O_CREAT, 0666);
    if (!opened) return std::unexpected(std::move(opened).error());
    Fd file(*opened);
    // Drops whatever lies past the recorded length, so the new member directly follows the last
    // one that counts.
    if (::ftruncate(file.fd, static_cast<off_t>(state.gz_len)) != 0) return std::unexpected(last_os_error());
    // A newly opened file is positioned at 0; without the seek the write would overwrite the
    // oldest events.
    if (::lseek(file.fd, 0, SEEK_END) < 0) return std::unexpected(last_os_error());
    const char* p = member->data();
    std::size_t left = member->size();
    // One write may take only part of the data, so the loop goes on from where it stopped, and a
    // signal merely repeats the call.
    while (left > 0) {
        ssize_t n = ::write(file.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error());
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The bytes must reach the disk before the caller saves a record that counts them.
    if (::fdatasync(file.fd) != 0) return std::unexpected(last_os_error());
    // The descriptor is taken out of its owner first, so that an error from close can be reported
    // and the destructor does not close it again.
    int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return std::unexpected(last_os_error());
    state.gz_len += member->size();
    return {};
}

// One lock for all copies, held around each change to them. The forgotten set has its own mutex,
// which may be taken while this lock is held; take them in that order.
std::mutex& store_lock() {
    static std::mutex* store = new std::mutex();
    return *store;
}

void add_forgotten(std::string_view host_id, std::string_view session_id) {
    std::lock_guard lock(FORGOTTEN().mutex);
    if (!FORGOTTEN().pairs) FORGOTTEN().pairs.emplace();
    FORGOTTEN().pairs->emplace(std::string(host_id), std::string(session_id));
}

bool forgotten(std::string_view host_id, std::string_view session_id) {
    std::lock_guard lock(FORGOTTEN().mutex);
    if (!FORGOTTEN().pairs) return false;
    return FORGOTTEN().pairs->contains({std::string(host_id), std::string(session_id)});
}

// Stamps the copies of this machine whose sessions are no longer in its list. A copy already
// stamped is skipped, so the stamp keeps the first time the session was missed. A machine without
// a folder has nothing to stamp, and the first failed save ends the run.
IoResult<void> mark_unlisted(std::string_view host_id, const std::set<std::string>& listed) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    std::filesystem::directory_iterator it(machine_dir(host_id), ec);
    if (ec) return {};
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    std::lock_guard lock(store_lock());
    for (const auto& entry : entries) {
        // Read again under the lock, as a page may have been stored or the copy removed since the
        // folder was listed.
        std::optional<State> state = load_state(entry);
        // Two machines can share this folder, so the record's own host id decides; a folder name
        // would not be enough.
        if (!state || state->host_id != host_id || state->unlisted_ms) continue;
        if (listed.contains(state->session_id)) continue;
        state->unlisted_ms = util::now_ms();
        KF_TRY_VOID(save_state(entry, *state));
        history_index::chat_changed(host_id, state->session_id);
    }
    return {};
}

namespace {

// Adds up file lengths through all subfolders and counts one copy per state.json. Folders and
// files that cannot be read are passed over, so the total is a best effort.
void measure(const std::filesystem::path& dir, DirSize& total) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::filesystem::path path = dir / name;
        struct stat st{};
        // Links are measured as themselves and not followed, which keeps the walk inside the
        // folder and free of loops.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            measure(path, total);
            continue;
        }
        total.bytes += static_cast<std::uint64_t>(st.st_size);
        if (name == state_file) ++total.copies;
    }
    ::closedir(d);
}

} // namespace

DirSize dir_size(const std::filesystem::path& dir) {
    DirSize total;
    measure(dir, total);
    return total;
}

// Builds one JSON object as text, putting the stored lines into the "events" array without parsing
// them. A pair without a copy gives the text "null", which is a success; a copy whose events file
// cannot be opened or decoded is an error.
IoResult<std::string> read_copy(std::string_view host_id, std::string_view session_id) {
    std::filesystem::path dir = copy_dir(host_id, session_id);
    std::optional<State> state = load_state(dir);
    if (!state || !state->names(host_id, session_id)) return std::string("null");

    auto opened = gw_fs::open_regular_file(dir / events_file, O_RDONLY);
    if (!opened) return std::unexpected(std::move(opened).error());
    Fd file(*opened);
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(last_os_error());

    // The smaller of the recorded and the real length, so a damaged gz_len does not inflate the
    // reservation.
    std::uint64_t compressed = std::min<std::uint64_t>(state->gz_len, static_cast<std::uint64_t>(st.st_size));
    // The comparison divides instead of multiplying, so it cannot overflow. 1,000,000 compressed
    // bytes reserve 6,000,000; from 11,184,811 upwards the fixed bound applies. This is only a
    // first reservation, and the string can still grow past it.
    std::uint64_t reserve = compressed > max_copy_reserve / 6 ? max_copy_reserve : compressed * 6;

    std::string out;
    out.reserve(static_cast<std::size_t>(reserve));
    out += R"({"meta":)";
    out += core::json::write_compact(state->meta).value_or("null");
    out += R"(,"events":[)";

    // Bounded by gz_len, so bytes left behind by an append that never reached the record are not
    // shown.
    MemberReader members(file.fd, state->gz_len, copy_input_buffer);
    bool started = false;
    // Presents all members as one continuous stream. A read of 0 bytes means that the current
    // member has ended, so the loop moves on to the next; only when no member is left does it
    // return 0 itself.
    auto source = [&](char* buf, std::size_t size) -> IoResult<std::size_t> {
        for (;;) {
            if (started) {
                auto n = members.read(buf, size);
                if (!n || *n > 0) return n;
            }
            auto next = members.next_member();
            if (!next) return std::unexpected(std::move(next).error());
            if (!*next) return std::size_t{0};
            started = true;
        }
    };
    LineReader lines(source, copy_line_buffer);
    bool first = true;
    for (;;) {
        auto line = lines.next();
        if (!line) return std::unexpected(std::move(line).error());
        if (!*line) break;
        std::string_view text = **line;
        // The line goes into the output unparsed, so this is the only check on its bytes here.
        if (!core::json::is_utf8(text))
            return std::unexpected(io_error(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        }
        // A blank line would otherwise leave an empty array element between two commas.
        if (text.empty()) continue;
        if (!first) out += ',';
        first = false;
        out += text;
    }
    out += R"(],"last_seq":)";
    out += std::to_string(state->last_seq);
    out += R"(,"synced_at_ms":)";
    out += std::to_string(state->synced_at_ms);
    out += R"(,"unlisted_ms":)";
    out += state->unlisted_ms ? std::to_string(*state->unlisted_ms) : std::string("null");
    out += '}';
    return out;
}

IoResult<void> create_private_dirs(const std::filesystem::path& dir) { return gw_fs::create_private_dirs(dir); }

} // namespace history
