// GatewayManager: the one object through which the program talks to gateway daemons (the
// host table from machine id to that machine's connection actor). Start-up creates it with
// an empty host table; connections to machines are not part of this build yet, so the
// table stays empty.
#pragma once

#include <cstddef>

namespace gateway {

class GatewayManager {
public:
    // How many machines the host table holds.
    std::size_t host_count() const { return 0; }
};

} // namespace gateway
