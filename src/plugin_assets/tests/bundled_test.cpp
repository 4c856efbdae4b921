// The built-in plugin packages: the compiled-in table, their manifests, and storing them by
// digest on first use (once per run, again when the stored copy is gone).
#include "plugin_assets/bundled.hpp"
#include "plugin_assets/store.hpp"
#include "test_support/temp_dir.hpp"

#include <core/json_read.hpp>
#include <gw_plugins/manifest.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace bundled = plugin_assets::bundled;
namespace store = plugin_assets::store;

// Gives nullptr for an id the table lacks. Several tests dereference the result directly, so they
// count on the three ids being there, which the first test checks.
const bundled::Package* find(std::string_view id) {
    for (const auto& p : bundled::table())
        if (p.id == id) return &p;
    return nullptr;
}

std::string_view bytes_of(const bundled::Package& p, std::string_view path) {
    for (const auto& f : p.files)
        if (f.path == path) return f.bytes;
    // ADD_FAILURE marks the test as failed without leaving the function; FAIL could not be used
    // here because it needs a void return. The test goes on with an empty view.
    ADD_FAILURE() << p.id << " has no " << path;
    return {};
}

// Keeps the table's order and does not sort, so comparing the result with a sorted list also
// proves the order of the files.
std::vector<std::string> paths_of(const bundled::Package& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) out.emplace_back(f.path);
    return out;
}

TEST(BundledTable, HoldsEachPackagesFilesInPathOrder) {
    const std::map<std::string, std::vector<std::string>> expected = {
        {"kestrafin.github",
         {"dist/fonts/Geist-Variable.woff2", "dist/fonts/LICENSE-Geist.txt", "dist/fonts.css", "dist/gateway.js",
          "dist/settings.css", "dist/settings.html", "dist/settings.js", "package.json", "src/GithubSettings.tsx",
          "src/IssueChip.tsx", "src/gateway.ts", "src/settings.html", "src/settings.tsx", "src/snapshot.ts",
          "src/status.ts"}},
        {"kestrafin.linear",
         {"dist/client.js", "dist/fonts/Geist-Variable.woff2", "dist/fonts/LICENSE-Geist.txt", "dist/fonts.css",
          "dist/settings.css", "dist/settings.html", "dist/settings.js", "package.json", "src/IssueChip.tsx",
          "src/LinearSettings.tsx", "src/client.ts", "src/linearClient.test.ts", "src/linearClient.ts",
          "src/settings.html", "src/settings.tsx", "src/snapshot.ts"}},
        {"kestrafin.slack",
         {"dist/fonts/Geist-Variable.woff2", "dist/fonts/LICENSE-Geist.txt", "dist/fonts.css", "dist/gateway.js",
          "dist/settings.css", "dist/settings.html", "dist/settings.js", "package.json", "src/SlackChip.tsx",
          "src/SlackGlyph.tsx", "src/SlackSettings.tsx", "src/gateway.ts", "src/settings.html", "src/settings.tsx"}},
    };
    std::vector<std::string> ids;
    for (const auto& p : bundled::table()) ids.emplace_back(p.id);
    // Compares the whole list, so an extra package fails here as well as a missing or misplaced
    // one.
    EXPECT_EQ(ids, (std::vector<std::string>{"kestrafin.github", "kestrafin.linear", "kestrafin.slack"}));
    // The pair is copied because expected is const and files has to be sorted. The sort compares
    // bytes: '.' is 0x2E and '/' is 0x2F, so fonts.css precedes the fonts folder, whereas the
    // lists above were written with the folder first.
    for (auto [id, files] : expected) {
        const auto* p = find(id);
        ASSERT_NE(p, nullptr) << id;
        // Byte order of the paths: "dist/fonts.css" comes before "dist/fonts/...".
        std::sort(files.begin(), files.end());
        EXPECT_EQ(paths_of(*p), files) << id;
        for (const auto& f : p->files) EXPECT_FALSE(f.bytes.empty()) << id << " " << f.path;
    }
}

TEST(BundledTable, SharedFilesAreTheSameBytesStoredOnce) {
    const auto& github = *find("kestrafin.github");
    for (const auto* other : {find("kestrafin.linear"), find("kestrafin.slack")})
        for (auto path : {"dist/fonts/Geist-Variable.woff2", "dist/fonts/LICENSE-Geist.txt", "dist/fonts.css"}) {
            // Equal content comes first; the data() comparison after it is stricter, as two equal
            // copies at different addresses would fail it.
            EXPECT_EQ(bytes_of(github, path), bytes_of(*other, path)) << other->id << " " << path;
            // One copy of the data serves every package.
            EXPECT_EQ(bytes_of(github, path).data(), bytes_of(*other, path).data()) << path;
        }
    // The Slack package has no src/snapshot.ts, so this pair is compared outside the loop.
    EXPECT_EQ(bytes_of(github, "src/snapshot.ts"), bytes_of(*find("kestrafin.linear"), "src/snapshot.ts"));
    for (const auto& p : bundled::table()) {
        EXPECT_EQ(bytes_of(p, "src/settings.html"), bytes_of(p, "dist/settings.html")) << p.id;
        // The font is a WOFF2 file, and its licence the SIL Open Font License.
        EXPECT_TRUE(bytes_of(p, "dist/fonts/Geist-Variable.woff2").starts_with("wOF2"));
        EXPECT_NE(bytes_of(p, "dist/fonts/LICENSE-Geist.txt").find("SIL Open Font License"), std::string_view::npos);
    }
}

