// Program lookup along a search path, the execute-bit test it relies on, and the check
// that a resolved program lives on a local file system.
#include "gw_sys/unix/process.hpp"

#include "gw_sys/linux/local_path.hpp"
#include "gw_sys/unix/executable.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>

namespace gw_sys::unix {

// Follows symbolic links, so a link to a program passes. One execute bit for owner, group or
// others is enough; it does not ask whether the calling user is the one who holds it.
bool fs::is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Tries the entries from left to right and returns the first that passes the execute test. An
// empty entry means the name as given, relative to the current directory: "/usr/bin::/opt/" with
// "tool" tries "/usr/bin/tool", "tool", "/opt/tool". An absolute name ignores the entries.
std::optional<std::string> process::resolve_program(const std::string& name, const std::string& search_path) {
    const bool absolute = !name.empty() && name.front() == '/';
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = search_path.find(':', start);
        std::string entry =
            search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate;
        if (absolute || entry.empty())
            candidate = name;
        else if (entry.back() == '/')
            candidate = entry + name;
        else
            candidate = entry + "/" + name;
        if (fs::is_executable_file(candidate)) return candidate;
        // The last entry has no colon after it, so it is tested before the search gives up.
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

} // namespace gw_sys::unix

namespace gw_sys::linux {

bool detail::is_remote_file_system(std::uint64_t type) {
    static constexpr std::array<std::uint32_t, 8> kRemote = {
        0x6969,     // NFS
        0x517B,     // SMB
        0xFE534D42, // SMB2
        0xFF534D42, // CIFS
        0x5346414F, // AFS
        0x73757245, // Coda
        0x01021997, // 9P
        0x00C36400, // Ceph
    };
    // f_type may be a signed 32-bit value, and widening would turn 0xFE534D42 into
    // 0xFFFFFFFFFE534D42. Comparing the low half alone still matches.
    auto low = static_cast<std::uint32_t>(type & 0xFFFFFFFFu);
    for (auto magic : kRemote)
        if (low == magic) return true;
    return false;
}

bool is_local_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // statfs would stop at an embedded NUL and examine a shorter path than the one asked about.
    if (text.find('\0') != std::string::npos) return false;
    struct statfs info {};
    // A path that cannot be examined, such as a missing one, counts as not local.
    if (::statfs(text.c_str(), &info) != 0) return false;
    return !detail::is_remote_file_system(static_cast<std::uint64_t>(info.f_type));
}

} // namespace gw_sys::linux
