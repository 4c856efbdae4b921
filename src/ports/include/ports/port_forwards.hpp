// PortForwards: the managed record of this computer's port forwards. It owns the loopback
// port forwarder, which is created on first use; start-up creates the record empty, and the
// exit handling closes whatever the forwarder has open.
#pragma once

#include <mutex>

namespace ports {

class PortForwards {
public:
    // Whether the loopback forwarder has been started. No local forward can be opened in
    // this build yet, so it never is.
    bool forwarder_started() const;

    // Closes every local listener of the forwarder; nothing happens when it was never
    // started. Safe to call more than once.
    void close_all();

private:
    mutable std::mutex m_mutex;
    bool m_started = false;
};

} // namespace ports
