#include "legacy_tokens/linear.hpp"

#include <hosts/data_dir.hpp>

#include <system_error>

namespace linear {

void remove_legacy_key_in(const std::filesystem::path& data_dir) {
    std::error_code ignored;
    // remove() also takes an empty directory; only a file is meant.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(data_dir / "linear.json", ignored))) return;
    std::filesystem::remove(data_dir / "linear.json", ignored);
}

void remove_legacy_key() { remove_legacy_key_in(hosts::client_data_dir()); }

} // namespace linear
