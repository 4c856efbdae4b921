// The device backend: which package a plugin runs, and the start of one generation of its
// device code (the process, the channel with its peer, "initialize" and "activate").
#include "platform/device_host/host.hpp"

#include <kestrafin_plugin_host/bootstrap.hpp>
#include <kestrafin_plugin_host/process.hpp>

namespace device_host {

namespace {

namespace process = kestrafin_plugin_host::process;
namespace runtime = kestrafin_plugin_host::runtime;

// The command, its extra environment and label, or why it cannot be built.
struct Launch {
    gw_process::Command command;
    // Filled for a native entry alone; a script entry leaves it empty. It travels to the spawn
    // request apart from the command.
    std::vector<std::pair<std::string, std::string>> env;
    std::string label;
};

} // namespace

// Searches the runtime's table for the row of this build's PLATFORM key. Without a match the
// caller still gets a row, so an unpublished platform shows in the row's hash marker and not as an
// error.
runtime::NodePlatform builtin_node_platform() {
    for (const auto& row : runtime::NODE_PLATFORMS())
        if (row.key == PLATFORM) return row;
    return runtime::NodePlatform{std::string(PLATFORM), std::string(runtime::k_unpublished_sha256), 0, false};
}

// The supervisor's names differ in places: activation_timeout becomes start_timeout and exit_grace
// becomes stop_grace. start gives "initialize" and "activate" one start_timeout each, so a slow
// start can take nearly twice that value.
kestrafin_plugin_host::Limits supervisor_limits(const device::Timing& timing) {
    kestrafin_plugin_host::Limits limits;
    limits.crash_limit = timing.crash_limit;
    limits.crash_window = timing.crash_window;
    limits.start_timeout = timing.activation_timeout;
    limits.stop_grace = timing.exit_grace;
    limits.idle_timeout = timing.idle_timeout;
    limits.idle_check = timing.idle_check;
    return limits;
}

Json initialize_params(const device::DevicePackage& package, std::string_view device_id, std::uint64_t generation) {
    Json commands = Json::array();
    for (const auto& c : package.commands) commands.push_back(c.id);
    Json declared = Json::object();
    declared["commands"] = std::move(commands);
    // The peer gets an empty array for each kind that isn't filled here, so the keys are present
    // whatever the package declares.
    for (const char* empty : {"providers", "events", "jobs", "tools", "hooks", "agents"}) declared[empty] = Json::array();
    Json methods = Json::array();
    for (auto m : HOST_METHODS) methods.push_back(std::string(m));
    const bool native = std::holds_alternative<device::NativeEntry>(package.entry);
    // The id names what executes the code: the platform for a native entry, the Node version for a
    // script.
    std::string runtime_id =
        native ? "native-" + std::string(PLATFORM) : "node-" + std::string(runtime::NODE_VERSION);
    Json params = Json::object();
    params["api"] = std::string(API_VERSION);
    params["declared"] = std::move(declared);
    params["host"] = Json{{"device", std::string(device_id)}};
    params["hostMethods"] = std::move(methods);
    params["maxFrameBytes"] = host::channel::k_frame_limit;
    params["plugin"] = Json{{"id", package.plugin_id}, {"version", package.version}, {"digest", package.digest}};
    // "protocol" holds a single number while "protocols" lists what the host accepts. The peer's
    // choice comes back through chosen_protocol, which must accept the same numbers as this list.
    params["protocol"] = 1;
    params["protocols"] = Json::array({1, 2});
    params["realm"] = "device";
    params["runtime"] = Json{{"id", std::move(runtime_id)}, {"generation", generation}};
    return params;
}

// Reads the peer's choice from its "initialize" answer. 1 and 2 pass; 3 is refused as "protocol
// 3"; a missing, negative, fractional or non-numeric value is refused as "protocol None".
std::expected<std::uint64_t, PluginCallError> chosen_protocol(const Json& answer) {
    std::string found = "None";
    if (answer.is_object()) {
        auto p = answer.find("protocol");
        // A non-negative integer may be stored as signed, so both forms are taken. The sign is
        // tested before the unsigned read, since -1 would otherwise wrap to a huge number.
        if (p != answer.end() && (p->is_number_unsigned() || (p->is_number_integer() && p->get<std::int64_t>() >= 0))) {
            auto n = p->get<std::uint64_t>();
            if (n == 1 || n == 2) return n;
            found = std::to_string(n);
        }
    }
    return std::unexpected(PluginCallError::make(PluginCallErrorCode::Incompatible, false, "the plugin host speaks protocol " + found));
}

// Three gates in order: the package must be found, be turned on, and be trusted. The first that
// fails decides the error, and both refusals after the lookup are final for the caller, not
// retryable.
std::expected<device::DevicePackage, PluginCallError> DeviceBackend::resolve(const std::string& plugin_id) {
    auto package = m_core->package(plugin_id);
    if (!package) return std::unexpected(std::move(package.error()));
    auto& state = m_core->state();
    // A store that cannot say counts as turned off.
    auto enabled = state.enabled_checked(plugin_id);
    if (!enabled || !*enabled)
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, plugin_id + " is turned off on this computer"));
    // Trust is looked up for the digest and disclosure as well as the id. A lookup that fails is
    // refused just like an answer other than Trusted.
    auto trust = state.trust(plugin_id, package->digest, package->disclosure);
    if (!trust || !std::holds_alternative<device::state::Trusted>(*trust))
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false,
                                      plugin_id + " " + package->version + " isn't trusted on this computer"));
    return package;
}

