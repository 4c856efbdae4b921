// PluginAssets: the process-wide table of plugin view grants (view token to package
// directory) and the root the packages live under. A grant exposes one stored package
// version under a random token that the frame's "kf-plugin" URLs carry; grants live in
// memory only, until they are revoked or the process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plugin_assets {

// One granted package version.
struct Grant {
    std::string plugin_id;
    std::string digest;
    std::filesystem::path dir;  // canonical, fixed when the grant was made
    bool operator==(const Grant&) const = default;
};

// Fills the span with secure random bytes, or says why it could not.
using RandomFill = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

// The system's secure random source (getrandom), continuing interrupted and short fills.
std::expected<void, std::string> system_random(std::span<std::uint8_t> out);

class PluginAssets {
public:
    explicit PluginAssets(std::filesystem::path package_root, RandomFill random = system_random)
        : m_package_root(std::move(package_root)), m_random(std::move(random)) {}
    // `data_dir`: the program's data directory; the packages live in its "plugins".
    static std::shared_ptr<PluginAssets> default_for(const std::filesystem::path& data_dir) {
        return std::make_shared<PluginAssets>(data_dir / "plugins");
    }
    const std::filesystem::path& package_root() const { return m_package_root; }

    // Grants the stored package `digest` of `plugin_id` (the active version when its
    // digest matches, else any stored version holding it) under a new token of 64
    // lower-case hexadecimal characters. Blocking file work. Fails with "{id} {digest} is
    // not stored on this device", "the package is not on disk: {}" or "no randomness for a
    // view token: {}"; no grant is made then.
    [[nodiscard]] std::expected<std::string, std::string> open(std::string_view plugin_id, std::string_view digest);
    // Removes the token's grant; an unknown token changes nothing.
    void revoke(std::string_view token);
    // A copy of the token's grant, or none.
    std::optional<Grant> grant(std::string_view token) const;

private:
    std::filesystem::path m_package_root;
    RandomFill m_random;
    // Held only to insert, remove or copy one entry; never across file work.
    mutable std::mutex m_lock;
    std::map<std::string, Grant, std::less<>> m_grants;
};

} // namespace plugin_assets
