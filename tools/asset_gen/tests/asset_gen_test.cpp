// The asset generator end to end: a fixture web build embedded at build time must come
// back through the provider byte for byte, with hash lists made from the same files.
#include "html_scripts.hpp"

#include "webshell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace kf_generated {
// Declared by hand here, so the name and namespace must match the definition this test links
// against.
const webshell::AssetTables& fixture_assets();
}

namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings untouched, which the byte comparisons and the hashes depend on. A
// file that cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a CSP source expression, quotes included. A SHA-256 digest is 32 bytes, which Base64
// turns into 44 characters; with the 8 of `'sha256-` and the closing quote that makes 53.
std::string sha256_source(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[80];
    // EVP_EncodeBlock also writes a terminating NUL that its result does not count, so the buffer
    // needs 45 bytes here and the string is built from `n`.
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

const fs::path fixture = KF_FIXTURE_DIR;

TEST(AssetGen, EveryFileComesBackExactlyAndNothingElse) {
    webshell::AssetProvider provider(kf_generated::fixture_assets());
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fixture)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Keys are rooted at the fixture directory and use forward slashes on every platform:
        // `sub/b.js` becomes `/sub/b.js`.
        std::string key = "/" + fs::relative(entry.path(), fixture).generic_string();
        auto got = provider.get(key);
        // Must be an ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(std::string(got->begin(), got->end()), read(entry.path())) << key;
    }
    // The loop proves that each file is present; equal counts then rule out extra entries.
    EXPECT_EQ(provider.iter().size(), files);
    for (const auto& e : provider.iter()) EXPECT_TRUE(e.path.starts_with('/'));
}

TEST(AssetGen, StoredBytesAreBrotliStreams) {
    webshell::AssetProvider provider(kf_generated::fixture_assets());
    for (const auto& e : provider.iter()) {
        auto out = webshell::brotli_decompress(e.stored(), e.size);
        EXPECT_TRUE(out) << e.path;
    }
}

TEST(AssetGen, SharedHashesStartWithTheBootScriptsAndCoverEveryScript) {
    const auto& tables = kf_generated::fixture_assets();
    std::vector<std::string> shared;
    for (const auto& h : tables.shared_csp_hashes) {
        EXPECT_EQ(h.kind, webshell::CspHashKind::script);
        EXPECT_EQ(h.text.size(), 53u);
        shared.emplace_back(h.text);
    }
    // Two boot scripts plus `a.js` and `sub/b.js`. Stopping here on a mismatch keeps the indexing
    // and the `begin() + 2` below in range.
    ASSERT_EQ(shared.size(), 4u);
    EXPECT_EQ(shared[0], sha256_source(read(fixture / "boot/theme.js")));
    EXPECT_EQ(shared[1], sha256_source(read(fixture / "boot/gate.js")));
    // Only the boot scripts have a fixed position, so the others are sorted on both sides before
    // comparing.
    std::vector<std::string> rest(shared.begin() + 2, shared.end());
    std::sort(rest.begin(), rest.end());
    std::vector<std::string> want{sha256_source(read(fixture / "a.js")), sha256_source(read(fixture / "sub/b.js"))};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rest, want);
}

TEST(AssetGen, PageHashesHoldEachPagesInlineScriptsInOrder) {
    webshell::AssetProvider provider(kf_generated::fixture_assets());
    const auto shared = kf_generated::fixture_assets().shared_csp_hashes.size();

    auto page = provider.csp_hashes("/page.html");
    // A page's list is the shared hashes followed by its own, so its first inline script sits at
    // index `shared`.
    ASSERT_EQ(page.size(), shared + 2);
    EXPECT_EQ(page[shared].text, sha256_source("first();"));
    // The script text contains `</scrip`, an incomplete end tag that must not cut the script
    // short.
    EXPECT_EQ(page[shared + 1].text, sha256_source("second(\"</scrip\");"));

    EXPECT_EQ(provider.csp_hashes("/index.html").size(), shared);
    // An unknown path still gets the shared hashes, not an empty list.
    EXPECT_EQ(provider.csp_hashes("/not-a-page.html").size(), shared);
}

