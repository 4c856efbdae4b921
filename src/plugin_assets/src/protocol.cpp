// The "kf-plugin" scheme's answers: the steps from a request's method and URI to its one
// response (the shell's handler that calls them is protocol_handler.cpp).
#include "plugin_assets/protocol.hpp"

#include "plugin_assets/host_pages.hpp"
#include "plugin_assets/serve.hpp"

#include "gw_plugins/checks.hpp"
#include "gw_plugins/pack.hpp"
#include "preview/address.hpp"
#include "webshell/asset_protocol.hpp"

#include "core/utf8.hpp"

namespace plugin_assets {

namespace {

constexpr std::uint16_t not_found = 404;
constexpr std::uint16_t method_not_allowed = 405;

// Uppercase digits are refused, not folded, so a token has one accepted spelling.
bool is_token(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; the bytes of other UTF-8 characters must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Returns -1 for a character that is no hexadecimal digit, which percent_decode takes as "leave
// the text alone".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes to their bytes; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the text: in "a%2" the "%" is at 1 and 1 + 2 is not below 3,
        // so it is copied as it is.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a "/". The output is not scanned again, so "%252F"
                // ends as "%2F".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

// HEAD gets the same type and policy as GET, with an empty body.
webshell::SchemeResponse page(bool head, std::string_view content_type, std::string_view text, std::string_view policy) {
    webshell::Bytes body;
    if (!head) body.assign(text.begin(), text.end());
    return serve::ok(content_type, std::move(body), policy);
}

} // namespace

std::vector<std::string> frame_origins(const std::optional<std::string>& dev_url) {
    std::vector<std::string> out;
    for (const auto& origin : preview::own_origins(std::string(webshell::asset_scheme), dev_url).origins)
        if (auto form = serve::origin_form(origin)) out.push_back(std::move(*form));
    // This shell serves the main web user interface from its own scheme's origin only.
    out.emplace_back(webshell::asset_origin);
    return out;
}

// Apart from a wrong method, each refusal is the same 404, so a caller cannot tell an unknown
// token from a missing file. A null assets pointer counts as having no grants.
webshell::SchemeResponse answer(const PluginAssets* assets, std::string_view ancestors, std::string_view method,
                                std::string_view uri) {
    if (method != "GET" && method != "HEAD") return serve::error(method_not_allowed);
    const bool head = method == "HEAD";

    std::string_view path = webshell::request_path(uri);
    if (path.empty()) path = "/";
    if (path.starts_with('/')) path.remove_prefix(1);
    // The visual page belongs to no package and so needs no token. It has to be matched before the
    // split below, where "__kf" would fail as a token.
    if (path == "__kf/visual.html") return page(head, serve::HTML, host_pages::visual_html, serve::visual_csp(ancestors));

    auto slash = path.find('/');
    if (slash == std::string_view::npos) return serve::error(not_found);
    std::string_view token = path.substr(0, slash);
    if (!is_token(token)) return serve::error(not_found);
    std::optional<Grant> grant = assets ? assets->grant(token) : std::nullopt;
    if (!grant) return serve::error(not_found);

    // Decoding comes before normalizing, so that "%2e%2e/x" is judged as "../x". The token was cut
    // from the undecoded path, so an escaped slash cannot move that boundary.
    std::string decoded = percent_decode(path.substr(slash + 1));
    if (!core::utf8::is_valid(decoded)) return serve::error(not_found);
    auto normalized = manifest::normalize_package_path(decoded);
    if (!normalized) return serve::error(not_found);
    // The inventory is never served.
    if (iequals(*normalized, pack::INVENTORY_FILE)) return serve::error(not_found);

    // The prefix is reserved in any letter case: a package's own files below it are not served,
    // and names other than the two worker pages get 404.
    if (normalized->size() >= 5 && iequals(std::string_view(*normalized).substr(0, 5), "__kf/")) {
        std::string_view rest = std::string_view(*normalized).substr(5);
        if (rest == "worker.js") return page(head, serve::JAVASCRIPT, host_pages::worker_js, serve::worker_csp(token, ancestors));
        if (rest == "worker.html") return page(head, serve::HTML, host_pages::worker_html, serve::worker_csp(token, ancestors));
        return serve::error(not_found);
    }

    // Decided before the disk is touched, so a file whose extension has no served type is not
    // opened.
    auto content_type = serve::content_type(*normalized);
    if (!content_type) return serve::error(not_found);
    auto file = serve::resolve(grant->dir, *normalized);
    if (!file) return serve::error(not_found);
    webshell::Bytes body;
    // HEAD still needs the file to resolve, but skips reading it.
    if (!head) {
        auto read = serve::read_file(*file);
        if (!read) return serve::error(not_found);
        body = std::move(*read);
    }
    // An SVG gets one fixed policy without token or ancestors; other types get the policy built
    // for this token.
    std::string policy = *content_type == serve::SVG ? std::string(serve::SVG_CSP) : serve::page_csp(token, ancestors);
    return serve::ok(*content_type, std::move(body), policy);
}

} // namespace plugin_assets
