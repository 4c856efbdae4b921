// The GitHub client's readers of page and GitHub input. Line 1 is a request path: a path
// that `route` accepts keeps, once resolved as a URL on the API host, that host and its
// "/repos/<owner>/<repo>" prefix, with no segment that a server reads as "." or "..".
// Line 2 is a redirect location: what `next_hop` follows is https on 443 to one of
// GitHub's hosts without user info. Line 3 is a header value: a number `header_u64` reads
// is the value's digits.
#include "fuzz.hpp"

#include "plugin_github/client.hpp"

#include <algorithm>

namespace {

std::string_view line(std::string_view& text) {
    auto newline = text.find('\n');
    std::string_view out = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    const std::string_view path = line(text);
    const std::string_view location = line(text);
    const std::string_view header = line(text);

    if (plugin_github::route(path)) {
        auto resolved = url::Url::parse(std::string(plugin_github::k_api_base) + std::string(path));
        FUZZ_CHECK(resolved.has_value());
        FUZZ_CHECK(resolved->host() == std::optional<std::string>("api.github.com"));
        FUZZ_CHECK(!resolved->port());
        const auto& segments = resolved->path_segments();
        FUZZ_CHECK(segments.size() >= 3 && segments[0] == "repos");
        std::string_view route_part = path.substr(0, path.find('?'));
        FUZZ_CHECK(resolved->path() == route_part);
        for (const auto& s : segments) {
            std::string folded = lower(s);
            FUZZ_CHECK(folded != "." && folded != ".." && folded != "%2e" && folded != "%2e%2e" &&
                       folded != ".%2e" && folded != "%2e.");
            FUZZ_CHECK(folded.find("%2f") == std::string::npos && folded.find("%5c") == std::string::npos);
        }
    }

    const url::Url api = *url::Url::parse("https://api.github.com/repos/o/r/releases/assets/1");
    if (auto next = plugin_github::next_hop(api, location)) {
        FUZZ_CHECK(next->scheme() == "https");
        FUZZ_CHECK(!next->port());
        FUZZ_CHECK(next->username().empty() && next->password().empty());
        auto host = next->host();
        FUZZ_CHECK(host && std::find(plugin_github::k_hosts.begin(), plugin_github::k_hosts.end(), *host) !=
                               plugin_github::k_hosts.end());
    }

    if (auto n = plugin_github::header_u64({gw_http::Header{"x-n", std::string(header)}}, "X-N")) {
        std::string digits;
        for (char c : header)
            if (c >= '0' && c <= '9') digits += c;
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        FUZZ_CHECK(digits == std::to_string(*n));
    }
    return 0;
}
