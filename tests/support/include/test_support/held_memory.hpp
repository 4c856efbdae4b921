// How much memory a process holds, for tests that bound what a flood may leave behind.
// AddressSanitizer keeps freed blocks aside (up to 256 MiB) to catch a later use of them,
// and resident memory counts them, which would hide any bound: under it this process
// counts what it has allocated and not yet freed, and a child whose memory a test bounds
// is started without that quarantine.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; GCC installs no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace test_support {

// The resident memory of process `pid`, in bytes.
inline std::size_t resident_bytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What this process holds, in bytes.
inline std::size_t held_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return resident_bytes(::getpid());
#endif
}

// The ASAN_OPTIONS for a child whose resident memory a test bounds: this process's own
// with the quarantine off. Empty outside AddressSanitizer, where there is nothing to set.
inline std::string asan_options_without_quarantine() {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    return (options && *options ? std::string(options) + ":" : std::string()) + "quarantine_size_mb=0";
#else
    return {};
#endif
}

} // namespace test_support
