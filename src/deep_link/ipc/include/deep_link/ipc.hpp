// The deep-link commands on the IPC dispatcher: `deep_link_take` and `provider_link_take`
// (synchronous, state DeepLinks as `links`) and `provider_icon_fetch` (asynchronous,
// argument "raw"), with the JSON writers of their replies.
#pragma once

#include "deep_link/deep_links.hpp"

#include <core/json_write.hpp>
#include <dispatch/command_dispatch.hpp>

namespace deep_link {

void write_json(core::json::Writer& w, const Reception& reception);

kestrafin::CommandOutcome deep_link_take_command(kestrafin::CommandCall& call);
kestrafin::CommandOutcome provider_link_take_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> provider_icon_fetch_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace deep_link

namespace gw_protocol::deep_link {
// {"query": {...}}, keys in name order.
void write_json(core::json::Writer& w, const ProviderAddLink& link);
} // namespace gw_protocol::deep_link
