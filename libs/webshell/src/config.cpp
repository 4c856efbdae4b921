// Small helpers of the configuration types.
#include "webshell/config.hpp"

#include <charconv>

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

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        if (end == start) return false;
        for (std::size_t i = start; i < end; ++i) {
            char c = s[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return std::nullopt;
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

} // namespace webshell
