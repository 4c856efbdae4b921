// Exit handling of the run events.
#include "platform/lifecycle/lifecycle.hpp"

#include "core/log.hpp"

namespace platform::lifecycle {

void on_run_event(webshell::AppHandle&, const webshell::RunEvent& event) {
    if (event.kind != webshell::RunEvent::Kind::exit) return;
    // The local port-forward listeners and the device plugins are stopped here once the
    // areas that own them register their managed states.
    core::log::debug("lifecycle", "exit", {{"code", event.exit_code}});
}

} // namespace platform::lifecycle
