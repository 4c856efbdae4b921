// DeviceStreamManager: the managed table of open device streams; start-up creates it
// empty, and nothing in this build opens a stream yet.
#pragma once

namespace device_stream {

class DeviceStreamManager {};

} // namespace device_stream
