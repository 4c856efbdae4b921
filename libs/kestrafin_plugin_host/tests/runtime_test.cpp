// The Node.js runtime without the network: the archive table and its addresses, the
// installed test, entry and status, the tree size, the digest, the unpacked-tree checks
// with pruning and the marker, and the ZIP unpacker on archives written here.
#include "kestrafin_plugin_host/runtime.hpp"

#include "core/json_write.hpp"
#include "test_support/temp_dir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace runtime = kestrafin_plugin_host::runtime;
using kestrafin_plugin_host::PluginCallError;
using Code = kestrafin_plugin_host::PluginCallErrorCode;
using runtime::NodePlatform;
using runtime::NodeRuntime;
using test_support::TempDir;

// Returns a copy, so a test can change the row without touching the table. The lookup gives a null
// pointer where no row fits the build, so these tests need a platform that has one.
NodePlatform linux_row() { return *runtime::build_platform(); }

TEST(NodePlatforms, SixRowsInOrderWithSizesKindsAndThePublishedDigests) {
    const auto& rows = runtime::NODE_PLATFORMS();
    // Has to stop the test on a mismatch, as the loop below uses the table's length to index the
    // list of expected rows.
    ASSERT_EQ(rows.size(), 6u);
    // The order within a tuple is key, archive size, whether it is a ZIP, and digest. The two
    // Windows rows are the ZIP ones.
    const std::vector<std::tuple<std::string, std::uint64_t, bool, std::string>> expected = {
        {"darwin-arm64", 52'909'993, false, "bed7eea5325e1108f32ce5228ddd6a5f0f08a499ee42aa7442aea583702f6057"},
        {"darwin-x64", 54'203'979, false, "1462cb3b3046b815cf8ea436d3da450ec1a9f11dac7e5a46b0ada5305d7e8097"},
        {"linux-arm64", 57'824'078, false, "724282c3b43aec998aa9527380465b45d229e021b58035f5f4f63095eabfe5d5"},
        {"linux-x64", 58'088'022, false, "6e1db87ef58b8819e5d5402eff1536491b18edd8eb7bee5ef7897876e88dc5ff"},
        {"win-arm64", 33'679'608, true, "8779b1bde1d39f8d420e3b57aa657b39891af434d3de44a919044cec06785921"},
        {"win-x64", 37'618'919, true, "158f7685b44de51f6c0df1d153526cbcd3e1bc739a8dfc607721cef75de9e541"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].key, std::get<0>(expected[i]));
        EXPECT_EQ(rows[i].size, std::get<1>(expected[i]));
        EXPECT_EQ(rows[i].zip, std::get<2>(expected[i]));
        EXPECT_EQ(rows[i].sha256, std::get<3>(expected[i]));
    }
    ASSERT_NE(runtime::build_platform(), nullptr);
    EXPECT_EQ(runtime::build_platform()->key, "linux-x64");
}

TEST(DownloadUrl, BaseFromTheEnvironmentTrimmedWithoutTrailingSlashesElseTheReleaseRoot) {
    const std::string tail = "/v24.21.0/node-v24.21.0-linux-x64.tar.gz";
    ::unsetenv("GW_NODE_DIST_BASE");
    // Taken while the variable is unset, so it can serve as the expected address for the values
    // that fall back to the release root.
    const std::string official = NodeRuntime::download_url(linux_row());
    EXPECT_EQ(official, "https://nodejs.org/dist" + tail);
    // Blanks go first, then slashes at the end: the first value loses its space, tab and newline
    // and then both slashes. Empty, blank and non-UTF-8 values fall back to the release root. The
    // value of three slashes is not empty before the slashes are cut, so it does not fall back,
    // and the address is the bare tail.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \thttp://127.0.0.1:9/mirror// \n", "http://127.0.0.1:9/mirror" + tail},
        {"http://h/dist", "http://h/dist" + tail},
        {"", official},
        {"   ", official},
        {"http://h/\xff\xfe", official},
        {"///", tail},
    };
    for (const auto& [value, url] : cases) {
        ::setenv("GW_NODE_DIST_BASE", value.c_str(), 1);
        EXPECT_EQ(NodeRuntime::download_url(linux_row()), url) << value;
    }
    ::setenv("GW_NODE_DIST_BASE", "http://h", 1);
    // Index 5 is win-x64, whose row is marked as a ZIP, and that turns the extension from tar.gz
    // into zip.
    EXPECT_EQ(NodeRuntime::download_url(runtime::NODE_PLATFORMS()[5]), "http://h/v24.21.0/node-v24.21.0-win-x64.zip");
    ::unsetenv("GW_NODE_DIST_BASE");
}

