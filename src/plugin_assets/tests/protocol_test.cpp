// The "kf-plugin" handler as a function over a stored package: every outcome of a request
// (status, headers in order, body), the policies with and without a development server,
// and the view grants it serves under.
#include "plugin_assets/protocol.hpp"

#include "plugin_assets/host_pages.hpp"
#include "plugin_assets/serve.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;
using plugin_assets::PluginAssets;

// Set by hand and not computed from any file, so the tests rely on open() finding a package by the
// name of its digest directory. Both have the accepted shape, 64 lower-case hex digits.
const std::string k_digest(64, 'a');
const std::string k_other_digest(64, 'b');
// The value frame_ancestors() gives when there is no development server, as the FrameAncestors
// test checks.
const std::string k_ancestors = "kf://localhost";

std::string text_of(const webshell::Bytes& body) { return std::string(body.begin(), body.end()); }

// Content-Type first, then the response's headers, as the shell sends them.
std::vector<std::pair<std::string, std::string>> header_list(const webshell::SchemeResponse& r) {
    // The content type is a field of its own in the response, so it is put in front by hand.
    // Keeping a vector of pairs and not a map lets a comparison catch a wrong order or a repeated
    // header.
    std::vector<std::pair<std::string, std::string>> out{{"Content-Type", r.content_type}};
    for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
    return out;
}

std::string header(const webshell::SchemeResponse& r, const std::string& name) {
    // Returns the first header with exactly this spelling. An absent header gives an empty string,
    // which fails a comparison with any real value.
    for (const auto& h : r.headers)
        if (h.name == name) return h.value;
    return {};
}

// A package stored by hand as root/acme.view/1.0.0/<digest>, with the files the cases
// need, links and a directory among them, and a file outside the package.
class Handler : public ::testing::Test {
protected:
    // Files are laid down first, then the store is created over them and one view is opened, so
    // each test starts with a live grant in m_token. Failures use EXPECT because ASSERT returns
    // from the function, which a constructor does not allow. GoogleTest builds a new fixture for
    // each test, so a test may delete or revoke what it likes.
    Handler() {
        m_root = m_dir.path() / "plugins";
        m_pkg = m_root / "acme.view" / "1.0.0" / k_digest;
        for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
                 {"package.json", R"({"name":"acme-view"})"},
                 {"index.html", "<h1>index</h1>"},
                 {"main.js", "parent.postMessage('hi', '*');"},
                 {"style.css", "body{}"},
                 {"img.svg", "<svg/>"},
                 {"pic.png", "PNG"},
                 {"pic.JPEG", "JPG"},
                 {"data.json", "{}"},
                 {"a.gif", "GIF"},
                 {"font.woff", "WOFF"},
                 {"notes.txt", "text"},
                 {"noext", "x"},
                 {"trail.", "x"},
                 {"my file.html", "spaced"},
                 {"UPPER.HTML", "upper"},
                 {"sub/x.js", "sub js"},
                 {"sub/kestrafin-inventory.json", "{\"nested\":true}"},
                 {"kestrafin-inventory.json", "{\"inventory\":true}"}}) {
            fs::create_directories((m_pkg / name).parent_path());
            // The helper takes a path relative to the temporary directory, so the absolute one is
            // cut back, for instance to plugins/acme.view/1.0.0/<digest>/sub/x.js. Parent
            // directories are created first for the names that contain a slash.
            m_dir.write(fs::relative(m_pkg / name, m_dir.path()).string(), content);
        }
        // This link stays inside the package and points at a page that is served, yet link.html is
        // expected to answer 404: links are refused whatever their target.
        fs::create_symlink("index.html", m_pkg / "link.html");
        // A directory with a servable extension, so that the name alone passes and only the check
        // for a regular file can refuse it.
        fs::create_directories(m_pkg / "dir.html");
        m_dir.write("outside/secret.html", "secret");
        fs::create_directory_symlink(m_dir.path() / "outside", m_pkg / "escape");
        m_assets = std::make_shared<PluginAssets>(m_root);
        // No current.json has been written at this point, so the open succeeds by digest alone,
        // without an active version.
        auto token = m_assets->open("acme.view", k_digest);
        EXPECT_TRUE(token) << token.error();
        m_token = token.value_or("");
    }

    // Calls the handler directly with the fixture's store; no program or web view is involved.
    webshell::SchemeResponse get(const std::string& uri, const std::string& method = "GET") {
        return plugin_assets::answer(m_assets.get(), k_ancestors, method, uri);
    }
    // Appends rest as it stands, so a case that needs percent-encoding writes it out itself.
    std::string url(const std::string& rest) const { return "kf-plugin://localhost/" + m_token + "/" + rest; }

    // Declared first and therefore destroyed last: the store goes away before the directory it
    // reads from.
    test_support::TempDir m_dir;
    fs::path m_root, m_pkg;
    std::shared_ptr<PluginAssets> m_assets;
    std::string m_token;
};

