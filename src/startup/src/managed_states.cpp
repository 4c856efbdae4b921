// The managed states in their order.
#include "startup/managed_states.hpp"

#include "account/account_manager.hpp"
#include "account/commands.hpp"
#include "backend/ipc.hpp"
#include "core/result.hpp"
#include "events/gw_events.hpp"
#include "gateway/gateway_manager.hpp"
#include "machines/account_hooks.hpp"
#include "hosts/data_dir.hpp"
#include "editor/editor_state.hpp"
#include "menubar/menubar_state.hpp"
#include "plugin_assets/plugin_assets.hpp"
#include "ports/port_forwards.hpp"
#include "preview/agent_state.hpp"
#include "preview/preview_state.hpp"
#include "terminal/terminal_manager.hpp"
#include "device_stream/device_stream_manager.hpp"
#include "web_update/web_updates.hpp"

#include <memory>

namespace startup {

namespace {

// The backend commands reach the gateway manager's redial through this interface.
class GatewayRedial final : public backend::P2pRedial {
public:
    // Holds shared ownership, so the manager lives at least as long as this adapter.
    explicit GatewayRedial(std::shared_ptr<gateway::GatewayManager> gateway) : m_gateway(std::move(gateway)) {}
    // The coroutine reads m_gateway through `this`, so the adapter has to stay alive until the
    // awaited redial has finished.
    asio::awaitable<void> redial_p2p() override { co_await m_gateway->redial_p2p(); }

private:
    std::shared_ptr<gateway::GatewayManager> m_gateway;
};

// T decides the type the state is registered under. It is deduced from the pointer unless the
// caller names an interface, in which case the pointer converts to it first. The name serves the
// error text only, such as "state GwEvents is managed twice".
template <class T>
std::expected<void, std::string> manage(core::StateRegistry& states, std::string_view name, std::shared_ptr<T> state) {
    if (!states.manage(std::move(state)))
        return std::unexpected("state " + std::string(name) + " is managed twice");
    return {};
}

} // namespace

std::expected<void, std::string> register_managed_states(core::StateRegistry& states,
                                                         const std::filesystem::path& data_dir,
                                                         std::shared_ptr<web_update::WebUpdates> web_updates) {
    account::Options account_options;
    account_options.data_dir = data_dir;
    account_options.machines = machines::account_hooks();
    auto account = account::AccountManager::create(std::move(account_options));
    // The account is created before anything is registered, so this failure leaves the registry
    // untouched. A failure further down returns with the earlier states still registered.
    if (!account) return std::unexpected(std::move(account).error());
    KF_TRY_VOID(manage(states, "AccountManager", *account));
    // The interface is spelled out because deduction would register the object as
    // account::SiteChange. It shares the AccountManager registered just above.
    KF_TRY_VOID(manage<backend::SiteChangeSignOut>(states, "SiteChangeSignOut",
                                                   std::make_shared<account::SiteChange>(*account)));
    // A null pointer is replaced here, so a WebUpdates is registered either way.
    KF_TRY_VOID(manage(states, "WebUpdates", web_updates ? std::move(web_updates) : web_update::WebUpdates::empty()));
    KF_TRY_VOID(manage(states, "GwEvents", std::make_shared<events::GwEvents>()));
    gateway::GatewayManager::Options gateway_options;
    // Has to be set before the options are moved into the manager on the next line.
    gateway_options.deps.p2p = gateway::relay_p2p_dialer();
    auto gateway = std::make_shared<gateway::GatewayManager>(std::move(gateway_options));
    // Passed as a copy of the pointer, not moved, since the redial adapter below needs the same
    // manager. Commands using either entry thus act on one instance.
    KF_TRY_VOID(manage(states, "GatewayManager", gateway));
    KF_TRY_VOID(manage<backend::P2pRedial>(states, "P2pRedial", std::make_shared<GatewayRedial>(gateway)));
    KF_TRY_VOID(manage(states, "TerminalManager", std::make_shared<terminal::TerminalManager>()));
    KF_TRY_VOID(manage(states, "DeviceStreamManager", std::make_shared<device_stream::DeviceStreamManager>()));
    KF_TRY_VOID(manage(states, "EditorState", std::make_shared<editor::EditorState>()));
    KF_TRY_VOID(manage(states, "PortForwards", std::make_shared<ports::PortForwards>()));
    KF_TRY_VOID(manage(states, "PreviewState", std::make_shared<preview::PreviewState>()));
    KF_TRY_VOID(manage(states, "MenubarState", std::make_shared<menubar::MenubarState>()));
    KF_TRY_VOID(manage(states, "AgentState", std::make_shared<preview::agent::AgentState>()));
    // Uses the same data directory as the account. ProgramSetupSteps::device_start looks this
    // state up later and logs an error when it is absent, so it must be registered before the
    // setup step.
    KF_TRY_VOID(manage(states, "PluginAssets", plugin_assets::PluginAssets::default_for(data_dir)));
    return {};
}

std::expected<void, std::string> register_managed_states(core::StateRegistry& states,
                                                         std::shared_ptr<web_update::WebUpdates> web_updates) {
    // The path argument selects the three-parameter overload, so this does not call itself.
    return register_managed_states(states, hosts::client_data_dir(), std::move(web_updates));
}

} // namespace startup
