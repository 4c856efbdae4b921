#pragma once
// What the push routes' sources share: their log target and two small helpers.
#include <gateway/raw.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace push_gw {

inline constexpr std::string_view k_target = "push_gw";

// `s` without ASCII white space at either end.
inline std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

inline gateway::Answer transport(std::string message) {
    return std::unexpected(gateway::GatewayError::transport(std::move(message)));
}

} // namespace push_gw
