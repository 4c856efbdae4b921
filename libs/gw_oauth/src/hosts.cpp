// Host overrides on the URL parser's origin.
#include "gw_oauth/hosts.hpp"

#include <url/url.hpp>

#include <cctype>

namespace gw_oauth::hosts {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

} // namespace

std::string rewrite(std::string_view text, const Overrides& overrides) {
    if (overrides.empty()) return std::string(text);
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::string(text);
    auto host = parsed->host();
    if (!host) return std::string(text);
    auto it = overrides.find(*host);
    if (it == overrides.end()) return std::string(text);
    const std::string origin = parsed->origin();
    if (origin == "null" || !starts_with_ignoring_case(text, origin)) return std::string(text);
    // The origin must end where the text's authority ends: "https://h:443/x" begins with
    // "https://h" but its port would be left behind.
    const std::string_view rest = text.substr(origin.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::string(text);
    return it->second + std::string(rest);
}

} // namespace gw_oauth::hosts
