// The webview's sink over the managed states.
#include "events/webview_event_sink.hpp"

#include "events/gw_events.hpp"
#include "gateway/page_requests.hpp"
#include "preview/agent/provider.hpp"

namespace events {

// Connects the gateway to the application's managed states, which it locks anew for each event or
// browser request. A question for the page is handed to PageRequests with a callback into emit, so
// it takes the same batching path as other events.
WebviewEventSink::WebviewEventSink(std::shared_ptr<const core::StateRegistry> states) : m_states(std::move(states)) {}

void WebviewEventSink::emit(gateway::GwEventPayload payload) {
    auto states = m_states.lock();
    if (!states) return;
    if (auto events = states->try_get<GwEvents>()) events->push_payload(payload);
}

std::shared_ptr<gateway::BrowserProvider> WebviewEventSink::browser() { return preview::agent::provider(m_states.lock()); }

std::optional<gateway::PendingOutcome> WebviewEventSink::page_request(const std::string& host_id,
                                                                      const std::string& method, nlohmann::json params) {
    // The callback keeps a plain pointer to this sink, so it may only run while the sink lives.
    return gateway::PageRequests::global().start(host_id, method, std::move(params),
                                                 [this](gateway::GwEventPayload payload) { emit(std::move(payload)); });
}

} // namespace events
