// The "auth" request that may open a byte stream to a gateway daemon: the client proves
// itself with its pairing token, or asks to be admitted through the linked account.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace gw_net::upgrade {

// {"id": id, "method": "auth", "params": {"token": token}} when a token is given (an empty
// one included), else {"id": id, "method": "auth", "params": {"account": true}}. The
// caller writes it compactly with sorted keys and a line feed.
[[nodiscard]] nlohmann::json auth_request(std::uint64_t id, std::optional<std::string_view> token);

} // namespace gw_net::upgrade
