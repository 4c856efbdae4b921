// The per-plugin secret store: one file per plugin under "plugin-secrets" in the data
// directory mapping secret names to values, every value sealed at rest, with fixed limits
// on names, values and count and one process-wide lock. The page only ever sees names;
// the device side and the request proxy read values through `resolve` and `values`.
//
// `SecretStore` is the store over one data directory and protector; the free functions
// are the program's store (its data directory, the desktop keyring).
#pragma once

#include <at_rest/protector.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace secrets {

inline constexpr std::size_t k_max_name_bytes = 64;
inline constexpr std::size_t k_max_value_bytes = 16384;
inline constexpr std::size_t k_max_secrets = 64;

// A code ("invalid_request", "too_many", "not_found", "unavailable") and a message.
struct SecretError {
    std::string code;
    std::string message;

    static SecretError unavailable(std::string message) { return {"unavailable", std::move(message)}; }
    static SecretError invalid_request(std::string message) { return {"invalid_request", std::move(message)}; }
    // {"code", "message"}
    nlohmann::ordered_json to_json() const;
    bool operator==(const SecretError&) const = default;
};

template <class T>
using Result = std::expected<T, SecretError>;

// The process-wide lock of every store operation that touches a file.
std::mutex& lock();

// The rules of the store.
bool is_plugin_id(std::string_view plugin);
bool is_secret_name(std::string_view name);
// A reference without its "secret:" prefix (removed only when the reference is at least
// 7 bytes long and begins with it).
std::string_view strip_reference(std::string_view reference);

// What a file held when it was read.
struct FileState {
    enum class Kind { missing, read, unusable, no_key };
    Kind kind = Kind::missing;
    std::map<std::string, std::string> values;
    std::vector<std::string> names;  // no_key: the names, kept in the clear
    bool had_plain = false;  // some value was an older version's plain value
    std::string why;         // unusable: what was wrong
};

class SecretStore {
public:
    SecretStore(std::filesystem::path data_dir, at_rest::Protector& protector);

    [[nodiscard]] Result<void> store(std::string_view plugin, std::string_view name, std::string_view value);
    [[nodiscard]] Result<std::vector<std::string>> list(std::string_view plugin);
    // Whether the secret existed.
    [[nodiscard]] Result<bool> remove(std::string_view plugin, std::string_view reference);
    [[nodiscard]] Result<std::string> resolve(std::string_view plugin, std::string_view reference);
    // Every value in name order; empty for a bad plugin id or an unusable file.
    std::vector<std::string> values(std::string_view plugin);
    // Deletes the plugin's file; a failure other than a missing file is logged.
    void forget(std::string_view plugin);

    std::filesystem::path path(std::string_view plugin) const;
    // The plugin's map; empty when the file is missing or cannot be read, parsed or opened.
    std::map<std::string, std::string> read_all(std::string_view plugin);
    // Replaces the file with the map, or deletes it when the map is empty. A file that
    // could not be read, parsed or opened is first kept aside beside itself; when the key
    // could not be had for it, nothing is touched and the call fails.
    [[nodiscard]] Result<void> write_all(std::string_view plugin, const std::map<std::string, std::string>& map);

    // The file and its state, without any lock; `read_for_use` also seals a plain file
    // again when the key is cached.
    FileState read_file(std::string_view plugin);
    FileState read_for_use(std::string_view plugin);
    [[nodiscard]] Result<void> write_file(std::string_view plugin, const FileState& prior,
                                          const std::map<std::string, std::string>& map);

private:
    std::filesystem::path m_data_dir;
    at_rest::Protector& m_protector;
};

// The program's store over `hosts::client_data_dir` and the desktop keyring.
SecretStore program_store();

[[nodiscard]] Result<void> store(std::string_view plugin, std::string_view name, std::string_view value);
// `store`, then the info line "a plugin stored a secret on this device" (plugin, name).
[[nodiscard]] Result<void> plugin_secret_store_blocking(std::string plugin, std::string name, std::string value);
[[nodiscard]] Result<std::vector<std::string>> plugin_secret_list_blocking(std::string_view plugin);
[[nodiscard]] Result<bool> plugin_secret_delete_blocking(std::string_view plugin, std::string_view reference);
// The three above as one task on the blocking pool each; a task that ends without a result
// gives "unavailable" with the text of its failure.
asio::awaitable<Result<void>> plugin_secret_store(std::string plugin, std::string name, std::string value);
asio::awaitable<Result<std::vector<std::string>>> plugin_secret_list(std::string plugin);
asio::awaitable<Result<bool>> plugin_secret_delete(std::string plugin, std::string reference);
// `forget_plugin` as one task on the blocking pool; whatever happens, it just ends.
asio::awaitable<void> plugin_secret_forget(std::string plugin);
[[nodiscard]] Result<std::string> resolve(std::string_view plugin, std::string_view reference);
std::vector<std::string> values(std::string_view plugin);
void forget_plugin(std::string_view plugin);
std::filesystem::path path(std::string_view plugin);

} // namespace secrets
