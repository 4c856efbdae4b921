// Deep-link grammar: the refusal of every check in its order, the limits at their edges,
// and the plugin form with its segments and query.
#include "gw_protocol/deep_link.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

#include <array>

namespace gw_protocol::deep_link {
namespace {

using test_support::HasError;
using test_support::HasValue;

// Runs link texts through parse with one fixed scheme and checks which of three results comes
// back: a plugin link, a link to one of the program's own hosts, or a provider link; or else the
// exact refusal. A parameter table holds the refusals, while separate tests build links that sit
// right on a limit and then step one past it. parse_link supplies the scheme for all of them, and
// plugin_link goes on to unwrap the plugin form so that tests can look straight at its id,
// segments and query.
constexpr std::array<std::string_view, 1> k_schemes = {"kestrafin"};

std::expected<ParsedLink, core::Error> parse_link(std::string_view link) { return parse(link, k_schemes); }

// It returns a value, so the ASSERT macros, which need a void function, can't be used here. A
// refusal or another link form is recorded as a failure and an empty DeepLink comes back, so the
// calling test runs on and may report further mismatches that only follow from the first.
DeepLink plugin_link(std::string_view link) {
    auto parsed = parse_link(link);
    EXPECT_TRUE(parsed.has_value()) << link << ": " << (parsed ? "" : parsed.error().message);
    if (!parsed) return {};
    EXPECT_TRUE(std::holds_alternative<DeepLink>(*parsed)) << link;
    return std::holds_alternative<DeepLink>(*parsed) ? std::get<DeepLink>(*parsed) : DeepLink{};
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Both texts are owned strings because several rows build their link by concatenation, and parse
// takes only a view of it.
struct Refusal {
    std::string link;
    std::string message;
};

class DeepLinkRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(DeepLinkRefusal, RefusesWithItsMessage) {
    EXPECT_THAT(parse_link(GetParam().link), HasError(core::Error{GetParam().message}))
        << GetParam().link;
}

// A link with several faults pins the order of checks. The first row is 23 + 2026 = 2049 bytes and
// also has an overlong segment, yet the length is reported. Path pieces are split before they are
// decoded, so x%2Fy stays one segment and is refused for the slash inside it, while %2E%2E is
// caught as dots after decoding. The plugin id is not decoded, so a%2Eb is no id. Query keys are
// compared once decoded: a+b and a%20b are both "a b".
INSTANTIATE_TEST_SUITE_P(
    Grammar, DeepLinkRefusal,
    ::testing::Values(
        Refusal{"kestrafin://plugin/a.b/" + std::string(2048 - 23 + 1, 'x'), "the link is too long"},
        Refusal{"kestrafin://provider/add?name=" + std::string(65536, 'x'), "the link is too long"},
        Refusal{"kestrafin://plugin/a.b/x y", "the link has spaces or control characters"},
        Refusal{"kestrafin://plugin/a.b/x\ty", "the link has spaces or control characters"},
        Refusal{"kestrafin://plugin/a.b/x\ny", "the link has spaces or control characters"},
        Refusal{"kestrafin://plugin/a.b/x\xC2\xA0y", "the link has spaces or control characters"},
        Refusal{"kestrafin://plugin/a.b/x\xE3\x80\x80y", "the link has spaces or control characters"},
        Refusal{"kestrafin://plugin/a.b/x\xE2\x80\xA8y", "the link has spaces or control characters"},
        Refusal{"kestrafin://plugin/a.b/x\xC2\x85y", "the link has spaces or control characters"},
        Refusal{"kestrafin://plugin/a.b/x\x7Fy", "the link has spaces or control characters"},
        // The character check runs before the scheme is looked at.
        Refusal{"https://x y", "the link has spaces or control characters"},
        Refusal{"kestrafin:plugin/a.b", "not a link"},
        Refusal{"HTTPS://plugin/a.b", "https: is not this app's scheme"},
        Refusal{"://plugin/a.b", ": is not this app's scheme"},
        Refusal{"kestrafin://plugin/a.b?x=1#frag", "a link may not carry a fragment"},
        Refusal{"kestrafin://plugin/a.b#", "a link may not carry a fragment"},
        Refusal{"kestrafin://user@plugin/a.b", "a link may not carry userinfo or a port"},
        Refusal{"kestrafin://plugin:80/a.b", "a link may not carry userinfo or a port"},
        Refusal{"kestrafin://plugin", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin?a=b", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/ab/x", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/a.b.c/x", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/A.b", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/a.Bc", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/1a.b", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/a.-b", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/a_b.c", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/.b", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/" + std::string(40, 'a') + ".b", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/a." + std::string(64, 'b'), "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/a%2Eb", "no plugin id after /plugin/"},
        Refusal{"kestrafin://plugin/a.b/%zz", "a bad percent escape"},
        Refusal{"kestrafin://plugin/a.b/%4", "a bad percent escape"},
        Refusal{"kestrafin://plugin/a.b/x%", "a bad percent escape"},
        Refusal{"kestrafin://plugin/a.b/%C3%28", "not UTF-8 once decoded"},
        Refusal{"kestrafin://plugin/a.b/%FF", "not UTF-8 once decoded"},
        Refusal{"kestrafin://plugin/a.b/..", "an empty, dot or overlong path segment"},
        Refusal{"kestrafin://plugin/a.b/.", "an empty, dot or overlong path segment"},
        Refusal{"kestrafin://plugin/a.b/%2E%2E", "an empty, dot or overlong path segment"},
        Refusal{"kestrafin://plugin/a.b/%2e.", "an empty, dot or overlong path segment"},
        Refusal{"kestrafin://plugin/a.b/" + std::string(257, 'x'), "an empty, dot or overlong path segment"},
        Refusal{"kestrafin://plugin/a.b/x%2Fy", "a path segment with a slash or control character"},
        Refusal{"kestrafin://plugin/a.b/x%5Cy", "a path segment with a slash or control character"},
        Refusal{"kestrafin://plugin/a.b/x%00y", "a path segment with a slash or control character"},
        Refusal{"kestrafin://plugin/a.b/x%C2%9Fy", "a path segment with a slash or control character"},
        Refusal{"kestrafin://plugin/a.b" + repeat("/s", 33), "too many path segments"},
        Refusal{"kestrafin://plugin/a.b?a=1&", "a bad query parameter"},
        Refusal{"kestrafin://plugin/a.b?&a=1", "a bad query parameter"},
        Refusal{"kestrafin://plugin/a.b?=1", "a bad query parameter"},
        Refusal{"kestrafin://plugin/a.b?a=%01", "a bad query parameter"},
        Refusal{"kestrafin://plugin/a.b?%7F=1", "a bad query parameter"},
        Refusal{"kestrafin://plugin/a.b?a=%zz", "a bad percent escape"},
        Refusal{"kestrafin://plugin/a.b?a=%FF", "not UTF-8 once decoded"},
        Refusal{"kestrafin://plugin/a.b?a=1&a=2", "a query key appears twice"},
        Refusal{"kestrafin://plugin/a.b?a+b=1&a%20b=2", "a query key appears twice"},
        Refusal{"kestrafin://provider/remove?name=x", "unknown provider action"}));

TEST(DeepLinkLength, PluginLinkOfExactlyTheLimitPasses) {
    std::string prefix = "kestrafin://plugin/a.b/";
    // The filler is cut into segments of 100 because a single one may not pass 256 bytes. With a
    // limit of 2048, the 23-byte prefix takes 20 rounds of 101 bytes to reach 2043, and a last
    // segment of 5 fills the rest. That makes 21 segments, below the cap of 32, so that length
    // alone decides the outcome.
    std::string link = prefix;
    while (link.size() + 101 <= k_max_link_bytes) link += std::string(100, 'x') + "/";
    link += std::string(k_max_link_bytes - link.size(), 'y');
    ASSERT_EQ(link.size(), k_max_link_bytes);
    EXPECT_THAT(parse_link(link), HasValue());
    EXPECT_THAT(parse_link(link + "y"), HasError(core::Error{"the link is too long"}));
}

TEST(DeepLinkLength, ProviderHostInAnyCaseGetsTheLargerLimit) {
    std::string base = "kestrafin://PROVIDER/add?preset=openai&name=";
    // The filler length is worked out from the base, so the link lands exactly on the limit and
    // the extra "n" below is the first byte over it.
    std::string link = base + std::string(k_max_provider_link_bytes - base.size(), 'n');
    ASSERT_EQ(link.size(), k_max_provider_link_bytes);
    EXPECT_THAT(parse_link(link), HasValue());
    EXPECT_THAT(parse_link(link + "n"), HasError(core::Error{"the link is too long"}));
    // Only the host "provider" counts, not a host that merely starts with it.
    std::string other = "kestrafin://provider?name=" + std::string(3000, 'n');
    // This link is 26 + 3000 = 3026 bytes. With no slash after the host it doesn't get the larger
    // limit, although a short link of the same shape gets as far as the provider action check, as
    // the provider test shows.
    EXPECT_THAT(parse_link(other), HasError(core::Error{"the link is too long"}));
}

TEST(DeepLinkPlugin, ReadsIdSegmentsAndQuery) {
    // Scheme and host match in any case. In the query a plus is a space and %2B a real plus, so
    // z+w=a+b%2Bc reads as "z w" = "a b+c". A key with no equals sign, like y, gives the same
    // empty value as e= does.
    auto link = plugin_link("KESTRAFIN://Plugin/acme.notes/open/a%20b/%E2%9C%93?x=1&y&z+w=a+b%2Bc&e=");
    EXPECT_EQ(link.plugin_id, "acme.notes");
    EXPECT_EQ(link.segments, (std::vector<std::string>{"open", "a b", "\xE2\x9C\x93"}));
    EXPECT_EQ(link.query, (std::map<std::string, std::string>{{"e", ""}, {"x", "1"}, {"y", ""}, {"z w", "a b+c"}}));
    // The path is joined from the decoded segments. Because a decoded slash is refused inside a
    // segment, each slash in this text is a real boundary.
    EXPECT_EQ(link.path_string(), "open/a b/\xE2\x9C\x93");
}

TEST(DeepLinkPlugin, SkipsEmptyPathPieces) {
    // The doubled and trailing slashes leave empty pieces around "a", and these are dropped rather
    // than refused. The query is stricter: a lone "?" is fine, but a stray "&" is refused in the
    // table above.
    auto link = plugin_link("kestrafin://plugin/a.b//a//");
    EXPECT_EQ(link.segments, (std::vector<std::string>{"a"}));
    EXPECT_EQ(link.path_string(), "a");
    auto bare = plugin_link("kestrafin://plugin/a.b");
    EXPECT_TRUE(bare.segments.empty());
    EXPECT_EQ(bare.path_string(), "");
    EXPECT_TRUE(bare.query.empty());
    EXPECT_TRUE(plugin_link("kestrafin://plugin/a.b?").query.empty());
}

TEST(DeepLinkPlugin, AcceptsLongestIdAndSegment) {
    // The id's two parts may be 39 and 63 characters long; the refusal table holds 40 and 64, and
    // likewise 257 for the segment.
    std::string id = std::string(39, 'p') + "." + std::string(63, 'n');
    auto link = plugin_link("kestrafin://plugin/" + id + "/" + std::string(256, 's'));
    EXPECT_EQ(link.plugin_id, id);
    EXPECT_EQ(link.segments.at(0).size(), 256u);
    // A hyphen may stand anywhere in a part but first, even at its end.
    EXPECT_EQ(plugin_link("kestrafin://plugin/a-1.b-2-").plugin_id, "a-1.b-2-");
}

TEST(DeepLinkPlugin, AcceptsThirtyTwoSegmentsAndParameters) {
    std::string query;
    // The separator goes before every key but the first, because a leading "&" would be refused.
    // The number makes each key different, since a repeated one would fail before the count could
    // matter. Keys run from k0 to k31, so k32 below is the 33rd.
    for (int i = 0; i < 32; ++i) query += (i ? "&k" : "k") + std::to_string(i) + "=v";
    auto link = plugin_link("kestrafin://plugin/a.b" + repeat("/s", 32) + "?" + query);
    EXPECT_EQ(link.segments.size(), 32u);
    EXPECT_EQ(link.query.size(), 32u);
    EXPECT_THAT(parse_link("kestrafin://plugin/a.b?" + query + "&k32=v"),
                HasError(core::Error{"too many query parameters"}));
}

TEST(DeepLinkPlugin, AtSignAndColonAfterTheHostAreNoUserinfo) {
    // The refusals for user@plugin and plugin:80 look only at the host part, so the same
    // characters are plain text in a segment or a value.
    auto link = plugin_link("kestrafin://plugin/a.b/u@h:1?k=a@b:c");
    EXPECT_EQ(link.segments, (std::vector<std::string>{"u@h:1"}));
    EXPECT_EQ(link.query.at("k"), "a@b:c");
}

TEST(DeepLinkAppLink, OtherHostsAreTheProgramsOwnInLowerCase) {
    // An empty host is accepted as well, and "plugins" shows that the plugin host must match as a
    // whole: a.b after it is not read as a plugin id.
    for (auto [link, host] : {std::pair{"kestrafin://Settings/x?y=1", "settings"},
                              std::pair{"kestrafin://SETTINGS", "settings"},
                              std::pair{"kestrafin://", ""},
                              std::pair{"kestrafin://?x", ""},
                              std::pair{"kestrafin://plugins/a.b", "plugins"}}) {
        auto parsed = parse_link(link);
        ASSERT_THAT(parsed, HasValue()) << link;
        ASSERT_TRUE(std::holds_alternative<AppLink>(*parsed)) << link;
        EXPECT_EQ(std::get<AppLink>(*parsed).host, host) << link;
    }
}

TEST(DeepLinkProvider, ProviderHostHandsOverToTheProviderForm) {
    auto parsed = parse_link("kestrafin://Provider/add?preset=openai");
    ASSERT_THAT(parsed, HasValue());
    ASSERT_TRUE(std::holds_alternative<ProviderAddLink>(*parsed));
    // The link names only a preset, so the provider form itself adds the id, taking its value from
    // the preset.
    EXPECT_EQ(std::get<ProviderAddLink>(*parsed).query,
              (std::map<std::string, std::string>{{"id", "openai"}, {"preset", "openai"}}));
    EXPECT_THAT(parse_link("kestrafin://provider?preset=openai"),
                HasError(core::Error{"unknown provider action"}));
}

TEST(PercentDecode, KeepsPlusAndDecodesEitherCase) {
    // Percent decoding alone leaves a plus as it is; turning it into a space belongs to reading
    // the query, not to this function.
    EXPECT_THAT(percent_decode("a+b%2b%2B%e2%9c%93"), HasValue(std::string("a+b++\xE2\x9C\x93")));
    EXPECT_THAT(percent_decode(""), HasValue(std::string()));
}

} // namespace
} // namespace gw_protocol::deep_link