// The marker an install of the built-in linux-x64 row writes.
std::string pinned_marker() {
    return R"({"installed_at_ms":1767000000000,"platform":"linux-x64","sha256":")" + linux_row().sha256 +
           R"(","version":"24.21.0"})";
}

// Builds version folders by hand, a marker and a shell script in node's place, so the installed
// test can be put before every mix of the two without an archive.
class RuntimeDir : public ::testing::Test {
protected:
    void put_marker(const std::string& text = pinned_marker()) {
        dir.write("node/24.21.0/.kestrafin-runtime.json", text);
    }
    void put_node(const std::string& reports = "v24.21.0") {
        // The script ignores its arguments and prints the given text, which is what the version
        // check reads. An empty text gives a blank line, a node that reports nothing.
        auto exe = dir.write("node/24.21.0/bin/node", "#!/bin/sh\necho '" + reports + "'\n");
        // The file is written without execute permission, and the version check has to be able to
        // run it.
        fs::permissions(exe, fs::perms(0755));
    }
    TempDir dir;
    // Initialized from the folder declared above it, so the order of the two members matters.
    std::shared_ptr<NodeRuntime> rt = NodeRuntime::create(dir / "node", linux_row());
};

TEST_F(RuntimeDir, AVersionDirectoryIsInstalledOnlyWithThePinnedMarkerAndVersion) {
    const std::string sha = linux_row().sha256;
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::string marker;
        std::string reports;
        bool installed;
    };
    // In each refused case either the marker or the reported version is wrong, never both, so the
    // refusal can be traced to one cause. A time of 0 is accepted and -1 is not.
    const std::vector<Case> cases = {
        {"as installed", pinned_marker(), "v24.21.0", true},
        {"digest in capitals", R"({"installed_at_ms":0,"platform":"linux-x64","sha256":")" + upper + R"(","version":"24.21.0"})",
         "v24.21.0", true},
        {"any marker text", "{}", "v24.21.0", false},
        {"not JSON", "installed", "v24.21.0", false},
        {"another version in the marker",
         R"({"installed_at_ms":0,"platform":"linux-x64","sha256":")" + sha + R"(","version":"24.20.0"})", "v24.21.0", false},
        {"another platform", R"({"installed_at_ms":0,"platform":"linux-arm64","sha256":")" + sha + R"(","version":"24.21.0"})",
         "v24.21.0", false},
        {"another digest", R"({"installed_at_ms":0,"platform":"linux-x64","sha256":")" + std::string(64, 'a') +
                               R"(","version":"24.21.0"})", "v24.21.0", false},
        {"a time that is not a count", R"({"installed_at_ms":-1,"platform":"linux-x64","sha256":")" + sha +
                                           R"(","version":"24.21.0"})", "v24.21.0", false},
        {"a member more", R"({"extra":1,"installed_at_ms":0,"platform":"linux-x64","sha256":")" + sha + R"(","version":"24.21.0"})",
         "v24.21.0", false},
        {"a node of another version", pinned_marker(), "v18.19.0", false},
        {"a node that reports nothing", pinned_marker(), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "node");
        put_marker(c.marker);
        put_node(c.reports);
        // A new runtime for each case, so nothing that an object remembered about an earlier
        // folder can decide this one.
        auto fresh = NodeRuntime::create(dir / "node", linux_row());
        EXPECT_EQ(fresh->installed().has_value(), c.installed);
        EXPECT_EQ(fresh->status().installed, c.installed);
    }
}

