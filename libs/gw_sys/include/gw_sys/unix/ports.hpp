// What a process is, as the process file system tells it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace gw_sys::unix::ports {

struct ProcInfo {
    std::optional<std::uint64_t> start_time; // milliseconds since the Unix epoch
    std::string name;                        // from the status record
    std::string command;                     // arguments joined by single blanks; the name when there are none
    std::optional<std::filesystem::path> cwd;
    std::int32_t ppid = 0;
    bool operator==(const ProcInfo&) const = default;
};

} // namespace gw_sys::unix::ports
