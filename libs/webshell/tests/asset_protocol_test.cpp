// Request-to-asset rules of the local asset scheme over a small in-memory table: the key
// rules, the fallbacks, content types and which responses carry the page policy.
#include "webshell/asset_protocol.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using webshell::AssetEntry;
using webshell::CspHash;
using webshell::CspHashKind;
using webshell::PageCspHashes;

// Tests how a request URL becomes an asset: path decoding, key lookup with its fallbacks,
// decompression, content type and page policy. compress() produces the stored bytes, Table lays
// them out as the provider expects, and serve() runs a URL through one provider and one policy
// shared by the tests that use it. The provider tests at the end build their own entries, to
// control the stored bytes exactly.
std::string compress(const std::string& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
    std::string out(size, '\0');
    // `size` goes in as the capacity of `out` and comes back as the number of bytes written, hence
    // the resize that follows.
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// A table built at run time from (path, content) pairs, sorted as the generator sorts it.
struct Table {
    // A deque because the entries point into these strings. push_back on a deque leaves existing
    // elements in place, while a growing vector would move them, and short strings keep their
    // bytes inside the object.
    std::deque<std::string> stored;
    std::vector<AssetEntry> entries;
    // Hashes meant for every HTML page, whether or not it is listed in `pages`.
    std::vector<CspHash> shared{{CspHashKind::script, "'sha256-shared1'"}, {CspHashKind::script, "'sha256-shared2'"}};
    std::vector<CspHash> visual{{CspHashKind::script, "'sha256-visual'"}};
    std::vector<PageCspHashes> pages;

    explicit Table(std::vector<std::pair<std::string_view, std::string>> files) {
        // Sorting comes before the loop so that `entries` is filled in path order.
        std::sort(files.begin(), files.end());
        for (auto& [path, content] : files) {
            stored.push_back(compress(content));
            entries.push_back({path, reinterpret_cast<const unsigned char*>(stored.back().data()), stored.back().size()});
        }
        // The index has an entry with no hashes of its own, so its policy should show the shared
        // ones alone.
        pages = {{"/__kf/visual.html", visual}, {"/index.html", {}}};
    }
    webshell::AssetTables tables() const { return {entries, shared, pages}; }
};

const Table& table() {
    // Built once on first use and kept until exit, so the pointers in its entries stay valid for
    // the static provider in serve(). The binary files give their length explicitly, because a
    // plain C string would end at the first zero byte: the font is 6 bytes, not 4.
    static const Table t(std::vector<std::pair<std::string_view, std::string>>{
        {"/index.html", "<!DOCTYPE html><title>index</title>"},
        {"/boot/theme.js", "theme()"},
        {"/boot/gate.js", "gate()"},
        {"/docs.html", "<p>docs</p>"},
        {"/guide/index.html", "<p>guide</p>"},
        {"/__kf/visual.html", "<p>visual</p>"},
        {"/assets/surfaces-AbCd_12-.css", "body{}"},
        {"/assets/Font-Xy12Zw34.woff2", std::string("wOF2\0\0", 6)},
        {"/web-bundle.json", "{}\n"},
        {"/favicon.png", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"/a b.txt", "space"},
    });
    return t;
}

webshell::CspDirectives policy() {
    webshell::CspDirectives d;
    d.emplace("default-src", webshell::CspSources::inline_form("'self'"));
    d.emplace("script-src", webshell::CspSources::inline_form("'self'"));
    d.emplace("style-src", webshell::CspSources::inline_form("'self' 'unsafe-inline'"));
    return d;
}

// An empty result means that no asset answers, not even the index. With this table the index
// exists, so unknown paths still get a page.
std::optional<webshell::ServedAsset> serve(std::string_view url) {
    static const webshell::AssetProvider provider(table().tables());
    static const auto csp = policy();
    return webshell::serve_asset(provider, &csp, url);
}

TEST(AssetProtocol, RequestsResolveToTheirKeys) {
    struct Case {
        std::string_view url;
        std::string_view key;
    };
    // The cases cover each step of the lookup. Query and fragment are cut, one trailing slash is
    // dropped and escapes are decoded, so `boot%2Ftheme.js` finds the nested file. A path without
    // an exact match is tried with `.html` (`/docs`), then with `/index.html` (`/guide`), and at
    // last falls back to the root index. That last step also takes a missing script and bytes that
    // are not valid UTF-8.
    const std::vector<Case> cases{
        {"kf://localhost", "/index.html"},
        {"kf://localhost/", "/index.html"},
        {"kf://localhost/index.html", "/index.html"},
        {"kf://localhost/index.html?surface=menubar", "/index.html"},
        {"kf://localhost/index.html#top", "/index.html"},
        {"kf://localhost/boot/theme.js", "/boot/theme.js"},
        {"kf://localhost/boot/theme.js/", "/boot/theme.js"},
        {"kf://localhost/boot%2Ftheme.js", "/boot/theme.js"},
        {"kf://localhost/boot%2ftheme.js?x=1", "/boot/theme.js"},
        {"kf://localhost/a%20b.txt", "/a b.txt"},
        {"kf://localhost/docs", "/docs.html"},
        {"kf://localhost/guide", "/guide/index.html"},
        {"kf://localhost/guide/", "/guide/index.html"},
        {"kf://localhost/settings", "/index.html"},
        {"kf://localhost/settings/deep/route?q=1", "/index.html"},
        {"kf://localhost/assets/missing-ABCDEFGH.js", "/index.html"},
        {"kf://localhost/%FF%FE", "/index.html"},
    };
    for (const auto& c : cases) {
        auto served = serve(c.url);
        // Has to stop the test on failure, since the next line dereferences the result.
        ASSERT_TRUE(served) << c.url;
        EXPECT_EQ(served->key, c.key) << c.url;
    }
}

TEST(AssetProtocol, KeyRulesDecodeAndTrim) {
    // An empty path and a bare slash both name the index; the result has no leading slash, which
    // asset_key adds later.
    EXPECT_EQ(webshell::decoded_request_path(""), "index.html");
    EXPECT_EQ(webshell::decoded_request_path("/"), "index.html");
    EXPECT_EQ(webshell::decoded_request_path("/a/"), "a");
    // One trailing slash is removed, not all of them.
    EXPECT_EQ(webshell::decoded_request_path("/a//"), "a/");
    EXPECT_EQ(webshell::decoded_request_path("/%41%2F%42"), "A/B");
    // An escape without two hex digits is kept as it was written.
    EXPECT_EQ(webshell::decoded_request_path("/%zz"), "%zz");
    // Three escaped bytes are decoded together into one UTF-8 character, whereas the lone 0xFF in
    // the next case can't be valid UTF-8 and becomes U+FFFD.
    EXPECT_EQ(webshell::decoded_request_path("/%E2%82%AC"), "\u20ac");
    EXPECT_EQ(webshell::decoded_request_path("/x%FFy"), "x\ufffdy");
    EXPECT_EQ(webshell::request_path("kf://localhost/a/b?c#d"), "/a/b");
    // A URL with no path gives an empty string even when a query or fragment follows the host.
    EXPECT_EQ(webshell::request_path("kf://localhost?x"), "");
    EXPECT_EQ(webshell::request_path("kf://localhost#x"), "");
}

// Keys in the table start with a slash. asset_key adds one where it is missing and changes nothing
// else, while get() compares exactly: a missing slash or a capital letter finds nothing.
TEST(AssetProtocol, AssetKeyAddsTheLeadingSlashOnly) {
    EXPECT_EQ(webshell::asset_key("boot/gate.js"), "/boot/gate.js");
    EXPECT_EQ(webshell::asset_key("/boot/gate.js"), "/boot/gate.js");
    EXPECT_EQ(webshell::asset_key(""), "/");
    webshell::AssetProvider provider(table().tables());
    EXPECT_TRUE(provider.get(webshell::asset_key("boot/gate.js")));
    EXPECT_FALSE(provider.get("boot/gate.js"));
    EXPECT_FALSE(provider.get("/Boot/gate.js"));
}

TEST(AssetProtocol, ContentTypesFollowTheExtension) {
    struct Case {
        std::string_view url;
        std::string_view type;
    };
    const std::vector<Case> cases{
        {"kf://localhost/boot/theme.js", "text/javascript"},
        {"kf://localhost/assets/surfaces-AbCd_12-.css", "text/css"},
        {"kf://localhost/assets/Font-Xy12Zw34.woff2", "font/woff2"},
        {"kf://localhost/web-bundle.json", "application/json"},
        {"kf://localhost/favicon.png", "image/png"},
        {"kf://localhost/", "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(serve(c.url)->content_type, c.type) << c.url;
}

TEST(AssetProtocol, OnlyHtmlPagesCarryThePolicyOfTheServedPage) {
    // `/settings` falls back to the index, so the policy has to be that of the page served, not of
    // the path requested.
    auto index = serve("kf://localhost/settings");
    ASSERT_TRUE(index && index->csp);
    // The shared hashes follow the configured `'self'` in table order.
    EXPECT_NE(index->csp->find("script-src 'self' 'sha256-shared1' 'sha256-shared2'"), std::string::npos) << *index->csp;
    // A hash belonging to one page must not widen the policy of another.
    EXPECT_EQ(index->csp->find("'sha256-visual'"), std::string::npos);

    auto visual = serve("kf://localhost/__kf/visual.html");
    ASSERT_TRUE(visual && visual->csp);
    // The page's own hash comes after the shared ones.
    EXPECT_NE(visual->csp->find("script-src 'self' 'sha256-shared1' 'sha256-shared2' 'sha256-visual'"),
              std::string::npos);

    // A page that is not a key of the page list still receives the shared hashes.
    auto docs = serve("kf://localhost/docs");
    ASSERT_TRUE(docs && docs->csp);
    EXPECT_NE(docs->csp->find("'sha256-shared2'"), std::string::npos);

    // Scripts, styles, images and JSON get no policy even though one was passed in.
    for (auto url : {"kf://localhost/boot/theme.js", "kf://localhost/assets/surfaces-AbCd_12-.css",
                     "kf://localhost/favicon.png", "kf://localhost/web-bundle.json"})
        EXPECT_FALSE(serve(url)->csp) << url;
}

// The fallback is an ordinary lookup of `/index.html`, so a table without that key leaves unknown
// paths unanswered while exact matches still work. The null policy shows that serving works
// without one.
TEST(AssetProtocol, WithoutAnIndexNothingAnswers) {
    Table t(std::vector<std::pair<std::string_view, std::string>>{{"/a.js", "a"}});
    webshell::AssetProvider provider(t.tables());
    EXPECT_FALSE(webshell::serve_asset(provider, nullptr, "kf://localhost/missing"));
    auto a = webshell::serve_asset(provider, nullptr, "kf://localhost/a.js");
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a->body.begin(), a->body.end()), "a");
}

TEST(AssetProvider, BytesThatDoNotDecompressGiveNothing) {
    const std::string good = compress("hello world, hello world");
    // Half a stream begins correctly but never reaches its end, so get() must not return the part
    // it could decode.
    const std::string truncated = good.substr(0, good.size() / 2);
    // The stream itself is complete here; the one byte left over is enough to refuse it.
    const std::string trailing = good + "x";
    const std::string garbage = "\xff\xff\xff\xff garbage";
    // Written in path order by hand, as Table is not used here.
    std::vector<AssetEntry> entries{
        {"/garbage", reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size()},
        {"/good", reinterpret_cast<const unsigned char*>(good.data()), good.size()},
        {"/trailing", reinterpret_cast<const unsigned char*>(trailing.data()), trailing.size()},
        {"/truncated", reinterpret_cast<const unsigned char*>(truncated.data()), truncated.size()},
    };
    webshell::AssetProvider provider(webshell::AssetTables{entries, {}, {}});
    auto ok = provider.get("/good");
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(ok->begin(), ok->end()), "hello world, hello world");
    EXPECT_FALSE(provider.get("/garbage"));
    EXPECT_FALSE(provider.get("/truncated"));
    EXPECT_FALSE(provider.get("/trailing"));
    EXPECT_FALSE(provider.get("/missing"));
    // iter() covers all four stored entries, including the three whose bytes get() refuses.
    EXPECT_EQ(provider.iter().size(), 4u);
}

TEST(AssetProvider, DecompressesFilesLargerThanTheirStoredSize) {
    // One repeated letter shrinks to a tiny fraction of 200000 bytes, so the output size can't be
    // guessed from the stored size and decompression has to continue until the stream ends.
    std::string big(200000, 'k');
    const std::string stored = compress(big);
    std::vector<AssetEntry> entries{{"/big", reinterpret_cast<const unsigned char*>(stored.data()), stored.size()}};
    webshell::AssetProvider provider(webshell::AssetTables{entries, {}, {}});
    auto got = provider.get("/big");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), big.size());
}

} // namespace
