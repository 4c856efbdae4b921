// The empty form of the port-forward record.
#include "ports/port_forwards.hpp"

namespace ports {

bool PortForwards::forwarder_started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}

void PortForwards::close_all() {
    std::lock_guard lock(m_mutex);
    m_started = false;
}

} // namespace ports