TEST(InlineScripts, FindsOnlyScriptsWithoutSource) {
    struct Case {
        std::string html;
        std::vector<std::string> want;
    };
    // Newlines around a script body are kept because a CSP hash covers the exact text. A `>`
    // inside a quoted attribute does not end the tag, and an unterminated script runs to the end
    // of the input.
    const std::vector<Case> cases{
        {"<script>a()</script>", {"a()"}},
        {"<script src=x.js></script><script>b</script>", {"b"}},
        {"<script type='module' src=\"y\">ignored</script>", {}},
        {"<!-- <script>no</script> --><script>\nyes\n</script>", {"\nyes\n"}},
        {"<scripts>not a script</scripts>", {}},
        {"<script data-x=\">\">c</script>", {"c"}},
        {"<script>unterminated", {"unterminated"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_gen::inline_scripts(c.html), c.want) << c.html;
}

// Writes a file (and its directories) under `root`.
void put(const fs::path& root, const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the generator runs.
    std::ofstream(root / rel, std::ios::binary) << text;
}

TEST(AssetGen, LaysFurtherDirectoriesOverTheFirstAndRefusesAPathInTwo) {
    auto dir = fs::temp_directory_path() / ("kf-asset-gen-" + std::to_string(::getpid()));
    // A failed ASSERT returns before the cleanup at the end, so a directory left by an earlier
    // process with the same id may still exist.
    fs::remove_all(dir);
    put(dir / "web", "index.html", "<p>page</p>");
    put(dir / "web", "assets/app.js", "app");
    put(dir / "driver", "assets/driver.js", "driver");
    put(dir / "clash", "assets/app.js", "other");
    // Runs the generator over the named directories in the given order and returns the shell
    // status, 0 on success. Each call writes to the same two output files.
    auto gen = [&](const std::vector<std::string>& dirs) {
        std::string cmd = KF_ASSET_GEN_EXE;
        for (const auto& d : dirs) cmd += " --web-dir " + (dir / d).string();
        cmd += " --out-cpp " + (dir / "out.cpp").string() + " --out-blob " + (dir / "out.bin").string() + " 2>/dev/null";
        return std::system(cmd.c_str());
    };
    ASSERT_EQ(gen({"web", "driver"}), 0);
    std::string table = read(dir / "out.cpp");
    // The search includes the surrounding quotes, so only a complete path literal matches, not
    // part of a longer one.
    for (const char* path : {"\"/index.html\"", "\"/assets/app.js\"", "\"/assets/driver.js\""})
        EXPECT_NE(table.find(path), std::string::npos) << path;
    // Writes over the previous output, so the driver's path must now be gone from the table.
    ASSERT_EQ(gen({"web"}), 0);
    EXPECT_EQ(read(dir / "out.cpp").find("\"/assets/driver.js\""), std::string::npos);
    // Both directories hold `assets/app.js`, with different contents.
    EXPECT_NE(gen({"web", "clash"}), 0);
    fs::remove_all(dir);
}

TEST(AssetGen, TheWebBuildAloneCarriesNoEndToEndDriver) {
    // A release build embeds the web build alone: none of the driver's files may be in it,
    // nor any module that defines the driver's entry point under another name.
    auto dir = fs::temp_directory_path() / ("kf-asset-gen-release-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string cmd = std::string(KF_ASSET_GEN_EXE) + " --web-dir " + KF_WEB_DIR + " --out-cpp " +
                      (dir / "out.cpp").string() + " --out-blob " + (dir / "out.bin").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string table = read(dir / "out.cpp");
    std::size_t driver_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(KF_E2E_DRIVER_DIR)) {
        if (!entry.is_regular_file()) continue;
        ++driver_files;
        // Taken relative to the driver directory, which is the path the file would have if that
        // directory were embedded too.
        const std::string path = "\"/" + fs::relative(entry.path(), KF_E2E_DRIVER_DIR).generic_string() + "\"";
        EXPECT_EQ(table.find(path), std::string::npos) << path;
    }
    // Guards against an empty driver directory, with which the loop above would check nothing.
    EXPECT_GT(driver_files, 0u);
    // Searches the source files because the table is only checked for paths, and assets are stored
    // as Brotli streams in which plain text cannot be found.
    for (const auto& entry : fs::recursive_directory_iterator(KF_WEB_DIR))
        if (entry.is_regular_file())
            EXPECT_EQ(read(entry.path()).find("function runProbe"), std::string::npos) << entry.path();
    fs::remove_all(dir);
}

TEST(AssetGen, RefusesAMissingWebDirectory) {
    std::string cmd = std::string(KF_ASSET_GEN_EXE) + " --web-dir /nonexistent/web --out-cpp /dev/null --out-blob /dev/null 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0);
}

} // namespace
