// The older version's Linear key file, "linear.json" in the data directory, which the
// declared-connection store removes once it holds the key itself.
#pragma once

#include <filesystem>

namespace linear {

// Deletes "linear.json" in the data directory; every outcome is ignored.
void remove_legacy_key();
// The same for the file in `data_dir`.
void remove_legacy_key_in(const std::filesystem::path& data_dir);

} // namespace linear
