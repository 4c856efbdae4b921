// The snapshot store; the lock is held only to swap or copy.
#include "menubar/menubar_state.hpp"

namespace menubar {

void MenubarState::store(nlohmann::json snapshot) {
    std::optional<nlohmann::json> old;
    {
        std::lock_guard guard(m_lock);
        old = std::exchange(m_snapshot, std::move(snapshot));
    }
}

std::optional<nlohmann::json> MenubarState::snapshot() const {
    std::lock_guard guard(m_lock);
    return m_snapshot;
}

} // namespace menubar
