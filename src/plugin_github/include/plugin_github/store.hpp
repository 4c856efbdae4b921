// The installer's two files in the data directory: "plugin_github.json", the saved GitHub
// token (sealed at rest) with its account's login, and "plugin_sources.json", the page's
// source lock of each installed plugin.
#pragma once

#include <at_rest/protector.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace plugin_github {

inline constexpr std::string_view k_token_file = "plugin_github.json";
inline constexpr std::string_view k_locks_file = "plugin_sources.json";
inline constexpr std::size_t k_max_token_bytes = 512;
inline constexpr std::size_t k_max_lock_bytes = 16'384;
inline constexpr std::size_t k_max_plugin_id_bytes = 128;

struct TokenFile {
    std::string token;
    std::string login;
    bool operator==(const TokenFile&) const = default;
};

// Held while "plugin_github.json" is written or removed.
std::mutex& token_write();
// Held for the whole read-change-write of "plugin_sources.json".
std::mutex& locks_write();

class TokenStore {
public:
    TokenStore(std::filesystem::path data_dir, at_rest::Protector& protector);

    std::filesystem::path path() const { return m_data_dir / k_token_file; }

    // The saved token and login, or none (a missing, unreadable or malformed file, or a
    // sealed token that does not open). Never fails, never logs. A plain token of an older
    // version is read as it stands and, with `Reseal::yes` and the key already cached,
    // rewritten sealed (under `token_write`, only while the file still holds the bytes
    // that were read). Readers on the main thread pass `Reseal::no` and only read.
    enum class Reseal : bool { no, yes };
    std::optional<TokenFile> load_token(Reseal reseal = Reseal::yes);

    // A saved token whose key the desktop keyring does not give out now (locked, refusing,
    // gone or not answering): the login, kept in the clear, is still known.
    struct Locked {
        std::string login;
    };
    // `load_token`, telling a token that is saved but cannot be opened now from none.
    std::expected<std::optional<TokenFile>, Locked> read_token(Reseal reseal = Reseal::yes);

    // Writes {"token": sealed, "login"} compact, under `token_write`; the file must end
    // with mode 0600. Fails with the underlying error's text (never shown to the page).
    std::expected<void, std::string> save(const TokenFile& file);

    // Removes the file under `token_write`; every failure is ignored.
    void clear();

private:
    std::filesystem::path m_data_dir;
    at_rest::Protector& m_protector;
};

// The object of "plugin_sources.json": an empty object for a missing, unreadable or
// damaged file and for JSON that is not an object.
nlohmann::json load_locks(const std::filesystem::path& data_dir);

// Sets (an object) or removes (none) one plugin's lock and writes the file, all under
// `locks_write`. Fails with "bad plugin id", "a source lock is an object", "source lock
// too large", "<path> did not retain mode 0600" or an I/O error's text. A damaged file is
// kept aside before it is replaced.
std::expected<void, std::string> plugin_source_lock_set_blocking(const std::filesystem::path& data_dir,
                                                                 std::string_view id,
                                                                 const std::optional<nlohmann::json>& lock);

} // namespace plugin_github
