// The fixed time limits of the device side, shortened by tests.
#pragma once

#include <chrono>

namespace device {

struct Timing {
    // How long a prompt waits for the page's answer, from its first wait.
    std::chrono::milliseconds prompt_deadline{60'000};
    // How long an offered attachment is held for the page.
    std::chrono::milliseconds transfer_lifetime{600'000};
};

} // namespace device
