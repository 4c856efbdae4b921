// The folders in which the newest screenshot of this computer is looked for. Only names
// them: nothing is created or tested for existence.
#pragma once

#include <filesystem>
#include <vector>

namespace platform::screenshot {

// The home directory's "Pictures" and then its "Pictures/Screenshots" (sorted by
// components, duplicates dropped); empty when no home directory is known (HOME unset or
// empty and no account entry for the user).
[[nodiscard]] std::vector<std::filesystem::path> screenshot_dirs();

} // namespace platform::screenshot
