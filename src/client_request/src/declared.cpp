// The declared-connection store (files, sealing, revisions, the Linear key's move) and the
// synchronous operations on top of it.
#include "client_request/declared.hpp"

#include "plugin_file.hpp"

#include <hosts/data_dir.hpp>
#include <json_store/json_file.hpp>
#include <legacy_tokens/linear.hpp>
#include <util/text.hpp>
#include <util/util.hpp>

#include <core/json_read.hpp>
#include <core/log.hpp>
#include <core/result.hpp>

#include <algorithm>
#include <system_error>

namespace declared {

namespace {

// Log target shared by every message this store writes.
constexpr std::string_view k_target = "declared";
// Passed to both the opener and the sealing calls. The two have to agree, so it is named once
// here.
constexpr at_rest::FileKind k_kind = at_rest::FileKind::plugin_connections;
// The member names play two parts: the JSON member that holds the sealed text, and half of the
// entry name the text is sealed under. Renaming one would leave values in existing files that no
// longer open.
constexpr std::string_view k_access = "accessToken";
constexpr std::string_view k_refresh = "refreshToken";

// The single error for "the key can't be had now", used when reading and when writing, so callers
// see one code for both.
DeclaredError keyring_unavailable() { return DeclaredError::unavailable(std::string(at_rest::k_unavailable)); }

// Names one sealed value inside a plugin's file. The NUL keeps the two parts apart: without it,
// connection "ab" with member "c" and connection "a" with member "bc" would both give "abc". The
// same string has to be built for sealing and for opening.
std::string entry(std::string_view connection, std::string_view member) {
    std::string e(connection);
    e += '\0';
    e += member;
    return e;
}

// Folds A to Z only and ignores the locale, which is enough for HTTP header names. Other bytes
// have to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The plugin id becomes a file name in Store::path, so the set holds no slash, backslash or colon.
// An underscore is refused too.
bool is_plugin_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}


} // namespace

nlohmann::ordered_json DeclaredError::to_json() const {
    nlohmann::ordered_json out;
    out["code"] = code;
    out["message"] = message;
    return out;
}

// One lock for the whole process rather than one per Store, because program_store builds a new
// Store for each call. It is not recursive: find, put and remove take it, so code that already
// holds it must not call them.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

Store::Store(std::filesystem::path data_dir, at_rest::Protector& protector)
    : m_data_dir(std::move(data_dir)), m_protector(protector) {}

// Puts the id into the file name unchecked; checked() is what limits its characters, and the
// declared_connection operations call that first.
std::filesystem::path Store::path(std::string_view plugin) const {
    return m_data_dir / "plugin-connections" / (std::string(plugin) + ".json");
}

// Reads and opens a whole plugin file without changing it. A missing file leaves the state at its
// default kind, with no records. Either every token opens and the kind is read, or no record is
// handed out at all.
FileState Store::read_file(std::string_view plugin) {
    FileState state;
    auto bytes = json_store::read_file(path(plugin));
    if (std::holds_alternative<json_store::Missing>(bytes)) return state;
    if (auto* u = std::get_if<json_store::Unreadable>(&bytes)) {
        state.kind = FileState::Kind::unusable;
        state.why = u->error;
        return state;
    }
    auto records = json_store::JsonFile<Records>::parse(std::get<std::string>(bytes));
    if (!records) {
        state.kind = FileState::Kind::unusable;
        state.why = records.error();
        return state;
    }
    // One opener serves the whole file, so what it saw across all values can be asked once at the
    // end.
    at_rest::FileOpener opener(m_protector, k_kind, plugin);
    // Opens a value in place: the record's sealed text is replaced by the usable token. On failure
    // it also sets the state's kind and reason, which the caller then returns through failed().
    auto open = [&](const std::string& connection, std::string_view member, std::string& value) -> bool {
        auto opened = opener.open(entry(connection, member), value);
        if (opened) return true;
        state.kind = opened.error() == at_rest::FileOpener::Failure::no_key ? FileState::Kind::no_key
                                                                           : FileState::Kind::unusable;
        state.why = opener.why();
        return false;
    };
    // When only the key is missing the file itself is sound, so the connection names are still
    // reported. find uses them to tell "saved but locked" from "never connected". An unusable file
    // reports no names.
    auto failed = [&] {
        if (state.kind == FileState::Kind::no_key)
            for (const auto& entry : *records) state.connections.push_back(entry.first);
        return state;
    };
    // The first value that doesn't open ends the read. Returning the remaining records would let a
    // later write drop the one that failed.
    for (auto& [connection, record] : *records) {
        if (!open(connection, k_access, record.access_token)) return failed();
        if (record.refresh_token && !open(connection, k_refresh, *record.refresh_token)) return failed();
    }
    // Has to come after the loop, since the opener learns of plain values only while opening them.
    state.had_plain = opener.saw_plain();
    state.kind = FileState::Kind::read;
    state.records = std::move(*records);
    return state;
}

