// "account_machines.json": its strict reader, its pretty writer and the save with its
// mode check, the loads by site and by user, and the sign-out's delete.
#include "machines/cache.hpp"

#include "machines/book.hpp"
#include "machines/session.hpp"

#include "gw_fs/write_atomic.hpp"
#include "hosts/data_dir.hpp"
#include "json_store/json_file.hpp"
#include "log_target.hpp"

#include <core/json_write.hpp>
#include <core/log.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace machines {

namespace json = core::json;

namespace {

// Keeps the account's machine list in one JSON file so it can be used without asking the site.
// Loading passes through read_text and parse_cache_file, then filters by site origin and, for
// load_for, by user; a file that fails any step counts as no cache. Saving renders the text,
// replaces the file atomically and confirms its permissions. Sign-out deletes the file under
// CACHE_LOCK and then clears the session's link error.
std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The whole file as text, or none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    // The size cap bounds what is read into memory. A result that holds no string, whatever the
    // cause, is treated as no file.
    auto bytes = json_store::read_file(path, cache_file_max_bytes);
    auto* text = std::get_if<std::string>(&bytes);
    if (!text || !json::is_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// A successful return means the file is in place and has mode 0600. An error from the last checks
// comes after the write, so the new content may already be on disk.
std::expected<void, std::string> write_file(const std::filesystem::path& path, const CacheFile& file) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    // Rendered before the write starts, so a failure to serialise leaves the existing file
    // untouched.
    auto text = cache_file_text(file);
    if (!text) return std::unexpected(std::move(text).error());
    if (auto written = gw_fs::write_atomic(path, *text, std::nullopt, gw_fs::Durability::durable); !written)
        return std::unexpected(written.error().message);
    struct stat st {};
    // Uses lstat so that the mode is that of the directory entry itself, not of something a
    // symbolic link points to.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    // Compares all nine permission bits, so 0640 and 0400 both fail. A file system that does not
    // keep Unix modes therefore makes the save fail.
    if ((st.st_mode & 0777) != 0600) return std::unexpected(path.string() + " did not retain mode 0600");
    return {};
}

} // namespace

// The four members are required, so a file lacking one is refused whole; extra members are
// ignored.
json::Result<CacheFile> read_json(const json::Value& value, json::Tag<CacheFile>) {
    CacheFile file;
    auto read = json::read_record(value, "CacheFile",
                                  {json::required("site_origin", file.site_origin),
                                   json::required("user_id", file.user_id),
                                   json::required("fetched_at_ms", file.fetched_at_ms),
                                   json::required("machines", file.machines)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return file;
}

json::Result<CacheFile> parse_cache_file(std::string_view text) {
    // A key given twice is an error here, so no choice between two values for site_origin or
    // user_id has to be made.
    auto value = json::parse(text, {.duplicate_keys = json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(std::move(value).error());
    return json::read<CacheFile>(*value);
}

std::expected<std::string, std::string> cache_file_text(const CacheFile& file) {
    json::Writer writer(json::Layout::pretty);
    json::write_object(writer, json::member("site_origin", file.site_origin), json::member("user_id", file.user_id),
                       json::member("fetched_at_ms", file.fetched_at_ms), json::member("machines", file.machines));
    auto text = std::move(writer).finish();
    if (!text) return std::unexpected(std::move(text).error().message);
    return std::move(*text);
}

// Allocated and not freed, so a thread still running during exit can lock it. The mutex is not
// recursive: code holding it must not call forget_cache or forget_cache_at.
std::mutex& CACHE_LOCK() {
    static std::mutex* lock = new std::mutex();  // lives for the process
    return *lock;
}

MachineCache MachineCache::in_data_dir() { return MachineCache(hosts::client_data_dir() / cache_file_name); }

std::optional<CacheFile> MachineCache::load_for_site(const std::filesystem::path& path, std::string_view site_origin) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    auto file = parse_cache_file(*text);
    if (!file) {
        // A bad file is logged and left on disk, whereas an unreadable one returned above without
        // a word.
        core::log::warn(log_target, "account_machines.json failed to parse; ignoring it",
                        {{"err", file.error().text()}, {"path", path.string()}});
        return std::nullopt;
    }
    // A list fetched from another site is ignored, not deleted, and shows up again if the app
    // returns to that site.
    if (!same_origin(file->site_origin, site_origin)) return std::nullopt;
    return std::move(*file);
}

// Adds the user check to the site check, so one user's list is not given out for another on the
// same site. MachineBook uses the site-only load.
std::optional<CacheFile> MachineCache::load_for(std::string_view site_origin, std::string_view user_id) const {
    auto file = load_for_site(site_origin);
    if (!file || file->user_id != user_id) return std::nullopt;
    return file;
}

std::expected<void, std::string> MachineCache::save(const CacheFile& file) const {
    if (auto written = write_file(m_path, file); !written)
        return std::unexpected("saving the machine list: " + written.error());
    return {};
}

void forget_cache() { forget_cache_at(hosts::client_data_dir() / cache_file_name); }

void forget_cache_at(const std::filesystem::path& path) {
    {
        std::lock_guard held(CACHE_LOCK());
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // A file that is already absent sets no error code, so signing out twice logs nothing.
        if (ec) core::log::warn(log_target, "could not delete account_machines.json", {{"err", ec.message()}});
    }
    // Done after the inner block has released CACHE_LOCK, so the two locks are not nested, and
    // done even if the delete failed.
    session::update([](Session& s) { s.link_error.reset(); });
}

} // namespace machines
