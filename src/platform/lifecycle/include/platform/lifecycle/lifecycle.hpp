// The run-event handler: the little clean-up that happens when the program exits.
#pragma once

#include "webshell/app.hpp"

namespace platform::lifecycle {

// Called by the shell on the main thread for every run event. Only the exit event does
// anything; the handler never prevents an exit.
void on_run_event(webshell::AppHandle& app, const webshell::RunEvent& event);

} // namespace platform::lifecycle