// read_file plus the upgrade of plain values. It may write the file, so the caller has to hold
// store_lock, as find does. A failed upgrade is only logged: the records were read and are still
// returned.
FileState Store::read_for_use(std::string_view plugin) {
    FileState state = read_file(plugin);
    // An older version's plain values are sealed as soon as that costs no keyring call.
    if (state.kind == FileState::Kind::read && state.had_plain && m_protector.cached()) {
        if (auto sealed = write_file(plugin, state, state.records); !sealed)
            core::log::warn(k_target, "couldn't protect a plugin's plain connection credentials",
                            {{"plugin", plugin}, {"e", sealed.error().message}});
        else
            state.had_plain = false;
    }
    return state;
}

// Replaces a plugin's whole file with the given records. `prior` has to be the state just read
// from that file, because it decides whether the old content may be overwritten, must be kept
// aside or must be left alone. Takes no lock itself.
Result<void> Store::write_file(std::string_view plugin, const FileState& prior, const Records& records) {
    const std::filesystem::path file = path(plugin);
    // Without the key the old records couldn't be read, so the caller's set may lack them. Writing
    // now would lose them.
    if (prior.kind == FileState::Kind::no_key) return std::unexpected(keyring_unavailable());
    // The copy kept of an unusable file is sealed too.
    const bool aside = prior.kind == FileState::Kind::unusable && client_request::detail::is_regular_file(file);
    // The key is asked for only if something will be sealed. Removing the last record of a
    // readable file therefore needs no keyring and works while it is unavailable.
    std::optional<at_rest::Key> key;
    if (!records.empty() || aside) {
        at_rest::KeyResult got = m_protector.key(at_rest::Need::create);
        if (got.state != at_rest::KeyState::ready) return std::unexpected(keyring_unavailable());
        key = got.key;
    }
    // Comes before both the removal and the rewrite below. If the copy can't be kept, the write
    // stops and the unreadable file stays in place.
    if (aside) {
        if (auto kept = client_request::detail::keep_aside(file, *key, k_kind, k_target,
                                                           "kept a plugin's unreadable connection file aside", plugin);
            !kept)
            return std::unexpected(DeclaredError::unavailable(kept.error()));
    }
    // No records means no file, rather than a file with an empty object. The next read then finds
    // it missing.
    if (records.empty()) {
        if (auto removed = client_request::detail::remove_file(file); !removed)
            return std::unexpected(DeclaredError::unavailable(removed.error()));
        return {};
    }
    std::error_code ec;
    // An existing directory is not an error here; ec is set only when the directory can't be made.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(DeclaredError::unavailable(ec.message()));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [connection, record] : records) {
        // Starts from the record's ordinary JSON and then replaces the token members with sealed
        // text, so the order matters: sealing first would be undone by the assignment.
        nlohmann::ordered_json r = gw_oauth::to_json(record);
        r[k_access] = at_rest::Protector::seal(*key, k_kind, plugin, entry(connection, k_access), record.access_token);
        if (record.refresh_token)
            r[k_refresh] =
                at_rest::Protector::seal(*key, k_kind, plugin, entry(connection, k_refresh), *record.refresh_token);
        out[connection] = std::move(r);
    }
    std::string text;
    // dump() throws on text that isn't valid UTF-8. Catching it here turns that into an ordinary
    // error before the file is touched.
    try {
        text = out.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(DeclaredError::unavailable(e.what()));
    }
    if (auto written = client_request::detail::write_private(file, text); !written)
        return std::unexpected(DeclaredError::unavailable(written.error()));
    return {};
}

// Any failure to read looks the same as having no connections. Takes no lock, so a caller that
// changes the result and passes it to write_all has to hold store_lock across both calls.
Records Store::read_all(std::string_view plugin) {
    FileState state = read_file(plugin);
    return state.kind == FileState::Kind::read ? std::move(state.records) : Records{};
}

