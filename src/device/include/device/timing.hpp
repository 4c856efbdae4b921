// The fixed time limits of the device side, shortened by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace device {

struct Timing {
    // How long a prompt waits for the page's answer, from its first wait.
    std::chrono::milliseconds prompt_deadline{60'000};
    // How long an offered attachment is held for the page.
    std::chrono::milliseconds transfer_lifetime{600'000};
    // The monotonic clock the attachment table reads; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> transfer_clock;

    // The plugin supervisor's limits: crashes within `crash_window` that quarantine a
    // plugin; the limit on one activation and on each of "initialize" and "activate"; the
    // time a stopping process has to answer "shutdown" and then to exit; idle unloading.
    std::uint32_t crash_limit = 3;
    std::chrono::milliseconds crash_window{300'000};
    std::chrono::milliseconds activation_timeout{10'000};
    std::chrono::milliseconds exit_grace{5'000};
    std::chrono::milliseconds idle_timeout{300'000};
    std::chrono::milliseconds idle_check{15'000};

    // What the exit allows every plugin process together before the rest are killed.
    std::chrono::milliseconds shutdown_budget{2'000};
    // The limit on one "command.invoke".
    std::chrono::milliseconds invoke_limit{120'000};
    // How long a call waits for the screen to be unlocked, and the pause between checks.
    std::chrono::milliseconds screen_wait{60'000};
    std::chrono::milliseconds screen_poll{500};
    // The limit on installing the Node runtime for a call.
    std::chrono::milliseconds runtime_install{300'000};
};

} // namespace device
