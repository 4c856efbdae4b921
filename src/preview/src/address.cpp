// The address rules.
#include "preview/address.hpp"

#include "preview/shell.hpp"

namespace preview {

namespace {

// Decides which addresses the preview may open and where its pages may go afterwards. checked()
// trims and parses the text, then applies allowed() and app_origin(); may_navigate() is the wider
// rule, taking http and https addresses other than the app's own. refused_main_frame_filters()
// restates the host and origin parts of app_origin() as patterns, so the two must change together.
bool is_loopback_name(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// Scheme, host and port with the scheme's default filled in.
bool same_origin(const url::Url& a, const url::Url& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_known_default() == b.port_or_known_default();
}

} // namespace

OwnOrigins own_origins(std::string own_scheme, const std::optional<std::string>& dev_url) {
    OwnOrigins own{std::move(own_scheme), {}};
    // A dev address that does not parse is left out without an error.
    if (dev_url)
        if (auto parsed = url::Url::parse(*dev_url)) own.origins.push_back(std::move(*parsed));
    return own;
}

OwnOrigins own_origins(const Shell& shell) { return own_origins(shell.own_scheme(), shell.dev_url()); }

bool app_origin(const url::Url& address, const OwnOrigins& own) {
    if (address.scheme() == own.own_scheme) return true;
    // Names below .localhost count as the app's own; plain "localhost" lacks the leading dot and
    // does not match.
    if (auto host = address.host(); host && host->ends_with(".localhost")) return true;
    for (const auto& origin : own.origins)
        if (same_origin(address, origin)) return true;
    return false;
}

bool allowed(const url::Url& address) {
    if (!address.username().empty() || !address.password().empty()) return false;
    auto host = address.host();
    // Loopback over https is refused here, though may_navigate() accepts it.
    return host && address.scheme() == "http" && is_loopback_name(*host);
}

bool may_navigate(const url::Url& address, const OwnOrigins& own) {
    return (address.scheme() == "http" || address.scheme() == "https") && !app_origin(address, own);
}

bool may_navigate(std::string_view address, const OwnOrigins& own) {
    auto parsed = url::Url::parse(address);
    return parsed && may_navigate(*parsed, own);
}

std::vector<std::string> refused_main_frame_filters(const OwnOrigins& own) {
    // Matched against the engine's serialised address: scheme and host in lower case, a
    // default port left out, and always a path after the host. A user name and password
    // before the host do not change the origin.
    const std::string userinfo = "([^/@]*@)?";
    auto escaped = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out.push_back('\\');
            out.push_back(c);
        }
        return out;
    };
    std::vector<std::string> filters = {"^https?://" + userinfo + "[^/@:]*\\.localhost(:[0-9]+)?/"};
    for (const auto& origin : own.origins) {
        auto host = origin.host();
        if (!host || (origin.scheme() != "http" && origin.scheme() != "https")) continue;
        std::string port = origin.port() ? ":" + std::to_string(*origin.port()) : "";
        filters.push_back("^" + origin.scheme() + "://" + userinfo + escaped(*host) + port + "/");
    }
    return filters;
}

std::expected<url::Url, std::string> checked(std::string_view text, const OwnOrigins& own) {
    std::string_view trimmed = text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
    auto parsed = url::Url::parse(trimmed);
    // The message quotes the text as given, blanks included.
    if (!parsed) return std::unexpected(std::string(not_a_url_prefix) + std::string(text));
    if (!allowed(*parsed)) return std::unexpected(std::string(localhost_only_text));
    if (app_origin(*parsed, own)) return std::unexpected(std::string(own_dev_server_text));
    return std::move(*parsed);
}

} // namespace preview
