// The run-event handler: the little clean-up that happens when the program exits, in
// this order: the local port-forward listeners are closed, the device plugins are
// stopped, and a restart asked for through the process plugin starts the executable
// again. Only the exit event does anything, at most once; the handler never prevents an
// exit, and nothing else is flushed (every store writes when its data changes).
#pragma once

#include "webshell/app.hpp"

namespace platform::lifecycle {

// The exit clean-up, step by step.
class ExitSteps {
public:
    virtual ~ExitSteps() = default;
    virtual void close_port_forwards() = 0;
    virtual void shutdown_device() = 0;
    virtual void finish_restart() = 0;
};

// The program's steps over the application's managed states: each step does nothing
// when its state is not managed.
class ProgramExitSteps final : public ExitSteps {
public:
    explicit ProgramExitSteps(webshell::AppHandle app) : m_app(std::move(app)) {}
    void close_port_forwards() override;
    void shutdown_device() override;
    void finish_restart() override;

private:
    webshell::AppHandle m_app;
};

// Handles one run event with the given steps: the exit event runs them in order, once
// per `Once`; every other event is ignored.
struct Once {
    bool done = false;
};
void handle_run_event(ExitSteps& steps, Once& once, const webshell::RunEvent& event);

// Called by the shell on the main thread for every run event.
void on_run_event(webshell::AppHandle& app, const webshell::RunEvent& event);

} // namespace platform::lifecycle
