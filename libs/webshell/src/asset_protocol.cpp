// Request-to-asset resolution for the local asset scheme.
#include "webshell/asset_protocol.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <array>
#include <utility>

namespace webshell {

// Turns a request address into an asset's bytes, content type and, for an HTML page, a content
// security policy. serve_asset drives the steps: it cuts the address down to its path, decodes
// that, then asks the provider for several keys in turn and answers with the first one that
// exists. The path helpers slice or copy strings and keep no state. The policy is rendered last,
// since it needs both the key that matched and the page's text.
std::string_view request_path(std::string_view url) {
    std::string_view rest = url;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
        auto slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    return rest;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode_lossy(std::string_view in) {
    std::string bytes;
    bytes.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // For `%41` at index 0 of a three-character path, 0 + 2 < 3 holds and 4 * 16 + 1 gives 65,
        // the letter A. A truncated or non-hex escape is kept as written.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(in[i]);
    }
    // Repair waits until the whole path is decoded, because one UTF-8 character may be spread over
    // several escapes. GLib returns a new string, freed once it is copied.
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return g_ascii_strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

} // namespace

std::string decoded_request_path(std::string_view path) {
    // One trailing slash goes before decoding: `/docs/` ends as `docs`, and `/` becomes empty and
    // so `index.html`.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty()) decoded = "index.html";
    if (decoded.starts_with('/')) decoded.erase(0, 1);
    return decoded;
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> body) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> by_extension{{
        {".html", "text/html"},         {".htm", "text/html"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},    {".css", "text/css"},           {".json", "application/json"},
        {".map", "application/json"},   {".png", "image/png"},          {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},       {".woff", "font/woff"},         {".ttf", "font/ttf"},
        {".otf", "font/otf"},           {".wasm", "application/wasm"},  {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},        {".webp", "image/webp"},
        {".txt", "text/plain"},
    }};
    // Each extension includes its dot, so `.js` cannot match `a.mjs` and the table's order does
    // not matter.
    for (auto [ext, type] : by_extension)
        if (ends_with_ci(key, ext)) return std::string(type);

    std::string name(key);
    gboolean uncertain = FALSE;
    gchar* guessed = g_content_type_guess(name.c_str(), body.data(), body.size(), &uncertain);
    gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
    std::string out = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(guessed);
    return out;
}

std::optional<ServedAsset> serve_asset(const AssetProvider& assets, const CspDirectives* directives,
                                       std::string_view url, const NonceSource& nonces) {
    const std::string path = decoded_request_path(request_path(url));
    // `docs` is tried as `/docs`, `/docs.html`, `/docs/index.html` and last `/index.html`, so an
    // unknown path gets the start page if there is one.
    const std::array<std::string, 4> candidates{
        asset_key(path), asset_key(path + ".html"), asset_key(path + "/index.html"), asset_key("index.html")};

    for (const auto& key : candidates) {
        auto body = assets.get(key);
        if (!body) continue;
        ServedAsset served{key, std::move(*body), {}, std::nullopt};
        served.content_type = content_type_for(key, served.body);
        if (directives && key.ends_with(".html")) {
            auto hashes = assets.csp_hashes(key);
            std::string page(served.body.begin(), served.body.end());
            served.csp = render_page_csp(*directives, hashes, page, nonces);
            served.body.assign(page.begin(), page.end());
        }
        return served;
    }
    return std::nullopt;
}

} // namespace webshell
