// Resolving package files, the response forms and policies of the "kf-plugin" scheme, and
// the theme-file collection.
#include "plugin_assets/serve.hpp"

#include "gw_plugins/checks.hpp"
#include "gw_plugins/pack.hpp"
#include "http/status.hpp"

#include "core/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

namespace plugin_assets::serve {

namespace fs = std::filesystem;

namespace {

// Unlike std::tolower, this does not depend on the locale and accepts negative char values.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// The text after the last ".", or none for a path without one or ending in one.
std::optional<std::string> extension(std::string_view path) {
    // The search covers the whole path, not just the file name: "a.b/c" yields "b/c", which
    // matches no known extension.
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == path.size()) return std::nullopt;
    return ascii_lower(path.substr(dot + 1));
}

// Lists both address forms of the scheme. The closing slash makes each a path prefix in a policy,
// so it covers the files under this token and not those of another.
std::string sources(std::string_view token) {
    std::string t(token);
    return "kf-plugin://localhost/" + t + "/ http://kf-plugin.localhost/" + t + "/";
}

std::string errno_text(int error) { return std::system_category().message(error); }

// Wider than content_type(): gif, ttf, otf, avif and woff files are collected for themes but have
// no type there, so the scheme answers 404 for them.
constexpr std::array<std::string_view, 13> theme_extensions = {"css",  "svg", "png",  "jpg",  "gif",  "ttf",  "otf",
                                                                "json", "jpeg", "webp", "avif", "woff", "woff2"};

} // namespace

// Reads to the end of the file in 64 KiB blocks with no size limit; an empty file gives empty
// bytes, not an error.
std::expected<webshell::Bytes, std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    webshell::Bytes out;
    std::array<std::uint8_t, 65536> block{};
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close(), which may overwrite errno.
            int error = errno;
            ::close(fd);
            return std::unexpected(errno_text(error));
        }
        if (n == 0) break;
        out.insert(out.end(), block.data(), block.data() + n);
    }
    ::close(fd);
    return out;
}

// Walks the path one piece at a time, because a single lstat on the full path would follow
// symlinks in the middle of it. The root itself is not checked here and must already be canonical,
// as PluginAssets::open makes it.
std::optional<fs::path> resolve(const fs::path& root, std::string_view relative) {
    fs::path path = root;
    std::string_view rest = relative;
    for (;;) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        // Catches an empty path, a leading or trailing slash and "a//b".
        if (piece.empty()) return std::nullopt;
        path /= std::string(piece);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) return std::nullopt;
        bool last = slash == std::string_view::npos;
        // Pieces before the last must be directories and the last a regular file, so a pipe or
        // device is not handed on for reading.
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::nullopt;
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    // Needed besides the walk, since ".." passes as a directory. Comparing components rather than
    // text keeps "/p/ab/x" from counting as inside "/p/a".
    auto [in_root, in_path] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
    if (in_root != root.end()) return std::nullopt;
    return canonical;
}

// Also the list of what may be served: answer() turns a missing type into 404.
std::optional<std::string_view> content_type(std::string_view path) {
    auto ext = extension(path);
    if (!ext) return std::nullopt;
    if (*ext == "html") return HTML;
    if (*ext == "js" || *ext == "mjs") return JAVASCRIPT;
    if (*ext == "css") return "text/css; charset=utf-8";
    if (*ext == "svg") return SVG;
    if (*ext == "png") return "image/png";
    if (*ext == "jpg" || *ext == "jpeg") return "image/jpeg";
    if (*ext == "webp") return "image/webp";
    if (*ext == "woff2") return "font/woff2";
    if (*ext == "json") return "application/json";
    return std::nullopt;
}

std::optional<std::string> origin_form(const url::Url& address) {
    auto host = address.host();
    if (!host || host->empty()) return std::nullopt;
    std::string out = address.scheme() + "://" + *host;
    if (auto port = address.port()) out += ":" + std::to_string(*port);
    return out;
}

std::string frame_ancestors(const std::vector<std::string>& origins) {
    std::string out;
    for (const auto& origin : origins) {
        if (!out.empty()) out += ' ';
        out += origin;
    }
    return out;
}

// Scripts must come from the token's files, while styles may also be inline. The directives
// frame-ancestors, base-uri and form-action do not fall back to default-src, so they have to be
// written out.
std::string page_csp(std::string_view token, std::string_view ancestors) {
    std::string s = sources(token);
    return "default-src 'none'; script-src " + s + "; style-src " + s + " 'unsafe-inline'; img-src " + s +
           " data:; font-src " + s + "; connect-src 'none'; frame-ancestors " + std::string(ancestors) +
           "; base-uri 'none'; form-action 'none'";
}

// The bootstrap starts its worker from a blob URL. Without this directive the check would fall
// back to script-src, which does not list blob:.
std::string worker_csp(std::string_view token, std::string_view ancestors) {
    return page_csp(token, ancestors) + "; worker-src blob:";
}