// Reads the file first only to learn its state, which write_file needs to choose between
// overwriting, keeping a copy and refusing. The old records are not merged in.
Result<void> Store::write_all(std::string_view plugin, const Records& records) {
    return write_file(plugin, read_file(plugin), records);
}

// find with its errors dropped: a locked keyring and a missing connection both give nullopt. Use
// find where the difference matters.
std::optional<TokenRecord> Store::get(std::string_view plugin, std::string_view connection) {
    auto found = find(plugin, connection);
    return found ? std::move(*found) : std::nullopt;
}

// Separates three outcomes: a record, nullopt for a connection that isn't saved, and an error for
// one that is saved but can't be opened now. An unusable file counts as not saved.
Result<std::optional<TokenRecord>> Store::find(std::string_view plugin, std::string_view connection) {
    std::lock_guard guard(store_lock());
    FileState state = read_for_use(plugin);
    const bool is_linear = plugin == k_linear_plugin && connection == k_linear_connection;
    if (state.kind == FileState::Kind::no_key &&
        std::find(state.connections.begin(), state.connections.end(), connection) != state.connections.end())
        return std::unexpected(keyring_unavailable());
    // For every state other than read the records are empty, so this lookup simply finds nothing.
    if (auto it = state.records.find(std::string(connection)); it != state.records.end()) {
        // A sealed record holds the Linear credential now: no plain copy of the older key
        // may stay behind (a move that failed once leaves it when a key is saved later).
        if (is_linear) linear::remove_legacy_key_in(m_data_dir);
        return it->second;
    }
    // Only the Linear connection has an older place to look, and it is tried only after the store
    // had no record for it.
    if (is_linear) return migrate_legacy(plugin, connection);
    return std::nullopt;
}

// Moves the key from linear.json into the store. find calls it with store_lock held, so it works
// through read_file and write_file and must not call put, which would lock again. A file that is
// missing, malformed or lacks a key gives nullopt, the same as not connected.
Result<std::optional<TokenRecord>> Store::migrate_legacy(std::string_view plugin, std::string_view connection) {
    auto bytes = json_store::read_file(m_data_dir / "linear.json");
    auto* text = std::get_if<std::string>(&bytes);
    if (!text) return std::nullopt;
    // A repeated member makes the file ambiguous about which key counts, so such a file is
    // refused.
    auto parsed = core::json::parse(*text, {.duplicate_keys = core::json::DuplicateKeys::refuse});
    if (!parsed) return std::nullopt;
    std::string key;
    std::optional<std::string> user_name, org_name;
    if (!core::json::read_record(*parsed, "KeyFile",
                                 {core::json::required("key", key), core::json::optional("user_name", user_name),
                                  core::json::optional("org_name", org_name)},
                                 core::json::UnknownKeys::ignore))
        return std::nullopt;

    // Trimmed before the emptiness tests below, so a name of nothing but spaces counts as absent.
    const std::string user(util::trim_white_space(user_name ? *user_name : std::string_view()));
    const std::string org(util::trim_white_space(org_name ? *org_name : std::string_view()));
    ConnectionSpec spec{std::string(plugin), std::string(connection), "Linear", {std::string(k_linear_host)},
                        {gw_oauth::ApiKeySpec{"authorization", false}}};
    TokenRecord record = TokenRecord::api_key(std::move(key), spec, util::now_ms(), 0);
    // User "dev" and organisation "acme" give "dev (acme)"; with only one of them that one stands
    // alone, and with neither the account stays as api_key left it.
    if (!user.empty() && !org.empty()) record.account = user + " (" + org + ")";
    else if (!user.empty()) record.account = user;
    else if (!org.empty()) record.account = org;

    FileState state = read_file(plugin);
    // The plugin's other connections are carried over, since write_file replaces the whole file.
    Records records = state.kind == FileState::Kind::read ? state.records : Records{};
    records.insert_or_assign(std::string(connection), record);
    if (auto written = write_file(plugin, state, records); !written) {
        core::log::warn(k_target, "couldn't move the saved Linear key; it stays where it was",
                        {{"e", written.error().message}});
        // A key is saved, only not where it can be used yet: the connection is unavailable,
        // not missing, until the move succeeds.
        return std::unexpected(std::move(written).error());
    }
    // Only after the sealed copy is on disk. Removing the old file earlier would lose the key if
    // the write failed.
    linear::remove_legacy_key_in(m_data_dir);
    core::log::info(k_target, "moved the saved key into the declared connection store",
                    {{"plugin", plugin}, {"connection", connection}});
    return record;
}

