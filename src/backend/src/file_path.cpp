// Where "backend.json" lives: directly in the program's data directory.
#include "backend/backend.hpp"

#include <hosts/data_dir.hpp>

namespace backend {

std::filesystem::path file_path() { return hosts::client_data_dir() / file_name; }

} // namespace backend
