// Normalisation and resolution of the site origin and relay URLs, the "backend.json"
// file, and the process-wide slot of the configuration in force.
#include "backend/backend.hpp"

#include "log_target.hpp"

#include <util/text.hpp>

#include <core/json_read.hpp>
#include <core/log.hpp>
#include <gw_fs/read_file.hpp>
#include <gw_fs/write_atomic.hpp>
#include <url/url.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>

#ifndef KF_DEFAULT_SITE_ORIGIN
#error "KF_DEFAULT_SITE_ORIGIN must be set by the build"
#endif
#ifndef KF_DEFAULT_RELAY_URL
#error "KF_DEFAULT_RELAY_URL must be set by the build"
#endif

namespace backend {
namespace {

// Brings site and relay URLs from the environment, the saved file and the build settings into one
// configuration. The normalisers reduce text to scheme, host and port, and resolve picks the first
// source that passes them. The file functions carry the saved part to and from disk. Slot runs
// this chain once, on first access, and afterwards hands out copies under a lock, so readers see a
// whole record, old or new.
constexpr std::string_view example_origin = "https://example.com";

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// Applied to a whole normalised URL, not just its host: ":" and "/" admit the scheme and port, and
// the brackets an IPv6 host. An underscore is refused.
bool host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '/' || c == '[' || c == ']';
}

// The environment's text for a variable when it counts: set, UTF-8 and not blank.
std::optional<std::string> env_value(std::string_view name) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::nullopt;
    std::string_view text(raw);
    // Such a value counts as unset and gives no warning, unlike one that the normaliser refuses
    // later.
    if (!util::is_utf8(text) || util::trim_white_space(text).empty()) return std::nullopt;
    // Copied because the text getenv points to may change with a later change of the environment.
    return std::string(text);
}

} // namespace

std::string_view json_name(ValueSource source) {
    switch (source) {
    case ValueSource::env: return "env";
    case ValueSource::saved: return "saved";
    case ValueSource::default_: return "default";
    }
    return "default";
}

std::string_view log_name(ValueSource source) {
    switch (source) {
    case ValueSource::env: return "Env";
    case ValueSource::saved: return "Saved";
    case ValueSource::default_: return "Default";
    }
    return "Default";
}

// The ordered type keeps keys in insertion order, so the order of these assignments is the order
// the page receives.
nlohmann::ordered_json to_json(const BackendConfig& config) {
    auto value = [](const ResolvedValue& v) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["value"] = v.value;
        out["source"] = json_name(v.source);
        out["fallback"] = v.fallback;
        return out;
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["site_origin"] = value(config.site_origin);
    out["relay_url"] = value(config.relay_url);
    return out;
}

void BackendFile::set_relays(const std::optional<std::string>& relays) {
    auto list = relays ? split_list(*relays) : std::vector<std::string>{};
    // The front must be copied before the next line moves the list away. "a,b" gives relay_url "a"
    // and relay_urls {"a", "b"}; "a" gives relay_url "a" and no list; nullopt clears both.
    relay_url = list.empty() ? std::nullopt : std::optional<std::string>(list.front());
    relay_urls = list.size() >= 2 ? std::move(list) : std::vector<std::string>{};
}

std::string_view default_site_origin() { return KF_DEFAULT_SITE_ORIGIN; }
std::string_view default_relay_url() { return KF_DEFAULT_RELAY_URL; }

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // A moved-from string has no specified content, so it is cleared before the next
            // piece. In "a, b" the comma ends "a" and the space then finds nothing to add.
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

std::string host_of(std::string_view url) {
    std::string_view rest = url;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest = rest.substr(scheme_end + 3);
        if (auto next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
    }
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    return std::string(rest);
}

