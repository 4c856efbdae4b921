// The device core: opening it, machine connections and their watches, the re-check after
// a wait, confirmations and package resolution.
#include "device/core.hpp"

#include "log_target.hpp"

#include <core/log.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace device {

namespace {

using gw_protocol::PluginCallErrorCode;

} // namespace

// Keeps track of which machine is connected at which epoch and tells waiting calls when that
// changes. connection() records the epoch, withdraws the machine's prompts and advances its watch
// counter, in that order; epoch_current and the watches from watch_gateway are how authorization
// sees the result. The epochs and the watches have a mutex each, and the two are not held
// together. After a wait, still_authorized repeats the checks against the package as it is then.
// The emitter built here sends to the label "main" and drops events when it has no EventEmitter.
Emitter main_window_emitter(std::shared_ptr<kestrafin::EventEmitter> events) {
    return [events = std::move(events)](std::string_view event, const nlohmann::ordered_json& payload) {
        if (events) (void)events->emit_to("main", event, payload);
    };
}

// Since only the copy takes note of the change, the watch itself still reports it afterwards.
// moved_branch depends on that when it asks moved() after this wait.
asio::awaitable<void> GatewayWatch::changed() const {
    // A copy keeps the version this watch has seen, so the change is never marked seen.
    core::WatchReceiver<std::uint64_t> probe = m_receiver;
    (void)co_await probe.changed();
}

// Can be awaited for any caller. Without a watch there is no machine to lose, so it waits on a
// timer set to the clock's maximum and in practice ends only when cancelled.
asio::awaitable<void> Authorized::gateway_moved() const {
    if (watch) {
        co_await watch->changed();
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    // as_tuple hands the timer's cancellation back as a value; with plain use_awaitable it would
    // be thrown as an exception.
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    (void)co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// settle_interrupted runs before the core is handed out, so no call through this core comes ahead
// of it. If the state can't be opened, its error is returned and no core is built.
std::expected<std::shared_ptr<DeviceCore>, std::string> DeviceCore::open(const std::filesystem::path& dir,
                                                                         const std::filesystem::path& store_root,
                                                                         std::shared_ptr<Prompter> prompter,
                                                                         Emitter emitter, Timing timing) {
    auto state = DeviceState::open(dir);
    if (!state) return std::unexpected(state.error());
    (*state)->settle_interrupted();
    return std::shared_ptr<DeviceCore>(new DeviceCore(dir, store_root, std::move(*state), std::move(prompter),
                                                      std::move(emitter), timing));
}

void DeviceCore::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    if (m_emitter) m_emitter(event, payload);
}

// Acts only on a real change. For gw-1, connecting at 3 from nothing or at 4 after 3 is one;
// reporting 3 again, or dropping a machine that has no entry, returns early and leaves open
// prompts alone. When connected is false the epoch is ignored.
void DeviceCore::connection(std::string_view machine_id, bool connected, std::uint64_t epoch) {
    bool changed = false;
    {
        std::lock_guard lock(m_epochs_mutex);
        auto it = m_epochs.find(machine_id);
        if (connected) {
            changed = it == m_epochs.end() || it->second != epoch;
            if (it == m_epochs.end())
                m_epochs.emplace(std::string(machine_id), epoch);
            else
                it->second = epoch;
        } else if (it != m_epochs.end()) {
            m_epochs.erase(it);
            changed = true;
        }
    }
    if (!changed) return;
    // Neither lock is held here: the prompter takes its own.
    if (m_prompter) m_prompter->withdraw_gateway(machine_id);
    std::lock_guard lock(m_watches_mutex);
    // Only a machine that has been watched has an entry, and a disconnect doesn't remove it, so an
    // older watch sees the reconnect as well. The counter only has to differ: from 0, a drop makes
    // it 1 and the return 2.
    if (auto it = m_watches.find(machine_id); it != m_watches.end()) it->second.send(it->second.get() + 1);
}

// Asks for equality, not for "at least": with 3 recorded, both 2 and 4 fail, as do a missing epoch
// and a machine without an entry. The result is a snapshot, since the lock is gone on return.
bool DeviceCore::epoch_current(std::string_view machine_id, std::optional<std::uint64_t> epoch) const {
    if (!epoch) return false;
    std::lock_guard lock(m_epochs_mutex);
    auto it = m_epochs.find(machine_id);
    return it != m_epochs.end() && it->second == *epoch;
}

// Works for a machine that isn't connected too, so holding a watch says nothing about the
// connection; callers check epoch_current as well. Lookup and insertion share one lock, so two
// first watchers end up on the same counter.
GatewayWatch DeviceCore::watch_gateway(std::string_view machine_id) {
    std::lock_guard lock(m_watches_mutex);
    auto it = m_watches.find(machine_id);
    if (it == m_watches.end()) {
        auto [sender, receiver] = core::watch<std::uint64_t>(0);
        it = m_watches.emplace(std::string(machine_id), std::move(sender)).first;
    }
    return GatewayWatch(it->second.subscribe(), m_watches_alive);
}

// Repeats the checks without asking anyone anything. Grants aren't looked up again: an earlier
// grant or prompt answer stands as long as the digest, trust and connection do.
std::expected<void, PluginCallError> DeviceCore::still_authorized(const DevicePackage& before, const DevicePackage& now,
                                                                  const DeviceCall& call, const Authorized& authorized) {
    const std::string& id = now.plugin_id;
    // Consent was given for before.digest, so another digest ends the call whatever the new
    // package declares.
    if (now.digest != before.digest)
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::StaleContext, false, id + " was updated while the call waited; run it again"));
    const DeviceCommand* command = now.command(call.command);
    if (!command)
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::NotFound, false, id + " no longer declares " + call.command));
    // A store that cannot answer counts as turned off: a broken store refuses calls.
    auto enabled = m_state->enabled_checked(id);
    if (!enabled)
        core::log::warn(log_target, "couldn't read whether the plugin is turned on; counting it as off",
                        {{"plugin", id}, {"error", enabled.error()}});
    if (!enabled || !*enabled)
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, id + " was turned off on this computer"));
    auto trust = m_state->trust(id, now.digest, now.disclosure);
    // A store error and any state but Trusted both refuse, as there is no prompt here to settle
    // the matter.
    if (!trust || !std::holds_alternative<device::state::Trusted>(*trust))
        return std::unexpected(
            PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, id + " isn't trusted on this computer any more"));
    if (is_local(authorized.caller)) return {};
    if (!command->remote_callable)
        return std::unexpected(
            PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, command->title + " can only be run from this computer"));
    const auto* gateway = gateway_of(authorized.caller);
    // Epoch and counter are both needed. If the machine drops and returns with the same epoch 3
    // during the wait, epoch_current is true again, but the counter has advanced twice and the
    // call is refused.
    bool same = authorized.watch && gateway && *gateway && !(*gateway)->empty() && !authorized.watch->closed() &&
                !authorized.watch->counter_changed() && epoch_current(**gateway, call.epoch);
    if (!same)
        return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true,
                                      "the machine this call came from disconnected (or reconnected) while it waited"));
    return {};
}

