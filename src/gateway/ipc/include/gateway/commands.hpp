// The page's gateway commands on the IPC dispatcher: `gw_request` (one request to a
// machine's daemon, leased when the page may cancel it), `gw_cancel_request`,
// `gw_answer_request` (the page's answer to a daemon's question), `gw_events_register`
// (the page becomes current and gets the gateway events) and `gateway_wake`.
#pragma once

#include "gateway/gateway_manager.hpp"
#include "gateway/page_requests.hpp"

#include <dispatch/command_dispatch.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace events {
class GwEvents;
class PageChannel;
} // namespace events
namespace terminal {
class TerminalManager;
}
namespace device_stream {
class DeviceStreamManager;
}

namespace gateway {

// The body of `gw_request`: a cancellable read with both a page and a request id runs
// under a lease that is examined before the request; a cancelled lease drops the request,
// nudges the machine's connection and answers `cancelled`. The answer is the daemon's
// raw result text.
[[nodiscard]] asio::awaitable<Answer> gw_request(std::shared_ptr<GatewayManager> manager, std::string host_id,
                                                 std::string method, nlohmann::json params,
                                                 std::optional<std::string> page,
                                                 std::optional<std::string> request_id);

// The body of `gw_events_register`, in its order: the channel, other pages' terminals
// and device streams, then the registry, the current page and every machine's release.
[[nodiscard]] asio::awaitable<void> gw_events_register(events::GwEvents& events,
                                                       std::shared_ptr<events::PageChannel> channel, std::string page,
                                                       GatewayManager& manager, terminal::TerminalManager& terminals,
                                                       device_stream::DeviceStreamManager& streams);

// The body of `gw_answer_request` over a question table.
[[nodiscard]] bool gw_answer_request(PageRequests& requests, const std::string& request_id,
                                     std::optional<nlohmann::json> result, std::optional<PageAnswerError> error);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace gateway