std::expected<std::string, std::string> normalize(std::string_view label, std::string_view text) {
    const std::string l(label);
    std::string_view trimmed = util::trim_white_space(text);
    auto parsed = url::Url::parse(trimmed);
    if (!parsed) return failure(l + " is not a URL: " + std::string(trimmed));

    auto host = parsed->host();
    bool loopback = host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
    if (parsed->scheme() == "http") {
        if (!loopback) return failure(l + " must use https (http only for localhost)");
    } else if (parsed->scheme() != "https") {
        return failure(l + " must be an https URL");
    }
    if (!host || host->empty() || !parsed->username().empty() || !parsed->password().empty()) {
        return failure(l + " needs a host and no user name");
    }
    // A URL with only a scheme and host has the path "/", so that one path is accepted.
    if (parsed->path() != "/" || parsed->query() || parsed->fragment()) {
        return failure(l + " must be just the scheme and host, like " + std::string(example_origin));
    }
    std::string out = parsed->href();
    while (!out.empty() && out.back() == '/') out.pop_back();
    // This also keeps commas and white space out of the result, which lets normalize_list join
    // with "," and split_list take the list apart again.
    for (char c : out) {
        if (!host_name_char(c)) return failure(l + " has characters a host name cannot");
    }
    return out;
}

std::expected<std::string, std::string> normalize_list(std::string_view label, std::string_view text) {
    std::vector<std::string> kept;
    for (const auto& piece : split_list(text)) {
        auto normalized = normalize(label, piece);
        if (!normalized) return std::unexpected(std::move(normalized).error());
        bool seen = false;
        for (const auto& k : kept) seen = seen || k == *normalized;
        if (!seen) kept.push_back(std::move(*normalized));
    }
    if (kept.empty()) return failure(std::string(label) + " is empty");
    std::string joined;
    for (const auto& k : kept) {
        if (!joined.empty()) joined += ',';
        joined += k;
    }
    return joined;
}

ResolvedValue resolve(std::string_view label, const Normalizer& normalizer, std::string_view env_var,
                      const std::optional<std::string>& saved, std::string_view default_text) {
    const std::string message = "ignoring the " + std::string(label);
    std::optional<std::string> from_env;
    // Both sources are checked even when the environment wins, so a bad saved value is still
    // logged.
    if (auto raw = env_value(env_var)) {
        auto normalized = normalizer(label, *raw);
        if (normalized) {
            from_env = std::move(*normalized);
        } else {
            core::log::warn(log_target, message, {{"err", normalized.error()}, {"source", std::string(env_var)}});
        }
    }
    std::optional<std::string> from_file;
    if (saved) {
        auto normalized = normalizer(label, *saved);
        if (normalized) {
            from_file = std::move(*normalized);
        } else {
            core::log::warn(log_target, message, {{"err", normalized.error()}, {"source", "backend.json"}});
        }
    }
    ResolvedValue out;
    out.fallback = std::string(default_text);
    if (from_env) {
        out.value = std::move(*from_env);
        out.source = ValueSource::env;
    } else if (from_file) {
        out.value = std::move(*from_file);
        out.source = ValueSource::saved;
    } else {
        // The default does not pass through the normaliser, so the build setting has to be in
        // normalised form already.
        out.value = std::string(default_text);
        out.source = ValueSource::default_;
    }
    return out;
}

BackendConfig resolve_all(const BackendFile& file) {
    BackendConfig config;
    config.site_origin = resolve("site URL", normalize, site_env_var, file.site_origin, default_site_origin());
    std::optional<std::string> saved_relays;
    // The full list wins over relay_url, which holds only its first entry. Joined, it goes through
    // the same check as the environment's text, so one bad saved relay drops all of the saved
    // ones.
    if (!file.relay_urls.empty()) {
        std::string joined;
        for (const auto& r : file.relay_urls) {
            if (!joined.empty()) joined += ',';
            joined += r;
        }
        saved_relays = std::move(joined);
    } else if (file.relay_url) {
        saved_relays = file.relay_url;
    }
    config.relay_url = resolve("relay URL", normalize_list, relay_env_var, saved_relays, default_relay_url());
    return config;
}

BackendFile load_file_at(const std::filesystem::path& path) {
    // Only a regular file within the limit is read: the first resolution runs on the
    // main thread at start-up, which a FIFO would stop for good and a device fill.
    auto read = gw_fs::read_regular_file(path, file_max_bytes);
    // A missing file is the normal first start, so this way out is silent; only a parse failure is
    // logged.
    if (!read || !util::is_utf8(*read)) return {};
    const std::string& text = *read;

    auto warn = [&](const core::json::Error& error) {
        core::log::warn(log_target, "backend.json does not parse; using the defaults",
                        {{"err", error.text()}, {"path", path.string()}});
        return BackendFile{};
    };
    auto file = parse_file(text);
    if (!file) return warn(file.error());
    return std::move(*file);
}