// Allows inline scripts because the visual arrives as text written into the page, and names no
// package address, since the page has no token.
std::string visual_csp(std::string_view ancestors) {
    return "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
           "font-src data:; connect-src 'none'; frame-ancestors " +
           std::string(ancestors) + "; base-uri 'none'; form-action 'none'";
}

// The token is part of the address, so no-referrer keeps it out of outgoing requests, and no-store
// makes a later load ask again, when the grant may be gone. Module scripts and fonts are fetched
// with CORS; the "*" lets a frame with an opaque origin load them.
webshell::SchemeResponse ok(std::string_view content_type, webshell::Bytes body, std::string_view policy) {
    webshell::SchemeResponse response;
    response.status = 200;
    response.content_type = std::string(content_type);
    response.headers = {{"X-Content-Type-Options", "nosniff"},
                        {"Cache-Control", "no-store"},
                        {"Referrer-Policy", "no-referrer"},
                        {"Cross-Origin-Resource-Policy", "cross-origin"},
                        {"Access-Control-Allow-Origin", "*"},
                        {"Content-Security-Policy", std::string(policy)}};
    response.body = std::move(body);
    return response;
}

// The body is the status phrase, or "error" for a code without one.
webshell::SchemeResponse error(std::uint16_t status) {
    webshell::SchemeResponse response;
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.headers = {{"X-Content-Type-Options", "nosniff"},
                        {"Content-Security-Policy", std::string(ERROR_CSP)},
                        {"Cache-Control", "no-store"}};
    std::string_view phrase = http::reason_phrase(status).value_or("error");
    response.body.assign(phrase.begin(), phrase.end());
    return response;
}

// Appends paths relative to root, not to the walked directory. A directory that cannot be opened
// adds nothing and is not reported.
void theme_walk(const fs::path& root, const std::string& relative, std::vector<std::string>& out) {
    fs::path dir = relative.empty() ? root : root / relative;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    // Collected first so that the listing is closed before the recursion; otherwise each level
    // would hold a descriptor open.
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!core::utf8::is_valid(name)) continue;
        struct stat st {};
        // Does not follow symlinks: a link is neither file nor directory here and drops out, which
        // also keeps link loops from recursing forever.
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) entries.emplace_back(std::move(name), false);
        else if (S_ISDIR(st.st_mode)) entries.emplace_back(std::move(name), true);
    }
    ::closedir(listing);
    // Listing order, with each directory walked where it was listed.
    for (auto& [name, is_dir] : entries) {
        std::string path = relative.empty() ? name : relative + "/" + name;
        // The node_modules test applies to subdirectories only; a declared directory of that name
        // is still walked.
        if (!is_dir) out.push_back(std::move(path));
        else if (name != "node_modules") theme_walk(root, path, out);
    }
}

// A declared path selects its whole directory, subdirectories included: "themes/dark.css" brings
// in all matching files below "themes", and "dark.css" those of the entire package.
std::expected<std::vector<ThemeFile>, std::string> theme_files(const fs::path& root,
                                                               const std::vector<std::string>& declared,
                                                               std::uint64_t limit) {
    std::vector<std::string> dirs;
    for (const auto& path : declared) {
        auto normalized = manifest::normalize_package_path(path);
        if (!normalized) return std::unexpected("unsafe theme path '" + path + "'");
        auto slash = normalized->rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : normalized->substr(0, slash);
        // Drops equal directories only. "themes" and "themes/dark" both stay, so a file can be
        // listed twice; the seen set below handles that.
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }

    std::vector<ThemeFile> out;
    std::set<std::string> seen;
    std::uint64_t total = 0;
    for (const auto& dir : dirs) {
        std::vector<std::string> listed;
        theme_walk(root, dir, listed);
        for (auto& path : listed) {
            auto ext = extension(path);
            if (!ext || std::find(theme_extensions.begin(), theme_extensions.end(), *ext) == theme_extensions.end())
                continue;
            if (ascii_lower(path) == pack::INVENTORY_FILE) continue;
            if (seen.contains(path)) continue;
            // A path that does not resolve is skipped, whereas a read error on a resolved file
            // fails the whole call.
            auto file = resolve(root, path);
            if (!file) continue;
            auto content = read_file(*file);
            if (!content) return std::unexpected(path + ": " + content.error());
            // Counted after the read, and reaching the limit exactly is allowed: with a limit of
            // 100, files of 60 and 40 bytes pass and one more byte fails.
            total += content->size();
            if (total > limit) return std::unexpected("theme files exceed " + std::to_string(limit) + " bytes");
            // Has to precede the next line, which moves path away.
            seen.insert(path);
            out.emplace_back(std::move(path), std::move(*content));
        }
    }
    return out;
}

} // namespace plugin_assets::serve
