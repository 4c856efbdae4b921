// Where the bucket file lives: directly in the program's data directory.
#include "rollout/rollout.hpp"

#include <hosts/data_dir.hpp>

namespace rollout::bucket {

std::filesystem::path bucket_file_path() { return hosts::client_data_dir() / bucket_file_name; }

} // namespace rollout::bucket
