// The end of the process-wide runtime, for a process about to run its static destructors
// (a test process returning from main). See the top of runtime.cpp for how each kind of
// process ends.
#pragma once

#include <chrono>

namespace core::runtime {

// Stops the runtime and joins its threads (the io_context's workers and the blocking
// pool): tasks in flight are never resumed, and no later task runs. Does nothing when the
// runtime was never made. True once every thread has ended; false when they have not
// within `limit` (a task is stuck in a handler or in blocking work), or when called from
// a worker. A second call waits for the first one's join.
[[nodiscard]] bool shutdown(std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace core::runtime
