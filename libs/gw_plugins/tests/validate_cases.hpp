// Helpers of the tables of manifest checks: a field's path under "kestrafin.contributes.",
// a text of a piece repeated, and the end of the message for a path that leaves the package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace validate_cases {

inline std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

inline std::string p(std::string_view rest) { return "kestrafin.contributes." + std::string(rest); }

inline const std::string bad_path = "' must be a relative path inside the package (no absolute path, '..', or URL)";

} // namespace validate_cases
