// The device host: the device core, the managed Node.js runtime for device code written in
// JavaScript, and the plugin supervisor whose backend (`DeviceBackend`) finds a plugin's
// device package and starts its device code. It runs one device call from its invocation to
// its receipt, turns a plugin off, reports statuses and stops every plugin process at exit
// within a bounded time.
#pragma once

#include "platform/device_host/peer.hpp"

#include <device/core.hpp>
#include <device/package.hpp>
#include <kestrafin_plugin_host/runtime.hpp>
#include <kestrafin_plugin_host/supervisor.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device_host {

inline constexpr std::string_view log_target = "device_host";
inline constexpr std::string_view PLATFORM = "linux-x64";
inline constexpr std::string_view API_VERSION = "1.1.0";
inline constexpr std::size_t OPERATION_ID_MAX_BYTES = 200;
inline constexpr std::string_view INVOCATION_PREFIX = "dinv-";

// The methods device code may call on this host, in the order "initialize" lists them.
inline constexpr std::string_view HOST_METHODS[] = {
    "commands.register", "storage.get",           "storage.set",
    "process.run",       "log",                   "device.openUrl",
    "device.openFile",   "device.launchApp",      "device.screen.capture",
    "device.files.pick", "device.clipboard.read", "device.clipboard.write",
    "device.attach"};

// The built-in runtime row for this platform: "linux-x64" and the archive's expected
// SHA-256.
kestrafin_plugin_host::runtime::NodePlatform builtin_node_platform();

// The supervisor's limits from the device side's timing.
kestrafin_plugin_host::Limits supervisor_limits(const device::Timing& timing);

// The "initialize" params for one generation of a package (keys in sorted order).
Json initialize_params(const device::DevicePackage& package, std::string_view device_id, std::uint64_t generation);

// The chosen protocol from the answer to "initialize", or Incompatible.
[[nodiscard]] std::expected<std::uint64_t, PluginCallError> chosen_protocol(const Json& answer);

// A receipt: {"error"?, "operationId", "result"?, "status"} with its keys in byte order;
// "error" is {"code", "message", "retryable"}.
nlohmann::ordered_json receipt(std::string_view operation_id, std::string_view status, const Json* result,
                               const PluginCallError* error);

// The key a call's receipt is stored under: the operation id within the caller's scope.
// Every caller of this computer shares one scope; one from elsewhere is scoped by its
// origin and the machine it came from.
std::string receipt_key(const device::DeviceCall& call);

// What the host gets from outside; tests replace them.
struct HostSources {
    std::optional<kestrafin_plugin_host::runtime::NodePlatform> node_platform;  // none: the built-in row
    PeerSources peer;  // empty members: the program's own
};

class DeviceBackend {
public:
    using Package = device::DevicePackage;
    using Peer = DevicePeer;

    DeviceBackend(std::shared_ptr<device::DeviceCore> core, std::shared_ptr<kestrafin_plugin_host::runtime::NodeRuntime> runtime,
                  PeerSources sources)
        : m_core(std::move(core)), m_runtime(std::move(runtime)), m_sources(std::move(sources)) {}

    // The package to run: installed, turned on and trusted on this computer.
    [[nodiscard]] std::expected<device::DevicePackage, PluginCallError> resolve(const std::string& plugin_id);
    // Starts one generation: the process, the channel with a new peer, "initialize" and
    // "activate". Every failure once the process runs kills it.
    asio::awaitable<kestrafin_plugin_host::StartResult> start(const device::DevicePackage& package,
                                                              std::uint64_t generation,
                                                              kestrafin_plugin_host::Limits limits);
    std::string host() const;
    std::string realm() const { return "device"; }

private:
    std::shared_ptr<device::DeviceCore> m_core;
    std::shared_ptr<kestrafin_plugin_host::runtime::NodeRuntime> m_runtime;
    PeerSources m_sources;
};

using DeviceSupervisor = kestrafin_plugin_host::Supervisor<DeviceBackend>;

// How one run ended.
struct RunOutcome {
    enum class Kind { answered, answered_error, failed };
    Kind kind = Kind::failed;
    Json result;
    PluginCallError error;
    bool outcome_unknown = false;
};

class DeviceHost : public std::enable_shared_from_this<DeviceHost> {
    struct Private {};

public:
    DeviceHost(Private, std::shared_ptr<device::DeviceCore> core, HostSources sources);

    // Nothing is started and nothing is touched on disk.
    static std::shared_ptr<DeviceHost> create(std::shared_ptr<device::DeviceCore> core, HostSources sources = {});

    // The receipt of one call: a stored one for its operation id, else the run's. Never
    // fails.
    asio::awaitable<nlohmann::ordered_json> invoke(device::DeviceCall call);
    // The call's road: package, authorization, screen, runtime, activation, the re-checks
    // and "command.invoke".
    asio::awaitable<RunOutcome> run(const device::DeviceCall& call);
    // Stores the receipt (a failure is only logged) and hands it back.
    nlohmann::ordered_json settle(const device::DeviceCall& call, nlohmann::ordered_json receipt);

    // Turns the plugin off now; its slot ends dormant with no crash history.
    asio::awaitable<void> stop(std::string plugin_id);
    // Asks every plugin process to stop, within the shutdown budget, then kills the rest.
    asio::awaitable<void> shutdown();

    std::vector<gw_protocol::PluginProcessStatus> statuses() const;
    // The runtime's status with its keys in their written order; null when it cannot be
    // written.
    nlohmann::ordered_json runtime_status() const;

    const std::shared_ptr<device::DeviceCore>& core() const { return m_core; }
    const std::shared_ptr<kestrafin_plugin_host::runtime::NodeRuntime>& runtime() const { return m_runtime; }
    DeviceSupervisor& supervisor() { return m_supervisor; }

private:
    asio::awaitable<std::expected<void, PluginCallError>> wait_unlocked(const device::Authorized& authorized);
    asio::awaitable<std::expected<void, PluginCallError>> ensure_runtime(const device::DevicePackage& package,
                                                                        const device::Authorized& authorized);

    std::shared_ptr<device::DeviceCore> m_core;
    PeerSources m_sources;
    std::shared_ptr<kestrafin_plugin_host::runtime::NodeRuntime> m_runtime;
    DeviceSupervisor m_supervisor;
};

} // namespace device_host