TEST_F(RuntimeDir, AVersionDirectoryReplacedUnderTheRuntimeIsCheckedAgain) {
    put_marker();
    put_node();
    EXPECT_TRUE(rt->installed());
    // Removed first, so that the other version comes as a new file and not as new text in the old
    // one. The marker stays valid, and the same runtime object has to notice the exchange.
    fs::remove(rt->executable());
    put_node("v18.19.0");
    EXPECT_EQ(rt->installed(), std::nullopt);
}

TEST_F(RuntimeDir, MarkerOrExecutableAloneIsNotInstalled) {
    EXPECT_EQ(rt->installed(), std::nullopt);
    put_marker();
    EXPECT_EQ(rt->installed(), std::nullopt);
    // Goes through the four states in turn: nothing, marker alone, executable alone, both. Only
    // the last one counts as installed.
    fs::remove(rt->marker());
    put_node();
    EXPECT_EQ(rt->installed(), std::nullopt);
    put_marker();
    EXPECT_EQ(rt->installed(), dir / "node/24.21.0/bin/node");
}

TEST_F(RuntimeDir, AnExecutableThatIsADirectoryIsNotInstalled) {
    put_marker();
    // The path exists and the marker is right, so a mere test for existence would accept it.
    fs::create_directories(rt->executable());
    EXPECT_EQ(rt->installed(), std::nullopt);
}

TEST_F(RuntimeDir, ZipPlatformsLookForNodeExeAtTheTop) {
    auto win = NodeRuntime::create(dir / "node", runtime::NODE_PLATFORMS()[5]);
    EXPECT_EQ(win->executable(), dir / "node/24.21.0/node.exe");
    // Without a row the path follows the tar layout, with the executable below bin.
    auto none = NodeRuntime::create(dir / "node", std::nullopt);
    EXPECT_EQ(none->executable(), dir / "node/24.21.0/bin/node");
}

TEST_F(RuntimeDir, WithoutAPlatformEntryAndReadyAreUnsupportedWithTheMissingReason) {
    auto none = NodeRuntime::create(dir / "node", std::nullopt);
    // Names the machine as linux-x86_64 and not by a row key such as linux-x64, since there is no
    // row to take a key from.
    const std::string reason = "no Node runtime build for linux-x86_64: Node plugins cannot run on this machine";
    auto entry = none->entry();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), PluginCallError::make(Code::Unsupported, false, reason));
    // Called straight from the test and not from a task of the async runtime, as there is no
    // install to be started here.
    auto ready = none->ready();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), PluginCallError::make(Code::Unsupported, false, reason));
    auto status = none->status();
    EXPECT_EQ(status.platform, std::nullopt);
    EXPECT_EQ(status.missing_reason, reason);
    EXPECT_FALSE(status.installing);
}

TEST_F(RuntimeDir, AnInstallWithoutAPlatformFailsBeforeAnythingElse) {
    auto none = NodeRuntime::create(dir / "node", std::nullopt);
    auto got = core::runtime::block_on(none->install_download());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Code::Unsupported);
    EXPECT_EQ(got.error().message, none->status().missing_reason);
    // The refusal is not recorded as a failed attempt, so the status keeps giving the missing
    // platform as its reason.
    EXPECT_EQ(none->last_error(), std::nullopt);
    EXPECT_FALSE(none->installing());
    // Not even the runtime's root is created.
    EXPECT_FALSE(fs::exists(dir / "node"));
}

TEST_F(RuntimeDir, ReadyOnAnInstalledRuntimeGivesTheExecutable) {
    put_node();
    put_marker();
    auto ready = rt->ready();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, rt->executable());
    EXPECT_FALSE(rt->installing());
}