TEST(BundledTable, SettingsPagesNameTheirServiceAndLoadTheirFiles) {
    const std::map<std::string, std::string> titles = {
        {"kestrafin.github", "GitHub"}, {"kestrafin.linear", "Linear"}, {"kestrafin.slack", "Slack"}};
    for (const auto& [id, title] : titles) {
        std::string page(bytes_of(*find(id), "dist/settings.html"));
        EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
        EXPECT_NE(page.find("<title>" + title + "</title>"), std::string::npos) << id;
        EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
        for (auto part : {"href=\"./fonts.css\"", "href=\"./settings.css\"", "type=\"module\" src=\"./settings.js\"",
                          "<div id=\"root\">"})
            EXPECT_NE(page.find(part), std::string::npos) << id << " " << part;
        // Until its program draws the row, the frame says that the page is unavailable: the
        // plugin UI library that program imports is not in this build.
        EXPECT_NE(page.find("<p>The " + title + " settings page is unavailable in this build: it needs the web "
                            "interface's plugin UI library.</p>"),
                  std::string::npos)
            << id;
        // The platform's libraries stay outside the bundles.
        std::string settings(bytes_of(*find(id), "dist/settings.js"));
        // The quoted package name stands in the built script when the library is imported by name,
        // so finding it shows that the import was left in place.
        EXPECT_NE(settings.find("\"@kestrafin/plugin-ui\""), std::string::npos) << id;
    }
}

core::json::Value manifest_of(std::string_view id) {
    auto doc = core::json::parse(bytes_of(*find(id), "package.json"));
    // A parse failure is recorded here, and an empty value is returned so that the document is not
    // read when there is none.
    EXPECT_TRUE(doc) << id;
    return doc ? *doc : core::json::Value{};
}

TEST(BundledManifests, PassOnlyAsVerifiedBuiltInPackages) {
    for (const auto& p : bundled::table()) {
        manifest::ParseOptions verified;
        // The same manifest is parsed twice: with verified set it must pass, and with default
        // options it must fail on the reserved publisher. The second half shows that the flag
        // makes the difference.
        verified.verified = true;
        auto ok = manifest::parse_package(manifest_of(p.id), verified);
        EXPECT_TRUE(ok) << p.id << ": " << (ok ? "" : ok.error().text());
        auto refused = manifest::parse_package(manifest_of(p.id));
        ASSERT_FALSE(refused) << p.id;
        EXPECT_NE(refused.error().text().find("the 'kestrafin' publisher is reserved for verified built-in packages"),
                  std::string::npos)
            << refused.error().text();
    }
}

