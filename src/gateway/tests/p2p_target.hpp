// A peer-to-peer target for the tests: the given relays and token, and an endpoint key of
// one repeated byte.
#pragma once

#include "gateway/target.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gateway_test {

inline gateway::P2pTarget p2p(std::vector<std::string> relays, std::optional<std::string> token,
                              std::uint8_t key_byte = 7) {
    gateway::P2pTarget t;
    for (auto& r : relays) t.relays.push_back(url::Url::parse(r).value());
    t.token = std::move(token);
    t.endpoint.fill(key_byte);
    return t;
}

} // namespace gateway_test