TEST_F(Handler, AnswersEachRequestAsTheRulesSay) {
    // Changes a single letter of the valid token, for example 'c' to 'C' (99 - 97 + 65 = 67). The
    // 404 expected for it shows that tokens are compared with regard to case.
    std::string upper = m_token;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
    // Has the right length and alphabet but was never issued, so it can only be refused by the
    // lookup. The case with m_token.substr(1) covers the wrong length, 63 digits.
    const std::string never_granted(64, 'c');
    struct Case {
        std::string method, uri;
        int status;
        // Left empty for other statuses, where the loop expects the same plain-text type each
        // time.
        std::string content_type;  // for 200
        std::string body;          // exact
    };
    const std::string html = "text/html; charset=utf-8", js = "text/javascript; charset=utf-8";
    // The http form of the address is equal to the custom scheme, and query and fragment are
    // dropped. Escapes are decoded before the path is judged: %2F works as a slash, while a
    // backslash, a colon, invalid UTF-8 or ".." gives 404 even where the result would name a real
    // file. The inventory is hidden at the package root in either spelling but served from sub/.
    // The __kf segment ignores case, the host page's name after it does not. Extensions ignore
    // case too, and those without a known type are not served.
    const std::vector<Case> cases = {
        {"POST", url("index.html"), 405, "", "Method Not Allowed"},
        {"PUT", "kf-plugin://localhost/__kf/visual.html", 405, "", "Method Not Allowed"},
        {"GET", "kf-plugin://localhost/__kf/visual.html", 200, html, std::string(plugin_assets::host_pages::visual_html)},
        {"GET", "http://kf-plugin.localhost/__kf/visual.html?x=1", 200, html,
         std::string(plugin_assets::host_pages::visual_html)},
        {"GET", url("__kf/visual.html"), 404, "", "Not Found"},
        {"GET", "kf-plugin://localhost", 404, "", "Not Found"},
        {"GET", "kf-plugin://localhost/", 404, "", "Not Found"},
        {"GET", "kf-plugin://localhost/" + m_token, 404, "", "Not Found"},
        {"GET", "kf-plugin://localhost/" + m_token + "/", 404, "", "Not Found"},
        {"GET", "kf-plugin://localhost/" + upper + "/index.html", 404, "", "Not Found"},
        {"GET", "kf-plugin://localhost/" + m_token.substr(1) + "/index.html", 404, "", "Not Found"},
        {"GET", "kf-plugin://localhost/" + never_granted + "/index.html", 404, "", "Not Found"},
        {"GET", url("index.html"), 200, html, "<h1>index</h1>"},
        {"GET", url("index.html?v=2#top"), 200, html, "<h1>index</h1>"},
        {"GET", "http://kf-plugin.localhost/" + m_token + "/index.html?q=1", 200, html, "<h1>index</h1>"},
        {"GET", url("./index.html"), 200, html, "<h1>index</h1>"},
        {"GET", url("sub/../index.html"), 404, "", "Not Found"},
        {"GET", url("sub%5Cx.js"), 404, "", "Not Found"},
        {"GET", url("c:index.html"), 404, "", "Not Found"},
        {"GET", url("%FF.html"), 404, "", "Not Found"},
        {"GET", url("my%20file.html"), 200, html, "spaced"},
        {"GET", url("sub%2Fx.js"), 200, js, "sub js"},
        {"GET", url("sub/x.js"), 200, js, "sub js"},
        {"GET", url("main.js"), 200, js, "parent.postMessage('hi', '*');"},
        {"GET", url("style.css"), 200, "text/css; charset=utf-8", "body{}"},
        {"GET", url("pic.png"), 200, "image/png", "PNG"},
        {"GET", url("pic.JPEG"), 200, "image/jpeg", "JPG"},
        {"GET", url("data.json"), 200, "application/json", "{}"},
        {"GET", url("UPPER.HTML"), 200, html, "upper"},
        {"GET", url("kestrafin-inventory.json"), 404, "", "Not Found"},
        {"GET", url("Kestrafin-Inventory.JSON"), 404, "", "Not Found"},
        {"GET", url("sub/kestrafin-inventory.json"), 200, "application/json", "{\"nested\":true}"},
        {"GET", url("__kf/worker.js"), 200, js, std::string(plugin_assets::host_pages::worker_js)},
        {"GET", url("__KF/worker.js"), 200, js, std::string(plugin_assets::host_pages::worker_js)},
        {"GET", url("__kf/worker.html"), 200, html, std::string(plugin_assets::host_pages::worker_html)},
        {"GET", url("__kf/Worker.js"), 404, "", "Not Found"},
        {"GET", url("__kf/index.html"), 404, "", "Not Found"},
        {"GET", url("img.svg"), 200, "image/svg+xml", "<svg/>"},
        {"GET", url("a.gif"), 404, "", "Not Found"},
        {"GET", url("font.woff"), 404, "", "Not Found"},
        {"GET", url("notes.txt"), 404, "", "Not Found"},
        {"GET", url("noext"), 404, "", "Not Found"},
        {"GET", url("trail."), 404, "", "Not Found"},
        {"GET", url("link.html"), 404, "", "Not Found"},
        {"GET", url("dir.html"), 404, "", "Not Found"},
        {"GET", url("escape/secret.html"), 404, "", "Not Found"},
        {"GET", url("missing.html"), 404, "", "Not Found"},
        {"HEAD", url("index.html"), 200, html, ""},
        {"HEAD", url("__kf/worker.js"), 200, js, ""},
        {"HEAD", "kf-plugin://localhost/__kf/visual.html", 200, html, ""},
        {"HEAD", url("missing.html"), 404, "", "Not Found"},
    };
    for (const auto& c : cases) {
        // Names the method and address in each failure. The checks are EXPECTs, so one bad row
        // does not hide the rows after it.
        SCOPED_TRACE(c.method + " " + c.uri);
        auto r = get(c.uri, c.method);
        EXPECT_EQ(r.status, c.status);
        // HEAD drops the body only on success; a HEAD for a missing file still carries "Not
        // Found", as the last row expects.
        EXPECT_EQ(text_of(r.body), c.body);
        if (c.status == 200) {
            EXPECT_EQ(r.content_type, c.content_type);
            // Six headers besides Content-Type, which is held apart. Their names, values and order
            // are compared in the next test.
            EXPECT_EQ(r.headers.size(), 6u);
        } else {
            EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
            EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'");
        }
    }
}

