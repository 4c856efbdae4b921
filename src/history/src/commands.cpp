// The switch, clearing and forgetting.
#include "history/commands.hpp"

#include "history_index/jobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace history {

// Turns the history on or off through settings.json, and deletes stored copies: all of them, or
// the one of a single pair. Both deletions notify history_index and then take store_lock, which
// the page step also holds while it writes, so neither cuts into a page being stored. The switch
// takes no lock; it relies on the atomic write.
std::expected<void, std::string> set_enabled(bool on) {
    std::filesystem::path dir = history_dir();
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error().message);
    std::filesystem::path path = dir / "settings.json";
    auto written = gw_fs::write_atomic(path, settings_text(on), std::nullopt, gw_fs::Durability::durable);
    if (!written) return std::unexpected(written.error().message);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error().message);
    if ((st.st_mode & 0777) != 0600) return std::unexpected(path.string() + " did not retain mode 0600");
    return {};
}

std::expected<void, std::string> history_clear() {
    history_index::send(history_index::Job::Clear{});
    std::lock_guard lock(store_lock());
    std::error_code ec;
    std::filesystem::directory_iterator it(history_dir(), ec);
    // A history folder that cannot be opened counts as nothing to clear, not as a failure.
    if (ec) return {};
    // Paths are gathered first so that nothing is deleted under a running iterator.
    std::vector<std::filesystem::path> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
        struct stat own{};
        if (::lstat(entry.c_str(), &own) != 0) continue;
        if (S_ISLNK(own.st_mode)) {
            struct stat target{};
            if (::stat(entry.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) continue;
            // Only the link goes; the folder it leads to keeps its contents.
            if (::unlink(entry.c_str()) != 0) return std::unexpected(last_os_error().message);
            continue;
        }
        // Plain files stay, so settings.json and the switch survive a clear.
        if (!S_ISDIR(own.st_mode)) continue;
        std::filesystem::remove_all(entry, ec);
        if (ec) return std::unexpected(ec.message());
    }
    return {};
}

std::expected<void, std::string> history_forget(std::string_view host_id, std::string_view session_id) {
    // Marked before the lock is taken: a page step that gets the lock later sees the mark and
    // stores nothing, so the copy does not come back.
    add_forgotten(host_id, session_id);
    history_index::chat_forgotten(host_id, session_id);
    std::lock_guard lock(store_lock());
    std::filesystem::path dir = copy_dir(host_id, session_id);
    std::optional<State> state = load_state(dir);
    // Never another pair's copy, even when the ids share a folder name.
    if (state && !state->names(host_id, session_id)) return {};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return {};
}

} // namespace history
