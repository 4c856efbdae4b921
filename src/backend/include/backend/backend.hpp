// The backend configuration: which web site (the site origin) and which relay servers
// this program uses. Each value is resolved from its environment variable, then from
// "backend.json" in the data directory, then from the built-in default, and keeps where
// it came from. The record in force lives in one process-wide slot read through
// `backend::config`; only the `backend_config_set` command replaces it.
#pragma once

#include "core/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

enum class ValueSource : std::uint8_t { env, saved, default_ };

// "env", "saved", "default": the page's form.
std::string_view json_name(ValueSource source);
// "Env", "Saved", "Default": the form in log lines.
std::string_view log_name(ValueSource source);

struct ResolvedValue {
    std::string value;
    ValueSource source = ValueSource::default_;
    std::string fallback;  // the built-in default, whatever the source
    bool operator==(const ResolvedValue&) const = default;
};

struct BackendConfig {
    ResolvedValue site_origin;
    ResolvedValue relay_url;  // one or more URLs joined by ","
    bool operator==(const BackendConfig&) const = default;
};

// The page's form: {"site_origin": {"value","source","fallback"}, "relay_url": {...}}.
nlohmann::ordered_json to_json(const BackendConfig& config);

// The content of "backend.json".
struct BackendFile {
    std::optional<std::string> site_origin;
    std::optional<std::string> relay_url;   // the first saved relay
    std::vector<std::string> relay_urls;    // all saved relays when two or more are saved

    // Replaces the saved relays with the pieces of an already normalised list.
    void set_relays(const std::optional<std::string>& relays);
    bool operator==(const BackendFile&) const = default;
};

// The built-in defaults (build settings), used as they stand.
std::string_view default_site_origin();
std::string_view default_relay_url();

inline constexpr std::string_view site_env_var = "KESTRAFIN_SITE_ORIGIN";
inline constexpr std::string_view relay_env_var = "KESTRAFIN_RELAY_URL";
inline constexpr std::string_view file_name = "backend.json";

// Pieces between commas, spaces, tabs and line feeds, empty pieces left out.
std::vector<std::string> split_list(std::string_view text);

// The part after the first "://" up to the next "://" or "/": the host (and port) of a
// normalised URL. Never fails.
std::string host_of(std::string_view url);

// Normalises one site or relay URL to scheme, host and optional port, without a trailing
// slash. Fails with a message that begins with `label`.
[[nodiscard]] std::expected<std::string, std::string> normalize(std::string_view label, std::string_view text);

// Normalises a list of relay URLs (split_list), dropping repeats; the result is joined
// by ",". Fails with the first bad piece's message, or "<label> is empty".
[[nodiscard]] std::expected<std::string, std::string> normalize_list(std::string_view label, std::string_view text);

using Normalizer = std::function<std::expected<std::string, std::string>(std::string_view, std::string_view)>;

// Resolves one value: the environment variable, then the saved text, then the default.
// Values that fail their check are logged ("ignoring the <label>") and passed over.
ResolvedValue resolve(std::string_view label, const Normalizer& normalizer, std::string_view env_var,
                      const std::optional<std::string>& saved, std::string_view default_text);

BackendConfig resolve_all(const BackendFile& file);

// "backend.json" in the data directory.
std::filesystem::path file_path();
// The most of "backend.json" that is read: it holds a site origin and a list of relay
// URLs, each one a scheme and a host name, which no list the user types comes near.
inline constexpr std::uint64_t file_max_bytes = 1u << 20;

// Reads "backend.json"; every field absent when it is missing, unreadable (a FIFO, a
// device or a file over `file_max_bytes` included, none of which is waited for or read
// on) or does not parse (the last with a warning). Never fails.
BackendFile load_file();
// The record of a "backend.json" text, or the reader's failure (unknown keys ignored).
[[nodiscard]] std::expected<BackendFile, core::json::Error> parse_file(std::string_view text);
BackendFile load_file_at(const std::filesystem::path& path);

// Writes "backend.json" (mode 0600), or removes it when nothing is saved. Fails with
// "saving backend.json: <error>" or "removing backend.json: <error>", and so, touching
// nothing, where a file is that cannot be read: what it holds would be lost unseen.
[[nodiscard]] std::expected<void, std::string> save_file(const BackendFile& file);
[[nodiscard]] std::expected<void, std::string> save_file_at(const std::filesystem::path& path, const BackendFile& file);

// The exact text written to "backend.json".
std::string file_text(const BackendFile& file);

namespace current {

// The slot holding the configuration in force: filled on first read, then only ever
// swapped whole.
class Slot {
public:
    explicit Slot(std::function<BackendConfig()> first_resolution);

    BackendConfig get();
    void replace(BackendConfig config);

private:
    void ensure();

    std::function<BackendConfig()> m_first;
    std::once_flag m_once;
    std::shared_mutex m_lock;
    BackendConfig m_config;
};

// The first resolution: load_file, resolve_all, and the "backend" info line.
BackendConfig first_resolution();

// The process-wide slot.
Slot& CURRENT();

} // namespace current

// A copy of the configuration in force (resolved on first use). Never fails.
BackendConfig config();
// The relay list of the configuration in force.
std::vector<std::string> relay_urls();

} // namespace backend