// Callers get only an agreeing answer: deny and a missing answer come back as errors. Nothing is
// stored here, so acting on an "always" is up to the caller.
asio::awaitable<std::expected<Answer, PluginCallError>> DeviceCore::confirm(std::string plugin_id, Confirmation members) {
    Prompt prompt;
    prompt.id = prompts::new_id();
    prompt.kind = members.kind;
    prompt.plugin_id = std::move(plugin_id);
    prompt.title = std::move(members.title);
    prompt.lines = std::move(members.lines);
    prompt.can_always = members.can_always;
    // With a machine set, connection() can withdraw this prompt. Unlike call_prompt, nothing here
    // tells a withdrawn prompt from an unanswered one.
    prompt.gateway = std::move(members.gateway);
    prompt.preview = std::move(members.preview);
    auto outcome = co_await m_prompter->ask(std::move(prompt));
    if (!outcome)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::NeedsUserInput, false, "nobody answered on this computer"));
    if (*outcome == Answer::deny) co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, "you declined"));
    co_return *outcome;
}

// Resolves anew each time and keeps nothing, so asking again after a wait can give a different
// package, which still_authorized then compares with the first. Any failure to resolve is reported
// as NotFound.
std::expected<DevicePackage, PluginCallError> DeviceCore::package(std::string_view plugin_id) const {
    auto resolved = package::resolve(m_store_root, plugin_id, package::device_platform());
    if (!resolved) return std::unexpected(PluginCallError::make(PluginCallErrorCode::NotFound, false, resolved.error()));
    return std::move(*resolved);
}

} // namespace device
