// The URL parser against cases of the URL Standard: serialisation, hosts in all their
// forms, refusals with their texts, non-special and opaque schemes, and relative input.
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace {

using url::HostKind;
using url::ParseError;
using url::Url;

// One input and the exact text it must serialise to. Spelling differences that the parser evens
// out, such as case, default ports and dot segments, show up as a difference between the two
// strings.
struct HrefCase {
    const char* input;
    const char* href;
};

// Adds nothing to the gtest base; it exists so that TEST_P and the instantiation below share a
// name and a parameter type.
class ParsesTo : public ::testing::TestWithParam<HrefCase> {};

// The parse must succeed before href() is read, so the first check is an ASSERT that leaves the
// test. The error text streamed there is evaluated only when that check fails, which is the only
// time an error exists.
TEST_P(ParsesTo, Href) {
    auto parsed = Url::parse(GetParam().input);
    ASSERT_TRUE(parsed.has_value()) << GetParam().input << ": " << parsed.error().message();
    EXPECT_EQ(parsed->href(), GetParam().href) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Standard, ParsesTo,
    ::testing::Values(
        HrefCase{"HTTPS://Example.COM", "https://example.com/"},
        HrefCase{"  https://example.com/  ", "https://example.com/"},
        HrefCase{"https://exa\tmple.com/a\nb", "https://example.com/ab"},
        HrefCase{"https://example.com:443/", "https://example.com/"},
        HrefCase{"http://example.com:80", "http://example.com/"},
        HrefCase{"https://example.com:8443", "https://example.com:8443/"},
        HrefCase{"https://example.com:0443", "https://example.com/"},
        HrefCase{"http://example.com:", "http://example.com/"},
        HrefCase{"ws://h:80/", "ws://h/"},
        HrefCase{"wss://h:443/", "wss://h/"},
        HrefCase{"ftp://h:21/", "ftp://h/"},
        HrefCase{"ftp://h", "ftp://h/"},
        HrefCase{"https://user:pass@h/", "https://user:pass@h/"},
        HrefCase{"https://:pass@h/", "https://:pass@h/"},
        HrefCase{"https://user:@h/", "https://user@h/"},
        HrefCase{"https://a@b@h/", "https://a%40b@h/"},
        HrefCase{"https:example.com", "https://example.com/"},
        HrefCase{"https:////example.com///", "https://example.com///"},
        HrefCase{"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        HrefCase{"https://h/a/./b/../c", "https://h/a/c"},
        HrefCase{"https://h/a/%2e%2E/c", "https://h/c"},
        HrefCase{"https://h/..", "https://h/"},
        HrefCase{"https://h/a b", "https://h/a%20b"},
        HrefCase{"https://h/\xC3\xA9", "https://h/%C3%A9"},
        HrefCase{"https://h/{}`^", "https://h/%7B%7D%60%5E"},
        HrefCase{"https://h/?", "https://h/?"},
        HrefCase{"https://h/#", "https://h/#"},
        HrefCase{"https://h/?a b'", "https://h/?a%20b%27"},
        HrefCase{"foo://h/?a b'", "foo://h/?a%20b'"},
        HrefCase{"https://h/#a b`", "https://h/#a%20b%60"},
        HrefCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        HrefCase{"http://0x7f.1/", "http://127.0.0.1/"},
        HrefCase{"http://2130706433/", "http://127.0.0.1/"},
        HrefCase{"http://0177.0.0.1/", "http://127.0.0.1/"},
        HrefCase{"http://127.1/", "http://127.0.0.1/"},
        HrefCase{"http://1.2.3.4./", "http://1.2.3.4/"},
        HrefCase{"http://0x/", "http://0.0.0.0/"},
        HrefCase{"http://[::1]:8080", "http://[::1]:8080/"},
        HrefCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        HrefCase{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        HrefCase{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        HrefCase{"http://[1:0::]/", "http://[1::]/"},
        HrefCase{"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
        HrefCase{"https://B\xC3\x9C" "CHER.example/", "https://xn--bcher-kva.example/"},
        HrefCase{"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
        HrefCase{"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},
        // Symbols and emoji are valid in host names by the URL Standard (no IDNA2008
        // disallowed list), and its hyphen and length checks are off for international
        // labels just as for ASCII ones.
        HrefCase{"https://\xE2\x98\x83.example", "https://xn--n3h.example/"},
        HrefCase{"ftp://%e2%98%83", "ftp://xn--n3h/"},
        HrefCase{"https://\xF0\x9F\x98\x80.example/", "https://xn--e28h.example/"},
        HrefCase{"https://ab--c.\xC3\x9F/", "https://ab--c.xn--zca/"},
        HrefCase{"https://-x.xn--zca/", "https://-x.xn--zca/"},
        HrefCase{"https://x-.\xC3\x9F/", "https://x-.xn--zca/"},
        HrefCase{"https://x01234567890123456789012345678901234567890123456789012345678901x.xn--zca/",
                 "https://x01234567890123456789012345678901234567890123456789012345678901x.xn--zca/"},
        // Right-to-left labels: the Bidi rule holds from the first such label on.
        HrefCase{"https://1.\xD9\x8A/", "https://1.xn--mhb/"},
        HrefCase{"https://\xD9\x8A./", "https://xn--mhb./"},
        // A zero-width non-joiner where the joiner rules allow it.
        HrefCase{"https://\xD9\x86\xD8\xA7\xD9\x85\xD9\x87\xE2\x80\x8C\xD8\xA7\xDB\x8C/",
                 "https://xn--mgba3gch31f060k/"},
        // Spaces that end an opaque path before its query or fragment are dropped.
        HrefCase{"non-special:opaque  ?hi", "non-special:opaque?hi"},
        HrefCase{"non-special:opaque  #hi", "non-special:opaque#hi"},
        HrefCase{"non-special:opaque  x?hi", "non-special:opaque  x?hi"},
        HrefCase{"https://%65xample.com/", "https://example.com/"},
        HrefCase{"https://ex_am~ple.com/", "https://ex_am~ple.com/"},
        HrefCase{"https://a..b/", "https://a..b/"},
        HrefCase{"kestrafin:", "kestrafin:"},
        HrefCase{"KESTRAFIN://plugin/x/y?a=1#f", "kestrafin://plugin/x/y?a=1#f"},
        HrefCase{"kestrafin://Provider/add?x", "kestrafin://Provider/add?x"},
        HrefCase{"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        HrefCase{"foo:/a/../b", "foo:/b"},
        HrefCase{"foo://", "foo://"},
        HrefCase{"data:text/plain,a b", "data:text/plain,a b"},
        HrefCase{"about:blank", "about:blank"},
        HrefCase{"blob:https://h/uuid", "blob:https://h/uuid"},
        HrefCase{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        HrefCase{"file:///home/u/a.txt", "file:///home/u/a.txt"},
        HrefCase{"file://localhost/x", "file:///x"},
        HrefCase{"file:c:\\x", "file:///c:/x"},
        HrefCase{"file://host/share", "file://host/share"}));

// Both the kind and the message are compared, so changing the wording of an error breaks these
// rows even when the kind stays the same.
struct ErrorCase {
    const char* input;
    ParseError::Kind kind;
    const char* message;
};

// A separate fixture from ParsesTo because its parameter type differs; it carries no state of its
// own.
class Refuses : public ::testing::TestWithParam<ErrorCase> {};

// The reverse of the Href test: a value here is the failure, and only then is href() evaluated to
// show what the parser accepted. The error is read after the ASSERT has made sure there is one.
TEST_P(Refuses, WithText) {
    auto parsed = Url::parse(GetParam().input);
    ASSERT_FALSE(parsed.has_value()) << GetParam().input << " -> " << parsed->href();
    EXPECT_EQ(parsed.error().kind(), GetParam().kind) << GetParam().input;
    EXPECT_EQ(parsed.error().message(), GetParam().message) << GetParam().input;
}

using K = ParseError::Kind;
// The numeric rows sit just past a limit or break a digit rule: 65536 is one more than a 16-bit
// port can hold, 4294967296 is 2^32 and so one past the last IPv4 address, and 09 starts as octal
// but 9 is no octal digit. "foo.0x" fails as IPv4 since a numeric last label makes the whole host
// an address. Host text is percent-decoded before its characters are checked, so "a%20b" is
// refused like "a b", and "a%25b" for the "%" it decodes to. The port limit holds for non-special
// schemes too, as the foo row shows.
INSTANTIATE_TEST_SUITE_P(
    Standard, Refuses,
    ::testing::Values(
        ErrorCase{"example.com", K::relative_url_without_base, "relative URL without a base"},
        ErrorCase{"", K::relative_url_without_base, "relative URL without a base"},
        ErrorCase{"/a", K::relative_url_without_base, "relative URL without a base"},
        ErrorCase{"https://", K::empty_host, "empty host"},
        ErrorCase{"https:", K::empty_host, "empty host"},
        ErrorCase{"https://user@/", K::empty_host, "empty host"},
        ErrorCase{"https://:443/", K::empty_host, "empty host"},
        ErrorCase{"https://h:65536/", K::invalid_port, "invalid port number"},
        ErrorCase{"https://h:8a/", K::invalid_port, "invalid port number"},
        ErrorCase{"foo://h:99999999/", K::invalid_port, "invalid port number"},
        ErrorCase{"http://256.0.0.1/", K::invalid_ipv4_address, "invalid IPv4 address"},
        ErrorCase{"http://1.2.3.4.5/", K::invalid_ipv4_address, "invalid IPv4 address"},
        ErrorCase{"http://4294967296/", K::invalid_ipv4_address, "invalid IPv4 address"},
        ErrorCase{"http://1.2.3.09/", K::invalid_ipv4_address, "invalid IPv4 address"},
        ErrorCase{"http://foo.0x/", K::invalid_ipv4_address, "invalid IPv4 address"},
        ErrorCase{"http://[::1/", K::invalid_ipv6_address, "invalid IPv6 address"},
        ErrorCase{"http://[1:2:3:4:5:6:7:8:9]/", K::invalid_ipv6_address, "invalid IPv6 address"},
        ErrorCase{"http://[1::2::3]/", K::invalid_ipv6_address, "invalid IPv6 address"},
        ErrorCase{"http://[::1.2.3.256]/", K::invalid_ipv6_address, "invalid IPv6 address"},
        ErrorCase{"http://[g::]/", K::invalid_ipv6_address, "invalid IPv6 address"},
        ErrorCase{"https://a b/", K::invalid_domain_character, "invalid domain character"},
        ErrorCase{"https://a%20b/", K::invalid_domain_character, "invalid domain character"},
        ErrorCase{"https://a<b/", K::invalid_domain_character, "invalid domain character"},
        ErrorCase{"https://a^b/", K::invalid_domain_character, "invalid domain character"},
        ErrorCase{"https://a%25b/", K::invalid_domain_character, "invalid domain character"},
        ErrorCase{"foo://a b/", K::invalid_domain_character, "invalid domain character"},
        ErrorCase{"https://xn--a.example/", K::invalid_international_domain_name,
                  "invalid international domain name"},
        ErrorCase{"https://\xC2\xAD/", K::invalid_international_domain_name, "invalid international domain name"},
        ErrorCase{"https://\xD9\x8A.1/", K::invalid_international_domain_name, "invalid international domain name"},
        ErrorCase{"https://\xD9\x8A" "a/", K::invalid_international_domain_name, "invalid international domain name"},
        ErrorCase{"https://a\xE2\x80\x8C" "b/", K::invalid_international_domain_name,
                  "invalid international domain name"}));

// Accessors return the normalised parts, not the input text: the host is in lower case here
// although the input has "Example.com".
TEST(Url, AccessorsOfASpecialUrl) {
    auto u = Url::parse("https://us%3Aer:pa@Example.com:8443/a/b?q=1#frag");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_TRUE(u->is_special());
    // The escaped colon does not split the user name from the password, and it comes back still
    // escaped. A caller that needs the plain name has to decode it.
    EXPECT_EQ(u->username(), "us%3Aer");
    EXPECT_EQ(u->password(), "pa");
    EXPECT_EQ(u->host(), "example.com");
    EXPECT_EQ(u->host_kind(), HostKind::domain);
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->port_or_known_default(), 8443);
    EXPECT_EQ(u->path(), "/a/b");
    // The leading slash separates and makes no empty first segment, so "/a/b" has two segments,
    // not three.
    EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(u->query(), "q=1");
    EXPECT_EQ(u->fragment(), "frag");
    EXPECT_EQ(u->origin(), "https://example.com:8443");
}

TEST(Url, DefaultPortIsNotExplicit) {
    auto u = Url::parse("https://h:443");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->port(), std::nullopt);
    EXPECT_EQ(u->port_or_known_default(), 443);
    EXPECT_EQ(u->origin(), "https://h");
    EXPECT_EQ(u->path(), "/");
    EXPECT_EQ(u->query(), std::nullopt);
    EXPECT_EQ(u->fragment(), std::nullopt);
}

TEST(Url, HostKindsAndAddresses) {
    // The whole address is given as one hex number. ipv4() returns it with the first octet in the
    // highest byte, so 0x7f000001 is 127.0.0.1.
    auto v4 = Url::parse("http://0x7f000001/");
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->host_kind(), HostKind::ipv4);
    EXPECT_EQ(v4->ipv4(), 0x7f000001u);
    EXPECT_EQ(v4->ipv6(), std::nullopt);

    auto v6 = Url::parse("http://[::1]/");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->host_kind(), HostKind::ipv6);
    // host() keeps the square brackets, ready for use in a URL, while ipv6() gives the address as
    // eight 16-bit pieces in reading order.
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->ipv6(), (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));

    // With a non-special scheme the host is not treated as a domain: "Plugin" keeps its capital,
    // there is no default port to fall back on, and the origin is the text "null". Code that
    // compares such hosts must therefore mind the case.
    auto opaque = Url::parse("kestrafin://Plugin/x");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(opaque->host_kind(), HostKind::opaque);
    EXPECT_EQ(opaque->host(), "Plugin");
    EXPECT_FALSE(opaque->is_special());
    EXPECT_EQ(opaque->port_or_known_default(), std::nullopt);
    EXPECT_EQ(opaque->origin(), "null");

    auto empty = Url::parse("file:///x");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->host_kind(), HostKind::empty);
    EXPECT_EQ(empty->host(), "");

    // Nothing follows the colon, not even a slash, so the path is opaque and empty.
    auto none = Url::parse("kestrafin:");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->host_kind(), HostKind::none);
    EXPECT_EQ(none->host(), std::nullopt);
    EXPECT_TRUE(none->has_opaque_path());
    EXPECT_EQ(none->path(), "");
    EXPECT_EQ(none->scheme(), "kestrafin");
}

TEST(Url, SchemeOfAnOtherwiseValidUrlIsReadable) {
    auto u = Url::parse("ftp://h");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme(), "ftp");
    EXPECT_EQ(u->host(), "h");
}

// A blob URL takes its origin from the URL inside its path: the https one gives its scheme, host
// and port, while the inner foo URL gives "null" as any foo URL would. A file URL also has the
// origin "null".
TEST(Url, OriginOfBlobUrls) {
    EXPECT_EQ(Url::parse("blob:https://h:8443/uuid")->origin(), "https://h:8443");
    EXPECT_EQ(Url::parse("blob:foo://h/uuid")->origin(), "null");
    EXPECT_EQ(Url::parse("file:///x")->origin(), "null");
}

TEST(Url, RelativeToABase) {
    auto base = Url::parse("https://h/a/b/c?q#f");
    ASSERT_TRUE(base.has_value());
    struct Case {
        const char* input;
        const char* href;
    } cases[] = {
        {"d", "https://h/a/b/d"},
        {"../d", "https://h/a/d"},
        {"/d", "https://h/d"},
        {"//other/x", "https://other/x"},
        {"?n", "https://h/a/b/c?n"},
        {"#g", "https://h/a/b/c?q#g"},
        {"", "https://h/a/b/c?q"},
        {"http://x/", "http://x/"},
        {"https:d", "https://h/a/b/d"},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.input, *base);
        ASSERT_TRUE(u.has_value()) << c.input;
        EXPECT_EQ(u->href(), c.href) << c.input;
    }
    // A base with an opaque path has no segments to resolve against, so "y" is refused. A lone
    // fragment is still accepted, since it leaves the path as it is.
    auto opaque = Url::parse("mailto:x");
    ASSERT_TRUE(opaque.has_value());
    auto refused = Url::parse("y", *opaque);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "relative URL with a cannot-be-a-base base");
    EXPECT_EQ(Url::parse("#z", *opaque)->href(), "mailto:x#z");
}

} // namespace
