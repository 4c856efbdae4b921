// telemetry.json: the file form, its strict reader, the first read and the writes.
#include "telemetry/telemetry.hpp"

#include <core/json_read.hpp>
#include <core/log.hpp>
#include <gw_fs/read_file.hpp>
#include <gw_fs/write_atomic.hpp>
#include <hosts/data_dir.hpp>
#include <json_store/json_file.hpp>

#include <sys/stat.h>

#include <set>

namespace telemetry {

// Keeps the consents and the install id in a file and a cached copy for the process. `settings`
// fills the cache from `load` on first use and afterwards answers from memory. `load` falls back
// to defaults when the file is missing or bad, and writes through `save_to` when it had to draw an
// install id. Saving changes the file only, so code that changes a consent has to update
// `SETTINGS` itself, under `SETTINGS_MUTEX`.
std::mutex SETTINGS_MUTEX;
std::optional<Settings> SETTINGS;

namespace detail {

std::filesystem::path settings_path() { return hosts::client_data_dir() / k_file_name; }

std::filesystem::path crash_record_path() { return hosts::client_data_dir() / "telemetry.crash"; }

// Put together by hand to fix the key order and the layout. The install id still goes through the
// JSON writer, which adds the quotes and escapes it.
std::string settings_text(const Settings& settings) {
    return std::string("{\n  \"crash_reports\": ") + (settings.crash_reports ? "true" : "false") +
           ",\n  \"usage\": " + (settings.usage ? "true" : "false") +
           ",\n  \"install_id\": " + nlohmann::json(settings.install_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n}";
}

// Strict about duplicates and types, but lenient about which keys are there: a key it does not
// know is read and ignored, and a missing one keeps its default. `{"usage": true}` thus gives
// crash reports on, usage on and an empty install id, which `load` then fills in.
std::expected<Settings, std::string> parse_settings(std::string_view text) {
    core::json::TextReader reader(text);
    Settings out;
    std::set<std::string> seen;
    if (auto s = reader.begin_object("struct Settings"); !s) return std::unexpected(s.error().text());
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error().text());
        if (!*key) break;
        if (!seen.insert(**key).second) return std::unexpected(reader.error("duplicate field `" + **key + "`").text());
        auto value = reader.value();
        if (!value) return std::unexpected(value.error().text());
        if (**key == "crash_reports" || **key == "usage") {
            if (!value->is_boolean()) return std::unexpected(reader.error("invalid type for `" + **key + "`, expected a boolean").text());
            (**key == "usage" ? out.usage : out.crash_reports) = value->get<bool>();
        } else if (**key == "install_id") {
            if (!value->is_string()) return std::unexpected(reader.error("invalid type for `install_id`, expected a string").text());
            out.install_id = value->get<std::string>();
        }
    }
    if (auto s = reader.end(); !s) return std::unexpected(s.error().text());
    return out;
}

std::expected<void, std::string> save_to(const std::filesystem::path& path, const Settings& settings) {
    auto fail = [](std::string reason) { return std::unexpected("saving telemetry.json: " + std::move(reason)); };
    // A file there that cannot be read (a FIFO, a device, one over the limit, one the
    // process may not read) is not replaced: what it holds would be lost unseen.
    if (auto before = gw_fs::readable_or_missing(path, k_max_file_bytes); !before) return fail(before.error().text());
    if (auto made = gw_fs::create_parent_dirs(path); !made) return fail(made.error().text());
    if (auto written = gw_fs::write_atomic(path, settings_text(settings), std::nullopt, gw_fs::Durability::durable); !written)
        return fail(written.error().text());
    // Checks the permission bits on disk after the write, as a file system may not keep them. Mode
    // 0644, for example, is reported as a failure although the new content is already in place.
    // `lstat` looks at the entry itself and does not follow a link.
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return fail(std::error_code(errno, std::generic_category()).message());
    if ((info.st_mode & 0777) != 0600) return fail(path.string() + " did not retain mode 0600");
    return {};
}

// A missing file is neither text nor unreadable, so it passes through with the defaults and stays
// writable, and the file is created below along with its install id.
Settings load(const std::filesystem::path& path) {
    Settings settings;
    auto bytes = json_store::read_file(path, k_max_file_bytes);
    // An unreadable file gives the defaults and an install id for this process only.
    bool writable = !std::holds_alternative<json_store::Unreadable>(bytes);
    if (auto* text = std::get_if<std::string>(&bytes)) {
        auto parsed = parse_settings(*text);
        if (parsed) {
            settings = std::move(*parsed);
        } else {
            // What the file held (a consent refused among it) is kept, not lost with the
            // defaults written over it.
            json_store::detail::warn_unparsable(path, parsed.error());
            // If the bad file cannot be moved aside, writing is turned off, since the save below
            // would otherwise overwrite the only copy.
            if (auto aside = json_store::detail::keep_aside(path); !aside) {
                core::log::warn("telemetry", "could not keep telemetry.json aside", {{"err", aside.error().message}});
                writable = false;
            }
        }
    }
    // Also reached by a file that parsed but had no id; its consents are kept and written back
    // with the new one. A failed save is not an error here: the id still holds for this process
    // through the cache.
    if (settings.install_id.empty()) {
        settings.install_id = gw_telemetry::new_install_id();
        if (writable) (void)save_to(path, settings);
    }
    return settings;
}

} // namespace detail

// The lock is held across the load, so two first callers cannot each draw a different install id.
// The mutex is not recursive, so code that already holds it must not call this. The result is a
// copy and stays valid after the lock is released.
Settings settings() {
    std::lock_guard lock(SETTINGS_MUTEX);
    if (!SETTINGS) SETTINGS = detail::load(detail::settings_path());
    return *SETTINGS;
}

std::expected<void, std::string> save(const Settings& settings) { return detail::save_to(detail::settings_path(), settings); }

} // namespace telemetry