TEST_F(RuntimeDir, StatusOfAMissingRuntimeHasNoPathOrSizeAndItsReasonFollowsTheLastInstall) {
    auto status = rt->status();
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.version, "24.21.0");
    EXPECT_EQ(status.platform, "linux-x64");
    EXPECT_EQ(status.path, std::nullopt);
    EXPECT_EQ(status.size_bytes, std::nullopt);
    EXPECT_FALSE(status.installing);
    EXPECT_EQ(status.missing_reason, "Node 24.21.0 is not installed yet; it is installed when a Node plugin first runs");
    EXPECT_TRUE(status.plugins.empty());

    // finish records the outcome of an attempt and hands it back, so the tests can set the last
    // error without running an install.
    auto failed = rt->finish(std::unexpected(PluginCallError::make(Code::Unavailable, true, "boom")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "boom");
    EXPECT_EQ(rt->status().missing_reason,
              "installing Node 24.21.0 failed: boom. Retry plugin.runtime.install, or provision it offline with "
              "plugin.runtime.upload_begin/upload_chunk/install");

    put_node();
    put_marker();
    // Records a success after the failure above, which clears the last error. The numbers are
    // placeholders: the size in the status below is measured from the folder and not taken from
    // this report.
    auto ok = rt->finish(runtime::InstallReport{"download", 1, 2, 3, 4, 5});
    ASSERT_TRUE(ok);
    EXPECT_EQ(rt->last_error(), std::nullopt);
    status = rt->status();
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.path, (dir / "node/24.21.0").string());
    EXPECT_EQ(status.size_bytes, runtime::tree_size(rt->version_dir()));
    EXPECT_EQ(status.missing_reason, std::nullopt);
}

std::string json_of(const gw_protocol::PluginRuntimeStatus& status) {
    core::json::Writer w;
    core::json::write(w, status);
    // Finishing uses the writer up, hence the move; nothing may be written to it afterwards.
    return std::move(w).finish().value();
}

TEST_F(RuntimeDir, TheStatusRecordInItsWrittenForm) {
    // Fields without a value are left out and not written as null: path and size while nothing is
    // installed, the missing reason once it is. The empty plugin list is written in both forms.
    EXPECT_EQ(json_of(rt->status()),
              R"({"installed":false,"version":"24.21.0","platform":"linux-x64","installing":false,)"
              R"("missing_reason":"Node 24.21.0 is not installed yet; it is installed when a Node plugin first runs","plugins":[]})");
    put_node();
    put_marker();
    // Computed and not spelled out, because the size counts the directories too and theirs depends
    // on the file system.
    auto size = runtime::tree_size(rt->version_dir());
    EXPECT_EQ(json_of(rt->status()), R"({"installed":true,"version":"24.21.0","platform":"linux-x64","path":")" +
                                         rt->version_dir().string() + R"(","size_bytes":)" + std::to_string(size) +
                                         R"(,"installing":false,"plugins":[]})");
}