// Saves one record and returns it as stored, including its new revision. The read, the change and
// the write happen under one lock, so two saves can't drop each other's records.
Result<TokenRecord> Store::put(std::string_view plugin, std::string_view connection, TokenRecord record) {
    std::lock_guard guard(store_lock());
    FileState state = read_file(plugin);
    Records records = state.kind == FileState::Kind::read ? state.records : Records{};
    auto it = records.find(std::string(connection));
    // The store alone sets the revision; whatever the caller passed is replaced. A stored revision
    // 3 becomes 4, and a connection with no readable record starts at 1, also after it was
    // removed.
    record.revision = it == records.end() ? 1 : it->second.revision + 1;  // unsigned: wraps at 2^64
    records.insert_or_assign(std::string(connection), record);
    // Returns early on failure, so the older Linear key below is removed only once the new record
    // is saved.
    KF_TRY_VOID(write_file(plugin, state, records));
    if (plugin == k_linear_plugin && connection == k_linear_connection) linear::remove_legacy_key_in(m_data_dir);
    return record;
}

// Returns whether the connection was there. The file is written in either case, and write_file
// deletes it once no record is left. While the key is missing this fails instead of reporting
// false.
Result<bool> Store::remove(std::string_view plugin, std::string_view connection) {
    std::lock_guard guard(store_lock());
    FileState state = read_file(plugin);
    Records records = state.kind == FileState::Kind::read ? state.records : Records{};
    const bool removed = records.erase(std::string(connection)) > 0;
    KF_TRY_VOID(write_file(plugin, state, records));
    return removed;
}

// Cheap to build per call: the state that has to be shared sits in the files, the shared protector
// and store_lock.
Store program_store() { return Store(hosts::client_data_dir(), at_rest::shared()); }

std::filesystem::path path(std::string_view plugin) { return program_store().path(plugin); }
Records read_all(std::string_view plugin) { return program_store().read_all(plugin); }
Result<void> write_all(std::string_view plugin, const Records& records) {
    return program_store().write_all(plugin, records);
}
std::optional<TokenRecord> get(std::string_view plugin, std::string_view connection) {
    return program_store().get(plugin, connection);
}
Result<TokenRecord> put(std::string_view plugin, std::string_view connection, TokenRecord record) {
    return program_store().put(plugin, connection, std::move(record));
}
// Empty, so in the program no host is redirected; program_services copies it into Services, where
// other callers can supply their own map.
std::map<std::string, std::string> overrides() { return {}; }

// ---------------------------------------------------------------------------------------

Result<void> checked(std::string_view plugin, const ConnectionSpec& spec) {
    // An empty id is refused even if the spec's id is empty too. The loop then only ever turns ok
    // from true to false, so "a/b" fails on the slash although both ids agree.
    bool ok = !plugin.empty() && plugin == spec.plugin_id;
    for (char c : plugin) ok = ok && is_plugin_char(c);
    if (!ok) return std::unexpected(DeclaredError{"denied", "the connection isn't this plugin's"});
    if (spec.hosts.empty()) return std::unexpected(DeclaredError{"invalid_connection", "the connection declares no host"});
    return {};
}

// Tells whether a saved credential still belongs to what the plugin declares now. A changed token
// URL, client id or key header means connecting again. Hosts are not compared here; request checks
// them against the one host it is about to call.
bool binding_matches(const TokenRecord& record, const ConnectionSpec& spec) {
    const gw_oauth::Binding want = spec.binding();
    const gw_oauth::Binding& have = record.binding;
    if (have.token_url != want.token_url || have.client_id != want.client_id) return false;
    // Settles the case where only one side has a header, so the last line may dereference both
    // once it knows the record has one.
    if (have.header.has_value() != want.header.has_value()) return false;
    return !have.header || ascii_iequal(*have.header, *want.header);
}

// A record made for a different binding is reported as not connected with needsReconnect, so it
// can be told from one that was never saved. A store error is passed on rather than shown as
// disconnected.
Result<nlohmann::ordered_json> status(Store& store, const ConnectionSpec& spec, std::uint64_t now_ms) {
    auto record = KF_TRY(store.find(spec.plugin_id, spec.id));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (!record) {
        out["connected"] = false;
        return out;
    }
    if (!binding_matches(*record, spec)) {
        out["connected"] = false;
        out["needsReconnect"] = true;
        return out;
    }
    return record->status(now_ms);
}

