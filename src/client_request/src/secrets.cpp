// The secret store's rules, file reading with sealed and plain values, and its operations.
#include "client_request/secrets.hpp"

#include "plugin_file.hpp"

#include <hosts/data_dir.hpp>
#include <json_store/json_file.hpp>

#include <core/json_read.hpp>
#include <core/result.hpp>
#include <core/runtime.hpp>
#include <core/log.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace secrets {

namespace {

constexpr std::string_view k_target = "secrets";
constexpr at_rest::FileKind k_kind = at_rest::FileKind::plugin_secrets;

// Compares against fixed ASCII ranges, so the locale plays no part and the bytes of a multi-byte
// character are refused one by one.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

SecretError not_a_plugin_id() { return SecretError::invalid_request("not a plugin id"); }
SecretError keyring_unavailable() { return SecretError::unavailable(std::string(at_rest::k_unavailable)); }

// Parses one JSON object of strings (the later of a repeated name wins), only whitespace
// after it.
std::optional<std::map<std::string, std::string>> parse_map(std::string_view text) {
    core::json::TextReader reader(text);
    if (!reader.begin_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (;;) {
        // The result has two layers: no outer value means malformed text, while an outer value
        // holding nothing means the object has closed. Mixing them up would accept a cut-off file
        // as complete.
        auto key = reader.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        auto value = reader.string();
        if (!value) return std::nullopt;
        out.insert_or_assign(std::move(**key), std::move(*value));
    }
    if (!reader.end()) return std::nullopt;
    return out;
}

} // namespace

nlohmann::ordered_json SecretError::to_json() const {
    nlohmann::ordered_json out;
    out["code"] = code;
    out["message"] = message;
    return out;
}

// One mutex for the whole process, because program_store() builds a new SecretStore on each call
// and a member mutex would guard nothing between them. It is not recursive: the public operations
// take it once, and read_file, read_for_use, write_file, read_all and write_all run without taking
// it.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

// The id becomes a file name in path(), so a slash is refused and a leading dot too, which rules
// out ".." and hidden files. "acme.tool" passes; "../x", ".x" and the empty id do not.
bool is_plugin_id(std::string_view plugin) {
    if (plugin.empty() || plugin.front() == '.') return false;
    for (char c : plugin)
        if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
    return true;
}

// A secret name is a JSON key and not a path, so a leading dot is allowed here, unlike in a plugin
// id.
bool is_secret_name(std::string_view name) {
    if (name.empty() || name.size() > k_max_name_bytes) return false;
    for (char c : name)
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Takes off one prefix at most: "secret:pat" and "pat" both give "pat", while "secret:secret:x"
// gives "secret:x". The result views the caller's text, so it must not outlive it.
std::string_view strip_reference(std::string_view reference) {
    constexpr std::string_view prefix = "secret:";
    if (reference.size() >= prefix.size() && reference.starts_with(prefix)) reference.remove_prefix(prefix.size());
    return reference;
}

SecretStore::SecretStore(std::filesystem::path data_dir, at_rest::Protector& protector)
    : m_data_dir(std::move(data_dir)), m_protector(protector) {}

std::filesystem::path SecretStore::path(std::string_view plugin) const {
    return m_data_dir / "plugin-secrets" / (std::string(plugin) + ".json");
}

// Reads the file as a whole or not at all: values are filled in only after each entry has opened,
// so one bad entry leaves them empty. The kind tells write_file what to do next: an unusable file
// is kept aside before it is replaced, and a no_key file is left alone.
FileState SecretStore::read_file(std::string_view plugin) {
    FileState state;
    auto bytes = json_store::read_file(path(plugin));
    if (std::holds_alternative<json_store::Missing>(bytes)) return state;
    if (auto* u = std::get_if<json_store::Unreadable>(&bytes)) {
        state.kind = FileState::Kind::unusable;
        state.why = u->error;
        return state;
    }
    auto map = parse_map(std::get<std::string>(bytes));
    if (!map) {
        state.kind = FileState::Kind::unusable;
        state.why = "not a map of texts";
        return state;
    }
    at_rest::FileOpener opener(m_protector, k_kind, plugin);
    // Bound by reference because opening an entry leaves its plain text in `value`; the same map
    // becomes state.values below.
    for (auto& [name, value] : *map) {
        auto opened = opener.open(name, value);
        if (opened) continue;
        // A missing key says nothing about the file, so it must stay apart from unusable. Treated
        // as unusable, a locked keyring would lead the next write to move good secrets aside.
        state.kind = opened.error() == at_rest::FileOpener::Failure::no_key ? FileState::Kind::no_key
                                                                           : FileState::Kind::unusable;
        state.why = opener.why();
        if (state.kind == FileState::Kind::no_key)
            for (const auto& entry : *map) state.names.push_back(entry.first);
        return state;
    }
    // Asked after the loop, when the opener has seen each entry of the file.
    state.had_plain = opener.saw_plain();
    state.kind = FileState::Kind::read;
    state.values = std::move(*map);
    return state;
}

// The read used by list, resolve and values. It may rewrite the file, so its callers hold lock().
// Failing to seal is only logged: the values were read and are still returned, and a later read
// tries again.
FileState SecretStore::read_for_use(std::string_view plugin) {
    FileState state = read_file(plugin);
    // An older version's plain values are sealed as soon as that costs no keyring call.
    if (state.kind == FileState::Kind::read && state.had_plain && m_protector.cached()) {
        if (auto sealed = write_file(plugin, state, state.values); !sealed)
            core::log::warn(k_target, "couldn't protect a plugin's plain secrets", {{"plugin", plugin},
                                                                                    {"e", sealed.error().message}});
        else
            state.had_plain = false;
    }
    return state;
}

// Makes `map` the plugin's whole content. `prior` must come from read_file for the same plugin
// within the same hold of lock(), because it decides whether the present file may be replaced and
// whether a copy is kept first.
Result<void> SecretStore::write_file(std::string_view plugin, const FileState& prior,
                                     const std::map<std::string, std::string>& map) {
    const std::filesystem::path file = path(plugin);
    // Refused even for an empty map: the stored secrets could not be opened, so the map does not
    // include them and writing or removing would lose them.
    if (prior.kind == FileState::Kind::no_key) return std::unexpected(keyring_unavailable());
    // The copy kept of an unusable file is sealed too.
    const bool aside = prior.kind == FileState::Kind::unusable && client_request::detail::is_regular_file(file);
    // Stays empty only when the map is empty and nothing is kept aside. Deleting the last secret
    // of a plugin therefore needs no keyring, and the two places that dereference the key are
    // behind the same conditions.
    std::optional<at_rest::Key> key;
    if (!map.empty() || aside) {
        at_rest::KeyResult got = m_protector.key(at_rest::Need::create);
        if (got.state != at_rest::KeyState::ready) return std::unexpected(keyring_unavailable());
        key = got.key;
    }
    // Done before the removal and the write below, both of which destroy the old bytes. If the
    // copy fails, the function returns with the old file still in its place.
    if (aside) {
        if (auto kept = client_request::detail::keep_aside(file, *key, k_kind, k_target,
                                                           "kept a plugin's unreadable secret file aside", plugin);
            !kept)
            return std::unexpected(SecretError::unavailable(kept.error()));
    }
    // No secrets means no file, so a later read finds it missing rather than an empty object.
    if (map.empty()) {
        if (auto removed = client_request::detail::remove_file(file); !removed)
            return std::unexpected(SecretError::unavailable(removed.error()));
        return {};
    }
    const std::filesystem::path dir = file.parent_path();
    std::error_code ec;
    // The parents are made with default permissions and the last directory separately, so that
    // 0700 applies from the moment it exists. An existing directory is accepted.
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(SecretError::unavailable(ec.message()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(SecretError::unavailable(std::strerror(errno)));
    nlohmann::json out = nlohmann::json::object();
    // The kind, plugin and name given to seal are those read_file gives to the FileOpener, so both
    // calls have to change together. The names stay readable as JSON keys, which is what lets list
    // work without a key.
    for (const auto& [name, value] : map) out[name] = at_rest::Protector::seal(*key, k_kind, plugin, name, value);
    if (auto written = client_request::detail::write_private(file, out.dump()); !written)
        return std::unexpected(SecretError::unavailable(written.error()));
    return {};
}

// Missing, unusable and no_key all come back as an empty map. It takes no lock, so a caller that
// reads, edits and then calls write_all must hold lock() across both.
std::map<std::string, std::string> SecretStore::read_all(std::string_view plugin) {
    FileState state = read_file(plugin);
    return state.kind == FileState::Kind::read ? std::move(state.values) : std::map<std::string, std::string>{};
}

// The file is read first only for its kind; the values found there are replaced by `map`, not
// merged with it.
Result<void> SecretStore::write_all(std::string_view plugin, const std::map<std::string, std::string>& map) {
    return write_file(plugin, read_file(plugin), map);
}

Result<void> SecretStore::store(std::string_view plugin, std::string_view name, std::string_view value) {
    if (!is_plugin_id(plugin)) return std::unexpected(not_a_plugin_id());
    if (!is_secret_name(name))
        return std::unexpected(SecretError::invalid_request("a secret name is 1–64 of A–Z a–z 0–9 . _ -"));
    if (value.empty() || value.size() > k_max_value_bytes || value.find('\0') != std::string_view::npos)
        return std::unexpected(
            SecretError::invalid_request(fmt::format("a secret value is 1..={} bytes, no NUL", k_max_value_bytes)));
    std::lock_guard guard(lock());
    FileState state = read_file(plugin);
    // With an unusable file the new secret starts an empty map and write_file keeps the old bytes
    // aside. With no_key the map is empty as well, but write_file then refuses because of `state`.
    std::map<std::string, std::string> map = state.kind == FileState::Kind::read ? state.values
                                                                                 : std::map<std::string, std::string>{};
    // The limit counts new names only, so a plugin that already holds k_max_secrets can still
    // replace one of them.
    if (!map.contains(std::string(name)) && map.size() >= k_max_secrets)
        return std::unexpected(SecretError{"too_many", fmt::format("at most {} secrets per plugin; delete one first",
                                                                   k_max_secrets)});
    map.insert_or_assign(std::string(name), std::string(value));
    return write_file(plugin, state, map);
}

Result<std::vector<std::string>> SecretStore::list(std::string_view plugin) {
    if (!is_plugin_id(plugin)) return std::unexpected(not_a_plugin_id());
    std::lock_guard guard(lock());
    FileState state = read_for_use(plugin);
    // The names are kept in the clear: a keyring that is locked now does not hide them.
    if (state.kind == FileState::Kind::no_key) return state.names;
    std::vector<std::string> names;
    // A std::map iterates by key, so the names come out sorted. A missing or unusable file has no
    // values and gives an empty list, not an error.
    for (const auto& [name, value] : state.values) names.push_back(name);
    return names;
}

// The name is not checked against is_secret_name, since an impossible name is simply not found.
// The file is written even then, so an unusable one is kept aside and removed by this call.
Result<bool> SecretStore::remove(std::string_view plugin, std::string_view reference) {
    if (!is_plugin_id(plugin)) return std::unexpected(not_a_plugin_id());
    const std::string name(strip_reference(reference));
    std::lock_guard guard(lock());
    FileState state = read_file(plugin);
    std::map<std::string, std::string> map = state.kind == FileState::Kind::read ? state.values
                                                                                 : std::map<std::string, std::string>{};
    const bool found = map.erase(name) > 0;
    KF_TRY_VOID(write_file(plugin, state, map));
    return found;
}

Result<std::string> SecretStore::resolve(std::string_view plugin, std::string_view reference) {
    const std::string name(strip_reference(reference));
    if (!is_plugin_id(plugin)) return std::unexpected(not_a_plugin_id());
    std::lock_guard guard(lock());
    FileState state = read_for_use(plugin);
    // A stored secret whose key the keyring does not give out now is there all the same.
    if (state.kind == FileState::Kind::no_key &&
        std::find(state.names.begin(), state.names.end(), name) != state.names.end())
        return std::unexpected(keyring_unavailable());
    auto it = state.values.find(name);
    // Also reached when the file is missing or unusable, and for a locked file that does not list
    // the name, because the values are empty in those cases.
    if (it == state.values.end())
        return std::unexpected(SecretError{
            "not_found", fmt::format("{} holds no secret named {} on this device", plugin, core::log::quoted(name))});
    return it->second;
}

// Has no way to report failure: a bad id, a missing or unusable file and an absent key all give an
// empty list.
std::vector<std::string> SecretStore::values(std::string_view plugin) {
    if (!is_plugin_id(plugin)) return {};
    std::lock_guard guard(lock());
    FileState state = read_for_use(plugin);
    std::vector<std::string> out;
    for (auto& [name, value] : state.values) out.push_back(std::move(value));
    return out;
}

// Deletes the file directly instead of writing an empty map, so it needs no key and works on a
// locked or unusable file too.
void SecretStore::forget(std::string_view plugin) {
    if (!is_plugin_id(plugin)) return;
    std::lock_guard guard(lock());
    if (auto removed = client_request::detail::remove_file(path(plugin)); !removed)
        core::log::warn(k_target, "couldn't forget a plugin's secrets", {{"plugin", plugin}, {"e", removed.error()}});
}

SecretStore program_store() { return SecretStore(hosts::client_data_dir(), at_rest::shared()); }

Result<void> store(std::string_view plugin, std::string_view name, std::string_view value) {
    return program_store().store(plugin, name, value);
}

Result<void> plugin_secret_store_blocking(std::string plugin, std::string name, std::string value) {
    KF_TRY_VOID(store(plugin, name, value));
    // Logged only after the store succeeded, and with the name but not the value.
    core::log::info(k_target, "a plugin stored a secret on this device", {{"plugin", plugin}, {"name", name}});
    return {};
}

Result<std::vector<std::string>> plugin_secret_list_blocking(std::string_view plugin) {
    return program_store().list(plugin);
}

Result<bool> plugin_secret_delete_blocking(std::string_view plugin, std::string_view reference) {
    return program_store().remove(plugin, reference);
}

namespace {

// Runs `job` as one blocking task; its failure becomes "unavailable".
template <class T, class F>
asio::awaitable<Result<T>> on_blocking_pool(F job) {
    std::optional<SecretError> failure;
    try {
        // The job's own Result, value or error, passes through unchanged; only a thrown exception
        // is turned into an error. The await has to be inside the try, as that is where the task's
        // exception surfaces.
        co_return co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        failure = SecretError::unavailable(e.what());
    } catch (...) {
        failure = SecretError::unavailable("the blocking task failed");
    }
    // Reached only through one of the handlers, so `failure` is set.
    co_return std::unexpected(std::move(*failure));
}

} // namespace

asio::awaitable<Result<std::vector<std::string>>> plugin_secret_list(std::string plugin) {
    // The task runs after this point on another thread, so the job owns its string; the blocking
    // function takes a view, which here points into the job itself.
    auto job = [plugin = std::move(plugin)] { return plugin_secret_list_blocking(plugin); };
    co_return co_await on_blocking_pool<std::vector<std::string>>(std::move(job));
}

asio::awaitable<Result<void>> plugin_secret_store(std::string plugin, std::string name, std::string value) {
    auto job = [plugin = std::move(plugin), name = std::move(name), value = std::move(value)] {
        return plugin_secret_store_blocking(plugin, name, value);
    };
    co_return co_await on_blocking_pool<void>(std::move(job));
}

asio::awaitable<void> plugin_secret_forget(std::string plugin) {
    // forget_plugin returns nothing, so the job supplies the empty Result that on_blocking_pool
    // passes on.
    auto job = [plugin = std::move(plugin)]() -> Result<void> {
        forget_plugin(plugin);
        return {};
    };
    // Forgetting never fails towards its caller, not even when its task does.
    auto done = co_await on_blocking_pool<void>(std::move(job));
    (void)done;
}

asio::awaitable<Result<bool>> plugin_secret_delete(std::string plugin, std::string reference) {
    auto job = [plugin = std::move(plugin), reference = std::move(reference)] {
        return plugin_secret_delete_blocking(plugin, reference);
    };
    co_return co_await on_blocking_pool<bool>(std::move(job));
}

Result<std::string> resolve(std::string_view plugin, std::string_view reference) {
    return program_store().resolve(plugin, reference);
}

std::vector<std::string> values(std::string_view plugin) { return program_store().values(plugin); }

void forget_plugin(std::string_view plugin) { program_store().forget(plugin); }

std::filesystem::path path(std::string_view plugin) { return program_store().path(plugin); }

} // namespace secrets
