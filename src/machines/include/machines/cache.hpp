// The account machine cache: "account_machines.json" in the data directory holds the
// account's machines as the site last listed them for one user of one site, so that
// account machines can be dialled without asking the site and the list can be shown when
// the site cannot be reached. Loads take no lock; saves and the delete of a sign-out are
// serialised by `CACHE_LOCK`.
#pragma once

#include "machines/records.hpp"

#include <core/json_read.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machines {

inline constexpr std::string_view cache_file_name = "account_machines.json";
// The most of the file that is read: the list came in a site reply of at most 4 MiB
// (`list_body_cap`) and is written again with indentation, so four times that.
inline constexpr std::uint64_t cache_file_max_bytes = 16u << 20;

struct CacheFile {
    std::string site_origin;
    std::string user_id;
    std::int64_t fetched_at_ms = 0;
    std::vector<AccountMachine> machines;
    bool operator==(const CacheFile&) const = default;
};

core::json::Result<CacheFile> read_json(const core::json::Value& value, core::json::Tag<CacheFile>);

// The file's content: all four members required, unknown ones skipped, a key given twice
// anywhere refused, the array form accepted, only blanks after the value. Fails with the
// reader's text.
[[nodiscard]] core::json::Result<CacheFile> parse_cache_file(std::string_view text);
// The file's bytes: two-space indentation, members in declared order, an unknown
// last-seen time as null, no line feed at the end. Fails only on text that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> cache_file_text(const CacheFile& file);

// Held while the refresh checks the session and writes the file, and while a sign-out
// deletes it, so that a list fetched for a former session is never written back.
std::mutex& CACHE_LOCK();

class MachineCache {
public:
    explicit MachineCache(std::filesystem::path path) : m_path(std::move(path)) {}
    // The cache on "account_machines.json" in the client data directory.
    static MachineCache in_data_dir();

    const std::filesystem::path& path() const { return m_path; }

    // The file when it can be read, parses and was saved for the same site (origins
    // compared by `same_origin`). A file that does not parse logs "account_machines.json
    // failed to parse; ignoring it"; a missing or unreadable one (a FIFO, a device or one
    // over `cache_file_max_bytes` included, none of them waited for or read on), or one for
    // another site, gives none silently.
    static std::optional<CacheFile> load_for_site(const std::filesystem::path& path, std::string_view site_origin);
    std::optional<CacheFile> load_for_site(std::string_view site_origin) const { return load_for_site(m_path, site_origin); }
    // As load_for_site, and only when the file's user id equals `user_id` byte for byte.
    std::optional<CacheFile> load_for(std::string_view site_origin, std::string_view user_id) const;

    // Writes the file whole (creating its directory) and checks that it kept mode 0600.
    // Fails with "saving the machine list: <error>" (for the mode: "saving the machine
    // list: <path> did not retain mode 0600", the new content then in place). The caller
    // holds CACHE_LOCK.
    [[nodiscard]] std::expected<void, std::string> save(const CacheFile& file) const;

private:
    std::filesystem::path m_path;
};

// The sign-out's delete: under CACHE_LOCK removes "account_machines.json" from the data
// directory (a failure other than a missing file is logged as a warning "could not delete
// account_machines.json"), then clears the session's link error.
void forget_cache();
// The same on a given path.
void forget_cache_at(const std::filesystem::path& path);

} // namespace machines
