// The gateway link's side of the account, through the managed GatewayManager.
#include "gateway_calls.hpp"

#include <gateway/gateway_manager.hpp>

namespace account::detail {

asio::awaitable<std::optional<nlohmann::json>> local_system_status(App app) {
    auto gateways = app && app->states ? app->states->try_get<gateway::GatewayManager>() : nullptr;
    if (!gateways) co_return std::nullopt;
    std::string host = "local";
    std::string method = "system.status";
    nlohmann::json params = nlohmann::json::object();
    auto answer = co_await gateways->request(std::move(host), std::move(method), std::move(params));
    if (!answer) co_return std::nullopt;  // every failure counts as no answer
    co_return std::move(*answer);
}

asio::awaitable<void> redial_p2p(App app) {
    auto gateways = app && app->states ? app->states->try_get<gateway::GatewayManager>() : nullptr;
    if (gateways) co_await gateways->redial_p2p();
}

} // namespace account::detail
