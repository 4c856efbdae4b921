// The index's fixed time limits, in one place so tests can shorten them.
#pragma once

#include <chrono>

namespace history_index {

struct Timing {
    std::chrono::milliseconds writer_busy{2000};  // busy timeout of the writer's connection
    std::chrono::milliseconds reader_busy{1000};  // busy timeout of the read connection
    std::chrono::milliseconds batch_pause{5};     // pause between two batch commits of a fold
};

} // namespace history_index
