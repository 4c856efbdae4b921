// The pieces every account request to the site shares: JSON bodies, the bearer header
// (marked sensitive: its value is never logged), and the capped body read.
#pragma once

#include <gw_http/client.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace account::detail {

// A request with a compact JSON body.
gw_http::Request json_request(std::string method, std::string url, const nlohmann::ordered_json& body);
// Adds "Authorization: Bearer <token>", marked sensitive.
void add_bearer(gw_http::Request& request, const std::string& token);

bool is_success(int status);

// The whole body (at most account::body_cap bytes), or the `cannot_reach` text for
// `site_origin` when it cannot be read.
asio::awaitable<std::expected<std::string, std::string>> read_body(std::string site_origin, gw_http::Response response);

} // namespace account::detail