TEST_F(Handler, SendsTheHeadersInTheirOrderWithThePolicyOfEachResponse) {
    // Both address forms are listed, each narrowed to this view's token. The closing slash makes
    // the path match as a prefix in a content security policy, so another view's files are not
    // valid sources.
    const std::string sources = "kf-plugin://localhost/" + m_token + "/ http://kf-plugin.localhost/" + m_token + "/";
    // Inline styles and data: images are allowed, but inline scripts are not: a package page has
    // to load its scripts from its own files. The text is compared exactly, so a change in the
    // order of directives must be made here as well.
    const std::string page = "default-src 'none'; script-src " + sources + "; style-src " + sources +
                             " 'unsafe-inline'; img-src " + sources + " data:; font-src " + sources +
                             "; connect-src 'none'; frame-ancestors kf://localhost; base-uri 'none'; form-action 'none'";
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Only the type and the policy differ between successful responses; the five headers between
    // them are fixed, in this order.
    auto ok_headers = [](const std::string& type, const std::string& policy) {
        return Headers{{"Content-Type", type},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Cache-Control", "no-store"},
                       {"Referrer-Policy", "no-referrer"},
                       {"Cross-Origin-Resource-Policy", "cross-origin"},
                       {"Access-Control-Allow-Origin", "*"},
                       {"Content-Security-Policy", policy}};
    };
    EXPECT_EQ(header_list(get(url("index.html"))), ok_headers("text/html; charset=utf-8", page));
    EXPECT_EQ(header_list(get(url("index.html"), "HEAD")), ok_headers("text/html; charset=utf-8", page));
    // The worker page needs the extra directive because worker-src otherwise falls back to
    // script-src, which does not list blob:, and a worker started from a blob address would be
    // blocked.
    EXPECT_EQ(header_list(get(url("__kf/worker.html"))),
              ok_headers("text/html; charset=utf-8", page + "; worker-src blob:"));
    // An SVG can be opened as a document of its own, so it gets a narrower policy: no sources at
    // all, inline styles only, and a sandbox without exceptions, which keeps scripts from running.
    EXPECT_EQ(header_list(get(url("img.svg"))),
              ok_headers("image/svg+xml", "default-src 'none'; style-src 'unsafe-inline'; sandbox"));
    // This page belongs to no view, so its policy names no token. It allows inline scripts and
    // styles, and images and fonts only from data: or blob: as listed, with no connections.
    EXPECT_EQ(header_list(get("kf-plugin://localhost/__kf/visual.html")),
              ok_headers("text/html; charset=utf-8",
                         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: "
                         "blob:; font-src data:; connect-src 'none'; frame-ancestors kf://localhost; base-uri 'none'; "
                         "form-action 'none'"));
    // Errors use a shorter list in another order, with the policy ahead of Cache-Control, and
    // leave out the cross-origin headers.
    EXPECT_EQ(header_list(get(url("missing.html"))), (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                                             {"X-Content-Type-Options", "nosniff"},
                                                             {"Content-Security-Policy", "default-src 'none'"},
                                                             {"Cache-Control", "no-store"}}));
}

