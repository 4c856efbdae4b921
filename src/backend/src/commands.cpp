// The bodies of `backend_config` and `backend_config_set`.
//
// `backend_config_set` runs one call at a time: two calls that interleaved their load,
// save and swap could leave "backend.json" holding one call's values and the record in
// force the other's. The command's own asynchronous lock covers the whole read, sign-out,
// save and swap; the write lock of the slot is still taken only for the swap, and the
// redial is started, not awaited.
#include "backend/commands.hpp"

#include "log_target.hpp"

#include <util/text.hpp>

#include <core/async_mutex.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>

namespace backend {
namespace {

// Serialises `backend_config_set` calls.
core::AsyncMutex& command_lock() {
    static core::AsyncMutex lock;
    return lock;
}

current::Slot& slot_of(const CommandStore& store) { return store.slot ? *store.slot : current::CURRENT(); }
std::filesystem::path file_of(const CommandStore& store) { return store.file.empty() ? file_path() : store.file; }

// The trimmed argument, or nullopt when absent or blank.
std::optional<std::string> given(const std::optional<std::string>& argument) {
    if (!argument) return std::nullopt;
    auto trimmed = util::trim_white_space(*argument);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

asio::awaitable<void> redial(std::shared_ptr<P2pRedial> gateway) { co_await gateway->redial_p2p(); }

} // namespace

BackendConfig backend_config(const CommandStore& store) { return slot_of(store).get(); }

namespace {

// The command itself. Its parameters are plain values: GCC 12 mis-copies aggregates with
// default member initialisers into a coroutine frame.
asio::awaitable<std::expected<BackendConfig, std::string>> set_config(std::optional<std::string> site_origin,
                                                                      std::optional<std::string> relay_url,
                                                                      CommandPeers peers, current::Slot* slot_ptr,
                                                                      std::filesystem::path path) {
    std::optional<std::string> new_site;
    if (auto site = given(site_origin)) {
        auto normalized = normalize("Site URL", *site);
        if (!normalized) co_return std::unexpected(std::move(normalized).error());
        new_site = std::move(*normalized);
    }
    std::optional<std::string> new_relays;
    if (auto relays = given(relay_url)) {
        auto normalized = normalize_list("Relay URL", *relays);
        if (!normalized) co_return std::unexpected(std::move(normalized).error());
        new_relays = std::move(*normalized);
    }

    auto held = co_await command_lock().lock();
    if (!held) co_return std::unexpected(std::string(core::message(held.error())));

    current::Slot& slot = *slot_ptr;
    const BackendConfig before = slot.get();
    BackendFile file = load_file_at(path);
    if (before.site_origin.source != ValueSource::env) file.site_origin = new_site;
    if (before.relay_url.source != ValueSource::env) file.set_relays(new_relays);
    BackendConfig after = resolve_all(file);

    const bool site_changed = after.site_origin.value != before.site_origin.value;
    const bool relay_changed = after.relay_url.value != before.relay_url.value;

    if (site_changed && peers.account) co_await peers.account->sign_out_for_new_site();

    if (auto saved = save_file_at(path, file); !saved) co_return std::unexpected(std::move(saved).error());

    slot.replace(after);
    core::log::info(log_target, "backend changed",
                    {{"site", after.site_origin.value},
                     {"relay", after.relay_url.value},
                     {"site_changed", site_changed},
                     {"relay_changed", relay_changed}});

    if (peers.events) {
        if (auto emitted = peers.events->emit_to_all(changed_event, to_json(after)); !emitted) {
            core::log::warn(log_target, "failed to emit backend-changed", {{"err", emitted.error()}});
        }
    }
    if ((site_changed || relay_changed) && peers.gateway) core::runtime::spawn(redial(peers.gateway));
    co_return after;
}

} // namespace

asio::awaitable<std::expected<BackendConfig, std::string>> backend_config_set(std::optional<std::string> site_origin,
                                                                              std::optional<std::string> relay_url,
                                                                              CommandPeers peers,
                                                                              CommandStore store) {
    return set_config(std::move(site_origin), std::move(relay_url), std::move(peers), &slot_of(store), file_of(store));
}

asio::awaitable<std::expected<BackendConfig, std::string>> backend_config_set(std::optional<std::string> site_origin,
                                                                              std::optional<std::string> relay_url,
                                                                              CommandPeers peers) {
    return set_config(std::move(site_origin), std::move(relay_url), std::move(peers), &current::CURRENT(), file_path());
}

} // namespace backend
