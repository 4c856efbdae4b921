// The growth of this process's peak resident memory over a stretch of a benchmark: the peak
// is reset to the present at the start (clear_refs), so what was built before does not
// hide the stretch's own.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// VmHWM of /proc/self/status, in KiB; 0 where it cannot be read.
inline long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

class PeakGrowth {
public:
    PeakGrowth() {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_start = peak_rss_kib();
    }
    // KiB the peak has grown by since construction.
    [[nodiscard]] long kib() const { return peak_rss_kib() - m_start; }

private:
    long m_start = 0;
};

} // namespace bench
