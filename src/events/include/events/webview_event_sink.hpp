// WebviewEventSink: the program's one EventSink. Gateway events go to the managed
// GwEvents (dropped while none is managed), the browser agent is the preview agent's
// provider, and questions for the page are asked through gateway events.
#pragma once

#include "core/state_registry.hpp"
#include "gateway/event_sink.hpp"

#include <memory>

namespace events {

class WebviewEventSink final : public gateway::EventSink {
public:
    // `states`: the application's managed states (the application handle as the sink
    // needs it), only watched: the sink lives in the connections of the gateway manager,
    // itself a managed state, so holding them would keep the manager and its actors alive
    // for ever once the application drops its states. Events emitted after that are
    // dropped.
    explicit WebviewEventSink(std::shared_ptr<const core::StateRegistry> states);

    void emit(gateway::GwEventPayload payload) override;
    std::shared_ptr<gateway::BrowserProvider> browser() override;
    std::optional<gateway::PendingOutcome> page_request(const std::string& host_id, const std::string& method,
                                                        nlohmann::json params) override;

private:
    std::weak_ptr<const core::StateRegistry> m_states;
};

} // namespace events
