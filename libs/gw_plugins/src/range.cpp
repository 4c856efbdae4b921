// Version ranges: the range text turned into comparator lists, the comparator parser and
// the matching. A bare version in a range is an exact match; inside the comparator parser a
// version without an operator takes the caret meaning, and one with a wildcard part the
// wildcard meaning ("1.2.x" is every 1.2 version).
#include "gw_plugins/checks.hpp"

#include "ascii.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace manifest {

namespace {

// Parses version ranges and decides whether a version falls inside one. parse_range splits the
// text at "||", joins loose operators to their versions, and rewrites each alternative as a
// comma-separated list for parse_version_req, which hands the pieces to parse_comparator. For
// matching, range_admits needs one alternative to accept, while VersionReq::matches needs all of
// its comparators to accept and adds a rule for pre-releases. The matchers rely on the parser
// filling major, minor and patch from the left.
bool is_wildcard(std::string_view s) { return s == "*" || s == "x" || s == "X"; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Accepts "0" and "10" but not "01", an empty part as in "1..2", or a number too large for 64
// bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    for (char c : s)
        if (!is_digit(c)) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<Comparator> parse_comparator(std::string_view text) {
    Comparator c;
    bool explicit_op = true;
    // Longest operators first.
    constexpr std::array<std::pair<std::string_view, RangeOp>, 7> ops = {{
        {">=", RangeOp::greater_eq}, {"<=", RangeOp::less_eq}, {">", RangeOp::greater}, {"<", RangeOp::less},
        {"=", RangeOp::exact}, {"~", RangeOp::tilde}, {"^", RangeOp::caret},
    }};
    // The first hit wins, so ">=1.2" must meet ">=" before ">", which would leave "=1.2" to parse.
    auto it = std::find_if(ops.begin(), ops.end(), [&](const auto& op) { return text.starts_with(op.first); });
    if (it != ops.end()) {
        c.op = it->second;
        text.remove_prefix(it->first.size());
        text = trim_ascii(text);
    } else {
        explicit_op = false;
        c.op = RangeOp::caret;
    }
    // Catches an operator with nothing after it and an empty piece between commas.
    if (text.empty()) return std::nullopt;

    // The numeric head stops at the suffix, so the dots in "1.2.3-beta.1" are not counted as
    // further parts.
    auto suffix = text.find_first_of("-+");
    auto head = text.substr(0, suffix);
    std::array<std::optional<std::uint64_t>*, 3> parts = {&c.major, &c.minor, &c.patch};
    std::size_t count = 0;
    bool wildcard = false;
    std::size_t start = 0;
    while (true) {
        if (count == 3) return std::nullopt;
        auto end = head.find('.', start);
        auto part = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A wildcard leaves its part unset, and further wildcards may follow: "1.x.x" ends up with
        // a major alone.
        if (is_wildcard(part)) {
            wildcard = true;
        } else {
            if (wildcard) return std::nullopt;  // "1.*.3"
            auto n = number(part);
            if (!n) return std::nullopt;
            *parts[count] = *n;
        }
        ++count;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (suffix != std::string_view::npos) {
        // A pre-release or build part needs the whole version.
        if (wildcard || count != 3) return std::nullopt;
        // The full text is parsed again to obtain the pre-release; build metadata is not kept in
        // the comparator.
        auto full = core::SemVer::parse(text);
        if (!full) return std::nullopt;
        c.pre = full->pre;
    }
    // Major is unset just when the first part was a wildcard, so ">*" is refused while "*" and
    // "=*" match on.
    if (!c.major) {
        // "*": only on its own or after "=".
        if (explicit_op && c.op != RangeOp::exact) return std::nullopt;
        c.op = RangeOp::wildcard;
    } else if (wildcard && !explicit_op) {
        // An explicit operator is kept instead: "~1.x" remains a tilde comparator with a major
        // alone.
        c.op = RangeOp::wildcard;
    }
    return c;
}

// Compares `v` with the parts the comparator gives, ignoring pre-releases.
std::strong_ordering compare_parts(const core::SemVer& v, const Comparator& c) {
    // Stops at the first difference or the first part not given. So 1.2.9 counts as equal to
    // "1.2", which means ">1.2" rejects it and first accepts 1.3.0.
    if (auto o = v.major <=> *c.major; o != 0 || !c.minor) return o;
    if (auto o = v.minor <=> *c.minor; o != 0 || !c.patch) return o;
    return v.patch <=> *c.patch;
}

} // namespace

bool Comparator::matches(const core::SemVer& v) const {
    // Must come first, because everything below dereferences major.
    if (op == RangeOp::wildcard && !major) return true;
    bool full = patch.has_value();
    // A given patch implies a given minor, so the full comparison can read both, and it takes the
    // pre-release into account.
    auto order = full ? core::SemVer::compare(v, core::SemVer{*major, *minor, *patch, pre, {}}) : compare_parts(v, *this);
    switch (op) {
    case RangeOp::exact:
    case RangeOp::wildcard: return order == 0;
    case RangeOp::greater: return order > 0;
    case RangeOp::greater_eq: return order >= 0;
    case RangeOp::less: return order < 0;
    case RangeOp::less_eq: return order <= 0;
    case RangeOp::tilde:
        // Same major and, when given, the same minor; at or above the version.
        return v.major == *major && (!minor || v.minor == *minor) && order >= 0;
    case RangeOp::caret:
        // The left-most non-zero part given stays fixed.
        if (v.major != *major) return false;
        // "^1.2.3" accepts 1.9.0; "^0.2.3" accepts 0.2.9 but not 0.3.0; "^0.0.3" fixes the patch
        // as well. A bare "^0" has no minor and skips this block.
        if (*major == 0 && minor) {
            if (v.minor != *minor) return false;
            if (*minor == 0 && patch && v.patch != *patch) return false;
        }
        return order >= 0;
    }
    return false;
}

bool VersionReq::matches(const core::SemVer& v) const {
    for (const auto& c : comparators)
        if (!c.matches(v)) return false;
    // Pre-releases need more than matching comparators: one comparator must itself name a
    // pre-release of the same three numbers. ">=1.2.3-beta" accepts 1.2.3-rc but not 1.3.0-beta,
    // and "*" accepts neither.
    if (v.pre.empty()) return true;
    // The dereferences hold because the parser sets pre only when all three numbers are present.
    for (const auto& c : comparators)
        if (!c.pre.empty() && *c.major == v.major && *c.minor == v.minor && *c.patch == v.patch) return true;
    return false;
}

std::optional<VersionReq> parse_version_req(std::string_view text) {
    VersionReq req;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(',', start);
        auto piece = trim_ascii(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        auto c = parse_comparator(piece);
        if (!c) return std::nullopt;
        req.comparators.push_back(std::move(*c));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return req;
}

std::optional<Range> parse_range(std::string_view text) {
    // A blank range as a whole is refused, unlike a blank alternative beside "||", which becomes
    // "*" below.
    if (text.size() > 256 || unicode::trim_white_space(text).empty()) return std::nullopt;
    Range range;
    std::size_t start = 0;
    while (true) {
        auto end = text.find("||", start);
        auto alternative = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);

        std::vector<std::string> tokens;
        // An operator standing alone waits here for its version, so ">= 1.2.3" is read as
        // ">=1.2.3".
        std::optional<std::string> held;
        bool failed = false;
        auto take = [&](std::string_view token) {
            if (token.empty()) return;
            constexpr std::array<std::string_view, 7> detached = {"<", "=", ">", "^", "~", "<=", ">="};
            if (std::find(detached.begin(), detached.end(), token) != detached.end()) {
                // Two loose operators in a row, as in "> < 1", make the alternative invalid.
                if (held) failed = true;
                held = std::string(token);
                return;
            }
            std::string joined = held ? *held + std::string(token) : std::string(token);
            held.reset();
            tokens.push_back(std::move(joined));
        };
        std::size_t token_start = 0;
        for (std::size_t i = 0; i < alternative.size();) {
            // Steps by whole Unicode characters, so white space outside ASCII separates tokens too
            // and its full width is skipped.
            auto c = unicode::scalar_at(alternative.substr(i));
            if (unicode::is_white_space(c.value)) {
                take(alternative.substr(token_start, i - token_start));
                token_start = i + c.width;
            }
            i += c.width;
        }
        take(alternative.substr(token_start));
        // An operator still held has no version after it, as in "1.2.3 >".
        if (failed || held) return std::nullopt;

        std::string list;
        for (auto& token : tokens) {
            if (token.find_first_of("*xX") == std::string::npos) {
                std::string_view stripped = token;
                while (stripped.starts_with('v')) stripped.remove_prefix(1);
                // "v1.4" becomes "=1.4", which through the partial comparison covers every 1.4
                // patch. Tokens that begin with an operator are left as they are.
                if (!stripped.empty() && is_digit(stripped.front())) token = "=" + std::string(stripped);
            }
            // White space means "and", which the next parser spells as a comma: ">=1.2 <2" becomes
            // ">=1.2, <2".
            if (!list.empty()) list += ", ";
            list += token;
        }
        if (list.empty()) list = "*";
        auto req = parse_version_req(list);
        if (!req) return std::nullopt;
        range.push_back(std::move(*req));

        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return range;
}

// One accepting alternative is enough, and an empty range admits nothing; parse_range returns at
// least one alternative when it succeeds.
bool range_admits(const Range& range, const core::SemVer& version) {
    for (const auto& req : range)
        if (req.matches(version)) return true;
    return false;
}

} // namespace manifest
