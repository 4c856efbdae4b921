// Semantic versions: the strict reader and the orders.
#include "core/semver.hpp"

#include <charconv>

namespace core {
namespace {

// Empty text is refused up front, because the loop alone would accept it. That is how `number`
// rejects the missing part in "1..2".
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads one version part. "0" passes, but "01" is refused for its leading zero, and a value above
// the 64-bit range makes `from_chars` report an error, so it yields nullopt rather than a wrapped
// number.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a numeric
// identifier has no leading zero.
bool valid_identifiers(std::string_view s, bool pre) {
    if (s.empty()) return false;
    std::size_t start = 0;
    // The bound is `<=` so that a trailing dot is caught: for "a." the second pass starts at 2,
    // finds no dot, gets end 2 and refuses the empty identifier.
    while (start <= s.size()) {
        std::size_t end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        if (end == start) return false;
        const std::string_view id = s.substr(start, end - start);
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
        // Only wholly numeric identifiers fall under this rule: in a pre-release "01" is refused
        // while "0a" passes, and build text may hold either.
        if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
        start = end + 1;
    }
    return true;
}

// Two numeric identifiers by value: leading zeros dropped, then the longer is larger.
std::strong_ordering numeric(std::string_view a, std::string_view b) {
    // The last digit is kept, so "000" becomes "0" and not an empty string.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    const std::string_view x = strip(a), y = strip(b);
    // Comparing text avoids any conversion, so identifiers of any length work: "0012" becomes
    // "12", which is longer than "9" and therefore larger.
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
}

// Identifier runs compared one by one; `zeros` ranks equal numeric values by their
// number of leading zeros.
std::strong_ordering identifiers(std::string_view a, std::string_view b, bool zeros) {
    std::size_t i = 0, j = 0;
    while (i <= a.size() && j <= b.size()) {
        std::size_t ie = a.find('.', i), je = b.find('.', j);
        if (ie == std::string_view::npos) ie = a.size();
        if (je == std::string_view::npos) je = b.size();
        const std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
        const bool xn = is_digits(x), yn = is_digits(y);
        std::strong_ordering order = std::strong_ordering::equal;
        if (xn && yn) {
            order = numeric(x, y);
            // With `zeros` set, "01" ranks above "1", so the two differ although their value is
            // the same.
            if (order == 0 && zeros) order = x.size() <=> y.size();
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters or hyphens, so "1" comes before
            // "alpha".
            order = xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = x.compare(y) <=> 0;
        }
        if (order != 0) return order;
        i = ie + 1;
        j = je + 1;
        // When one side runs out first, it is the smaller: "alpha" against "alpha.1" gives i = 6
        // past size 5 and j = 6 within size 7, hence less.
        const bool a_done = i > a.size(), b_done = j > b.size();
        if (a_done || b_done) return !a_done ? std::strong_ordering::greater
                                     : !b_done ? std::strong_ordering::less
                                               : std::strong_ordering::equal;
    }
    return std::strong_ordering::equal;
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The build part must be cut off before the search for '-', since it may contain hyphens
    // itself: "1.0.0+a-b" has no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // The first hyphen splits, and later ones belong to the pre-release: "1.0.0-a-b" gives "a-b".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto a = number(text.substr(0, d1)), b = number(text.substr(d1 + 1, d2 - d1 - 1)), c = number(text.substr(d2 + 1));
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

std::strong_ordering SemVer::precedence(const SemVer& a, const SemVer& b) {
    if (auto o = a.major <=> b.major; o != 0) return o;
    if (auto o = a.minor <=> b.minor; o != 0) return o;
    if (auto o = a.patch <=> b.patch; o != 0) return o;
    // `true` orders above `false`, so an empty pre-release wins: 1.0.0-rc is less than 1.0.0, and
    // two plain releases are equal.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    return identifiers(a.pre, b.pre, false);
}

// Refines `precedence` by looking at the build only on a tie. No build ranks below any build, and
// zeros count here, so 1.0.0+01 and 1.0.0+1 are ordered rather than equal.
std::strong_ordering SemVer::total(const SemVer& a, const SemVer& b) {
    if (auto o = precedence(a, b); o != 0) return o;
    if (a.build.empty() || b.build.empty()) return a.build.empty() ? (b.build.empty() ? std::strong_ordering::equal : std::strong_ordering::less) : std::strong_ordering::greater;
    return identifiers(a.build, b.build, true);
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre.empty()) s += '-' + pre;
    if (!build.empty()) s += '+' + build;
    return s;
}

} // namespace core