TEST(FrameAncestors, TheDevelopmentServerOriginComesBeforeTheShellsOwn) {
    using plugin_assets::frame_origins;
    using plugin_assets::serve::frame_ancestors;
    // Without a development server the shell's own origin is the only one.
    EXPECT_EQ(frame_ancestors(frame_origins(std::nullopt)), "kf://localhost");
    // The address is reduced to its origin: the closing slash goes, and port 1420 stays because it
    // is not the default for http.
    EXPECT_EQ(frame_ancestors(frame_origins(std::string("http://localhost:1420/"))), "http://localhost:1420 kf://localhost");
    // A default port is not written; the path never is.
    EXPECT_EQ(frame_ancestors(frame_origins(std::string("https://dev.example:443/app/"))),
              "https://dev.example kf://localhost");
    // Text that cannot be read as an address adds no origin and causes no error, so the shell can
    // still frame its pages.
    EXPECT_EQ(frame_ancestors(frame_origins(std::string("not a url"))), "kf://localhost");

    const std::string token(64, 'e');
    // The store may be null here because the visual page is answered without looking up a grant.
    auto policy = plugin_assets::answer(nullptr, frame_ancestors(frame_origins(std::string("http://localhost:1420/"))),
                                        "GET", "kf-plugin://localhost/__kf/visual.html");
    // The separators on both sides are part of the search, so the directive has to match as a
    // whole and not as the start of a longer origin list.
    EXPECT_NE(header(policy, "Content-Security-Policy").find("; frame-ancestors http://localhost:1420 kf://localhost; "),
              std::string::npos);
    // Ties the two policies together: a change to the page policy must reach the worker policy,
    // whose only addition is the last directive.
    EXPECT_EQ(plugin_assets::serve::worker_csp(token, "a b"), plugin_assets::serve::page_csp(token, "a b") + "; worker-src blob:");
}

TEST_F(Handler, ARevokedTokenServesNothingAndEveryOpenIsANewGrant) {
    // Checked first, so that the 404 after revoke() can only come from the revocation.
    EXPECT_EQ(get(url("index.html")).status, 200);
    // The same id and digest give a new token each time, so closing one view does not end another
    // view of the same package.
    auto again = m_assets->open("acme.view", k_digest);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, m_token);
    EXPECT_TRUE(std::regex_match(*again, std::regex("[0-9a-f]{64}")));

    m_assets->revoke(m_token);
    // The host pages under __kf are not files of the package, yet they too stop with the grant,
    // because they are reached through the token.
    for (const char* path : {"index.html", "__kf/worker.js", "__kf/worker.html"}) EXPECT_EQ(get(url(path)).status, 404) << path;
    m_assets->revoke(m_token);  // again: nothing happens
    // A string that was never a token is ignored, and the checks below show that the other grant
    // survives it.
    m_assets->revoke("never issued");
    // The other grant of the same package is untouched; the root page needs none.
    EXPECT_EQ(get("kf-plugin://localhost/" + *again + "/index.html").status, 200);
    EXPECT_EQ(get("kf-plugin://localhost/__kf/visual.html").status, 200);
}