std::string DeviceBackend::host() const { return m_core->state().device_id(); }

// Builds the launch, spawns the process, opens the channel on its pipes, then runs "initialize"
// and "activate" in turn. Failures before the spawn leave nothing to clean up; later ones rely on
// the guard.
asio::awaitable<kestrafin_plugin_host::StartResult> DeviceBackend::start(const device::DevicePackage& package,
                                                                         std::uint64_t generation,
                                                                         kestrafin_plugin_host::Limits limits) {
    const std::filesystem::path data_dir = m_core->root() / "plugin-data" / package.plugin_id;

    std::optional<Launch> launch;
    if (const auto* native = std::get_if<device::NativeEntry>(&package.entry)) {
        auto file = process::package_file(package.dir, native->path, "device executable");
        if (!file) co_return std::unexpected(std::move(file.error()));
        // The file is checked before any command is built from it, so a refused executable isn't
        // spawned.
        if (auto checked = process::check_native(file->path, file->relative, "device executable"); !checked)
            co_return std::unexpected(std::move(checked.error()));
        launch.emplace(Launch{gw_process::Command(file->path.string()),
                              {{"KESTRAFIN_PLUGIN_PACKAGE_DIR", file->dir.string()}, {"KESTRAFIN_PLUGIN_PROTOCOL", "1"}},
                              "the device executable"});
    } else {
        const auto& script = std::get<device::ScriptEntry>(package.entry);
        auto node = m_runtime->ready();
        if (!node) co_return std::unexpected(std::move(node.error()));
        auto file = process::package_file(package.dir, script.path, "device entry");
        if (!file) co_return std::unexpected(std::move(file.error()));
        // The script entry isn't run directly: Node is given this host script, written under the
        // core's root, along with the package directory and the entry's relative path.
        auto host_script = kestrafin_plugin_host::bootstrap::materialize(m_core->root());
        if (!host_script)
            co_return std::unexpected(
                PluginCallError::make(PluginCallErrorCode::Unavailable, true, "plugin host bootstrap: " + host_script.error().text()));
        launch.emplace(Launch{process::node_command(*node, *host_script, file->dir, file->relative), {}, "node"});
    }

    process::SpawnRequest request;
    request.data_dir = data_dir;
    // Moves out of launch, as do the label and command below; launch must not be read after the
    // spawn.
    request.env = std::move(launch->env);
    request.plugin_id = package.plugin_id;
    request.label = std::move(launch->label);
    request.generation = generation;
    // The process's standard error is masked as its log lines are.
    request.redact = [values = m_sources.secret_values, id = package.plugin_id](std::string line) {
        return redact_secrets(values, id, std::move(line));
    };
    auto spawned = process::spawn_plugin(std::move(launch->command), request);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    // From here on every failure kills the process.
    process::KillOnDrop guard(spawned->process);

    // Shared because the channel holds the peer to answer device code's requests while this
    // coroutine keeps using it for the protocol and registrations.
    auto peer = std::make_shared<DevicePeer>(m_core, generation, package, m_sources);
    auto started = host::Channel::start(peer, std::move(spawned->stdout_pipe), std::move(spawned->stdin_pipe));

    auto initialized = co_await started.channel->request(
        "initialize", initialize_params(package, m_core->state().device_id(), generation), limits.start_timeout);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    auto protocol = chosen_protocol(*initialized);
    if (!protocol) co_return std::unexpected(std::move(protocol.error()));
    // Set before activation begins, so the peer knows the agreed protocol by the time "activate"
    // is sent.
    peer->set_protocol(*protocol);

    // Must come before the "activate" request: device code can send "commands.register" while that
    // request is still awaited, and the peer has to be ready to collect it.
    peer->begin_activation();
    auto activated = co_await started.channel->request("activate", Json::object(), limits.start_timeout);
    // The registrations opened by begin_activation are closed here too, but their handlers are
    // dropped, so a failed start hands none out.
    if (!activated) {
        (void)peer->commit_registrations();
        co_return std::unexpected(std::move(activated.error()));
    }
    // Taken after "activate" has answered, so handlers registered during activation are included.
    // guard.take() then passes the process to the result; from there its lifetime is the caller's
    // concern.
    auto handlers = peer->commit_registrations();
    co_return kestrafin_plugin_host::Started{started.channel, std::move(started.reader), guard.take(), std::move(handlers)};
}

} // namespace device_host
