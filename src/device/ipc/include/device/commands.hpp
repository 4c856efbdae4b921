// The device commands of the page. Synchronous: `device_connection` (the page reports a
// machine's connection epoch) and `device_prompt_answer` (the page answers a device
// prompt); both reply null whatever the device side's state, only unreadable arguments
// are refused. Asynchronous: `device_command` (one call, answered with its receipt),
// `device_status`, `device_transfer_take`, and the user's decisions `device_trust`,
// `device_untrust`, `device_set_enabled` and `device_grants_clear`. Without a running host
// they fail with the start-up's text (or "the device host isn't running"), except
// `device_status`, which reports {"reason", "supported": false}. Store work and package
// resolution run on the blocking pool.
#pragma once

#include <dispatch/command_call.hpp>
#include <dispatch/command_dispatch.hpp>

#include <platform/device_host/host.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace device {

kestrafin::CommandOutcome device_connection(kestrafin::CommandCall& call);
kestrafin::CommandOutcome device_prompt_answer(kestrafin::CommandCall& call);

asio::awaitable<kestrafin::CommandOutcome> device_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> device_status(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> device_transfer_take(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> device_trust(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> device_untrust(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> device_set_enabled(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> device_grants_clear(kestrafin::CommandCall& call);

// The status report of a running host: {"deviceId", "platform", "plugins", "runtime",
// "supported": true, "unavailable"} over the packages under `store_root`. Blocking.
nlohmann::json status_report(device_host::DeviceHost& host, const std::filesystem::path& store_root);

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace device
