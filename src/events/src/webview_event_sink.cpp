// The webview's sink over the managed states.
#include "events/webview_event_sink.hpp"

#include "events/gw_events.hpp"
#include "preview/agent/provider.hpp"

namespace events {

WebviewEventSink::WebviewEventSink(std::shared_ptr<const core::StateRegistry> states) : m_states(std::move(states)) {}

void WebviewEventSink::emit(gateway::GwEventPayload payload) {
    if (!m_states) return;
    if (auto events = m_states->try_get<GwEvents>()) events->push_payload(payload);
}

std::shared_ptr<gateway::BrowserProvider> WebviewEventSink::browser() { return preview::agent::provider(m_states); }

std::optional<gateway::PendingOutcome> WebviewEventSink::page_request(const std::string&, const std::string&,
                                                                      nlohmann::json) {
    // Questions for the page are not asked in this build.
    return std::nullopt;
}

} // namespace events
