// The device core, shared by every device part: the device store, the prompter, the event
// emitter to the main window, the attachment table, where installed packages live, and
// which machines are connected right now (their connection epochs, and a watch per machine
// that waiting calls use to notice a machine that moved).
#pragma once

#include "device/package.hpp"
#include "device/policy.hpp"
#include "device/prompts.hpp"
#include "device/state.hpp"
#include "device/timing.hpp"
#include "device/transfer.hpp"

#include <core/watch.hpp>
#include <dispatch/app_services.hpp>
#include <gw_protocol/plugin.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

using gw_protocol::PluginCallError;

// Emits an application event to the window "main"; failures are ignored.
using Emitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
Emitter main_window_emitter(std::shared_ptr<kestrafin::EventEmitter> events);

// One device call as the page hands it over.
struct DeviceCall {
    std::string plugin_id;
    std::string operation_id;
    std::string command;
    core::json::Value identity;
    std::optional<std::uint64_t> epoch;
    core::json::Value args;
};
// Reads a call from an object (unknown keys ignored; "args" absent is null, "identity" is
// required but may be null, "epoch" absent or null is none) or from an array of five or
// six values: "pluginId", "command", "args", "identity", "operationId" and "epoch".
core::json::Result<DeviceCall> read_json(const core::json::Value& value, core::json::Tag<DeviceCall>);

// A call's view of one machine's connection: moved once the machine's counter changed
// since the watch was taken, or its sending end is gone. A moved watch stays moved.
class GatewayWatch {
public:
    // `sender`: alive exactly as long as the watch's sending end (the core keeps every
    // watch it made until it is released).
    GatewayWatch(core::WatchReceiver<std::uint64_t> receiver, std::weak_ptr<const void> sender)
        : m_receiver(std::move(receiver)), m_sender(std::move(sender)) {}
    // Completes when the machine has moved.
    asio::awaitable<void> changed() const;
    bool moved() const { return counter_changed() || closed(); }
    bool closed() const { return m_sender.expired(); }
    bool counter_changed() const { return m_receiver.has_changed(); }

private:
    core::WatchReceiver<std::uint64_t> m_receiver;
    std::weak_ptr<const void> m_sender;
};

// The caller a call was authorized for, with a watch on its machine (none for local
// callers).
struct Authorized {
    Caller caller;
    std::optional<GatewayWatch> watch;
    // Completes when the call's machine has moved; never for a call without a watch.
    asio::awaitable<void> gateway_moved() const;
};

class DeviceCore {
public:
    // Opens the device store in `dir` and settles the calls the last exit interrupted; the
    // store's error text otherwise.
    [[nodiscard]] static std::expected<std::shared_ptr<DeviceCore>, std::string> open(
        const std::filesystem::path& dir, const std::filesystem::path& store_root, std::shared_ptr<Prompter> prompter,
        Emitter emitter, Timing timing = {});

    const std::filesystem::path& root() const { return m_root; }
    const std::filesystem::path& store_root() const { return m_store_root; }
    DeviceState& state() { return *m_state; }
    const std::shared_ptr<Prompter>& prompter() const { return m_prompter; }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
    Transfers& transfers() { return m_transfers; }

    // Records the machine's connection (connected with this epoch, or not connected); a
    // change withdraws the machine's prompts and advances its watch.
    void connection(std::string_view machine_id, bool connected, std::uint64_t epoch);
    bool epoch_current(std::string_view machine_id, std::optional<std::uint64_t> epoch) const;
    GatewayWatch watch_gateway(std::string_view machine_id);

    // After a wait: nothing when the call may still go to device code, or why not.
    [[nodiscard]] std::expected<void, PluginCallError> still_authorized(const DevicePackage& before,
                                                                        const DevicePackage& now,
                                                                        const DeviceCall& call,
                                                                        const Authorized& authorized);

    // Asks the user; "once" or "always", or the refusal ("you declined", "nobody answered
    // on this computer").
    struct Confirmation {
        PromptKind kind = PromptKind::clipboard;
        std::string title;
        std::vector<std::string> lines;
        bool can_always = false;
        std::optional<std::string> gateway;
        std::optional<std::string> preview;
    };
    asio::awaitable<std::expected<Answer, PluginCallError>> confirm(std::string plugin_id, Confirmation prompt);

    // The plugin's device package for this computer, or NotFound with the resolver's text.
    [[nodiscard]] std::expected<DevicePackage, PluginCallError> package(std::string_view plugin_id) const;

    // Who asks, the watch on their machine, then the checks and prompts of a call. A call
    // that carries an epoch came over a machine connection: its caller is `Other` whatever
    // its identity claims. The references must outlive the wait.
    asio::awaitable<std::expected<Authorized, PluginCallError>> authorize_watched(const DevicePackage& package,
                                                                                  const DeviceCall& call);
    // The command, enablement, trust, and for an `Other` caller the remote-callable flag,
    // its machine's connection, a grant or the call prompt.
    asio::awaitable<std::expected<Caller, PluginCallError>> authorize_inner(const DevicePackage& package,
                                                                            const DeviceCall& call, Caller caller,
                                                                            const std::optional<GatewayWatch>& watch);
    // Succeeds when the package's digest is trusted, asking a local caller when it is not.
    asio::awaitable<std::expected<void, PluginCallError>> ensure_trusted(const DevicePackage& package,
                                                                         const Caller& caller);

    const Timing& timing() const { return m_timing; }

private:
    DeviceCore(std::filesystem::path root, std::filesystem::path store_root, std::unique_ptr<DeviceState> state,
               std::shared_ptr<Prompter> prompter, Emitter emitter, Timing timing)
        : m_root(std::move(root)), m_store_root(std::move(store_root)), m_state(std::move(state)),
          m_prompter(std::move(prompter)), m_emitter(std::move(emitter)), m_transfers(timing, timing.transfer_clock ? timing.transfer_clock : Transfers::Clock(std::chrono::steady_clock::now)),
          m_timing(timing) {}

    asio::awaitable<std::expected<Caller, PluginCallError>> call_prompt(const DevicePackage& package,
                                                                        const DeviceCall& call, Caller caller,
                                                                        const DeviceCommand& command,
                                                                        const GatewayWatch& watch);

    std::filesystem::path m_root;
    std::filesystem::path m_store_root;
    std::unique_ptr<DeviceState> m_state;
    std::shared_ptr<Prompter> m_prompter;
    Emitter m_emitter;
    Transfers m_transfers;
    Timing m_timing;

    mutable std::mutex m_epochs_mutex;
    std::map<std::string, std::uint64_t, std::less<>> m_epochs;
    std::mutex m_watches_mutex;
    std::map<std::string, core::WatchSender<std::uint64_t>, std::less<>> m_watches;
    // Lives as long as the watches' sending ends.
    std::shared_ptr<const int> m_watches_alive = std::make_shared<const int>(0);
};

} // namespace device
