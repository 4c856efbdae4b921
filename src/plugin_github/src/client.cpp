// Routes, requests, capped reads, rate-limit errors and redirect-following downloads.
#include "plugin_github/client.hpp"

#include <util/util.hpp>

#include <algorithm>
#include <charconv>

namespace plugin_github {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The bounds count characters, not the number's value: with 1 and 3, "007" passes and "1000" does
// not. A minimum of 1 is what refuses an empty value.
bool all_digits(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), is_digit);
}

// Empty pieces are kept, so "a//b" gives "a", "" and "b", and an empty input gives one empty
// piece. The result therefore has at least one element, and the checks that use it have to refuse
// empty pieces themselves. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t at = s.find(sep);
        if (at == std::string_view::npos) {
            out.push_back(s);
            return out;
        }
        out.push_back(s.substr(0, at));
        s.remove_prefix(at + 1);
    }
}

bool owner_ok(std::string_view s) {
    if (s.empty() || s.size() > 39 || s.front() == '-') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; });
}

// "." and ".." would pass the character test below, so they need their own refusal before they can
// act as path steps.
bool repo_ok(std::string_view s) {
    if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// An empty list is refused here because all_of alone would accept it. The calls in shape rely on
// this to turn away a route that stops right after its fixed words.
bool all_segments_ok(std::span<const std::string_view> segments) {
    return !segments.empty() && std::all_of(segments.begin(), segments.end(), segment_ok);
}

// Only ref, page and per_page are accepted. An empty query or a trailing '&' produces a piece with
// an empty key, which ends in the last branch, so "path?" is refused.
bool query_ok(std::string_view query) {
    for (std::string_view piece : split(query, '&')) {
        std::size_t eq = piece.find('=');
        // Without '=' eq is npos, so the whole piece becomes the key and the value stays empty.
        // Both kinds of value check refuse an empty value, so a bare "ref" or "page" fails.
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (key == "ref") {
            // A ref may hold slashes, as in "feature/x", so each part between them is checked as a
            // segment of its own.
            auto parts = split(value, '/');
            if (!all_segments_ok(parts)) return false;
        } else if (key == "page" || key == "per_page") {
            if (!all_digits(value, 1, 3)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Takes the segments that follow owner and repo and decides both whether the route is allowed and
// how its reply is fetched. No segments at all means the repository itself. Anything not matched
// here is refused, so a new endpoint needs its own line.
std::optional<RouteKind> shape(std::span<const std::string_view> s) {
    if (s.empty()) return RouteKind::api;
    if (s[0] == "releases") {
        if (s.size() == 1) return RouteKind::api;
        if (s.size() == 2 && s[1] == "latest") return RouteKind::api;
        if (s.size() == 2 && all_digits(s[1], 1, 20)) return RouteKind::api;
        // The size is at least 2 by now, since a lone "releases" returned above, so s[1] and
        // subspan(2) are in range. A bare "releases/tags" gives an empty span and falls through to
        // nullopt.
        if (s[1] == "tags" && all_segments_ok(s.subspan(2))) return RouteKind::api;
        if (s.size() == 3 && s[1] == "assets" && all_digits(s[2], 1, 20)) return RouteKind::download;
        return std::nullopt;
    }
    if (s[0] == "contents") {
        if (s.size() == 1 || all_segments_ok(s.subspan(1))) return RouteKind::api;
        return std::nullopt;
    }
    if (s[0] == "commits") {
        if (s.size() == 2 && segment_ok(s[1])) return RouteKind::api;
        return std::nullopt;
    }
    if (s[0] == "git" && s.size() >= 2) {
        // The size test comes before s[2] and subspan(3) and keeps both in range. The tag name may
        // span several segments, but it may not be missing.
        if (s[1] == "ref" && s.size() >= 3 && s[2] == "tags" && all_segments_ok(s.subspan(3))) return RouteKind::api;
        if (s[1] == "tags" && s.size() == 3 && is_sha(s[2])) return RouteKind::api;
        return std::nullopt;
    }
    // Only a full commit hash can be downloaded as a tarball; a branch name such as "main" is
    // refused.
    if (s[0] == "tarball" && s.size() == 2 && is_sha(s[1])) return RouteKind::download;
    return std::nullopt;
}

GithubError error(Code code, std::string message) { return GithubError{code, std::move(message), {}, {}}; }

// Names are compared without regard to ASCII case and the first match wins. The returned view
// points into the header list, so it must not be kept longer than the response that owns the list.
std::optional<std::string_view> first_header(const std::vector<gw_http::Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (h.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(h.name[i]) == lower(name[i]);
        if (same) return std::string_view(h.value);
    }
    return std::nullopt;
}

} // namespace

std::string_view text(Code code) {
    switch (code) {
    case Code::invalid: return "invalid";
    case Code::unauthorized: return "unauthorized";
    case Code::not_found: return "not_found";
    case Code::rate_limited: return "rate_limited";
    case Code::too_large: return "too_large";
    case Code::network: return "network";
    case Code::http: return "http";
    case Code::unavailable: return "unavailable";
    }
    return "http";
}

nlohmann::json GithubError::to_json() const {
    nlohmann::json out = nlohmann::json::object();  // std::map: keys come out sorted
    out["code"] = std::string(text(code));
    out["message"] = message;
    // Fields without a value are left out rather than written as null.
    if (retry_after_s) out["retryAfterS"] = *retry_after_s;
    if (status) out["status"] = *status;
    return out;
}

// Works on one path piece between slashes. The character list lets '%' through, so escapes that
// would change the path's structure are looked for afterwards.
bool segment_ok(std::string_view segment) {
    if (segment.empty() || segment.size() > 255 || segment == "." || segment == "..") return false;
    for (char c : segment) {
        if (!is_alpha(c) && !is_digit(c) && c != '%' && c != '+' && c != '-' && c != '.' && c != '@' && c != '_')
            return false;
    }
    // An escape must not let a segment mean "." or ".." or carry a separator or a NUL once
    // a server decodes it.
    std::string folded;
    // Folding the case first lets one spelling of each escape cover both, so "%2F" and "%2f" are
    // caught alike.
    folded.reserve(segment.size());
    for (char c : segment) folded += lower(c);
    for (std::string_view bad : {"%2f", "%5c", "%00"})
        if (folded.find(bad) != std::string::npos) return false;
    // Rebuilds the segment with each "%2e" turned into a dot, then compares the whole result.
    // "%2E." becomes ".." and is refused, while "v1%2e0" becomes "v1.0" and passes.
    std::string dots;
    for (std::size_t i = 0; i < folded.size();) {
        if (folded.compare(i, 3, "%2e") == 0) {
            dots += '.';
            i += 3;
        } else {
            dots += folded[i++];
        }
    }
    return dots != "." && dots != "..";
}

// Exactly 40 lowercase hex digits; uppercase ones and shortened hashes are refused.
bool is_sha(std::string_view text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

// Checks a path from the outside in: prefix, query, owner and repo, then the rest through shape.
// "/repos/o/r/releases/latest" loses its 7-character prefix and splits into four segments, of
// which shape sees "releases" and "latest" and answers api. A refused path gives nullopt.
std::optional<RouteKind> route(std::string_view path) {
    std::size_t q = path.find('?');
    std::string_view part = path.substr(0, q);
    if (part.size() < 7 || !part.starts_with("/repos/") || part.find("//") != std::string_view::npos ||
        part.ends_with('/'))
        return std::nullopt;
    if (q != std::string_view::npos && !query_ok(path.substr(q + 1))) return std::nullopt;
    auto segments = split(part.substr(7), '/');
    if (segments.size() < 2 || !owner_ok(segments[0]) || !repo_ok(segments[1])) return std::nullopt;
    return shape(std::span<const std::string_view>(segments).subspan(2));
}

// Accepts space to '~' and tab. An empty value passes too, so callers that need content must test
// for it.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

std::expected<http::clients::Shared, gw_http::Error> program_client() { return http::clients::plugin_github_client(); }

// Timeouts and failed connects get their own wording, and every other kind shares the first one.
// The underlying error's own text is not passed on.
GithubError network_error(const gw_http::Error& e) {
    std::string_view reason = "the connection failed";
    if (e.kind == gw_http::Error::Kind::timeout) reason = "timed out";
    else if (e.kind == gw_http::Error::Kind::connect) reason = "could not connect";
    return error(Code::network, "GitHub " + std::string(reason));
}

// Any HTTP status counts as success here; only a missing client or a failed exchange is an error,
// so callers must judge the status themselves. The strings are taken by value so that the
// coroutine owns them, but client is a reference and must still exist when the coroutine runs.
asio::awaitable<Result<gw_http::Response>> get(const ClientSource& client, std::string url, std::string accept,
                                               std::optional<std::string> token,
                                               std::optional<std::string> cache_tag) {
    auto shared = client();
    if (!shared) co_return std::unexpected(network_error(shared.error()));
    gw_http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers.push_back(gw_http::Header{"accept", std::move(accept)});
    request.headers.push_back(gw_http::Header{std::string(k_api_version_header), std::string(k_api_version)});
    if (token) request.headers.push_back(gw_http::sensitive_header("authorization", "Bearer " + *token));
    if (cache_tag) request.headers.push_back(gw_http::Header{"if-none-match", std::move(*cache_tag)});
    auto response = co_await (*shared)->send(std::move(request));
    if (!response) co_return std::unexpected(network_error(response.error()));
    co_return std::move(*response);
}

// Separates a body over the cap, which is reported with the cap in bytes, from a connection that
// failed while the body was being read.
asio::awaitable<Result<std::string>> read_capped(gw_http::Response response, std::uint64_t cap) {
    auto body = co_await http::read_capped(std::move(response), cap);
    if (body) co_return std::move(*body);
    if (body.error().kind == http::CappedError::Kind::too_large)
        co_return std::unexpected(error(Code::too_large, "The download is larger than " + std::to_string(cap) + " bytes"));
    co_return std::unexpected(network_error(body.error().error));
}

// Reads a header as a plain decimal number, so " +60 " gives 60. A missing header and one such as
// "-5", "1.5" or a date both give nullopt, and the caller can't tell them apart.
std::optional<std::uint64_t> header_u64(const std::vector<gw_http::Header>& headers, std::string_view name) {
    auto value = first_header(headers, name);
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // from_chars does not accept a leading plus, so a single one is dropped first.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), is_digit)) return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // A number above 18446744073709551615 makes from_chars report an error, so it counts as absent
    // instead of wrapping.
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    return out;
}

// Turns a final failing status into an error, with a waiting time where the headers give one. With
// now_s at 1000, a reset of 1060 gives 60 seconds, and one of 990 gives 0 because the unsigned
// subtraction would otherwise wrap.
GithubError http_error(int status, const std::vector<gw_http::Header>& headers, std::uint64_t now_s) {
    auto remaining = header_u64(headers, "x-ratelimit-remaining");
    auto reset = header_u64(headers, "x-ratelimit-reset");
    auto retry = header_u64(headers, "retry-after");
    GithubError e;
    if (status == 401) {
        e = error(Code::unauthorized, "GitHub refused the saved token");
    } else if (status == 404) {
        e = error(Code::not_found, "Not found on GitHub");
    } else if ((status == 403 && (retry || remaining == std::optional<std::uint64_t>(0))) || status == 429) {
        // A 403 counts as a rate limit only with a usable retry-after or a remaining count of 0;
        // any other 403 takes the general branch. A 429 needs no header.
        e = error(Code::rate_limited, "GitHub's rate limit was reached");
    } else {
        e = error(Code::http, "GitHub answered " + std::to_string(status));
    }
    e.status = static_cast<std::uint16_t>(status);
    // retry-after wins over the reset time and is kept for any status, while the reset time is
    // used only for rate limits.
    if (retry) e.retry_after_s = retry;
    else if (e.code == Code::rate_limited && reset) e.retry_after_s = *reset > now_s ? *reset - now_s : 0;
    return e;
}

// The reset header is in whole seconds since the epoch, so the milliseconds are divided down to
// match.
GithubError http_error(int status, const std::vector<gw_http::Header>& headers) {
    return http_error(status, headers, util::now_ms() / 1000);
}

// Resolves a Location against the current address, so a relative one stays on the same host. The
// target must be https, with no port or credentials, on a host listed in k_hosts.
std::optional<url::Url> next_hop(const url::Url& current, std::string_view location) {
    auto next = url::Url::parse(location, current);
    if (!next || next->scheme() != "https" || next->port() || !next->username().empty() || !next->password().empty())
        return std::nullopt;
    auto host = next->host();
    // The whole host name has to be equal, so a subdomain of a listed host does not match.
    if (!host || std::find(k_hosts.begin(), k_hosts.end(), *host) == k_hosts.end()) return std::nullopt;
    return std::move(*next);
}

asio::awaitable<Result<std::string>> download(const ClientSource& client, std::string path, std::uint64_t limit,
                                              std::optional<std::string> token) {
    // route gives nullopt for a refused path and api for an ordinary one; neither equals download,
    // so one comparison turns both away before any request is made.
    if (route(path) != RouteKind::download)
        co_return std::unexpected(error(Code::invalid, "Not a GitHub download the installer makes"));
    if (limit < 1 || limit > k_max_download) co_return std::unexpected(error(Code::invalid, "Bad download limit"));
    // Chosen once from the starting path and sent again on every hop, whatever host the redirect
    // leads to.
    std::string accept(path.find("/tarball/") != std::string::npos ? k_accept_json : k_accept_octets);
    auto start = url::Url::parse(std::string(k_api_base) + path);
    if (!start) co_return std::unexpected(error(Code::invalid, "Bad path"));
    url::Url current = std::move(*start);
    // Counts requests, not redirects: with room for six, five redirects can be followed and the
    // sixth answer must be final.
    for (int n = 0; n < k_max_requests; ++n) {
        // Decided afresh for each hop. The token goes out only when the current host is the API
        // host, so a move to a storage host drops it and a redirect within the API keeps it.
        std::optional<std::string> sent_token;
        if (current.host() == std::optional<std::string>(std::string(k_api_host))) sent_token = token;
        std::string href = current.href();
        std::optional<std::string> no_tag;
        auto response = co_await get(client, std::move(href), accept, std::move(sent_token), std::move(no_tag));
        if (!response) co_return std::unexpected(std::move(response).error());
        const int status = response->status();
        if (status >= 300 && status <= 399) {
            // This view points into the response's headers, so the next address must be worked out
            // before this turn of the loop ends.
            auto location = first_header(response->headers(), "location");
            if (!location || !is_visible_ascii(*location))
                co_return std::unexpected(error(Code::http, "GitHub redirected without a location"));
            auto next = next_hop(current, *location);
            if (!next) co_return std::unexpected(error(Code::invalid, "GitHub redirected somewhere downloads don't go"));
            current = std::move(*next);
            continue;  // the redirecting response is dropped here
        }
        // Only the final body is read, and only its size is held against the limit.
        if (status >= 200 && status <= 299) co_return co_await read_capped(std::move(*response), limit);
        co_return std::unexpected(http_error(status, response->headers()));
    }
    co_return std::unexpected(error(Code::http, "Too many redirects"));
}

} // namespace plugin_github
