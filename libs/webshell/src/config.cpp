// Small helpers of the configuration types.
#include "webshell/config.hpp"

namespace webshell {

bool DangerousDisableAssetCspModification::covers(std::string_view directive) const {
    switch (kind) {
    case Kind::off: return false;
    case Kind::all: return true;
    case Kind::list:
        for (const auto& d : directives)
            if (d == directive) return true;
        return false;
    }
    return false;
}

} // namespace webshell
