// The setup step `run_setup`: runs once on the main thread when the window loop is ready
// and the configured windows exist, and starts what works in the background for the
// whole run. Its nine calls, in order:
//   1. the version probe of the gateway executable next to the program, on the blocking
//      pool, not waited for;
//   2. `LastUpdateFailure` created empty and managed (a managed one already wins);
//   3. the local daemon's start-up, with the event sink and that `LastUpdateFailure`;
//   4. the account's start-up;   5. history sync;   6. the search-index writer;
//   7. the editor proxy;         8. `deep_link::start`;
//   9. the device side's start, its `Device` managed.
// Each call belongs to its area and handles its own failures; the step never fails.
#pragma once

#include "core/state_registry.hpp"
#include "dispatch/app_services.hpp"
#include "update_report/last_update_failure.hpp"
#include "webshell/app.hpp"

#include <expected>
#include <memory>
#include <string>

namespace startup {

// The nine calls, as the areas provide them.
class SetupSteps {
public:
    virtual ~SetupSteps() = default;
    virtual void probe_bundled_gw_version() = 0;
    virtual void local_daemon_on_startup(std::shared_ptr<update_report::LastUpdateFailure> failure) = 0;
    virtual void account_on_startup() = 0;
    virtual void history_start() = 0;
    virtual void history_index_start() = 0;
    virtual void editor_start() = 0;
    virtual void deep_link_start() = 0;
    virtual void device_start() = 0;
};

// The steps in order over the managed states (step 2 happens here).
void run_setup(core::StateRegistry& states, SetupSteps& steps);

// The program's steps over the application. Calls into areas that are not part of this
// build yet do nothing, and say so in a debug line.
class ProgramSetupSteps final : public SetupSteps {
public:
    // `services`: the application's events and managed states as the areas' tasks use them.
    ProgramSetupSteps(webshell::AppHandle app, std::shared_ptr<const kestrafin::AppServices> services)
        : m_app(std::move(app)), m_services(std::move(services)) {}
    void probe_bundled_gw_version() override;
    void local_daemon_on_startup(std::shared_ptr<update_report::LastUpdateFailure> failure) override;
    void account_on_startup() override;
    void history_start() override;
    void history_index_start() override;
    void editor_start() override;
    void deep_link_start() override;
    void device_start() override;

private:
    webshell::AppHandle m_app;
    std::shared_ptr<const kestrafin::AppServices> m_services;
};

// `run_setup` as the shell's setup hook.
std::expected<void, std::string> run_setup(webshell::AppHandle& app,
                                           std::shared_ptr<const kestrafin::AppServices> services);

} // namespace startup