// Returns the record only if it can serve a request now or after a refresh. It never refreshes by
// itself; credential does that with the result.
Result<TokenRecord> usable(Store& store, const ConnectionSpec& spec, std::uint64_t now_ms) {
    auto record = KF_TRY(store.find(spec.plugin_id, spec.id));
    if (!record) return std::unexpected(DeclaredError{"not_connected", spec.title + " is not connected on this device"});
    // No expiry counts as fresh, and so does an expired token that has a refresh token. With an
    // expiry of 5000 and no refresh token, 4999 is still fresh and 5000 is not.
    const bool fresh = !record->expires_at_ms || now_ms < *record->expires_at_ms || record->refresh_token;
    if (binding_matches(*record, spec) && !record->needs_reconnect && fresh) return *record;
    return std::unexpected(DeclaredError{"not_connected", spec.title + " needs to be connected again"});
}

// Shared by the whole process, because the call that begins a sign-in, the callback that finishes
// it and the polls in between are separate calls.
Flows& flows() {
    static Flows f;
    return f;
}

// Reading an outcome doesn't remove it, so repeated polls get the same answer until begin sweeps
// old entries. An unknown state is answered as failed, which lets a poller stop.
nlohmann::ordered_json declared_connection_poll(Flows& flows, std::string_view state) {
    std::lock_guard guard(flows.mutex);
    if (auto it = flows.statuses.find(std::string(state)); it != flows.statuses.end()) return it->second.first;
    nlohmann::ordered_json out;
    out["error"] = "that sign-in is unknown or expired";
    out["state"] = "failed";
    return out;
}

Result<nlohmann::ordered_json> declared_connection_status(Store& store, std::string_view plugin,
                                                          const ConnectionSpec& spec, std::uint64_t now_ms) {
    KF_TRY_VOID(checked(plugin, spec));
    return status(store, spec, now_ms);
}

// Checks and trims a typed key, then saves it through put, replacing any earlier record of the
// connection. The reply is the record's status and not the key.
Result<nlohmann::ordered_json> declared_connection_set_key(Store& store, std::string_view plugin,
                                                           const ConnectionSpec& spec, std::string_view key,
                                                           std::uint64_t now_ms) {
    KF_TRY_VOID(checked(plugin, spec));
    if (!spec.kind.api_key())
        return std::unexpected(DeclaredError{"invalid_connection", "this connection signs in with OAuth"});
    const std::string_view trimmed = util::trim_white_space(key);
    // Counted in bytes after trimming, with both ends included: 6 and 4096 bytes pass, 5 and 4097
    // don't.
    bool ok = trimmed.size() >= 6 && trimmed.size() <= 4096;
    // Control characters: U+0000 to U+001F, U+007F, and U+0080 to U+009F (UTF-8 C2 80..9F).
    for (std::size_t i = 0; ok && i < trimmed.size(); ++i) {
        // Where char is signed, a byte such as 0xC2 would be negative and fall under the 0x20
        // test, refusing ordinary non-ASCII text.
        const auto c = static_cast<unsigned char>(trimmed[i]);
        if (c < 0x20 || c == 0x7f) ok = false;
        else if (c == 0xc2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(trimmed[i + 1]) <= 0x9f)
            ok = false;
    }
    if (!ok) return std::unexpected(DeclaredError{"invalid_request", "that doesn't look like an API key"});
    auto saved = store.put(spec.plugin_id, spec.id, TokenRecord::api_key(std::string(trimmed), spec, now_ms, 0));
    if (!saved) return std::unexpected(std::move(saved).error());
    return saved->status(now_ms);
}

// Disconnecting something that isn't saved succeeds with removed set to false. Only the local
// record goes; no request is sent to the provider.
Result<nlohmann::ordered_json> declared_connection_disconnect(Store& store, std::string_view plugin,
                                                              const ConnectionSpec& spec) {
    KF_TRY_VOID(checked(plugin, spec));
    bool removed = KF_TRY(store.remove(spec.plugin_id, spec.id));
    nlohmann::ordered_json out;
    out["removed"] = removed;
    return out;
}

} // namespace declared
