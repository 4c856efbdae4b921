#include "platform/screenshot/screenshot.hpp"

#include "platform/unix/data_dir.hpp"

#include <algorithm>

namespace platform::screenshot {

std::vector<std::filesystem::path> screenshot_dirs() {
    const auto home = platform::unix::find_home_dir();
    if (!home) return {};
    std::vector<std::filesystem::path> dirs{*home / "Pictures" / "Screenshots", *home / "Pictures"};
    // path's ordering goes component by component: a folder before the folders under it.
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
}

} // namespace platform::screenshot
