// The token file with its sealed token, and the source-lock file.
#include "plugin_github/store.hpp"

#include <json_store/json_file.hpp>

#include <core/json_read.hpp>
#include <core/json_write.hpp>
#include <core/log.hpp>

#include <algorithm>
#include <system_error>

namespace plugin_github {

namespace {

constexpr std::string_view k_target = "plugin_github";
constexpr at_rest::FileKind k_kind = at_rest::FileKind::github_token;
constexpr std::string_view k_entry = "token";

// {"token", "login"}, both strings, other keys ignored, nothing after the object.
std::optional<TokenFile> parse_token_file(std::string_view text) {
    // Any failed read makes the whole file count as unusable; no half-filled result is returned.
    core::json::TextReader reader(text);
    if (!reader.begin_object()) return std::nullopt;
    std::optional<std::string> token, login;
    for (;;) {
        auto key = reader.next_key();
        // The outer optional is empty when the text is malformed, the inner one when the object
        // has ended, so they must be tested in this order.
        if (!key) return std::nullopt;
        if (!*key) break;
        if (**key == "token" || **key == "login") {
            auto value = reader.string();
            if (!value) return std::nullopt;
            (**key == "token" ? token : login) = std::move(*value);
        } else if (!reader.value()) {
            // The value of an unknown key still has to be read through, or the reader would not
            // stand at the next key.
            return std::nullopt;
        }
    }
    if (!reader.end() || !token || !login) return std::nullopt;
    return TokenFile{std::move(*token), std::move(*login)};
}

// ordered_json keeps insertion order, so the token is written before the login.
std::string token_file_text(const std::string& sealed, const std::string& login) {
    nlohmann::ordered_json out;
    out["token"] = sealed;
    out["login"] = login;
    return out.dump();
}

// Uppercase letters, underscores and slashes are refused as well as an empty or overlong id.
bool plugin_id_ok(std::string_view id) {
    if (id.empty() || id.size() > k_max_plugin_id_bytes) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

} // namespace

// One mutex for the whole process, shared by every TokenStore, even those with different
// directories. It is not recursive, so code that holds it must not call save or clear.
std::mutex& token_write() {
    static std::mutex m;
    return m;
}

// Separate from the token mutex, so changes to source locks and to the token don't wait for each
// other.
std::mutex& locks_write() {
    static std::mutex m;
    return m;
}

TokenStore::TokenStore(std::filesystem::path data_dir, at_rest::Protector& protector)
    : m_data_dir(std::move(data_dir)), m_protector(protector) {}

// Folds the locked case into "no token". A caller that must tell the two apart uses read_token.
std::optional<TokenFile> TokenStore::load_token(Reseal reseal) {
    auto read = read_token(reseal);
    return read ? std::move(*read) : std::nullopt;
}

// Has three outcomes: a token file, nothing usable, or Locked when the token is sealed and no key
// can be had. A missing, unreadable or malformed file counts as nothing usable.
std::expected<std::optional<TokenFile>, TokenStore::Locked> TokenStore::read_token(Reseal reseal) {
    auto bytes = json_store::read_file(path());
    auto* text = std::get_if<std::string>(&bytes);
    if (!text) return std::nullopt;
    auto file = parse_token_file(*text);
    if (!file) return std::nullopt;
    if (at_rest::Protector::is_marked(file->token)) {
        at_rest::FileOpener opener(m_protector, k_kind, "");
        if (auto opened = opener.open(k_entry, file->token); !opened) {
            // The login is stored unsealed, so it can be reported even while the token can't be
            // opened. Other failures to open look the same as having no token.
            if (opened.error() == at_rest::FileOpener::Failure::no_key) return std::unexpected(Locked{file->login});
            return std::nullopt;
        }
        return file;
    }
    // An older version's plain token: sealed now when that costs no keyring call.
    if (auto key = m_protector.cached(); key && reseal == Reseal::yes) {
        // The first read happened without the mutex, so the file is read again under it and
        // replaced only if its text is unchanged. Otherwise a save or clear that came in between
        // would be undone by the old token.
        std::lock_guard guard(token_write());
        auto again = json_store::read_file(path());
        auto* now = std::get_if<std::string>(&again);
        if (now && *now == *text) {
            std::string sealed = at_rest::Protector::seal(*key, k_kind, "", k_entry, file->token);
            // Failing to seal the file is only logged, because the token itself was read and the
            // caller can still use it.
            if (auto saved = json_store::detail::save_text(path(), token_file_text(sealed, file->login)); !saved)
                core::log::warn(k_target, "couldn't protect the saved GitHub token", {{"e", saved.error().message}});
        }
    }
    return file;
}

// Nothing is written unless the key is ready, so this path never falls back to a plain token. The
// key is fetched and the token sealed before the mutex is taken, which keeps other writers from
// waiting on the keyring.
std::expected<void, std::string> TokenStore::save(const TokenFile& file) {
    at_rest::KeyResult key = m_protector.key(at_rest::Need::create);
    if (key.state != at_rest::KeyState::ready) return std::unexpected(std::string(at_rest::k_unavailable));
    std::string sealed = at_rest::Protector::seal(key.key, k_kind, "", k_entry, file.token);
    std::lock_guard guard(token_write());
    if (auto saved = json_store::detail::save_text(path(), token_file_text(sealed, file.login)); !saved)
        return std::unexpected(saved.error().message);
    return {};
}

void TokenStore::clear() {
    std::lock_guard guard(token_write());
    std::error_code ec;
    // With an error_code, remove does not throw, and a file that is already gone is no problem.
    std::filesystem::remove(path(), ec);
}

// A missing, unreadable or malformed file gives an empty object, so callers always get an object
// back. Here damage is hidden, whereas the setter below tells these cases apart before it writes.
nlohmann::json load_locks(const std::filesystem::path& data_dir) {
    auto bytes = json_store::read_file(data_dir / k_locks_file);
    auto* text = std::get_if<std::string>(&bytes);
    if (!text) return nlohmann::json::object();
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

// No lock removes the entry for id, an object sets it, and any other JSON value is refused. The
// rest of the file's entries are carried over.
std::expected<void, std::string> plugin_source_lock_set_blocking(const std::filesystem::path& data_dir,
                                                                 std::string_view id,
                                                                 const std::optional<nlohmann::json>& lock) {
    // Held from the read to the save. Without that, two updates for different ids could both start
    // from the same content, and the later save would lose the earlier one.
    std::lock_guard guard(locks_write());
    if (!plugin_id_ok(id)) return std::unexpected(std::string("bad plugin id"));
    const std::filesystem::path file = data_dir / k_locks_file;
    // What the file holds now: a file that cannot be read is never replaced, and one that
    // is not a JSON object is kept aside before it is.
    nlohmann::json locks = nlohmann::json::object();
    bool damaged = false;
    auto bytes = json_store::read_file(file);
    if (auto* u = std::get_if<json_store::Unreadable>(&bytes)) return std::unexpected(u->error);
    // If there is no text to parse, locks stays the empty object and the first save starts from
    // that.
    if (auto* text = std::get_if<std::string>(&bytes)) {
        nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) locks = std::move(parsed);
        else damaged = true;
    }
    const std::string key(id);
    if (!lock) {
        // Erasing an id that isn't there does nothing, but the file is still written again.
        locks.erase(key);
    } else if (lock->is_object()) {
        // The limit applies to the compact form, so the indentation used in the file doesn't count
        // towards it.
        auto compact = core::json::write_compact(*lock);
        if (!compact) return std::unexpected(compact.error().message);
        if (compact->size() > k_max_lock_bytes) return std::unexpected(std::string("source lock too large"));
        locks[key] = *lock;
    } else {
        return std::unexpected(std::string("a source lock is an object"));
    }
    // The new text is ready before the damaged file is moved, so a failure to serialise leaves the
    // disk as it was.
    auto text = core::json::write_pretty(locks);
    if (!text) return std::unexpected(text.error().message);
    if (damaged) {
        core::log::warn(k_target, "plugin_sources.json is not a JSON object; keeping it aside", {{"path", file.string()}});
        // If the old file can't be kept aside, the save is given up rather than overwriting it.
        if (auto aside = json_store::detail::keep_aside(file); !aside) return std::unexpected(aside.error().message);
    }
    if (auto saved = json_store::detail::save_text(file, *text); !saved) return std::unexpected(saved.error().message);
    return {};
}

} // namespace plugin_github
