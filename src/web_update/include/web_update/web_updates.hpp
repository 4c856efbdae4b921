// WebUpdates: the managed state of web-bundle updates, empty (off, as release builds
// register it) or one Inner: the bundle store, the compiled-in bundle's identity, the
// signing key, the stored build that runs now, and the lock that orders every change of
// the store. The page's commands check, download, switch to and confirm bundles.
#pragma once

#include "web_update/manifest.hpp"
#include "web_update/store.hpp"

#include <core/async_mutex.hpp>
#include <http/http.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace core::json {
class Writer;
}

namespace web_update {

// A newer release of the whole program on offer.
struct StoreUpdate {
    std::string version;
    std::string url;
    bool operator==(const StoreUpdate&) const = default;
};

// What the page is shown.
struct WebUpdateStatus {
    bool enabled = false;
    std::optional<std::string> version;
    std::optional<std::string> ready;
    std::optional<StoreUpdate> store;
    bool operator==(const WebUpdateStatus&) const = default;

    // {"enabled":false,"version":null,"ready":null,"store":null}
    static WebUpdateStatus off() { return {}; }
};
void write_json(core::json::Writer& w, const StoreUpdate& update);
void write_json(core::json::Writer& w, const WebUpdateStatus& status);

// How an Inner reaches the release host: the HTTP client of web-bundle updates, the web
// base ("<release base>/app/web") and the staged-rollout test. Tests replace them.
struct Remote {
    std::function<std::expected<http::clients::Shared, gw_http::Error>()> client;
    std::string web_base;
    std::function<bool(const std::optional<nlohmann::json>& rollout, bool manual)> admits;

    // The program's: `http::clients::web_update_client`, the release download base, and
    // this installation's rollout bucket.
    static Remote standard();
};

// The limit of a "latest.json" body.
inline constexpr std::uint64_t envelope_cap = 4 * 1024 * 1024;

class Inner {
public:
    Inner(std::filesystem::path dir, Stamp builtin, std::string pubkey, Remote remote);

    // The listing of the stored build that runs now (none: the built-in bundle). Held by
    // shared reference, so a reader may keep a listing while a newer one replaces it.
    struct Current {
        mutable std::shared_mutex lock;
        std::shared_ptr<const Active> listing;
    };
    // A newer release of the whole program, set by the check and read by the status.
    struct StoreUpdateSlot {
        mutable std::mutex lock;
        std::optional<StoreUpdate> value;
    };

    const std::filesystem::path dir;
    const Stamp builtin;
    const std::string pubkey;
    // Written only by the switch, read by `running`.
    const std::shared_ptr<Current> current;
    StoreUpdateSlot store_update;
    // Orders every read-modify-write of "state.json" and the store: the check, the switch
    // and the confirmation take it; nothing else does.
    core::AsyncMutex store_lock;

    // The stamp of the stored build that runs, else the built-in one.
    [[nodiscard]] Stamp running() const;
    // The report, read without the store lock; never fails.
    [[nodiscard]] WebUpdateStatus status() const;

    // The commands' bodies, each under the store lock.
    [[nodiscard]] asio::awaitable<std::expected<WebUpdateStatus, std::string>> check(bool manual);
    [[nodiscard]] asio::awaitable<std::expected<bool, std::string>> apply();
    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> booted();

    // The store offer: nothing is configured, so nothing, never an error.
    [[nodiscard]] std::optional<StoreUpdate> store_listing(const gw_http::Client& client) const;
    // The bundle check, the lock held by the caller.
    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> check_bundle(const gw_http::Client& client,
                                                                               bool manual);

private:
    void replace_store_update(std::optional<StoreUpdate> update);

    Remote m_remote;
};

class WebUpdates {
public:
    // Updates off.
    static std::shared_ptr<WebUpdates> empty() { return std::make_shared<WebUpdates>(); }
    static std::shared_ptr<WebUpdates> with(std::shared_ptr<Inner> inner);

    bool enabled() const { return m_inner != nullptr; }
    const std::shared_ptr<Inner>& inner() const { return m_inner; }

private:
    std::shared_ptr<Inner> m_inner;
};

} // namespace web_update

namespace web_update {

// The test program only: the enabled state from KF_TEST_WEB_UPDATE_STORE (the store
// directory), KF_TEST_WEB_UPDATE_BASE (the web base; http is allowed for loopback) and
// KF_TEST_WEB_UPDATE_PUBKEY, with the built-in stamp read from `web_bundle_json` (the
// compiled-in "/web-bundle.json"). Empty when any is missing, and always in the program a
// user runs.
[[nodiscard]] std::shared_ptr<WebUpdates> from_test_environment(std::string_view web_bundle_json);

} // namespace web_update
