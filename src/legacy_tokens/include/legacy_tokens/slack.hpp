// Slack's tokens from the older version's "slack.json" moved to a machine, where the
// daemon keeps them as declared connections of the built-in plugin "kestrafin.slack".
// Token values go to the daemon only: never into a log line, a reply or an error.
#pragma once

#include "gateway/error.hpp"
#include "gateway/gateway_manager.hpp"

#include <dispatch/command_dispatch.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace slack {

inline constexpr std::string_view k_file_name = "slack.json";
inline constexpr std::string_view k_plugin_id = "kestrafin.slack";

// The tokens of "slack.json".
struct TokenFile {
    std::optional<std::string> user;
    std::optional<std::string> bot;
    bool operator==(const TokenFile&) const = default;
};

// The file's text as a TokenFile, or the message for the page: "slack.json isn't valid
// JSON (line <l>, column <c>)", or "slack.json isn't the shape the v1 app wrote (<why>)"
// with "not an object" or the category of the reader's failure.
[[nodiscard]] std::expected<TokenFile, std::string> parse_tokens(std::string_view text);

// The command's body for the file at `path`: {"moved": false} when it cannot be read,
// {"moved": false, "malformed", "path"} when it is not a token file, else every token
// handed to the machine, the file deleted and {"moved": <any token>}. A failed request
// ends it with its error, keeping the file.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::ordered_json, gateway::GatewayError>> move_to_gateway(
    gateway::GatewayManager& manager, std::string host_id, std::filesystem::path path);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace slack
