// The exit clean-up runs in its order on the exit event only, and only once.
#include "platform/lifecycle/lifecycle.hpp"

#include <gtest/gtest.h>

namespace {

// Checks handle_run_event without an application: the recording steps only note their names in a
// list, which then shows both which steps ran and in what order. Each test has its own Once, so
// the flag of one cannot hide the steps of another.
class RecordingSteps final : public platform::lifecycle::ExitSteps {
public:
    std::vector<std::string> calls;
    void close_port_forwards() override { calls.push_back("forwards"); }
    void shutdown_device() override { calls.push_back("device"); }
    void finish_restart() override { calls.push_back("restart"); }
};

webshell::RunEvent event_of(webshell::RunEvent::Kind kind) {
    webshell::RunEvent event;
    event.kind = kind;
    return event;
}

TEST(Lifecycle, ExitEventRunsTheStepsInOrderOnce) {
    RecordingSteps steps;
    platform::lifecycle::Once once;
    platform::lifecycle::handle_run_event(steps, once, event_of(webshell::RunEvent::Kind::exit));
    platform::lifecycle::handle_run_event(steps, once, event_of(webshell::RunEvent::Kind::exit));
    // Two exit events were handled, yet three entries are expected rather than six, so this one
    // comparison covers both the order and the single run.
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"forwards", "device", "restart"}));
}

TEST(Lifecycle, OtherRunEventsDoNothing) {
    RecordingSteps steps;
    platform::lifecycle::Once once;
    for (auto kind : {webshell::RunEvent::Kind::ready, webshell::RunEvent::Kind::exit_requested,
                      webshell::RunEvent::Kind::window_event})
        platform::lifecycle::handle_run_event(steps, once, event_of(kind));
    EXPECT_TRUE(steps.calls.empty());
    // The flag must stay unset here, or an earlier event would use up the one run and the real
    // exit would do nothing.
    EXPECT_FALSE(once.done);
}

} // namespace
