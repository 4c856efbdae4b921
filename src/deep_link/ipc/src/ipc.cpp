// Bodies of the deep-link commands and the writers of receptions and provider parameters.
#include "deep_link/ipc.hpp"

#include "deep_link/provider_icon.hpp"

#include <core/result.hpp>

namespace gw_protocol::deep_link {

// Same shape as provider_link_json, but streamed to the writer. It sits in this namespace so that
// argument-dependent lookup finds it from ProviderAddLink.
void write_json(core::json::Writer& w, const ProviderAddLink& link) {
    w.begin_object();
    w.key("query");
    core::json::write(w, link.query);
    w.end_object();
}

} // namespace gw_protocol::deep_link

namespace deep_link {

using kestrafin::CommandCall;
using kestrafin::CommandId;
using kestrafin::CommandOutcome;

// Keys follow the order of Reception::to_json, and the IPC test compares the reply text exactly,
// so a field added or moved here has to change in both places.
void write_json(core::json::Writer& w, const Reception& r) {
    w.begin_object();
    w.key("id");
    w.string(r.id);
    w.key("pluginId");
    w.string(r.plugin_id);
    w.key("path");
    w.string(r.path);
    w.key("segments");
    core::json::write(w, r.segments);
    w.key("query");
    core::json::write(w, r.query);
    w.key("receivedAtMs");
    w.unsigned_integer(r.received_at_ms);
    w.end_object();
}

// The state lookup comes first, so a failure there leaves the queue untouched; once take() has
// run, the reply holds the only copy of the receptions.
CommandOutcome deep_link_take_command(CommandCall& call) {
    auto links = KF_TRY(call.state<DeepLinks>("links"));
    return kestrafin::reply_result(kestrafin::command_result_body(links->take()));
}

// The argument is read before the state, so a call lacking both is rejected for `id`.
CommandOutcome provider_link_take_command(CommandCall& call) {
    auto id = KF_TRY(call.arg<std::string>("id"));
    auto links = KF_TRY(call.state<DeepLinks>("links"));
    // An unknown or already taken id yields an empty optional, which is written as null.
    return kestrafin::reply_result(kestrafin::command_result_body(provider_link_take(id, *links)));
}

// A coroutine cannot use a plain return, so each failure is passed on by an explicit co_return.
asio::awaitable<CommandOutcome> provider_icon_fetch_command(CommandCall& call) {
    auto raw = call.arg<std::string>("raw");
    if (!raw) co_return std::unexpected(raw.error());
    auto icon = co_await provider_icon_fetch(std::move(*raw));
    // Only the error's message reaches the page, as a JSON string.
    if (!icon) co_return std::unexpected(kestrafin::reject_text(icon.error().message));
    co_return kestrafin::reply_result(kestrafin::command_result_body(*icon));
}

// The first failing registration ends the function with its error; bodies added before it are not
// removed.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    KF_TRY_VOID(registry.add_sync(CommandId::deep_link_take, deep_link_take_command));
    KF_TRY_VOID(registry.add_sync(CommandId::provider_link_take, provider_link_take_command));
    KF_TRY_VOID(registry.add_async(CommandId::provider_icon_fetch, provider_icon_fetch_command));
    return {};
}

} // namespace deep_link
