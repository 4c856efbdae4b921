// The program's browser provider: focus from AgentState, and each request through `run`
// with a host built on the managed states.
#include "preview/agent/provider.hpp"

#include "preview/agent/operations.hpp"
#include "preview/agent/requests.hpp"
#include "preview/pages.hpp"
#include "preview/shell.hpp"

#include "ports/port_forwards.hpp"

#include <mutex>
#include <optional>

namespace preview::agent {
namespace {

// What a request reaches of the program, held for the request's whole run.
class ProgramHost final : public RequestHost {
public:
    ProgramHost(std::shared_ptr<AgentState> agent, std::shared_ptr<PreviewState> preview,
                std::shared_ptr<ports::PortForwards> ports)
        : m_agent(std::move(agent)), m_preview(std::move(preview)), m_ports(std::move(ports)) {
        // Stays empty when no PortForwards state was found; op and forwards_of then pass a null
        // pointer on, and the request still runs.
        if (m_ports) m_forwards.emplace(m_ports->forwards());
    }

    AgentState& agent() override { return *m_agent; }

    asio::awaitable<bool> has_page(std::string session_id) override {
        auto shell = m_preview->shell();
        if (!shell) co_return false;
        const std::string label = label_for(session_id);
        bool live = false;
        // The closure writes into this coroutine's frame by reference. That holds because on_main
        // resumes only after the closure has run or been dropped; if it was dropped, `live` keeps
        // its false and the page counts as absent.
        co_await shell->on_main([&] { live = shell->has_page(label); });
        co_return live;
    }

    asio::awaitable<std::optional<std::string>> page_url(std::string session_id) override {
        auto shell = m_preview->shell();
        if (!shell) co_return std::nullopt;
        const std::string label = label_for(session_id);
        std::optional<std::string> address;
        // The check and the read share one closure, so nothing else queued for the main thread
        // runs between them. No shell, no page and a dropped closure all end as nullopt.
        co_await shell->on_main([&] {
            if (shell->has_page(label)) address = shell->url(label);
        });
        co_return address;
    }

    void emit(const AgentEvent& event) override {
        // Without a shell the event is dropped silently. The `agent::` qualifier is needed because
        // this member hides the namespace's function of the same name.
        if (auto shell = m_preview->shell()) agent::emit(*shell, event);
    }

    asio::awaitable<Outcome> op(std::string host_id, BrowserRequest request, Deadline deadline) override {
        auto shell = m_preview->shell();
        if (!shell) co_return std::unexpected(failed(std::string(not_ready_text)));
        // Built on references into this frame: the local `shell` pointer keeps the shell alive for
        // as long as the operation is suspended.
        OpContext context{*m_preview, *m_agent, *shell, m_forwards ? &*m_forwards : nullptr};
        co_return co_await agent::op(context, std::move(host_id), std::move(request), deadline);
    }

    std::vector<PortPair> forwards_of(std::string host_id) override {
        return agent::forwards_of(m_forwards ? &*m_forwards : nullptr, host_id);
    }

private:
    std::shared_ptr<AgentState> m_agent;
    std::shared_ptr<PreviewState> m_preview;
    std::shared_ptr<ports::PortForwards> m_ports;
    std::optional<ProgramForwards> m_forwards;
};

class Provider final : public gateway::BrowserProvider {
public:
    explicit Provider(std::shared_ptr<const core::StateRegistry> states) : m_states(std::move(states)) {}

    // Gives nullopt alike when the registry is gone, when it has no AgentState and when the host
    // has no focus entry.
    std::optional<std::string> focus(const std::string& host_id) override {
        auto states = m_states.lock();
        auto agent = states ? states->try_get<AgentState>() : nullptr;
        if (!agent) return std::nullopt;
        // The same mutex guards the lanes and the stopped set in the request loop; the result is
        // copied out before it is released.
        std::lock_guard lock(agent->mutex);
        auto it = agent->focus.find(host_id);
        if (it == agent->focus.end()) return std::nullopt;
        return it->second;
    }

    gateway::PendingOutcome request(std::string host_id, std::string params) override {
        // Nothing runs before the connection first drives the request: the states are
        // looked up then, and held only while it runs.
        return run_request(m_states, std::move(host_id), std::move(params));
    }

private:
    // Static, with its arguments by value: the pending request owns all it needs in its own frame
    // and doesn't depend on the Provider outliving it.
    static gateway::PendingOutcome run_request(std::weak_ptr<const core::StateRegistry> watched, std::string host_id,
                                               std::string params) {
        std::shared_ptr<AgentState> agent;
        std::shared_ptr<PreviewState> preview;
        std::shared_ptr<ports::PortForwards> ports;
        // The registry itself is held only for these lookups; afterwards the request keeps just
        // the states it found.
        if (auto states = watched.lock()) {
            agent = states->try_get<AgentState>();
            preview = states->try_get<PreviewState>();
            ports = states->try_get<ports::PortForwards>();
        }
        // Missing ports are accepted, since ProgramHost handles a null pointer; the other two
        // states are required.
        if (!agent || !preview) co_return std::unexpected(failed(std::string(not_ready_text)));
        ProgramHost host(std::move(agent), std::move(preview), std::move(ports));
        // `run` takes the host by reference, so this frame has to wait for it: awaiting here keeps
        // `host` alive until the outcome is there.
        co_return co_await run(host, std::move(host_id), std::move(params));
    }

    // Weak, so neither the provider nor a request not yet started keeps the registry alive.
    std::weak_ptr<const core::StateRegistry> m_states;
};

} // namespace

std::shared_ptr<gateway::BrowserProvider> provider(std::shared_ptr<const core::StateRegistry> states) {
    return std::make_shared<Provider>(std::move(states));
}

} // namespace preview::agent
