// Runs a test case's body in a process of this test program started for that case alone,
// so that what one case leaves behind in its process (a library's cached session bus
// connection, a key cached for the run) never reaches another, whatever the order or
// grouping the cases run in (CTest's one case per process, a whole program, shuffled,
// repeated):
//
//   TEST(Suite, Case) {
//       KF_IN_OWN_PROCESS();
//       ... the body ...
//   }
//
// In the process running the suite the macro starts the child, waits for it, reports its
// failures with its output as this case's and returns; in the child the body runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

namespace test_support {

enum class OwnProcess {
    body,     // this is the case's own process: run the body
    done,     // the child ran the case (its failures are reported here)
    skipped,  // the child skipped the case
};

// How long a case's own process may take.
inline constexpr std::chrono::seconds k_own_process_limit{300};

OwnProcess own_process(std::chrono::milliseconds limit = k_own_process_limit);

} // namespace test_support

#define KF_IN_OWN_PROCESS()                                          \
    switch (::test_support::own_process()) {                         \
    case ::test_support::OwnProcess::body:                           \
        break;                                                       \
    case ::test_support::OwnProcess::skipped:                        \
        GTEST_SKIP() << "skipped in the case's own process";         \
    case ::test_support::OwnProcess::done:                           \
        return;                                                      \
    }
