// What the manifest's check steps share: issue paths under a base and the package path
// rule.
#pragma once

#include "gw_plugins/manifest.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace manifest::detail {

inline std::string at(std::string_view base, std::size_t i) { return std::string(base) + "." + std::to_string(i); }
inline std::string at(std::string_view base, std::string_view key) {
    return std::string(base) + "." + std::string(key);
}

// The stored path becomes its normalized form, or the issue at `issue_path` names the path
// as written (which stays).
void package_path(Validator& v, std::string& path, std::string_view issue_path);

// 1 to 64 bytes: an ASCII letter or digit, then letters, digits, '+', '-', '.' or '_'.
bool is_program_name(std::string_view name);

// Whether `name` is one of `names`.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// 1 to 120 characters, or "must be 1-120 characters" at `path`.
void title(Validator& v, std::string_view text, std::string_view path);

// A client or gateway handler without an entry point for its part: "a <part> handler needs
// entrypoints.<part>" at `path`.
void entry_point(Validator& v, const PartContext& context, Realm realm, std::string_view path);

} // namespace manifest::detail
