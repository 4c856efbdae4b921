// Bodies of the device commands of the page.
#include "device/commands.hpp"

#include "device/device.hpp"

#include <core/json_write.hpp>
#include <core/result.hpp>
#include <core/runtime.hpp>
#include <core/spawn_caught.hpp>
#include <plugin_assets/plugin_assets.hpp>
#include <plugin_assets/store.hpp>

#include <functional>
#include <type_traits>

namespace device {

using device_host::DeviceHost;
using kestrafin::CommandCall;
using kestrafin::CommandId;
using kestrafin::CommandOutcome;
using kestrafin::Rejection;

// The take's reply, written from the record: "name", "media_type", "base64" in that order.
void write_json(core::json::Writer& w, const Taken& taken) {
    w.begin_object();
    w.field("name", taken.name);
    w.field("media_type", taken.media_type);
    w.field("base64", taken.data_base64);
    w.end_object();
}

namespace {

std::shared_ptr<Device> managed_device(const CommandCall& call) {
    return call.app().states ? call.app().states->try_get<Device>() : nullptr;
}

// The running host, or the rejection with why there is none.
std::expected<std::shared_ptr<DeviceHost>, Rejection> running_host(const Device& device) {
    auto host = device.running();
    if (!host) return std::unexpected(kestrafin::reject_text(host.error()));
    return std::move(*host);
}

// Runs `job` on the blocking pool; its result, or the text of a task that did not end
// with one.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> on_blocking_pool(F job) {
    auto done = co_await core::runtime::spawn_blocking_caught(std::move(job), "the task ended without a result");
    if (!done) co_return std::unexpected("the blocking task failed: " + done.error());
    co_return std::move(*done);
}

CommandOutcome reply_done(const std::expected<std::expected<void, std::string>, std::string>& done) {
    if (!done) return std::unexpected(kestrafin::reject_text(done.error()));
    if (!*done) return std::unexpected(kestrafin::reject_text(done->error()));
    return kestrafin::reply_null();
}

// Where the installed packages live: the managed plugin assets' root, else the one the
// device side was started with.
std::filesystem::path store_root(const CommandCall& call, const DeviceHost& host) {
    auto assets = call.app().states ? call.app().states->try_get<plugin_assets::PluginAssets>() : nullptr;
    return assets ? assets->package_root() : host.core()->store_root();
}

nlohmann::json process_json(const gw_protocol::PluginProcessStatus& status) {
    core::json::Writer w;
    gw_protocol::write_json(w, status);
    auto text = std::move(w).finish();
    if (!text) return nullptr;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

// Store writes that withdraw permission: the store first, then the plugin's process is
// stopped, only when the store step succeeded.
asio::awaitable<CommandOutcome> withdraw(std::shared_ptr<DeviceHost> host, std::string plugin_id,
                                         std::function<std::expected<void, std::string>(DeviceState&)> write,
                                         bool stop) {
    auto job = [host, plugin_id, write = std::move(write)]() { return write(host->core()->state()); };
    auto done = co_await on_blocking_pool(std::move(job));
    if (done && *done && stop) {
        auto stopping = host->stop(plugin_id);
        co_await std::move(stopping);
    }
    co_return reply_done(done);
}

} // namespace

nlohmann::json status_report(DeviceHost& host, const std::filesystem::path& store_root) {
    static const nlohmann::json::json_pointer device_entry("/kestrafin/entrypoints/device");
    const auto statuses = host.statuses();
    const auto packages = plugin_assets::store::list_client_packages(store_root);
    DeviceState& state = host.core()->state();
    nlohmann::json plugins = nlohmann::json::array();
    nlohmann::json unavailable = nlohmann::json::array();
    for (const auto& installed : packages) {
        if (!installed.package_json.is_object() || !installed.package_json.contains(device_entry)) continue;
        auto package = package::resolve(store_root, installed.id, package::device_platform());
        if (!package) {
            unavailable.push_back({{"pluginId", installed.id}, {"reason", package.error()}});
            continue;
        }
        nlohmann::json needs = package->disclosure;
        bool trusted = false;
        if (auto trust = state.trust(package->plugin_id, package->digest, package->disclosure)) {
            if (std::holds_alternative<state::Trusted>(*trust)) {
                trusted = true;
                needs = nlohmann::json::array();
            } else {
                needs = std::get<state::Needed>(*trust).lines;
            }
        }
        nlohmann::json process = nullptr;
        for (const auto& status : statuses) {
            if (status.plugin_id == installed.id) {
                process = process_json(status);
                break;
            }
        }
        nlohmann::json commands = nlohmann::json::array();
        for (const auto& c : package->commands)
            commands.push_back({{"id", c.id}, {"remoteCallable", c.remote_callable}, {"title", c.title}});
        nlohmann::json grants = nlohmann::json::array();
        for (const auto& g : state.grants(package->plugin_id)) grants.push_back(nlohmann::json(g));
        plugins.push_back({{"pluginId", installed.id},
                           {"version", installed.version},
                           {"digest", package->digest},
                           {"trusted", trusted},
                           {"needsTrust", std::move(needs)},
                           {"disclosure", package->disclosure},
                           {"enabled", state.enabled(package->plugin_id)},
                           {"commands", std::move(commands)},
                           {"grants", std::move(grants)},
                           {"process", std::move(process)}});
    }
    return nlohmann::json{{"deviceId", state.device_id()},
                          {"platform", std::string(device_host::PLATFORM)},
                          {"plugins", std::move(plugins)},
                          {"runtime", nlohmann::json(host.runtime_status())},
                          {"supported", true},
                          {"unavailable", std::move(unavailable)}};
}

CommandOutcome device_connection(CommandCall& call) {
    auto host_id = KF_TRY(call.arg<std::string>("hostId"));
    auto epoch = KF_TRY(call.optional_arg<std::uint64_t>("epoch"));
    if (auto device = managed_device(call)) {
        if (auto host = device->running()) (*host)->core()->connection(host_id, epoch.has_value(), epoch.value_or(0));
    }
    return kestrafin::reply_null();
}

CommandOutcome device_prompt_answer(CommandCall& call) {
    auto id = KF_TRY(call.arg<std::string>("id"));
    auto answer = KF_TRY(call.arg<Answer>("answer"));
    if (auto device = managed_device(call); device && device->prompter()) device->prompter()->answer(id, answer);
    return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> device_command(CommandCall& call) {
    auto device = call.state<Device>("device");
    if (!device) co_return std::unexpected(device.error());
    auto device_call = call.arg<DeviceCall>("call");
    if (!device_call) co_return std::unexpected(device_call.error());
    auto host = running_host(**device);
    if (!host) co_return std::unexpected(host.error());
    // The host stays alive for the whole call.
    std::shared_ptr<DeviceHost> running = *host;
    auto invoking = running->invoke(std::move(*device_call));
    auto receipt = co_await std::move(invoking);
    co_return kestrafin::reply_result(kestrafin::command_result_body(receipt));
}

asio::awaitable<CommandOutcome> device_status(CommandCall& call) {
    auto device = call.state<Device>("device");
    if (!device) co_return std::unexpected(device.error());
    auto host = (*device)->running();
    if (!host) co_return kestrafin::reply_json(nlohmann::json{{"reason", host.error()}, {"supported", false}});
    std::shared_ptr<DeviceHost> running = *host;
    auto root = store_root(call, *running);
    auto job = [running, root]() { return status_report(*running, root); };
    auto report = co_await on_blocking_pool(std::move(job));
    if (!report) co_return std::unexpected(kestrafin::reject_text(report.error()));
    co_return kestrafin::reply_json(*report);
}

asio::awaitable<CommandOutcome> device_transfer_take(CommandCall& call) {
    auto device = call.state<Device>("device");
    if (!device) co_return std::unexpected(device.error());
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto host = running_host(**device);
    if (!host) co_return std::unexpected(host.error());
    std::shared_ptr<DeviceHost> running = *host;
    auto job = [running, id = *id]() { return running->core()->transfers().take(id); };
    auto taken = co_await on_blocking_pool(std::move(job));
    if (!taken) co_return std::unexpected(kestrafin::reject_text(taken.error()));
    if (!*taken) co_return std::unexpected(kestrafin::reject_text("that attachment is gone"));
    co_return kestrafin::reply_result(kestrafin::command_result_body(**taken));
}

asio::awaitable<CommandOutcome> device_trust(CommandCall& call) {
    auto device = call.state<Device>("device");
    if (!device) co_return std::unexpected(device.error());
    auto plugin_id = call.arg<std::string>("pluginId");
    if (!plugin_id) co_return std::unexpected(plugin_id.error());
    auto digest = call.arg<std::string>("digest");
    if (!digest) co_return std::unexpected(digest.error());
    auto host = running_host(**device);
    if (!host) co_return std::unexpected(host.error());
    std::shared_ptr<DeviceHost> running = *host;
    auto job = [running, plugin_id = *plugin_id, digest = *digest]() -> std::expected<void, std::string> {
        auto package = package::resolve(running->core()->store_root(), plugin_id, package::device_platform());
        if (!package) return std::unexpected(package.error());
        // Exactly the digest the user reviewed; the items stored are the installed package's.
        if (package->digest != digest) return std::unexpected(plugin_id + " " + digest + " is not the installed package");
        return running->core()->state().set_trusted(plugin_id, package->digest, package->disclosure);
    };
    auto done = co_await on_blocking_pool(std::move(job));
    co_return reply_done(done);
}

asio::awaitable<CommandOutcome> device_untrust(CommandCall& call) {
    auto device = call.state<Device>("device");
    if (!device) co_return std::unexpected(device.error());
    auto plugin_id = call.arg<std::string>("pluginId");
    if (!plugin_id) co_return std::unexpected(plugin_id.error());
    auto host = running_host(**device);
    if (!host) co_return std::unexpected(host.error());
    std::string id = *plugin_id;
    auto write = [id](DeviceState& state) { return state.untrust(id); };
    auto withdrawing = withdraw(*host, id, write, true);
    co_return co_await std::move(withdrawing);
}

asio::awaitable<CommandOutcome> device_set_enabled(CommandCall& call) {
    auto device = call.state<Device>("device");
    if (!device) co_return std::unexpected(device.error());
    auto plugin_id = call.arg<std::string>("pluginId");
    if (!plugin_id) co_return std::unexpected(plugin_id.error());
    auto enabled = call.arg<bool>("enabled");
    if (!enabled) co_return std::unexpected(enabled.error());
    auto host = running_host(**device);
    if (!host) co_return std::unexpected(host.error());
    std::string id = *plugin_id;
    bool on = *enabled;
    auto write = [id, on](DeviceState& state) { return state.set_enabled(id, on); };
    // Every "off" stops the process, also when the plugin was off already; "on" starts nothing.
    auto withdrawing = withdraw(*host, id, write, !on);
    co_return co_await std::move(withdrawing);
}

asio::awaitable<CommandOutcome> device_grants_clear(CommandCall& call) {
    auto device = call.state<Device>("device");
    if (!device) co_return std::unexpected(device.error());
    auto plugin_id = call.arg<std::string>("pluginId");
    if (!plugin_id) co_return std::unexpected(plugin_id.error());
    auto host = running_host(**device);
    if (!host) co_return std::unexpected(host.error());
    std::string id = *plugin_id;
    auto write = [id](DeviceState& state) { return state.grants_clear(id); };
    auto withdrawing = withdraw(*host, id, write, false);
    co_return co_await std::move(withdrawing);
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    KF_TRY_VOID(registry.add_sync(CommandId::device_connection, device_connection));
    KF_TRY_VOID(registry.add_sync(CommandId::device_prompt_answer, device_prompt_answer));
    KF_TRY_VOID(registry.add_async(CommandId::device_command, device_command));
    KF_TRY_VOID(registry.add_async(CommandId::device_status, device_status));
    KF_TRY_VOID(registry.add_async(CommandId::device_transfer_take, device_transfer_take));
    KF_TRY_VOID(registry.add_async(CommandId::device_trust, device_trust));
    KF_TRY_VOID(registry.add_async(CommandId::device_untrust, device_untrust));
    KF_TRY_VOID(registry.add_async(CommandId::device_set_enabled, device_set_enabled));
    KF_TRY_VOID(registry.add_async(CommandId::device_grants_clear, device_grants_clear));
    return {};
}

} // namespace device
