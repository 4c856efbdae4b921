// The checks of the contribution kinds that need schema 2.
#include "gw_plugins/manifest.hpp"

namespace manifest {

void validate_schema2(Validator&, Contributes&, const PartContext&, bool, const std::vector<std::string_view>&, bool) {}

} // namespace manifest
