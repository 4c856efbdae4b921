// The editor's start-up: the URL handler on the main thread and the proxy listener.
#include "editor/start.hpp"

#include "editor/commands.hpp"
#include "editor/editor_state.hpp"

#include "core/oneshot.hpp"
#include "gateway/gateway_manager.hpp"
#include "terminal/stream.hpp"
#include "webshell_plugins/opener.hpp"

namespace editor {

namespace {

// The shell's desktop opener, called on the main thread as it requires.
class MainThreadOpener final : public UrlOpener {
public:
    // Takes its own copy of the handle, so the opener can outlive the reference that start() was
    // given.
    explicit MainThreadOpener(webshell::AppHandle app)
        : m_app(std::move(app)), m_desktop(std::make_shared<webshell::plugins::opener::GioOpener>()) {}

    // Posts the request to the main thread and suspends until the handler's callback sends its
    // outcome back through the oneshot. The handler's own error comes back unchanged as the
    // result.
    asio::awaitable<std::expected<void, std::string>> open_url(std::string url) override {
        using Done = std::expected<void, std::string>;
        auto [sender, receiver] = core::oneshot<Done>();
        // The sender sits in a shared optional because two nested lambdas hold it by copy, and the
        // callback must be able to empty it. A second callback then finds nothing to send through.
        auto slot = std::make_shared<std::optional<core::OneshotSender<Done>>>(std::move(sender));
        auto desktop = m_desktop;
        m_app.post_to_main([desktop, slot, url = std::move(url)] {
            desktop->open_url(url, [slot](Done done) {
                if (*slot) (void)std::move(**slot).send(std::move(done));
                slot->reset();
            });
        });
        auto got = co_await receiver.receive();
        // An empty receive means the sender went away without sending, for example when the posted
        // task was dropped unrun.
        if (!got) co_return std::unexpected(std::string("the desktop's URL handler did not answer"));
        co_return std::move(*got);
    }

private:
    webshell::AppHandle m_app;
    std::shared_ptr<webshell::plugins::opener::DesktopOpener> m_desktop;
};

// Parameters are taken by value so that they live in the coroutine frame across the await. Without
// an EditorState, "local" still reads "This machine" and "ssh:box" reads "ssh:box". A missing
// manager and an unrecorded machine both end as NotFound, which carries the display name.
asio::awaitable<proxy::LookupResult> lookup(std::shared_ptr<const core::StateRegistry> states, std::string host_id) {
    auto state = states->try_get<EditorState>();
    std::string display = state ? display_name(*state, host_id) : (host_id == "local" ? "This machine" : host_id);
    auto gateway = states->try_get<gateway::GatewayManager>();
    if (!gateway) co_return proxy::NotFound{std::move(display)};
    auto target = co_await gateway->target(host_id);
    if (!target) co_return proxy::NotFound{std::move(display)};
    co_return proxy::Found{std::move(display), std::move(*target)};
}

} // namespace

proxy::TargetLookup target_lookup(std::shared_ptr<const core::StateRegistry> states) {
    // The lambda is no coroutine itself: it copies `states` into lookup()'s frame, so a running
    // lookup does not depend on the lambda staying alive.
    return std::make_shared<const std::function<asio::awaitable<proxy::LookupResult>(std::string)>>(
        [states](std::string host_id) { return lookup(states, std::move(host_id)); });
}

void start(const webshell::AppHandle& app) {
    std::shared_ptr<const core::StateRegistry> states = app.shared_states();
    if (auto state = states->try_get<EditorState>()) state->set_url_opener(std::make_shared<MainThreadOpener>(app));
    auto gateway = states->try_get<gateway::GatewayManager>();
    // Read once here and captured by `services.open`, so each stream is dialled with the
    // dependencies the manager had at start-up, or with defaults when there is no manager.
    gateway::DialOptions route = gateway ? gateway::DialOptions{gateway->deps().p2p, gateway->deps().clock,
                                                                gateway->deps().timing}
                                         : gateway::DialOptions{};
    proxy::Services services;
    services.lookup = target_lookup(states);
    services.open = std::make_shared<const std::function<
        asio::awaitable<std::expected<terminal::OpenedStream, terminal::UpgradeRefusal>>(gateway::ConnectTarget)>>(
        [route](gateway::ConnectTarget target) {
            return terminal::upgrade_request(std::move(target), "ssh.open", nlohmann::json::object(), route);
        });
    proxy::start(proxy::socket_path(), std::move(services));
}

} // namespace editor
