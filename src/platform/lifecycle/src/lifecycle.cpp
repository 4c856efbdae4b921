// Exit handling of the run events.
#include "platform/lifecycle/lifecycle.hpp"

#include "core/log.hpp"
#include "device/device.hpp"
#include "ports/port_forwards.hpp"
#include "webshell_plugins/process.hpp"

namespace platform::lifecycle {

namespace {
// Cleans up at program exit through an ExitSteps interface, so the order of the steps can be
// checked without a running application. on_run_event builds the real steps and passes them to
// handle_run_event, which keeps the order and the once-only rule.
constexpr std::string_view log_target = "lifecycle";
}

void ProgramExitSteps::close_port_forwards() {
    if (auto forwards = m_app.state<ports::PortForwards>()) forwards->close_all();
}

void ProgramExitSteps::shutdown_device() {
    if (auto device = m_app.state<device::Device>()) device->shutdown();
}

void ProgramExitSteps::finish_restart() {
    if (auto restart = m_app.state<webshell::plugins::process::Restart>()) (void)restart->finish();
}

void handle_run_event(ExitSteps& steps, Once& once, const webshell::RunEvent& event) {
    if (event.kind != webshell::RunEvent::Kind::exit || once.done) return;
    // Set before the steps run, so an exit event arriving while they are still at work finds it
    // set and returns.
    once.done = true;
    core::log::debug(log_target, "exit", {{"code", event.exit_code}});
    steps.close_port_forwards();
    steps.shutdown_device();
    steps.finish_restart();
}

void on_run_event(webshell::AppHandle& app, const webshell::RunEvent& event) {
    if (event.kind != webshell::RunEvent::Kind::exit) return;
    // Static, so the flag outlasts this call and a second exit event meets the same one.
    static Once once;
    ProgramExitSteps steps(app);
    handle_run_event(steps, once, event);
}

} // namespace platform::lifecycle
