// The non-generic half of JsonFile: whole-file reads that tell a missing file from an
// unreadable one, the save with its mode check, and the weak per-path lock table.
#include "json_store/json_file.hpp"

#include "core/log.hpp"
#include "gw_fs/read_file.hpp"
#include "gw_fs/write_atomic.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

namespace json_store {
namespace {
std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }
}  // namespace
}  // namespace json_store

namespace json_store::detail {

namespace {

// JsonFile::update::LOCKS: path to a weak reference to that path's lock. A lock lives
// while somebody holds or waits for it; dead entries are swept on every lookup.
struct LockTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
};

LockTable& lock_table() {
    static LockTable* table = new LockTable();  // lives for the process
    return *table;
}

}  // namespace

} // namespace json_store::detail

namespace json_store {

std::variant<Missing, Unreadable, std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = gw_fs::read_regular_file(path, max_bytes);
    if (bytes) return std::move(*bytes);
    if (bytes.error().code == std::errc::no_such_file_or_directory) return Missing{};
    return Unreadable{bytes.error().text()};
}

} // namespace json_store

namespace json_store::detail {

std::expected<void, core::Error> save_text(const std::filesystem::path& path, std::string_view text) {
    if (auto made = gw_fs::create_parent_dirs(path); !made) return std::unexpected(core::Error{made.error().text()});
    if (auto written = gw_fs::write_atomic(path, text, std::nullopt, gw_fs::Durability::durable); !written)
        return std::unexpected(core::Error{written.error().message});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(core::Error{errno_text(errno)});
    if ((st.st_mode & 0777) != 0600) return std::unexpected(core::Error{path.string() + " did not retain mode 0600"});
    return {};
}

std::shared_ptr<std::mutex> path_lock(const std::filesystem::path& path) {
    LockTable& table = lock_table();
    std::lock_guard guard(table.mutex);
    std::erase_if(table.locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = table.locks[path.string()];
    if (auto lock = slot.lock()) return lock;
    auto lock = std::make_shared<std::mutex>();
    slot = lock;
    return lock;
}

std::size_t lock_entries() {
    LockTable& table = lock_table();
    std::lock_guard guard(table.mutex);
    return table.locks.size();
}

void warn_unparsable(const std::filesystem::path& path, const std::string& error) {
    core::log::warn("json_store", "JSON store failed to parse; using defaults", {{"err", error}, {"path", path.string()}});
}

std::expected<std::filesystem::path, core::Error> keep_aside(const std::filesystem::path& path) {
    // Bounded so that a directory full of earlier copies cannot keep the update looping.
    constexpr int max_copies = 1000;
    for (int n = 1; n <= max_copies; ++n) {
        std::filesystem::path aside = path;
        aside += n == 1 ? std::string(".unparsable") : ".unparsable." + std::to_string(n);
        std::error_code ec;
        // copy_file without overwrite fails on an existing name, so no earlier copy is lost.
        std::filesystem::copy_file(path, aside, std::filesystem::copy_options::none, ec);
        if (ec == std::errc::file_exists) continue;
        if (ec) return std::unexpected(core::Error{"keeping " + path.string() + " aside: " + ec.message()});
        core::log::warn("json_store", "kept the unparsable file aside", {{"path", path.string()}, {"copy", aside.string()}});
        return aside;
    }
    return std::unexpected(core::Error{"keeping " + path.string() + " aside: too many earlier copies"});
}

}  // namespace json_store::detail
