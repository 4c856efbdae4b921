// The read-only GitHub client behind the plugin installer: the closed set of repository
// routes it may ask for (`route`), the one request every call sends (`get`), capped body
// reads, rate-limit headers, the error of an unsuccessful status, and downloads that follow
// redirects only to GitHub's own hosts and carry the token to the API host only.
#pragma once

#include <http/http.hpp>

#include <gw_http/client.hpp>
#include <url/url.hpp>

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_github {

// GitHub's API host and its four download hosts (source archives, object storage, and
// the two release-asset hosts): the only hosts this client ever asks.
inline constexpr std::string_view k_api_host = "api.github.com";
inline constexpr std::array<std::string_view, 5> k_hosts = {
    "api.github.com",
    "codeload.github.com",
    "objects.githubusercontent.com",
    "github-releases.githubusercontent.com",
    "release-assets.githubusercontent.com",
};
inline constexpr std::string_view k_api_base = "https://api.github.com";

inline constexpr std::string_view k_accept_json = "application/vnd.github+json";
inline constexpr std::string_view k_accept_raw = "application/vnd.github.raw+json";
inline constexpr std::string_view k_accept_octets = "application/octet-stream";
inline constexpr std::string_view k_api_version_header = "X-GitHub-Api-Version";
inline constexpr std::string_view k_api_version = "2022-11-28";

inline constexpr std::uint64_t k_reply_cap = 2'097'152;          // API and account reads
inline constexpr std::uint64_t k_max_download = 67'108'864;      // largest byte limit of a download
inline constexpr int k_max_requests = 6;                          // per download: 5 redirects at most

// `unavailable`: the saved token is there but the desktop keyring that protects it cannot be
// read, so no request goes out without it.
enum class Code : std::uint8_t { invalid, unauthorized, not_found, rate_limited, too_large, network, http, unavailable };
std::string_view text(Code code);

struct GithubError {
    Code code = Code::invalid;
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> retry_after_s;

    // {"code", "message", "retryAfterS", "status"}: sorted keys, absent values left out.
    nlohmann::json to_json() const;
    bool operator==(const GithubError&) const = default;
};

template <class T>
using Result = std::expected<T, GithubError>;

enum class RouteKind : std::uint8_t { api, download };

// The kind of a path ("/repos/<owner>/<repo>/...?query"), or none when it is not one of
// the routes this client reads.
std::optional<RouteKind> route(std::string_view path);
bool segment_ok(std::string_view segment);
bool is_sha(std::string_view text);

// Where the client comes from; the program's is `program_client` (the shared client of
// `http::clients::plugin_github`). Tests give one built with their own CA and connect-to
// settings, so URLs keep GitHub's hosts and port 443.
using ClientSource = std::function<std::expected<http::clients::Shared, gw_http::Error>()>;
std::expected<http::clients::Shared, gw_http::Error> program_client();

// The network error of a transport failure: "GitHub timed out", "GitHub could not
// connect" or "GitHub the connection failed".
GithubError network_error(const gw_http::Error& error);

// One GET with GitHub's headers; the response whatever its status, or a network error.
// The token goes as a sensitive header and is never logged.
asio::awaitable<Result<gw_http::Response>> get(const ClientSource& client, std::string url, std::string accept,
                                               std::optional<std::string> token,
                                               std::optional<std::string> cache_tag);

// The whole body when it holds at most `cap` bytes: too_large ("The download is larger
// than <cap> bytes") or a network error otherwise.
asio::awaitable<Result<std::string>> read_capped(gw_http::Response response, std::uint64_t cap);

// The first value of the header as an unsigned 64-bit decimal number (one leading "+",
// surrounding whitespace allowed), or none.
std::optional<std::uint64_t> header_u64(const std::vector<gw_http::Header>& headers, std::string_view name);

// The error of an unsuccessful status; `now_s` is the current time in seconds since the
// Unix epoch (the reset time of a rate limit is counted from it).
GithubError http_error(int status, const std::vector<gw_http::Header>& headers, std::uint64_t now_s);
GithubError http_error(int status, const std::vector<gw_http::Header>& headers);

// The URL a redirect leads to, when a download may follow it.
std::optional<url::Url> next_hop(const url::Url& current, std::string_view location);

// Downloads a download route's bytes (at most `limit`, 1 to 64 MiB) through at most six
// requests.
asio::awaitable<Result<std::string>> download(const ClientSource& client, std::string path, std::uint64_t limit,
                                              std::optional<std::string> token);

// Whether every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool is_visible_ascii(std::string_view value);

} // namespace plugin_github