TEST_F(RuntimeDir, TheSizeIsMeasuredOncePerInstallAttempt) {
    put_node();
    put_marker();
    // The first status measures the folder and keeps the number, so the 10,000 bytes added next do
    // not show until the kept size is dropped.
    auto first = rt->status().size_bytes;
    dir.write("node/24.21.0/extra", std::string(10'000, 'x'));
    EXPECT_EQ(rt->status().size_bytes, first);
    (void)rt->finish(std::unexpected(PluginCallError::make(Code::Unavailable, true, "again")));
    auto measured = rt->status().size_bytes;
    ASSERT_TRUE(measured);
    // At least and not exactly 10,000 more, because the new entry may also have enlarged the
    // directory itself. The attempt recorded above failed, and yet the folder was measured again.
    EXPECT_GE(*measured, *first + 10'000);
}

TEST(TreeSize, DirectoriesAndLinksCountTheirOwnSizeAndMissingPathsNothing) {
    TempDir dir;
    auto big = dir.write("outside/big", std::string(100'000, 'x'));
    fs::create_directories(dir / "tree/sub");
    dir.write("tree/sub/small", "12345");
    fs::create_symlink(big, dir / "tree/link");
    struct stat st{};
    // Starts with the five bytes of the small file; the loop adds the own sizes of the two
    // directories and the link.
    std::uint64_t expected = 5;
    for (const char* p : {"tree", "tree/sub", "tree/link"}) {
        // lstat and not stat, so that the link counts with its own few bytes and not with the
        // 100,000 of the file it points to.
        ASSERT_EQ(::lstat((dir / p).c_str(), &st), 0);
        expected += static_cast<std::uint64_t>(st.st_size);
    }
    EXPECT_EQ(runtime::tree_size(dir / "tree"), expected);
    EXPECT_LT(runtime::tree_size(dir / "tree"), 100'000u);
    EXPECT_EQ(runtime::tree_size(dir / "missing"), 0u);
    EXPECT_EQ(runtime::tree_size(dir / "tree/sub/small"), 5u);
}

TEST(RuntimeHelpers, IoErrorsAreUnavailableRetryableWithTheSystemText) {
    auto e = runtime::io_err(std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(e, PluginCallError::make(Code::Unavailable, true, "runtime install: No such file or directory (os error 2)"));
}

TEST(RuntimeHelpers, UuidsAreVersionFourInSimpleForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = runtime::uuid_v4_simple();
        // The groups add up to 32 digits without dashes, 12 + 1 + 3 + 1 + 15. The thirteenth is
        // the version, 4, and the seventeenth carries the variant, which leaves 8, 9, a or b.
        ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(RuntimeHelpers, Sha256OfAFileInLowercaseHexAndAMissingFileAsAnIoError) {
    TempDir dir;
    EXPECT_EQ(runtime::sha256_file(dir.write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // For the larger file only success and the length of the digest are checked; the exact value
    // is covered by the short file above.
    std::string big(200'000, 'a');
    auto digest = runtime::sha256_file(dir.write("big", big));
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->size(), 64u);
    auto missing = runtime::sha256_file(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "runtime install: No such file or directory (os error 2)");
}

TEST(RuntimeHelpers, BlockingTurnsAThrowingJobIntoItsTwoTexts) {
    // The exception is thrown inside the job and must reach the caller as an error value. The
    // second call gives a prefix of its own, which replaces the default one in the text.
    auto job = []() -> std::expected<int, PluginCallError> { throw std::runtime_error("lost"); };
    auto got = core::runtime::block_on(runtime::blocking(job));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), PluginCallError::make(Code::Unavailable, true, "blocking task: lost"));
    auto unzip = core::runtime::block_on(runtime::blocking(job, "unzip task"));
    ASSERT_FALSE(unzip);
    EXPECT_EQ(unzip.error().message, "unzip task: lost");
    auto fine = []() -> std::expected<int, PluginCallError> { return 7; };
    EXPECT_EQ(core::runtime::block_on(runtime::blocking(fine)), 7);
}

// An unpacked tar tree in the distribution's layout.
fs::path tar_tree(const TempDir& dir) {
    fs::path d = dir / "node-v24.21.0-linux-x64";
    for (const char* f : {"bin/node", "bin/npx", "bin/corepack", "include/node/node.h", "share/man/node.1",
                          "lib/node_modules/npm/package.json", "CHANGELOG.md", "README.md", "LICENSE"}) {
        dir.write(std::string("node-v24.21.0-linux-x64/") + f, "x");
    }
    // Resolves while the modules are there and dangles once they are pruned. A test that follows
    // links would then take it for missing, so pruning has to deal with the link itself.
    fs::create_symlink("../lib/node_modules/npm/package.json", d / "bin/npm");
    return d;
}

std::string read(const fs::path& p) { return TempDir::read(p); }

TEST(FinishUnpacked, PrunesTheTarListAndAnEmptyLibAndWritesACompactSortedMarker) {
    TempDir dir;
    fs::path d = tar_tree(dir);
    const std::string sha(64, 'a');
    ASSERT_TRUE(runtime::finish_unpacked(d, d / "bin/node", "linux-x64", sha, false));
    std::set<std::string> left;
    // The iterator lists links without following them, so a dangling one would appear in the set,
    // and so would a folder that was emptied but not removed.
    for (const auto& e : fs::recursive_directory_iterator(d)) left.insert(fs::relative(e.path(), d).string());
    EXPECT_EQ(left, (std::set<std::string>{"bin", "bin/node", "LICENSE", ".kestrafin-runtime.json"}));
    std::string marker = read(d / ".kestrafin-runtime.json");
    // The digest given by the caller is written as it is. The time may not begin with a zero, so
    // an unset clock value would not match.
    EXPECT_TRUE(std::regex_match(
        marker, std::regex(R"(\{"installed_at_ms":[1-9][0-9]*,"platform":"linux-x64","sha256":"a{64}","version":"24\.21\.0"\})")))
        << marker;
}

TEST(FinishUnpacked, KeepsALibThatHoldsMoreThanNodeModules) {
    TempDir dir;
    fs::path d = tar_tree(dir);
    // One additional file is enough to keep lib, which is removed only if nothing is left after
    // node_modules has gone.
    dir.write("node-v24.21.0-linux-x64/lib/other", "x");
    ASSERT_TRUE(runtime::finish_unpacked(d, d / "bin/node", "linux-x64", "ab", false));
    EXPECT_TRUE(fs::exists(d / "lib/other"));
    EXPECT_FALSE(fs::exists(d / "lib/node_modules"));
}

TEST(FinishUnpacked, PrunesTheZipList) {
    TempDir dir;
    fs::path d = dir / "node-v24.21.0-win-x64";
    for (const char* f : {"node.exe", "node_modules/npm/x", "npm", "npm.cmd", "npm.ps1", "npx", "npx.cmd", "npx.ps1",
                          "corepack", "corepack.cmd", "install_tools.bat", "nodevars.bat", "CHANGELOG.md", "README.md",
                          "LICENSE"}) {
        dir.write(std::string("node-v24.21.0-win-x64/") + f, "x");
    }
    // The last argument chooses the list for the ZIP layout, where npm's files and node_modules
    // lie at the top beside the executable.
    ASSERT_TRUE(runtime::finish_unpacked(d, d / "node.exe", "win-x64", "ab", true));
    std::set<std::string> left;
    // Looking at the top level is enough here, as the whole of node_modules would show there as
    // one name.
    for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"node.exe", "LICENSE", ".kestrafin-runtime.json"}));
}

TEST(FinishUnpacked, RefusesAMissingOrLinkedDirectoryOrExecutable) {
    TempDir dir;
    fs::path d = dir / "node-v24.21.0-linux-x64";
    // Nothing has been written yet, so the directory itself is missing and the message names it.
    auto missing = runtime::finish_unpacked(d, d / "bin/node", "linux-x64", "ab", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), PluginCallError::make(Code::InvalidArgument, false, "the archive has no " + d.string()));

    dir.write("node-v24.21.0-linux-x64/LICENSE", "x");
    // The directory now exists through its LICENSE, so the check gets one step further and names
    // the executable.
    missing = runtime::finish_unpacked(d, d / "bin/node", "linux-x64", "ab", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "the archive has no " + (d / "bin/node").string());

    dir.write("node-v24.21.0-linux-x64/bin/real", "x");
    // The target is a regular file in the same folder, yet the link is refused: what counts is the
    // entry itself and not where it leads.
    fs::create_symlink("real", d / "bin/node");
    auto linked = runtime::finish_unpacked(d, d / "bin/node", "linux-x64", "ab", false);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(),
              PluginCallError::make(Code::InvalidArgument, false, "refusing " + (d / "bin/node").string() + ": it is a symlink"));

    fs::create_directories(dir / "elsewhere/bin");
    dir.write("elsewhere/bin/node", "x");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked-dir");
    // Behind the link lies a folder with a regular executable, so the refusal rests on the
    // directory being a link.
    auto dir_link = runtime::finish_unpacked(dir / "linked-dir", dir / "linked-dir/bin/node", "linux-x64", "ab", false);
    ASSERT_FALSE(dir_link);
    EXPECT_EQ(dir_link.error().message, "refusing " + (dir / "linked-dir").string() + ": it is a symlink");
}

// A ZIP archive written with libarchive: entries of (name, content, mode); a name ending in
// "/" is a directory.
struct ZipEntry {
    std::string name;
    std::string content;
    // The upper bits give the kind of entry, here a regular file; 0120000 in their place makes a
    // link, whose content is then the target.
    unsigned mode = 0100644;
};

// Follows libarchive's order: format and options before the file is opened, then for each entry
// the header before its data. Checks are expectations, as an assertion cannot be used in a
// function that returns a path.
fs::path write_zip(const TempDir& dir, const std::string& name, const std::vector<ZipEntry>& entries,
                   const char* options = nullptr) {
    fs::path path = dir / name;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (options) {
        EXPECT_EQ(archive_write_set_options(a, options), ARCHIVE_OK) << options;
        if (std::string_view(options).find("encryption") != std::string_view::npos)
            EXPECT_EQ(archive_write_set_passphrase(a, "secret"), ARCHIVE_OK);
    }
    EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_copy_pathname(entry, e.name.c_str());
        bool is_dir = !e.name.empty() && e.name.back() == '/';
        // A directory is recognized by its name, so the default file mode of its entry is
        // overridden here.
        archive_entry_set_mode(entry, is_dir ? 040755 : e.mode);
        if ((e.mode & 0170000) == 0120000) {
            archive_entry_copy_symlink(entry, e.content.c_str());
            archive_entry_set_size(entry, 0);
        } else {
            // Has to be set before the header is written, because libarchive takes no more data
            // for an entry than its header announced.
            archive_entry_set_size(entry, static_cast<la_int64_t>(is_dir ? 0 : e.content.size()));
        }
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
        if (!is_dir && (e.mode & 0170000) != 0120000) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the directory at the end of the ZIP, without which the archive cannot be read
    // back.
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

TEST(Unzip, UnpacksFilesAndDirectoriesWithDotDotTakingBackTheNameBeforeIt) {
    TempDir dir;
    auto zip = write_zip(dir, "ok.zip",
                         {{"top/", ""}, {"top/node.exe", "MZ"}, {"a/../b", "bee"}, {"./c/./d", "dee"}, {"e\\f", "eff"}});
    // The target folder is made by the test, since unpacking goes into a folder that exists.
    fs::create_directories(dir / "out");
    ASSERT_TRUE(runtime::unzip(zip, dir / "out"));
    EXPECT_EQ(read(dir / "out/top/node.exe"), "MZ");
    EXPECT_EQ(read(dir / "out/b"), "bee");
    EXPECT_EQ(read(dir / "out/c/d"), "dee");
    // The backslash in the name is taken as a separator, so the entry lands as f in a folder e.
    EXPECT_EQ(read(dir / "out/e/f"), "eff");
    // In a/../b the name a is taken back before anything is created, so no empty folder remains.
    EXPECT_FALSE(fs::exists(dir / "out/a"));
}

TEST(Unzip, ANameThatIsNotUtf8IsReadAsCodePage437) {
    TempDir dir;
    // A lone byte 0x82 is not valid UTF-8. In code page 437 it is an e with an acute accent, which
    // the file name then carries as the two UTF-8 bytes c3 a9.
    auto zip = write_zip(dir, "cp437.zip", {{"caf\x82", "x"}});
    fs::create_directories(dir / "out");
    ASSERT_TRUE(runtime::unzip(zip, dir / "out"));
    EXPECT_TRUE(fs::exists(dir / "out/caf\xc3\xa9"));
}

TEST(Unzip, RefusesNamesThatLeaveTheArchive) {
    // In a/../../x the first step back uses up a and the second leaves the archive. Drive names
    // are refused on Linux as well, with or without a slash after the colon.
    for (const std::string name : {"../x", "/etc/x", "C:/x", "a/../../x", "c:x"}) {
        TempDir dir;
        auto zip = write_zip(dir, "bad.zip", {{name, "x"}});
        fs::create_directories(dir / "out");
        auto got = runtime::unzip(zip, dir / "out");
        ASSERT_FALSE(got) << name;
        std::string shown = "\"" + std::regex_replace(name, std::regex(R"(\\)"), R"(\\)") + "\"";
        EXPECT_EQ(got.error(),
                  PluginCallError::make(Code::InvalidArgument, false, "zip entry " + shown + " leaves the archive"))
            << name;
        EXPECT_TRUE(fs::is_empty(dir / "out")) << name;
    }
}

TEST(Unzip, RefusesALinkEntryAndCreatesNoLink) {
    TempDir dir;
    auto zip = write_zip(dir, "link.zip", {{"top/a", "x"}, {"top/link", "/etc/passwd", 0120777}});
    fs::create_directories(dir / "out");
    auto got = runtime::unzip(zip, dir / "out");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), PluginCallError::make(Code::InvalidArgument, false, "refusing the symlink top/link"));
    // symlink_status looks at the name itself; a plain test for existence would follow a link to
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/top/link")));
}

TEST(Unzip, ASecondEntryOfTheSameNameFailsAsTheFileExists) {
    TempDir dir;
    auto zip = write_zip(dir, "twice.zip", {{"x", "one"}, {"x", "two"}});
    fs::create_directories(dir / "out");
    auto got = runtime::unzip(zip, dir / "out");
    ASSERT_FALSE(got);
    // Files are created exclusively, so a later entry cannot overwrite an earlier one, and the
    // failure takes the general form of an I/O error.
    EXPECT_EQ(got.error(), PluginCallError::make(Code::Unavailable, true, "runtime install: File exists (os error 17)"));
    EXPECT_EQ(read(dir / "out/x"), "one");
}

TEST(Unzip, ContentOverTheCapFailsWithAtMostOneByteBeyondItWritten) {
    TempDir dir;
    auto zip = write_zip(dir, "big.zip", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
    fs::create_directories(dir / "out");
    // The cap holds for all entries together: a takes 600 of the 1000 bytes and leaves 400 for b.
    // The one byte written beyond them, 401 in all, is what shows that the content is too long.
    // The message names the usual 512 MiB whatever cap is passed.
    auto got = runtime::unzip(zip, dir / "out", 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), PluginCallError::make(Code::InvalidArgument, false, "the archive unpacks to more than 512 MiB"));
    EXPECT_EQ(fs::file_size(dir / "out/b"), 401u);
    TempDir again;
    // 600 + 400 bytes come to exactly the cap, which is still allowed.
    auto exact = write_zip(again, "exact.zip", {{"a", std::string(600, 'a')}, {"b", std::string(400, 'b')}});
    fs::create_directories(again / "out");
    EXPECT_TRUE(runtime::unzip(exact, again / "out", 1000));
}

TEST(Unzip, RefusesAnEntryWhoseChecksumFailsAndAnEncryptedEntry) {
    TempDir dir;
    // Stored, so that the content lies in the file as it is; one byte of it is changed.
    auto zip = write_zip(dir, "damaged.zip", {{"ok", "fine"}, {"bad", "the content as written"}}, "zip:compression=store");
    std::string bytes = TempDir::read(zip);
    auto at = bytes.find("the content as written");
    ASSERT_NE(at, std::string::npos);
    // Changes one letter to its capital, so the length and all offsets in the archive stay valid
    // while the stored checksum no longer fits the content.
    bytes[at] = 'T';
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    fs::create_directories(dir / "out");
    auto damaged = runtime::unzip(zip, dir / "out");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, Code::Unavailable);
    EXPECT_THAT(damaged.error().message, ::testing::StartsWith("runtime install: "));

    auto locked = write_zip(dir, "locked.zip", {{"a", "x"}}, "zip:encryption=zipcrypt");
    fs::create_directories(dir / "locked");
    // The reader is given no passphrase. The entry fails before its file is created, and the
    // message names it by its index, 0.
    auto encrypted = runtime::unzip(locked, dir / "locked");
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().kind, Code::InvalidArgument);
    EXPECT_THAT(encrypted.error().message, ::testing::StartsWith("zip entry 0: "));
    EXPECT_FALSE(fs::exists(dir / "locked/a"));
}

TEST(Unzip, AFileThatIsNotAZipArchive) {
    TempDir dir;
    auto file = dir.write("not.zip", "this is plain text, not an archive");
    auto got = runtime::unzip(file, dir.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Code::InvalidArgument);
    EXPECT_THAT(got.error().message, ::testing::StartsWith("not a zip archive: "));
    // A file that cannot be opened is an I/O error with the system's text, unlike one that opens
    // but holds no ZIP.
    auto missing = runtime::unzip(dir / "none.zip", dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "runtime install: No such file or directory (os error 2)");
}

} // namespace
