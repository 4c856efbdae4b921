// The outbound request policy of the declared request proxy: the pure checks a plugin's
// request must pass before it is built (host, path, query, headers) and the rule for which
// reply headers the plugin may see. Each check returns the cleaned value or an error text;
// the caller picks the error code. A rejected path is quoted to 80 characters at most, a
// rejected header value never.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw_oauth::policy {

using Pair = std::pair<std::string, std::string>;
using Pairs = std::vector<Pair>;

inline constexpr std::size_t k_max_path_bytes = 2048;
inline constexpr std::size_t k_quoted_path_chars = 80;
inline constexpr std::size_t k_max_query_pairs = 64;
inline constexpr std::size_t k_max_headers = 32;
inline constexpr std::size_t k_max_header_name_bytes = 64;
inline constexpr std::size_t k_max_header_value_bytes = 8192;

// The requested host lower-cased when it is one of `declared` exactly, else "<host> is
// not a host this connection declares"; with none requested the first declared host, or
// "the connection declares no host".
[[nodiscard]] std::expected<std::string, std::string> check_host(const std::vector<std::string>& declared,
                                                                 const std::optional<std::string>& requested);
// "`<first 80 characters>` is not an allowed request path" for a path that is empty,
// longer than 2048 bytes, not absolute, holds white space, a control character, "#", "?"
// or a backslash, an empty segment before the last, a dot segment (also encoded), or an
// encoded slash or backslash.
[[nodiscard]] std::expected<void, std::string> check_path(std::string_view path);
// The origin (trailing slashes dropped) and path as a URL with the query pairs appended.
// Fails with "at most 64 query parameters" or "the request path doesn't make a URL".
[[nodiscard]] std::expected<std::string, std::string> request_url(std::string_view origin, std::string_view path,
                                                                  const Pairs& query);
// The headers to send (names lower-cased, values unchanged). Fails with "at most 32
// headers", "`<name>` is not a header name", "the `<name>` header is set by the host, not
// the plugin" or "the `<name>` header's value is not allowed".
[[nodiscard]] std::expected<Pairs, std::string> check_request_headers(const Pairs& headers,
                                                                      const std::optional<std::string>& api_key_header);
// Whether the plugin may see a reply header of this name.
bool response_header_allowed(std::string_view name);

} // namespace gw_oauth::policy
