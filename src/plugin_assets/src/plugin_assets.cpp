// The view grants: opening a stored package under a fresh random token, revoking it and
// looking it up for the scheme handler.
#include "plugin_assets/plugin_assets.hpp"

#include "plugin_assets/store.hpp"

#include "gw_plugins/pack.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace plugin_assets {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each pass
// continues at the first unfilled byte. An empty span succeeds without a call.
std::expected<void, std::string> system_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::system_category().message(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

// Every call draws a token of its own, so two views of one package are revoked separately.
std::expected<std::string, std::string> PluginAssets::open(std::string_view plugin_id, std::string_view digest) {
    std::optional<std::filesystem::path> dir;
    if (auto active = store::current(m_package_root, plugin_id); active && active->first.digest == digest)
        dir = std::move(active->second);
    else
        dir = store::stored(m_package_root, plugin_id, digest);
    if (!dir) return std::unexpected(std::string(plugin_id) + " " + std::string(digest) + " is not stored on this device");

    // serve::resolve compares canonical file paths with this directory component by component; a
    // symlink left in it would break that match.
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(*dir, ec);
    if (ec) return std::unexpected("the package is not on disk: " + ec.message());

    // 32 bytes become 64 hexadecimal digits, the length is_token in protocol.cpp requires.
    std::array<std::uint8_t, 32> random{};
    if (auto filled = m_random(random); !filled) return std::unexpected("no randomness for a view token: " + filled.error());
    std::string token = pack::hex(std::span<const std::uint8_t>(random));

    // Locked only for the insertion, so disk access and random bytes do not hold up grant().
    std::lock_guard guard(m_lock);
    m_grants.insert_or_assign(token, Grant{std::string(plugin_id), std::string(digest), std::move(canonical)});
    return token;
}

// An unknown token is ignored. A request that already copied its grant still completes.
void PluginAssets::revoke(std::string_view token) {
    std::lock_guard guard(m_lock);
    if (auto it = m_grants.find(token); it != m_grants.end()) m_grants.erase(it);
}

// Returns a copy, which stays valid if revoke() erases the entry afterwards.
std::optional<Grant> PluginAssets::grant(std::string_view token) const {
    std::lock_guard guard(m_lock);
    if (auto it = m_grants.find(token); it != m_grants.end()) return it->second;
    return std::nullopt;
}

} // namespace plugin_assets
