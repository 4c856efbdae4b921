// The setup step: its nine calls in their order, the LastUpdateFailure it manages and
// hands on, and the managed states of start-up present before its first call.
#include "startup/managed_states.hpp"
#include "startup/setup.hpp"

#include "account/account_manager.hpp"
#include "device_stream/device_stream_manager.hpp"
#include "editor/editor_state.hpp"
#include "events/gw_events.hpp"
#include "gateway/gateway_manager.hpp"
#include "menubar/menubar_state.hpp"
#include "plugin_assets/plugin_assets.hpp"
#include "ports/port_forwards.hpp"
#include "preview/agent_state.hpp"
#include "preview/preview_state.hpp"
#include "terminal/terminal_manager.hpp"
#include "web_update/web_updates.hpp"

#include <gtest/gtest.h>

namespace {

// Runs the setup step against a recording implementation of its calls and checks the order of the
// calls, the states present at each one and the `LastUpdateFailure` passed along. This predicate
// is what the recorder evaluates on every call, so a state that turned up late would show as a
// false entry at that position. Registration comes before `run_setup` where the start-up states
// matter; the tests about `LastUpdateFailure` leave it out, since setup manages that one itself.
// The last test looks at registration alone, including a second attempt on the same registry.
bool every_start_up_state(const core::StateRegistry& states) {
    return states.is_managed<account::AccountManager>() && states.is_managed<web_update::WebUpdates>() &&
           states.is_managed<events::GwEvents>() && states.is_managed<gateway::GatewayManager>() &&
           states.is_managed<terminal::TerminalManager>() && states.is_managed<ports::PortForwards>() &&
           states.is_managed<device_stream::DeviceStreamManager>() && states.is_managed<editor::EditorState>() &&
           states.is_managed<preview::PreviewState>() && states.is_managed<menubar::MenubarState>() &&
           states.is_managed<preview::agent::AgentState>() && states.is_managed<plugin_assets::PluginAssets>();
}

// Stands in for the real start-up work: each override notes its name and starts nothing. The
// registry is held by reference, so it must outlive the recorder; the tests declare it first for
// that reason.
class RecordingSteps final : public startup::SetupSteps {
public:
    explicit RecordingSteps(core::StateRegistry& states) : m_states(states) {}
    std::vector<std::string> calls;
    std::vector<bool> states_present;
    std::shared_ptr<update_report::LastUpdateFailure> handed;

    void probe_bundled_gw_version() override { record("bundled_gw_version"); }
    void local_daemon_on_startup(std::shared_ptr<update_report::LastUpdateFailure> failure) override {
        // Kept so that the tests can compare it by pointer with the managed object; equal contents
        // would not prove that both sides share one instance.
        handed = std::move(failure);
        record("platform::unix::on_startup");
    }
    void account_on_startup() override { record("account::on_startup"); }
    void history_start() override { record("history::start"); }
    void history_index_start() override { record("history_index::start"); }
    void editor_start() override { record("editor::start"); }
    void deep_link_start() override { record("deep_link::start"); }
    void device_start() override { record("Device::start"); }

private:
    // Looks at the registry during the call itself. A check made after `run_setup` could not tell
    // a state that was there from the start from one added halfway.
    void record(std::string call) {
        calls.push_back(std::move(call));
        states_present.push_back(every_start_up_state(m_states));
    }
    core::StateRegistry& m_states;
};

TEST(RunSetup, CallsTheAreasInOrderWithTheStatesInPlace) {
    core::StateRegistry states;
    ASSERT_TRUE(startup::register_managed_states(states, "/tmp/kf-data").has_value());
    RecordingSteps steps(states);
    startup::run_setup(states, steps);
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"bundled_gw_version", "platform::unix::on_startup",
                                                     "account::on_startup", "history::start", "history_index::start",
                                                     "editor::start", "deep_link::start", "Device::start"}));
    // One entry for each of the eight recorded calls, all true. Comparing whole vectors checks the
    // number of calls as well as the values.
    EXPECT_EQ(steps.states_present, std::vector<bool>(8, true));
}

TEST(RunSetup, ManagesAnEmptyLastUpdateFailureAndHandsOnTheSameOne) {
    core::StateRegistry states;
    RecordingSteps steps(states);
    startup::run_setup(states, steps);
    auto managed = states.try_get<update_report::LastUpdateFailure>();
    ASSERT_NE(managed, nullptr);
    // Pointer equality: a failure recorded through the object handed to the daemon step is then
    // visible to whoever asks the registry for it.
    EXPECT_EQ(managed, steps.handed);
    EXPECT_EQ(managed->get(), std::nullopt);
}

// Setup must adopt an instance that is already managed. A replacement would lose the failure
// stored here and leave earlier holders with an object that nobody else reads.
TEST(RunSetup, AnAlreadyManagedLastUpdateFailureStays) {
    core::StateRegistry states;
    auto earlier = std::make_shared<update_report::LastUpdateFailure>();
    earlier->set(nlohmann::json{{"trigger", "upgrade"}});
    ASSERT_TRUE(states.manage(earlier));
    RecordingSteps steps(states);
    startup::run_setup(states, steps);
    EXPECT_EQ(states.try_get<update_report::LastUpdateFailure>(), earlier);
    EXPECT_EQ(steps.handed, earlier);
}

TEST(ManagedStates, RegisteredOnceWithThePackageRootInTheDataDirectory) {
    core::StateRegistry states;
    ASSERT_TRUE(startup::register_managed_states(states, "/tmp/kf-data").has_value());
    EXPECT_TRUE(every_start_up_state(states));
    // The package root is the given data directory with "plugins" appended, so "/tmp/kf-data"
    // becomes "/tmp/kf-data/plugins".
    EXPECT_EQ(states.try_get<plugin_assets::PluginAssets>()->package_root(), std::filesystem::path("/tmp/kf-data/plugins"));
    EXPECT_FALSE(states.try_get<web_update::WebUpdates>()->enabled());
    // Registering into the same registry again is reported as an error, not ignored. The message
    // names `AccountManager`, so this line also depends on which duplicate is reported first.
    auto again = startup::register_managed_states(states, "/tmp/kf-data");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "state AccountManager is managed twice");
}

} // namespace
