// Rendering of the per-page policy: which sources are appended where, "'self'" handling,
// nonces, and that the directive set and each directive's sources do not depend on the
// map's order.
#include "webshell/csp.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using webshell::CspDirectives;
using webshell::CspHash;
using webshell::CspHashKind;
using webshell::CspSources;

// Splits a rendered policy into directive -> sources text.
std::map<std::string, std::string> parse(const std::string& policy) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    // The last part moves `pos` to two past the end, which stops the loop. `<=` lets a trailing
    // separator show: in `a b; ` the second round starts at 5, the size of the text, and adds an
    // entry with an empty name that a size check would notice.
    while (pos <= policy.size()) {
        std::size_t end = policy.find("; ", pos);
        if (end == std::string::npos) end = policy.size();
        std::string part = policy.substr(pos, end - pos);
        auto space = part.find(' ');
        // Splits at the first space, so `script-src 'self' 'x'` gives `script-src` and `'self'
        // 'x'`. The emplace fails for a name already seen, which makes a repeated directive a test
        // failure.
        EXPECT_TRUE(out.emplace(part.substr(0, space), space == std::string::npos ? "" : part.substr(space + 1)).second);
        pos = end + 2;
    }
    return out;
}

// Counts 42, 43 and so on across the whole run. The tests using it have pages without placeholders
// and check no nonce value.
const webshell::NonceSource fixed_nonces = [] {
    static std::uint64_t n = 41;
    return ++n;
};

TEST(Csp, ScriptHashesGoToScriptSrcAndStyleStaysAsConfigured) {
    CspDirectives d;
    d.emplace("default-src", CspSources::inline_form("'self'"));
    d.emplace("script-src", CspSources::inline_form("'self'"));
    d.emplace("style-src", CspSources::inline_form("'self' 'unsafe-inline'"));
    std::vector<CspHash> hashes{{CspHashKind::script, "'sha256-a'"}, {CspHashKind::script, "'sha256-b'"}};
    std::string page = "<html></html>";
    auto policy = webshell::render_page_csp(d, hashes, page, fixed_nonces);
    auto m = parse(policy);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m["script-src"], "'self' 'sha256-a' 'sha256-b'");
    EXPECT_EQ(m["style-src"], "'self' 'unsafe-inline'");
    EXPECT_EQ(m["default-src"], "'self'");
    // The page is passed by reference because rendering may rewrite it; with no placeholders it
    // must come back unchanged.
    EXPECT_EQ(page, "<html></html>");
    // Separators belong between directives only: no empty directive in the middle, none at the
    // end.
    EXPECT_EQ(policy.find(";;"), std::string::npos);
    EXPECT_FALSE(policy.ends_with("; "));
}

TEST(Csp, SelfIsAddedOnceAheadOfTheFirstAppendedSource) {
    CspDirectives d;
    // This directive lacks `'self'`, so it is inserted after the configured source and before the
    // hash. The style directive below has it already and must not get a second one.
    d.emplace("script-src", CspSources::inline_form("https://cdn.example"));
    d.emplace("style-src", CspSources::list_form({"'self'", "'unsafe-inline'"}));
    std::vector<CspHash> hashes{{CspHashKind::script, "'sha256-a'"}, {CspHashKind::style, "'sha256-s'"}};
    std::string page;
    auto m = parse(webshell::render_page_csp(d, hashes, page, fixed_nonces));
    EXPECT_EQ(m["script-src"], "https://cdn.example 'self' 'sha256-a'");
    EXPECT_EQ(m["style-src"], "'self' 'unsafe-inline' 'sha256-s'");
}

TEST(Csp, MissingDirectiveIsCreatedOnlyWhenSomethingIsAppended) {
    CspDirectives d;
    d.emplace("default-src", CspSources::inline_form("'self'"));
    std::string page;
    // With no hashes and no placeholders nothing is appended, so the policy keeps its single
    // directive.
    auto none = parse(webshell::render_page_csp(d, {}, page, fixed_nonces));
    EXPECT_EQ(none.size(), 1u);
    std::vector<CspHash> hashes{{CspHashKind::script, "'sha256-a'"}};
    auto some = parse(webshell::render_page_csp(d, hashes, page, fixed_nonces));
    EXPECT_EQ(some["script-src"], "'self' 'sha256-a'");
    // The only hash is for scripts, so no style directive appears.
    EXPECT_FALSE(some.contains("style-src"));
}

TEST(Csp, NoncePlaceholdersAreReplacedAndListedBeforeHashes) {
    CspDirectives d;
    d.emplace("script-src", CspSources::inline_form("'self'"));
    std::string page = std::string("<script nonce=\"") + std::string(webshell::script_nonce_placeholder) +
                       "\"></script><style nonce=\"" + std::string(webshell::style_nonce_placeholder) + "\"></style>";
    std::vector<CspHash> hashes{{CspHashKind::script, "'sha256-a'"}};
    // Starts at 7 so that the order of use shows: the script nonce is drawn first and gets 7, the
    // style nonce gets 8. Each value must appear both in the policy and in the page.
    std::uint64_t next = 7;
    auto m = parse(webshell::render_page_csp(d, hashes, page, [&] { return next++; }));
    EXPECT_EQ(m["script-src"], "'self' 'nonce-7' 'sha256-a'");
    // The style directive was not configured; the nonce alone is enough to create it, with
    // `'self'` in front.
    EXPECT_EQ(m["style-src"], "'self' 'nonce-8'");
    EXPECT_EQ(page, "<script nonce=\"7\"></script><style nonce=\"8\"></style>");
}

TEST(Csp, SourcesContainMatchesWholeSourcesOnly) {
    auto s = CspSources::inline_form("'self' data:");
    EXPECT_TRUE(s.contains("'self'"));
    EXPECT_TRUE(s.contains("data:"));
    // Without its quotes `self` is only part of a source, as `data` is without its colon, so
    // neither may match.
    EXPECT_FALSE(s.contains("self"));
    EXPECT_FALSE(s.contains("data"));
}

} // namespace
