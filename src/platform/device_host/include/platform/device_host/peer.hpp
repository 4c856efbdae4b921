// The device peer: the host's side of one running generation of one plugin's device code.
// It holds what outlives a single request of that code: the package, the generation's
// capture and data directories, the live handles, the calls from elsewhere that the code is
// serving (invocations), the command handlers registered while it activated, the wire
// protocol it speaks, its requests in flight and whether the plugin was turned off. The
// plugin channel serves the code's requests through it (the broker, broker.hpp).
#pragma once

#include <device/core.hpp>
#include <device/package.hpp>
#include <device/policy.hpp>
#include <kestrafin_plugin_host/channel.hpp>
#include <webshell_plugins/opener.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace device_host {

namespace host = kestrafin_plugin_host;
using Json = host::Json;
using gw_protocol::PluginCallError;
using gw_protocol::PluginCallErrorCode;

inline constexpr std::size_t MAX_HANDLES = 1024;

// The plugin's stored secret values (the secret store's `values`).
using SecretValues = std::function<std::vector<std::string>(std::string_view plugin_id)>;
// The platform's screen-lock query (blocking): whether the screen is locked, or why that
// could not be found out.
using ScreenQuery = std::function<std::expected<bool, std::string>()>;

// Runs work on the GTK main thread, after what was posted before it (the application's
// `post_to_main`).
using PostToMain = std::function<void(std::function<void()>)>;

// What the host hands every peer: where secret values and the screen state come from, how
// work reaches the main thread and the desktop's opener (used there).
struct PeerSources {
    SecretValues secret_values;
    ScreenQuery screen_query;
    PostToMain post_to_main;  // empty: an idle source of the default main context
    std::shared_ptr<webshell::plugins::opener::DesktopOpener> opener;  // none: GIO's
};

// The program's own sources: the plugin secret store, this platform's query, which
// reports an unlocked screen without asking the desktop, an idle source of the default
// main context, and GIO's opener.
PeerSources program_sources();

// `n` bytes from the system's secure random source, or its error text.
[[nodiscard]] std::expected<std::string, std::string> random_bytes(std::size_t n);

// The line with every secret value of the plugin, and its encoded forms, masked; the
// values are read afresh for every line.
std::string redact_secrets(const SecretValues& values, std::string_view plugin_id, std::string line);

// Whether this computer's screen is locked, asked on the blocking pool.
asio::awaitable<std::expected<bool, PluginCallError>> screen_locked(ScreenQuery query);

// Returns once the screen is not locked, asking every `timing.screen_poll`; Unavailable
// after `timing.screen_wait`. Between two asks it awaits `pause(timing.screen_poll)`, whose
// failure ends the wait with that failure.
using ScreenPause = std::function<asio::awaitable<std::expected<void, PluginCallError>>(std::chrono::milliseconds)>;
asio::awaitable<std::expected<void, PluginCallError>> wait_until_unlocked(const ScreenQuery& query,
                                                                          const device::Timing& timing,
                                                                          ScreenPause pause);

// A call from elsewhere that the device code serves: who asks, and the identity the code
// was sent (with this computer's hop and its invocation id).
struct Invocation {
    device::Caller caller;
    Json identity;
};

// What a handle stands for; the path never leaves the host.
struct Handle {
    std::filesystem::path path;
    std::string label;
    bool image = false;
    bool operator==(const Handle&) const = default;
};

class DevicePeer final : public host::Peer, public std::enable_shared_from_this<DevicePeer> {
public:
    // Nothing is created on disk.
    DevicePeer(std::shared_ptr<device::DeviceCore> core, std::uint64_t generation, device::DevicePackage package,
               PeerSources sources);

