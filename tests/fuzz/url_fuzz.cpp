// The URL parser: a URL that parses serialises to a text that parses again to the same
// serialisation, its parts agree with its href, and parsing against a base never breaks
// these rules. The first line of the input is the URL, the rest (if any) a base.
#include "fuzz.hpp"

#include "url/url.hpp"

namespace {

void check(const url::Url& u) {
    std::string href = u.href();
    auto again = url::Url::parse(href);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->href() == href);
    FUZZ_CHECK(again->origin() == u.origin());
    FUZZ_CHECK(again->scheme() == u.scheme());
    FUZZ_CHECK(again->host() == u.host());
    FUZZ_CHECK(again->port() == u.port());
    FUZZ_CHECK(again->path() == u.path());
    FUZZ_CHECK(again->query() == u.query());
    FUZZ_CHECK(again->fragment() == u.fragment());
    FUZZ_CHECK(href.substr(0, u.scheme().size() + 1) == u.scheme() + ":");
    if (u.query()) FUZZ_CHECK(href.find("?" + *u.query()) != std::string::npos);
    if (u.fragment()) FUZZ_CHECK(href.ends_with("#" + *u.fragment()));
    if (u.host_kind() == url::HostKind::ipv4) FUZZ_CHECK(u.ipv4().has_value());
    if (u.host_kind() == url::HostKind::ipv6) FUZZ_CHECK(u.ipv6().has_value());
    if (u.port()) FUZZ_CHECK(u.port() != url::Url::default_port(u.scheme()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto newline = text.find('\n');
    std::string_view input = text.substr(0, newline);

    auto absolute = url::Url::parse(input);
    if (absolute) check(*absolute);

    if (newline != std::string_view::npos) {
        auto base = url::Url::parse(text.substr(newline + 1));
        if (base) {
            check(*base);
            auto relative = url::Url::parse(input, *base);
            if (relative) check(*relative);
        }
    }
    return 0;
}
