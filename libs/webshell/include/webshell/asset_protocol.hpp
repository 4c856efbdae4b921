// How a webview's request under the shell's local asset origin becomes a file of the
// asset table: the key rules, the fallbacks, the content type and the page's policy.
// Plain code without GTK so that the rules are tested on their own.
#pragma once

#include "webshell/assets.hpp"
#include "webshell/csp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// The custom scheme and host under which the program's own pages are served:
// "kf://localhost/index.html". The origin is secure and stable across runs, so the
// pages' web storage persists.
inline constexpr std::string_view asset_scheme = "kf";
inline constexpr std::string_view asset_host = "localhost";
inline constexpr std::string_view asset_origin = "kf://localhost";

struct ServedAsset {
    std::string key;                // the entry actually served, after fallbacks
    std::vector<std::uint8_t> body;
    std::string content_type;
    std::optional<std::string> csp;  // the "Content-Security-Policy" header, HTML pages only
};

// The path part of a request URL: what follows the asset origin, up to the first "?" or
// "#". A URL of another origin is taken from its first "/" after the authority.
std::string_view request_path(std::string_view url);

// Steps 2-4 of the key rules: one trailing "/" removed, percent-decoded (invalid UTF-8
// becomes U+FFFD), empty -> "index.html", one leading "/" removed. The result has no
// leading "/"; asset_key() turns it into a key.
std::string decoded_request_path(std::string_view path);

// Content type by extension, falling back to sniffing the bytes.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> body);

// Serves one request URL from the table: the key, then "<path>.html", then
// "<path>/index.html", then "index.html". Nothing when even that finds no file.
// `directives` is the configured policy (none: no header).
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, const CspDirectives* directives,
                                       std::string_view url, const NonceSource& nonces = random_nonces());

} // namespace webshell
