// The state file, the listings and the checks of stored files.
#include "web_update/store.hpp"

#include <core/io_error.hpp>
#include <gw_fs/read_file.hpp>
#include <core/json_write.hpp>
#include <util/util.hpp>

#include <sodium.h>
#include <sys/stat.h>


namespace web_update {
namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// The text of a failed read: the system's errors as the system numbers them, the
// reader's own refusals (not a regular file, too large) as they are.
std::string read_error_text(const gw_fs::IoError& error) {
    if (error.code.category() == std::system_category()) return core::io_error_text(error.code);
    return error.text();
}

// A missing file, one that is not regular and one over max_bytes all give nullopt; a caller that
// must tell them apart passes `error` to get the text.
std::optional<std::string> read_whole(const fs::path& path, std::uint64_t max_bytes, std::string* error = nullptr) {
    auto bytes = gw_fs::read_regular_file(path, max_bytes);
    if (!bytes) {
        if (error) *error = read_error_text(bytes.error());
        return std::nullopt;
    }
    return std::move(*bytes);
}

// An absent build is written as null with its key kept, and parse_state reads that null back as an
// empty optional.
void write_build(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& build) {
    w.key(key);
    if (build) w.unsigned_integer(*build);
    else w.null();
}

} // namespace

// Gives a whole state or none: `state` may be partly filled when a field fails, and is then
// dropped. The three builds may be absent, but `trial` and `bad` must be there.
std::optional<State> parse_state(std::string_view text) {
    auto value = json::parse(text, {json::DuplicateKeys::refuse});
    if (!value) return std::nullopt;
    State state;
    auto read = json::read_record(*value, "State",
                                  {json::optional("active", state.active), json::optional("pending", state.pending),
                                   json::optional("previous", state.previous), json::required("trial", state.trial),
                                   json::required("bad", state.bad)},
                                  json::UnknownKeys::ignore);
    if (!read || !value->is_object()) return std::nullopt;
    return state;
}

// A store that was never written and a file that does not read or parse both give the default
// state, so callers cannot tell them apart from the result.
State read_state(const fs::path& dir) {
    auto text = read_whole(dir / "state.json", k_max_state_bytes);
    if (!text) return {};
    return parse_state(*text).value_or(State{});
}

std::string state_json(const State& state) {
    json::Writer w;
    w.begin_object();
    write_build(w, "active", state.active);
    write_build(w, "pending", state.pending);
    write_build(w, "previous", state.previous);
    w.field("trial", state.trial);
    w.field("bad", state.bad);
    w.end_object();
    return std::move(w).finish().value_or(std::string());
}

// Creates the directory first, so the first write on a new install works.
std::expected<void, gw_fs::IoError> write_state(const fs::path& dir, const State& state) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(gw_fs::IoError{ec, core::io_error_text(ec)});
    // A state.json that cannot be read (a FIFO, a device, one over the limit) read as the
    // default state; written over, the builds it holds (the bad ones among them) would be
    // lost unseen.
    const fs::path path = dir / "state.json";
    // A missing file passes, which is the normal case for the first write; the test has to come
    // before the write that replaces the file.
    if (auto before = gw_fs::readable_or_missing(path, k_max_state_bytes); !before)
        return std::unexpected(gw_fs::IoError{before.error().code, "state.json: " + read_error_text(before.error())});
    // The state goes out as durable. Stored files and refreshed listings are written as buffered,
    // since load checks them again before a switch.
    return gw_fs::write_atomic(path, state_json(state), std::nullopt, gw_fs::Durability::durable);
}

fs::path manifest_path(const fs::path& dir, std::uint64_t build) {
    return dir / "bundles" / (std::to_string(build) + ".json");
}

// Checks only that the listing reads, not its build, fingerprint or files. That is enough for
// showing a version or collecting known file times; a switch goes through load.
std::optional<Active> read_listing(const fs::path& dir, std::uint64_t build) {
    auto text = read_whole(manifest_path(dir, build), k_max_listing_bytes);
    if (!text) return std::nullopt;
    auto listing = read_manifest(*text);
    if (!listing) return std::nullopt;
    return std::move(*listing);
}

// Files are named by digest and not by path or build, so two builds with the same content share
// one file and the second needs no download.
fs::path store_file(const fs::path& dir, std::string_view sha256) { return dir / "files" / std::string(sha256); }

namespace {

FileTime time_of(const struct stat& st) {
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

} // namespace

// On failure errno stays as stat left it, and the write job in check_bundle makes its error text
// from it, so nothing that changes errno may come in between.
std::optional<FileTime> modified_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return time_of(st);
}

std::string sha256_hex(std::string_view bytes) {
    // A function-local static is initialised once even when several threads arrive together, as
    // they can from the blocking pool. sodium_init returns 1 when the library is already set up,
    // hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return util::hex(std::span<const std::uint8_t>(digest));
}

// Runs from cheap to costly: stat, file kind, size, recorded time, and only then a read and hash
// of the content.
bool cached_file_matches(const fs::path& path, const FileEntry& entry, bool rehash) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;
    // Equal size and time stand in for the hash unless `rehash` is set. An entry without a
    // recorded time falls through to the hash.
    if (!rehash && entry.cached_modified && *entry.cached_modified == time_of(st)) return true;
    // The file may change after the stat, so the read is capped at the listed size and the length
    // is compared once more.
    auto bytes = read_whole(path, entry.size);
    if (!bytes || bytes->size() != entry.size) return false;
    // The digests compare as text and sha256_hex writes lower case, so an upper-case digest in a
    // manifest does not match.
    return sha256_hex(*bytes) == entry.sha256;
}

// Checks a stored build against this install and the disk; the first failure ends it, and its text
// becomes the error of apply.
std::expected<Active, std::string> load(const fs::path& dir, std::uint64_t build, const Stamp& builtin, bool rehash) {
    const fs::path listing_file = manifest_path(dir, build);
    std::string error;
    auto text = read_whole(listing_file, k_max_listing_bytes, &error);
    if (!text) return std::unexpected("manifest: " + error);
    auto listing = read_manifest(*text);
    if (!listing) return std::unexpected("manifest: " + listing.error());
    // The build number inside must agree with the file name, or 1871.json could bring in build
    // 1872 under the wrong number.
    if (listing->build != build) return std::unexpected(std::string("manifest build does not match its identity"));
    if (listing->fingerprint != builtin.fingerprint)
        return std::unexpected(std::string("built for a different native shell"));
    // An equal build is refused too: with 1870 built in, 1870 fails and 1871 passes.
    if (build <= builtin.build) return std::unexpected("not newer than the embedded b" + std::to_string(builtin.build));
    bool changed = false;
    for (auto& [path, entry] : listing->files) {
        const fs::path file = store_file(dir, entry.sha256);
        if (!cached_file_matches(file, entry, rehash)) return std::unexpected(path + " is missing or corrupt");
        auto now = modified_time(file);
        // The content matched but its time is new, so the time is recorded; the next check without
        // `rehash` can then skip the hash.
        if (now != entry.cached_modified) {
            entry.cached_modified = now;
            changed = true;
        }
    }
    if (changed) {
        // A failed rewrite is ignored, because the listing in memory is already checked and an old
        // time on disk only costs another hash later.
        if (auto rewritten = listing_json(*listing))
            (void)gw_fs::write_atomic(listing_file, *rewritten, std::nullopt, gw_fs::Durability::buffered);
    }
    return std::move(*listing);
}

} // namespace web_update
