// The sync task's timing at start-up; the test program's environment may shorten its
// period (kf_test_seams).
#include "history/sync.hpp"

#ifdef KF_TEST_SEAMS
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#endif

namespace history::detail {

Timing start_timing(Timing timing) {
#ifdef KF_TEST_SEAMS
    if (const char* text = std::getenv("KF_TEST_HISTORY_PERIOD_MS")) {
        std::uint64_t ms = 0;
        const char* end = text + std::strlen(text);
        auto [at, ec] = std::from_chars(text, end, ms);
        if (ec == std::errc{} && at == end && ms > 0) timing.period = std::chrono::milliseconds(ms);
    }
#endif
    return timing;
}

} // namespace history::detail
