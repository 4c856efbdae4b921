// The stand-in provider: no focus, and a failure for every request.
#include "preview/agent/provider.hpp"

namespace preview::agent {
namespace {

class Provider final : public gateway::BrowserProvider {
public:
    explicit Provider(std::shared_ptr<const core::StateRegistry> states) : m_states(std::move(states)) {}

    std::optional<std::string> focus(const std::string&) override { return std::nullopt; }

    gateway::PendingOutcome request(std::string, std::string) override {
        co_return std::unexpected(gateway::RpcFailure{-32000, std::string(k_unavailable), nullptr});
    }

private:
    // Only watched: a machine's connection holds its provider, and the connection belongs
    // to the gateway manager, a managed state itself.
    std::weak_ptr<const core::StateRegistry> m_states;
};

} // namespace

std::shared_ptr<gateway::BrowserProvider> provider(std::shared_ptr<const core::StateRegistry> states) {
    return std::make_shared<Provider>(std::move(states));
}

} // namespace preview::agent
