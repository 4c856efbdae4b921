// How a test failure shows a manifest issue: its path and message, quoted.
#pragma once

#include "gw_plugins/manifest.hpp"

#include <ostream>

namespace manifest {
inline void PrintTo(const ManifestIssue& i, std::ostream* os) { *os << '"' << i.path << ": " << i.message << '"'; }
} // namespace manifest
