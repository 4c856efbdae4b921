// Helpers of the tables of contribution checks: a field's path under
// "kestrafin.contributes." and a text of a piece repeated.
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

} // namespace validate_cases
