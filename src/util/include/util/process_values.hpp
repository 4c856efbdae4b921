// Process-wide values built on first use that identify this process towards gateways:
// its instance id and the monotonic zero of activity times.
#pragma once

#include <chrono>
#include <string>

namespace gateway::app_instance {
// "app-" followed by 16 lowercase hexadecimal digits: a keyed hash (random keys) of the
// wall-clock time in nanoseconds and the process id, so different for every process.
const std::string& INSTANCE();
} // namespace gateway::app_instance

namespace gateway::activity_epoch {
// The monotonic clock reading at first use.
std::chrono::steady_clock::time_point EPOCH();
} // namespace gateway::activity_epoch