    // The channel's side.
    void attach(host::FrameSender sender) override;
    void notification(const std::string& method, const Json& frame) override;
    std::string redact_log(std::string text) override;
    asio::awaitable<host::Answer> handle_request(std::string method, Json params, std::string invocation) override;
    asio::awaitable<host::Answer> handle_repeated(std::string method, Json params, std::string invocation,
                                                  std::vector<std::string> repeated) override;
    host::Calls& calls() override { return m_calls; }
    std::string plugin_id() const override { return m_package.plugin_id; }
    std::uint64_t protocol() const override { return m_protocol.load(); }
    // The generation ended: its handles and captures go.
    void detach() override { drop_handles(); }
    // Refuses every later request, aborts those in flight, drops the handles.
    void turn_off() override;

    void set_protocol(std::uint64_t protocol) { m_protocol.store(protocol); }
    bool turned_off() const { return m_turned_off.load(); }
    std::uint64_t generation() const { return m_generation; }
    const device::DevicePackage& package() const { return m_package; }
    const std::shared_ptr<device::DeviceCore>& core() const { return m_core; }
    const std::filesystem::path& captures() const { return m_captures; }
    const std::filesystem::path& data_dir() const { return m_data_dir; }
    const PeerSources& sources() const { return m_sources; }

    // Opens the activation window, discarding registrations left from before.
    void begin_activation();
    // Closes the window, then takes the registrations; a registration racing with it is
    // either in the set or refused.
    std::set<std::string> commit_registrations();
    bool activating() const { return m_activating.load(); }
    // One registration while the window is open ("commands.register").
    [[nodiscard]] std::expected<void, PluginCallError> register_handler(const std::string& id);

    void add_invocation(const std::string& id, Invocation invocation);
    void remove_invocation(const std::string& id);
    // The caller and identity of a request: its invocation's, or without one the plugin's
    // own device code.
    [[nodiscard]] std::expected<Invocation, PluginCallError> caller(const std::optional<std::string>& id) const;

    [[nodiscard]] std::expected<void, PluginCallError> need(std::string_view permission) const;
    // A new handle object, or RateLimited at 1024 live handles.
    [[nodiscard]] std::expected<Json, PluginCallError> mint(bool image, std::filesystem::path path, std::string label);
    [[nodiscard]] std::expected<Handle, PluginCallError> handle(std::string_view id) const;
    std::size_t live_handles() const;
    // Empties the handle table and deletes the captures directory; the data directory
    // stays.
    void drop_handles();

    // Returns once the screen is not locked; Unavailable after the screen wait.
    asio::awaitable<std::expected<void, PluginCallError>> unlocked();

    // "secrets.list", "secrets.store" or "secrets.delete" (any other method is served as
    // "secrets.delete"), each behind the device permission "secrets.store". `repeated` names
    // the keys the params gave more than once (see `handle_with`).
    asio::awaitable<host::Answer> secrets(std::string method, Json params, std::vector<std::string> repeated = {});
    // The handle object that names a stored secret: "secret:" and the name.
    Json secret_handle(std::string_view name) const;
    // The params of a program run with "secretEnv" taken out and each of its variables
    // resolved into "env", with the values in the order resolved.
    struct SecretEnv {
        Json params;
        std::vector<std::string> values;
    };
    [[nodiscard]] std::expected<SecretEnv, PluginCallError> with_secret_env(Json params) const;

private:
    std::shared_ptr<device::DeviceCore> m_core;
    const std::uint64_t m_generation;
    const device::DevicePackage m_package;
    const PeerSources m_sources;
    const std::filesystem::path m_captures;
    const std::filesystem::path m_data_dir;

    host::Calls m_calls;
    std::mutex m_outbound_mutex;
    std::optional<host::FrameSender> m_outbound;
    std::atomic<std::uint64_t> m_protocol{1};
    std::mutex m_registrations_mutex;
    std::set<std::string> m_registrations;
    std::atomic<bool> m_activating{false};
    mutable std::mutex m_invocations_mutex;
    std::map<std::string, Invocation> m_invocations;
    mutable std::mutex m_handles_mutex;
    std::map<std::string, Handle> m_handles;
    std::atomic<bool> m_turned_off{false};
};

} // namespace device_host
