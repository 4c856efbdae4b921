// The setup step and the program's calls into its areas.
#include "startup/setup.hpp"

#include "account/account_manager.hpp"
#include "bundled_gw/sidecar.hpp"
#include "core/log.hpp"
#include "gateway/compat.hpp"
#include "core/runtime.hpp"
#include "deep_link/shell.hpp"
#include "device/device.hpp"
#include "editor/start.hpp"
#include "events/webview_event_sink.hpp"
#include "platform/bootstrap/startup.hpp"
#include "history/sync.hpp"
#include "history_index/writer.hpp"
#include "hosts/data_dir.hpp"
#include "plugin_assets/plugin_assets.hpp"

#include <asio/post.hpp>

namespace startup {

namespace {

constexpr std::string_view log_target = "startup";

} // namespace

void run_setup(core::StateRegistry& states, SetupSteps& steps) {
    steps.probe_bundled_gw_version();
    auto failure = std::make_shared<update_report::LastUpdateFailure>();
    if (!states.manage(failure)) failure = states.try_get<update_report::LastUpdateFailure>();
    steps.local_daemon_on_startup(failure);
    steps.account_on_startup();
    steps.history_start();
    steps.history_index_start();
    steps.editor_start();
    steps.deep_link_start();
    steps.device_start();
}

void ProgramSetupSteps::probe_bundled_gw_version() {
    // Daemons are rated against the gw next to the program; reading its version early
    // fills the cache before the first connection asks.
    gateway::set_bundled_gw_source(bundled_gw::rating_source(bundled_gw::Sidecar::process()));
    asio::post(core::runtime::blocking_pool(), [] { (void)bundled_gw::bundled_gw_version(); });
}

void ProgramSetupSteps::local_daemon_on_startup(std::shared_ptr<update_report::LastUpdateFailure> failure) {
    // Failures of the local daemon's install or update reach the page through the
    // webview's gateway event sink and stay in the managed record.
    update_report::FailureReport report;
    report.sink = std::make_shared<events::WebviewEventSink>(m_app.shared_states());
    report.last = *failure;
    platform::unix::on_startup(std::move(report));
}

void ProgramSetupSteps::account_on_startup() { account::on_startup(m_services); }

void ProgramSetupSteps::history_start() { history::start(m_services ? m_services->states : nullptr); }

void ProgramSetupSteps::history_index_start() { history_index::start(); }

void ProgramSetupSteps::editor_start() { editor::start(m_app); }

void ProgramSetupSteps::deep_link_start() { deep_link::start(m_app); }

void ProgramSetupSteps::device_start() {
    // The shell manages the plugin assets before the setup step runs.
    auto data_dir = hosts::client_data_dir();
    auto assets = m_app.states().try_get<plugin_assets::PluginAssets>();
    if (!assets) {
        core::log::error(log_target, "state() called before manage() for plugin_assets::PluginAssets");
        assets = plugin_assets::PluginAssets::default_for(data_dir);
    }
    // Device code's dialogs and opened files go through the application's main thread.
    device_host::HostSources sources;
    sources.peer.post_to_main = [app = m_app](std::function<void()> fn) { app.post_to_main(std::move(fn)); };
    auto device = device::Device::start(data_dir, assets->package_root(), m_services ? m_services->events : nullptr, {},
                                        std::move(sources));
    (void)m_app.states().manage(std::move(device));
}

std::expected<void, std::string> run_setup(webshell::AppHandle& app,
                                           std::shared_ptr<const kestrafin::AppServices> services) {
    ProgramSetupSteps steps(app, std::move(services));
    run_setup(app.states(), steps);
    return {};
}

} // namespace startup
