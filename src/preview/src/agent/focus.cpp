// preview_agent_focus: the table first, then the machine only on a change.
#include "preview/agent/focus.hpp"

#include <mutex>

namespace preview::agent {

asio::awaitable<void> preview_agent_focus(AgentState& agent, gateway::GatewayManager& gateway, std::string host_id,
                                          std::optional<std::string> session_id) {
    {
        std::lock_guard lock(agent.mutex);
        auto it = agent.focus.find(host_id);
        if (it != agent.focus.end() && it->second == session_id) co_return;
        agent.focus.insert_or_assign(host_id, session_id);
    }
    nlohmann::json params = nlohmann::json::object();
    params["session_id"] = session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr);
    std::string method(focus_method);
    // The table keeps the new value, so the daemon hears it at its next connection even
    // when this request fails.
    auto sent = co_await gateway.request(std::move(host_id), std::move(method), std::move(params));
    (void)sent;
}

} // namespace preview::agent