TEST_F(Handler, AGrantKeepsServingItsDirectoryUntilTheDirectoryGoes) {
    // The active version is another one: the grant still pins the version it opened.
    fs::path other = m_root / "acme.view" / "2.0.0" / k_other_digest;
    fs::create_directories(other);
    m_dir.write(fs::relative(other / "package.json", m_dir.path()).string(), "{}");
    m_dir.write(fs::relative(other / "index.html", m_dir.path()).string(), "<h1>two</h1>");
    // Makes 2.0.0 the active version after m_token was granted for 1.0.0. The version and digest
    // in the record are the names of the directories created above.
    m_dir.write("plugins/acme.view/current.json",
                R"({"version":"2.0.0","digest":")" + k_other_digest + R"(","dev":false,"installedAtMs":1})");
    // The grant holds a directory and not a package id, so the older page is still served.
    EXPECT_EQ(text_of(get(url("index.html")).body), "<h1>index</h1>");
    auto active = m_assets->open("acme.view", k_other_digest);
    ASSERT_TRUE(active) << active.error();
    // Grants store the canonical path, so the expected one is made canonical too; a temporary
    // directory may itself lie behind a link.
    EXPECT_EQ(m_assets->grant(*active)->dir, fs::canonical(other));
    // Not the active one: still reached by its digest.
    auto pinned = m_assets->open("acme.view", k_digest);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ(*m_assets->grant(*pinned), (plugin_assets::Grant{"acme.view", k_digest, fs::canonical(m_pkg)}));

    // The grant is not revoked here, only its directory is removed. The page was served a moment
    // ago and now gives 404, so files are read on each request and not kept in memory.
    fs::remove_all(m_pkg);
    EXPECT_EQ(get(url("index.html")).status, 404);
}

TEST_F(Handler, OpenFailsWithItsTextsAndGrantsNothing) {
    using Texts = std::vector<std::string>;
    Texts got;
    // An upper-case digest, a digest with no directory, a malformed id and an unknown id. All four
    // give the same kind of text, so a caller cannot tell a malformed request from a package that
    // is not there.
    for (auto [id, digest] : std::vector<std::pair<std::string, std::string>>{
             {"acme.view", std::string(64, 'A')}, {"acme.view", k_other_digest}, {"Bad Id", k_digest},
             {"acme.other", k_digest}}) {
        auto r = m_assets->open(id, digest);
        // ASSERT and not EXPECT, because reading error() from a result that holds a value is
        // undefined behaviour.
        ASSERT_FALSE(r);
        got.push_back(r.error());
    }
    EXPECT_EQ(got, (Texts{"acme.view " + std::string(64, 'A') + " is not stored on this device",
                          "acme.view " + k_other_digest + " is not stored on this device",
                          "Bad Id " + k_digest + " is not stored on this device",
                          "acme.other " + k_digest + " is not stored on this device"}));

    // The active record names a version directory that is gone.
    m_dir.write("plugins/acme.gone/current.json",
                R"({"version":"1.0.0","digest":")" + k_digest + R"(","dev":false,"installedAtMs":1})");
    // The record matches the requested digest, so the lookup gets past "not stored" and fails only
    // when the directory is resolved. The system's own message is appended to the text.
    auto gone = m_assets->open("acme.gone", k_digest);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "the package is not on disk: No such file or directory");

    // The second constructor argument replaces the source of random bytes. The root is the
    // fixture's, where this package opens normally, so the failing source is the only possible
    // cause of the error.
    PluginAssets no_random(m_root, [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Function not implemented"));
    });
    auto r = no_random.open("acme.view", k_digest);
    ASSERT_FALSE(r);
    // The source's message is passed on after a fixed prefix, and no grant is made from a buffer
    // that was not filled.
    EXPECT_EQ(r.error(), "no randomness for a view token: Function not implemented");
}

TEST(SystemRandom, FillsLongBuffersAndDiffers) {
    std::vector<std::uint8_t> a(100000), b(100000);
    ASSERT_TRUE(plugin_assets::system_random(a));
    ASSERT_TRUE(plugin_assets::system_random(b));
    // Two independent fills of this length will not be equal in practice; equal buffers would mean
    // a constant or repeated source, or no fill at all.
    EXPECT_NE(a, b);
    // With 100000 bytes each of the 256 values is expected about 390 times, so more than 200
    // distinct values leaves a wide margin. An untouched buffer would hold a single value, zero.
    EXPECT_GT(std::set<std::uint8_t>(a.begin(), a.end()).size(), 200u);
}

} // namespace
