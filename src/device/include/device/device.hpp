// Device: the device side's managed state, the running device host or why it is not
// running. Device plugins are not part of this build yet: the setup step does not start
// the device side, so no Device is managed, and exit has nothing to stop.
#pragma once

namespace device {

class Device {
public:
    // Blocks until every device plugin process has been asked to stop; with no device
    // host, as here, returns at once.
    void shutdown() {}
};

} // namespace device
