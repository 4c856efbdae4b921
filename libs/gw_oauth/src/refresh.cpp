// The single-flight table: weak entries, swept when a lock is made.
#include "gw_oauth/refresh.hpp"

namespace gw_oauth {

SingleFlight::Lock SingleFlight::lock_for(const std::string& key) {
    std::lock_guard guard(m_mutex);
    if (auto it = m_entries.find(key); it != m_entries.end()) {
        if (Lock live = it->second.lock()) return live;
    }
    std::erase_if(m_entries, [](const auto& entry) { return entry.second.expired(); });
    auto lock = std::make_shared<core::AsyncMutex>();
    m_entries.insert_or_assign(key, lock);
    return lock;
}

std::size_t SingleFlight::entry_count() const {
    std::lock_guard guard(m_mutex);
    return m_entries.size();
}

} // namespace gw_oauth
