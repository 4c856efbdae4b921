// DeviceStreamManager: the managed table of open device streams; start-up creates it
// empty, and nothing in this build opens a stream yet.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

namespace device_stream {

class DeviceStreamManager {
public:
    // Closes every device stream that a page other than `page` opened (none can be open yet).
    asio::awaitable<void> release_other_pages(const std::string& page) {
        (void)page;
        co_return;
    }
};

} // namespace device_stream