std::expected<BackendFile, core::json::Error> parse_file(std::string_view text) {
    auto value = core::json::parse(text, {.duplicate_keys = core::json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(std::move(value).error());
    BackendFile file;
    // The fields are filled through references into the local record, which is dropped if reading
    // fails, so no half-filled record gets out. A missing "relay_urls" leaves the list empty.
    auto fields = core::json::read_record(*value, "BackendFile",
                                        {core::json::optional("site_origin", file.site_origin),
                                         core::json::optional("relay_url", file.relay_url),
                                         core::json::defaulted("relay_urls", file.relay_urls)},
                                        core::json::UnknownKeys::ignore);
    if (!fields) return std::unexpected(std::move(fields).error());
    return file;
}

std::string file_text(const BackendFile& file) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (file.site_origin) out["site_origin"] = *file.site_origin;
    if (file.relay_url) out["relay_url"] = *file.relay_url;
    if (!file.relay_urls.empty()) out["relay_urls"] = file.relay_urls;
    // With the replace handler, invalid UTF-8 becomes a replacement character instead of making
    // dump throw.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_file_at(const std::filesystem::path& path, const BackendFile& file) {
    const bool nothing_saved = !file.site_origin && file.relay_urls.empty() && !file.relay_url;
    // A file there that cannot be read (a FIFO, a device, one over the limit, one the
    // process may not read) gave the defaults to the record being saved: neither
    // replacing nor removing it may lose what it holds unseen.
    if (auto before = gw_fs::readable_or_missing(path, file_max_bytes); !before)
        return failure((nothing_saved ? "removing backend.json: " : "saving backend.json: ") + before.error().text());
    if (nothing_saved) {
        // A file that is already gone counts as removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return failure("removing backend.json: " + std::error_code(errno, std::generic_category()).message());
        }
        return {};
    }
    auto saving = [](const std::string& error) { return failure("saving backend.json: " + error); };
    if (auto made = gw_fs::create_parent_dirs(path); !made) return saving(made.error().text());
    std::string buffer = file_text(file);
    auto written = gw_fs::write_atomic(path, buffer, std::nullopt, gw_fs::Durability::durable);
    if (!written) return saving(written.error().text());
    struct stat st {};
    // lstat looks at the entry itself and does not follow a symbolic link.
    if (::lstat(path.c_str(), &st) != 0) return saving(std::error_code(errno, std::generic_category()).message());
    // The new text is already written here, so this failure does not mean the old content was
    // kept.
    if ((st.st_mode & 0777) != 0600) return saving(path.string() + " did not retain mode 0600");
    return {};
}

BackendFile load_file() { return load_file_at(file_path()); }

std::expected<void, std::string> save_file(const BackendFile& file) { return save_file_at(file_path(), file); }

namespace current {

Slot::Slot(std::function<BackendConfig()> first_resolution) : m_first(std::move(first_resolution)) {}

void Slot::ensure() {
    // Concurrent first callers wait for one resolution; if it throws, the next caller tries again.
    // It runs inside call_once, so it must not read this same slot.
    std::call_once(m_once, [this] {
        BackendConfig config = m_first();
        std::unique_lock lock(m_lock);
        m_config = std::move(config);
    });
}

BackendConfig Slot::get() {
    ensure();
    std::shared_lock lock(m_lock);
    return m_config;
}

void Slot::replace(BackendConfig config) {
    // The first resolution has to be over before the swap; otherwise the next get would run it and
    // overwrite the new record.
    ensure();
    std::unique_lock lock(m_lock);
    m_config = std::move(config);
}

BackendConfig first_resolution() {
    BackendConfig config = resolve_all(load_file());
    core::log::info(log_target, "backend",
                    {{"site", config.site_origin.value},
                     {"site_source", std::string(log_name(config.site_origin.source))},
                     {"relay", config.relay_url.value},
                     {"relay_source", std::string(log_name(config.relay_url.source))}});
    return config;
}

Slot& CURRENT() {
    // Creating the slot reads nothing; the file is loaded at the first get or replace.
    static Slot slot(first_resolution);
    return slot;
}

} // namespace current

BackendConfig config() { return current::CURRENT().get(); }

std::vector<std::string> relay_urls() { return split_list(config().relay_url.value); }

} // namespace backend
