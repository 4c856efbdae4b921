// The program's one reader of semantic versions: strict SemVer 2.0.0 text
// ("MAJOR.MINOR.PATCH[-PRE][+BUILD]", numeric parts without leading zeros, no "v", no
// white space) and the orders built on it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;  // without their "-" and "+"; empty when absent
    bool operator==(const SemVer&) const = default;

    [[nodiscard]] static std::optional<SemVer> parse(std::string_view text);

    // SemVer precedence: major, minor, patch, then the pre-release (none ranks above any;
    // identifiers one by one, numeric by value and below alphanumeric ones, which compare
    // in ASCII order; a shorter run that begins the other ranks lower). Build metadata is
    // not looked at.
    [[nodiscard]] static std::strong_ordering precedence(const SemVer& a, const SemVer& b);

    // Precedence, and when that is equal the build metadata: none ranks lowest, then the
    // identifiers compared as pre-releases are, two numeric ones of equal value ranking by
    // their number of leading zeros (fewer first). A total order of version texts.
    [[nodiscard]] static std::strong_ordering total(const SemVer& a, const SemVer& b);
    // Precedence under the name ranges and manifests use for it.
    [[nodiscard]] static std::strong_ordering compare(const SemVer& a, const SemVer& b) { return precedence(a, b); }

    // "MAJOR.MINOR.PATCH", then "-PRE" and "+BUILD" where present.
    std::string to_string() const;
};

} // namespace core
