// Declared connections on this computer: the store of their credentials (one file per
// plugin under "plugin-connections" mapping connection ids to token records, secret
// values sealed at rest, revisions, one process-wide lock, the one-time move of the older
// version's Linear key), the checks and status shared by every declared-connection
// operation, the sign-in flow tables and the synchronous command operations (poll,
// status, set a key, disconnect).
//
// `Store` is the store over one data directory and protector; the free functions are the
// program's store (its data directory, the desktop keyring).
#pragma once

#include <gw_oauth/oauth.hpp>
#include <gw_oauth/records.hpp>

#include <at_rest/protector.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace declared {

using gw_oauth::ConnectionSpec;
using gw_oauth::TokenRecord;

// A code ("denied", "invalid_connection", "invalid_request", "not_connected",
// "unknown_connection", "network", "timeout", "too_large", "unavailable") and a short
// message for the user.
struct DeclaredError {
    std::string code;
    std::string message;

    static DeclaredError unavailable(std::string message) { return {"unavailable", std::move(message)}; }
    // {"code", "message"}
    nlohmann::ordered_json to_json() const;
    bool operator==(const DeclaredError&) const = default;
};

template <class T>
using Result = std::expected<T, DeclaredError>;

using Records = std::map<std::string, TokenRecord>;

// The readers of a stored record's "kind" and "binding".
[[nodiscard]] inline core::json::Result<gw_oauth::TokenKind> read_connection_kind(const core::json::Value& value) {
    return gw_oauth::read_token_kind(value);
}
[[nodiscard]] inline core::json::Result<gw_oauth::Binding> read_binding(const core::json::Value& value) {
    return gw_oauth::read_binding(value);
}

// The one lock of every load-modify-save of a connection file.
std::mutex& store_lock();

inline constexpr std::string_view k_linear_plugin = "kestrafin.linear";
inline constexpr std::string_view k_linear_connection = "kestrafin.linear.key";
inline constexpr std::string_view k_linear_host = "api.linear.app";

// What a file held when it was read.
struct FileState {
    enum class Kind { missing, read, unusable, no_key };
    Kind kind = Kind::missing;
    Records records;
    std::vector<std::string> connections;  // no_key: the connection ids, kept in the clear
    bool had_plain = false;
    std::string why;
};

class Store {
public:
    Store(std::filesystem::path data_dir, at_rest::Protector& protector);

    std::filesystem::path path(std::string_view plugin) const;
    // The plugin's records; empty when the file is missing or cannot be read, parsed or
    // opened. Takes no lock.
    Records read_all(std::string_view plugin);
    // Replaces the file, or deletes it for an empty map. A file that could not be read,
    // parsed or opened is kept aside first; when no key could be had for it, nothing is
    // touched and the call fails with "unavailable". Takes no lock.
    [[nodiscard]] Result<void> write_all(std::string_view plugin, const Records& records);
    // The stored record, under the lock; moves the Linear key over when it is the Linear
    // connection and nothing is stored yet.
    std::optional<TokenRecord> get(std::string_view plugin, std::string_view connection);
    // `get`, but a stored record whose key the desktop keyring does not give out now
    // (locked, refusing, gone, not answering) is "unavailable", not none; so is the older
    // Linear key while it cannot be moved into the store.
    [[nodiscard]] Result<std::optional<TokenRecord>> find(std::string_view plugin, std::string_view connection);
    // Saves under the next revision (wrapping), under the lock; the record as saved.
    [[nodiscard]] Result<TokenRecord> put(std::string_view plugin, std::string_view connection, TokenRecord record);
    // Removes the connection's record under the lock and writes the rest back (the file
    // goes with its last record); whether one was stored.
    [[nodiscard]] Result<bool> remove(std::string_view plugin, std::string_view connection);

    FileState read_file(std::string_view plugin);
    FileState read_for_use(std::string_view plugin);
    [[nodiscard]] Result<void> write_file(std::string_view plugin, const FileState& prior, const Records& records);

private:
    // The older version's Linear key moved into the store: none when there is no usable
    // key file, the save's error (the file stays) when the key cannot be moved now.
    [[nodiscard]] Result<std::optional<TokenRecord>> migrate_legacy(std::string_view plugin, std::string_view connection);

    std::filesystem::path m_data_dir;
    at_rest::Protector& m_protector;
};

// The program's store over `hosts::client_data_dir` and the desktop keyring.
Store program_store();

std::filesystem::path path(std::string_view plugin);
Records read_all(std::string_view plugin);
[[nodiscard]] Result<void> write_all(std::string_view plugin, const Records& records);
std::optional<TokenRecord> get(std::string_view plugin, std::string_view connection);
[[nodiscard]] Result<TokenRecord> put(std::string_view plugin, std::string_view connection, TokenRecord record);
// The host-override map; always empty.
std::map<std::string, std::string> overrides();

// ---------------------------------------------------------------------------------------
// Operations

// May this plugin use this spec: "denied", "the connection isn't this plugin's";
// "invalid_connection", "the connection declares no host".
[[nodiscard]] Result<void> checked(std::string_view plugin, const ConnectionSpec& spec);
// Whether a stored record was obtained for this spec: token URL and client id exactly,
// the header name without regard to ASCII case.
bool binding_matches(const TokenRecord& record, const ConnectionSpec& spec);
[[nodiscard]] Result<nlohmann::ordered_json> status(Store& store, const ConnectionSpec& spec, std::uint64_t now_ms);
[[nodiscard]] Result<TokenRecord> usable(Store& store, const ConnectionSpec& spec, std::uint64_t now_ms);

// A pending browser sign-in.
struct Flow {
    ConnectionSpec spec;
    gw_oauth::Pkce pkce;
    std::string redirect_uri;
    std::chrono::steady_clock::time_point started;
};

// The process-wide sign-in tables behind one mutex.
struct Flows {
    std::mutex mutex;
    std::map<std::string, Flow> pending;
    std::map<std::string, std::pair<nlohmann::ordered_json, std::chrono::steady_clock::time_point>> statuses;
};
Flows& flows();

// The four synchronous command operations. `now_ms` is the wall-clock time.
nlohmann::ordered_json declared_connection_poll(Flows& flows, std::string_view state);
[[nodiscard]] Result<nlohmann::ordered_json> declared_connection_status(Store& store, std::string_view plugin,
                                                                        const ConnectionSpec& spec, std::uint64_t now_ms);
[[nodiscard]] Result<nlohmann::ordered_json> declared_connection_set_key(Store& store, std::string_view plugin,
                                                                         const ConnectionSpec& spec, std::string_view key,
                                                                         std::uint64_t now_ms);
[[nodiscard]] Result<nlohmann::ordered_json> declared_connection_disconnect(Store& store, std::string_view plugin,
                                                                            const ConnectionSpec& spec);

} // namespace declared
