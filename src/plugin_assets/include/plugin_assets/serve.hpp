// The building blocks of the "kf-plugin" responses: resolving a package path inside a
// granted directory without following links, the content types served, the security
// policies, the response forms, and the collection of a package's theme files.
#pragma once

#include "url/url.hpp"
#include "webshell/app.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugin_assets::serve {

inline constexpr std::string_view HTML = "text/html; charset=utf-8";
inline constexpr std::string_view JAVASCRIPT = "text/javascript; charset=utf-8";
inline constexpr std::string_view SVG = "image/svg+xml";
inline constexpr std::string_view SVG_CSP = "default-src 'none'; style-src 'unsafe-inline'; sandbox";
inline constexpr std::string_view ERROR_CSP = "default-src 'none'";

// The canonical path of a regular file at `relative` (a normalized package path) inside
// the canonical `root`: every piece on the way is looked at without following links, so a
// symbolic link anywhere, a missing piece or a non-directory on the way gives none, as does
// a result outside `root`.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view relative);

// The Content-Type of a package path by its extension (ASCII case ignored), or none for an
// extension that is not served.
std::optional<std::string_view> content_type(std::string_view path);

// The origin form of an address: scheme "://" host, and ":" port when it is not the
// scheme's default. None for an address without a host.
std::optional<std::string> origin_form(const url::Url& address);

// The frame-ancestors source list: the origins joined by single blanks.
std::string frame_ancestors(const std::vector<std::string>& origins);

// The policy of package files under `token`, and that of the worker page and script.
std::string page_csp(std::string_view token, std::string_view ancestors);
std::string worker_csp(std::string_view token, std::string_view ancestors);
// The policy of the inline-visual frame page.
std::string visual_csp(std::string_view ancestors);

// A 200 response: Content-Type, then X-Content-Type-Options, Cache-Control,
// Referrer-Policy, Cross-Origin-Resource-Policy, Access-Control-Allow-Origin and
// Content-Security-Policy.
webshell::SchemeResponse ok(std::string_view content_type, webshell::Bytes body, std::string_view policy);
// An error response whose body is the status's reason phrase ("error" without one).
webshell::SchemeResponse error(std::uint16_t status);

// The whole content of a file, or the system's error text.
[[nodiscard]] std::expected<webshell::Bytes, std::string> read_file(const std::filesystem::path& path);

// One collected theme file: its package path and its bytes.
using ThemeFile = std::pair<std::string, webshell::Bytes>;

// The files of the directories of the declared theme paths (each directory once, in
// first-seen order) with a theme extension, at most `limit` bytes in all. `root` must be
// canonical. Fails with "unsafe theme path '{}'", "{path}: {system error}" or "theme files
// exceed {limit} bytes".
[[nodiscard]] std::expected<std::vector<ThemeFile>, std::string> theme_files(const std::filesystem::path& root,
                                                                           const std::vector<std::string>& declared,
                                                                           std::uint64_t limit);

// The listing step of theme_files: appends the package paths of the regular files under
// `relative` (the root for an empty one), never following a link and never entering a
// directory named "node_modules". What cannot be listed or read is passed over.
void theme_walk(const std::filesystem::path& root, const std::string& relative, std::vector<std::string>& out);

} // namespace plugin_assets::serve
