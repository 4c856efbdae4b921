// The local daemon's endpoint: the listening endpoint first, the account link's second.
#include "machines/local_endpoint.hpp"

#include <gateway/gateway_manager.hpp>

#include <nlohmann/json.hpp>

namespace machines {

asio::awaitable<std::optional<gw_protocol::EndpointKey>> local_endpoint_id(account::App app) {
    if (auto listening = co_await account::listening_endpoint_id(app)) co_return listening;
    auto gateway = app && app->states ? app->states->try_get<gateway::GatewayManager>() : nullptr;
    if (!gateway) co_return std::nullopt;
    // Arguments are named: no temporary shares the co_await's full-expression.
    std::string host = "local";
    std::string method = "account.status";
    nlohmann::json params = nlohmann::json::object();
    auto status = co_await gateway->request(std::move(host), std::move(method), std::move(params));
    if (!status || !status->is_object()) co_return std::nullopt;
    auto it = status->find("endpoint_id");
    if (it == status->end() || !it->is_string()) co_return std::nullopt;
    auto key = gw_protocol::parse_endpoint_key(it->get_ref<const std::string&>());
    if (!key) co_return std::nullopt;
    co_return *key;
}

} // namespace machines