TEST(BundledManifests, SlackSetupLinkCarriesTheCompactAppManifest) {
    std::string text(bytes_of(*find("kestrafin.slack"), "package.json"));
    const std::string manifest =
        R"({"display_information":{"name":"Kestrafin","description":"Slack threads as context for your Kestrafin )"
        R"(chats, and a DM when a chat needs you."},"features":{"bot_user":{"display_name":"Kestrafin",)"
        R"("always_online":false}},"oauth_config":{"scopes":{"user":["channels:history","groups:history",)"
        R"("im:history","mpim:history","channels:read","groups:read","im:read","mpim:read","users:read"],)"
        R"("bot":["chat:write","im:write"]}},"settings":{"org_deploy_enabled":false,"socket_mode_enabled":false,)"
        R"("token_rotation_enabled":false}})";
    std::string encoded;
    // Percent-encodes like JavaScript's encodeURIComponent: letters, digits and -_.!~*'() stay,
    // the rest becomes % and two uppercase hexadecimal digits, so { gives %7B and a space %20. The
    // char is unsigned because isalnum is undefined for negative values other than EOF.
    for (unsigned char c : manifest) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            encoded.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two digits and the closing zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            encoded += buf;
        }
    }
    const std::string link = "https://api.slack.com/apps?new_app=1&manifest_json=" + encoded;
    std::size_t count = 0;
    // Searches the raw package.json text and not parsed values, so the link must stand there
    // unescaped. Each search resumes one character after the last match until npos ends the loop.
    for (std::size_t at = text.find(link); at != std::string::npos; at = text.find(link, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << "both connections' setupUrl";
}

class BundledDigest : public ::testing::Test {
protected:
    // A folder inside the temporary directory that the fixture does not create, so a test can tell
    // from its existence whether a call wrote to the store.
    fs::path root() const { return m_dir.path() / "plugins"; }
    std::vector<std::string> version_dirs(std::string_view id) const {
        std::vector<std::string> out;
        std::error_code ec;
        // Under root/id, depth 0 holds the versions and depth 1 the digest folders, so a result
        // reads like 2.0.0/ followed by the digest. A missing id folder sets ec and gives an empty
        // list.
        for (auto it = fs::recursive_directory_iterator(root() / id, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it.depth() == 1) out.push_back(fs::relative(it->path(), root() / id).string());
        return out;
    }
    test_support::TempDir m_dir;
};

const std::regex k_hex("[0-9a-f]{64}");

TEST_F(BundledDigest, StoresOnceARunAndAgainWhenTheCopyIsGone) {
    auto first = bundled::digest(root(), "kestrafin.linear");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::regex_match(*first, k_hex));
    EXPECT_EQ(version_dirs("kestrafin.linear"), (std::vector<std::string>{"2.0.0/" + *first}));
    auto dir = store::stored(root(), "kestrafin.linear", *first);
    ASSERT_TRUE(dir);
    // The bundled package is stored without being made active, so current() finds nothing.
    EXPECT_FALSE(store::current(root(), "kestrafin.linear"));

    // A remembered package is only looked up: with no staging possible the call still answers.
    fs::remove_all(root() / store::STAGING_DIR);
    // A plain file in place of the staging folder makes create_directories fail, so an attempt to
    // stage would return an error. The second call must therefore have answered without staging.
    std::ofstream(root() / store::STAGING_DIR) << "no staging here";
    auto second = bundled::digest(root(), "kestrafin.linear");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);

    // Gone from disk: packed and stored again, under the same digest. A store failure leaves the
    // remembered digest as it was, so the next call tries again.
    fs::remove_all(*dir);
    auto refused = bundled::digest(root(), "kestrafin.linear");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("cannot create the plugin store"), std::string::npos) << refused.error();
    // With the plain file gone, stage can create its folder again. The equal digest shows that
    // packing the same files again gives the same bytes.
    fs::remove(root() / store::STAGING_DIR);
    auto again = bundled::digest(root(), "kestrafin.linear");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(store::stored(root(), "kestrafin.linear", *first));
}

TEST_F(BundledDigest, ASecondProcessGetsTheSameDigestAndKeepsTheStoredCopy) {
    auto first = bundled::digest(root(), "kestrafin.slack");
    ASSERT_TRUE(first) << first.error();
    // The inode number is noted before the child runs, so that the last check can tell whether the
    // stored folder was kept or replaced.
    struct stat before {};
    ASSERT_EQ(::stat(store::stored(root(), "kestrafin.slack", *first)->c_str(), &before), 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports its digest or error through the pipe and leaves by _exit, which runs no
    // destructors or exit handlers, so the fixture's temporary directory is left to the parent.
    if (child == 0) {
        auto d = bundled::digest(root(), "kestrafin.slack");
        std::string out = d ? *d : "error: " + d.error();
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string got;
    char buf[256];
    // read returns 0 once all write ends are closed, which is why the parent closes its own copy
    // above; left open, it would keep this loop waiting for ever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(got, *first);
    EXPECT_EQ(version_dirs("kestrafin.slack"), (std::vector<std::string>{"2.0.0/" + *first}));
    struct stat after {};
    ASSERT_EQ(::stat(store::stored(root(), "kestrafin.slack", *first)->c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(BundledDigest, OnlyTheTablesIdsExactlyAsWritten) {
    // A difference in case, a space at either end or a trailing newline makes another id: the
    // lookup neither trims nor folds case.
    for (std::string id : {"kestrafin.Slack", "KESTRAFIN.SLACK", "kestrafin.slack ", " kestrafin.slack", "acme.view",
                           "", "kestrafin.slack\n"}) {
        auto r = bundled::digest(root(), id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), id + " has no bundled client part");
    }
    // The refusal comes before the store is touched, so not even the root folder exists.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(BundledDigest, TwoFirstOpensAtOnceBothSucceedWithOneDirectory) {
    std::expected<std::string, std::string> a, b;
    // Each thread writes its own variable, and both are joined before the results are read, so the
    // test adds no race of its own.
    std::thread ta([&] { a = bundled::digest(root(), "kestrafin.github"); });
    std::thread tb([&] { b = bundled::digest(root(), "kestrafin.github"); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(version_dirs("kestrafin.github"), (std::vector<std::string>{"2.0.0/" + *a}));
    // Whichever call stages the package must clear away its archive copy and any staging directory
    // it did not rename into place, so the area ends up empty.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root() / store::STAGING_DIR)) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty());
}

TEST_F(BundledDigest, EachPackageGetsItsOwnDigest) {
    // A set drops duplicates, so a size of 3 means that the three digests differ.
    std::set<std::string> digests;
    for (const auto& p : bundled::table()) {
        auto d = bundled::digest(root(), p.id);
        ASSERT_TRUE(d) << p.id << ": " << d.error();
        digests.insert(*d);
    }
    EXPECT_EQ(digests.size(), 3u);
}

} // namespace
