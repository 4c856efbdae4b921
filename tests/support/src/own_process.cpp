// A case run again, alone, in a new process of the same test program: the child is told
// which case it runs by the environment, so that only that case's body runs there.
#include "test_support/own_process.hpp"

#include "test_support/process.hpp"

#include <cstdlib>
#include <string>

namespace test_support {

namespace {

// The full name of the case the child process was started for.
constexpr const char* k_case_variable = "KF_OWN_PROCESS_CASE";

} // namespace

OwnProcess own_process(std::chrono::milliseconds limit) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) {
        ADD_FAILURE() << "KF_IN_OWN_PROCESS() outside a test case";
        return OwnProcess::done;
    }
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (const char* mine = std::getenv(k_case_variable); mine && name == mine) return OwnProcess::body;

    std::unique_ptr<Process> child;
    try {
        child = Process::start({"/proc/self/exe", "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"},
                               {std::string(k_case_variable) + "=" + name});
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the case's own process did not start: " << e.what();
        return OwnProcess::done;
    }
    const auto status = child->wait(limit);
    const std::string output = child->output();
    if (!status) {
        ADD_FAILURE() << "the case's own process did not end within " << limit.count() << " ms:\n" << output;
        return OwnProcess::done;
    }
    // The child names the case it ran: a filter that matched nothing ran nothing.
    if (output.find("[ RUN      ] " + name + "\n") == std::string::npos) {
        ADD_FAILURE() << "the case's own process did not run " << name << ":\n" << output;
        return OwnProcess::done;
    }
    if (*status != 0) {
        ADD_FAILURE() << "in the case's own process (exit status " << *status << "):\n" << output;
        return OwnProcess::done;
    }
    if (output.find("[  SKIPPED ] " + name) != std::string::npos) return OwnProcess::skipped;
    return OwnProcess::done;
}

} // namespace test_support
