// The shared cell of LastUpdateFailure.
#include "update_report/last_update_failure.hpp"

namespace update_report {

// Handles copied from one another share one mutex-guarded cell: get copies the record out while
// holding the lock, and set replaces it under the same lock.
LastUpdateFailure::LastUpdateFailure() : m_cell(std::make_shared<Cell>()) {}

std::optional<nlohmann::json> LastUpdateFailure::get() const {
    std::lock_guard lock(m_cell->mutex);
    return m_cell->value;
}

void LastUpdateFailure::set(std::optional<nlohmann::json> value) const {
    std::lock_guard lock(m_cell->mutex);
    m_cell->value = std::move(value);
}

} // namespace update_report
