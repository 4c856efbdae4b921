// Activity stamps and the foreground guard.
#include "gateway/activity.hpp"

namespace gateway {

namespace activity_epoch {
// Turns clock readings into millisecond stamps counted from one origin, fixed at the first call
// and shared by all connections, and keeps the count of foreground holders that waiters on a
// connection depend on.
Clock::time_point epoch() {
    static const Clock::time_point value = std::chrono::steady_clock::now();
    return value;
}
} // namespace activity_epoch

std::uint64_t activity_stamp(Clock::time_point now) {
    auto origin = activity_epoch::epoch();
    if (now < origin) return 1;
    // The added 1 keeps 0 from being a stamp: 250 ms after the origin gives 251.
    return millis_between(origin, now) + 1;
}

std::uint64_t millis_since_read(const ConnActivity& activity, Clock::time_point now) {
    std::uint64_t stamp = activity_stamp(now);
    std::uint64_t last = activity.last_read_ms.load(std::memory_order_relaxed);
    return stamp > last ? stamp - last : 0;
}

Foreground::Foreground(std::shared_ptr<ConnActivity> activity) : m_activity(std::move(activity)) {
    m_activity->foreground.fetch_add(1);
}

Foreground::~Foreground() {
    // A moved-from guard holds no activity and must not lower the count.
    if (!m_activity) return;
    if (m_activity->foreground.fetch_sub(1) == 1) m_activity->idle.notify_waiters();
    m_activity->changed.notify_one();
}

void ActivityReader::stamp(char last) {
    m_activity->last_read_ms.store(activity_stamp(m_clock->now()), std::memory_order_relaxed);
    m_activity->mid_line.store(last != '\n', std::memory_order_relaxed);
}

} // namespace gateway
