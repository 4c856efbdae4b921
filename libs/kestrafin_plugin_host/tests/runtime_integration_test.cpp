// Installs of the Node.js runtime from the fake distribution host: a whole install and a
// node child from it, every failure as the runtime's last error, installs that meet, the
// waits for the answer head and for the body, and installs their caller abandons.
//
// Each case sets GW_NODE_DIST_BASE for its own process only.
#include "kestrafin_plugin_host/runtime.hpp"

#include "fake_node_dist/node_dist.hpp"

#include "core/log.hpp"
#include "gw_process/capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace runtime = kestrafin_plugin_host::runtime;
using namespace std::chrono_literals;
using fake_node_dist::Layout;
using fake_node_dist::NodeDist;
using fake_node_dist::Serve;
using kestrafin_plugin_host::PluginCallError;
using Code = kestrafin_plugin_host::PluginCallErrorCode;
using runtime::NodePlatform;
using runtime::NodeRuntime;
using test_support::TempDir;

using InstallResult = std::expected<std::optional<runtime::InstallReport>, PluginCallError>;

// Polls every 10 ms on the steady clock, so a change of the wall clock cannot stretch or cut the
// wait. The check after the loop is one last look: a condition that turned true during the final
// sleep still counts, and a limit of zero still evaluates it once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// `ready` called from a task of the async runtime, as it must be.
std::expected<fs::path, PluginCallError> ready_on_runtime(const std::shared_ptr<NodeRuntime>& rt) {
    // The runtime is a by-value parameter, so the coroutine frame holds its own reference; a
    // capture would live in the lambda object instead and would have to outlive the coroutine
    // there.
    auto ask = [](std::shared_ptr<NodeRuntime> r) -> asio::awaitable<std::expected<fs::path, PluginCallError>> {
        co_return r->ready();
    };
    return core::runtime::block_on(ask(rt));
}

// Names in the runtime's root that an install leaves behind while it runs.
std::vector<std::string> transient(const fs::path& root) {
    std::vector<std::string> names;
    // With the error code a root that does not exist yet gives an empty list instead of an
    // exception. The watcher threads below rely on this, as they start polling before an install
    // has made the folder.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        auto name = e.path().filename().string();
        if (name.starts_with(".download-") || name.starts_with(".staging-")) names.push_back(name);
    }
    return names;
}

// Ties a fake host, the pinned row that describes its archive and a runtime rooted in a temporary
// folder together. The members are public because the case tables reach them through an Install
// reference, which a derived test class could not do with protected ones.
class Install : public ::testing::Test {
public:
    // May be called again within a test: host, row and runtime are then new, so request counts
    // begin at zero and a refusal kept by the former runtime is gone. The temporary folder stays,
    // and with it whatever lies in the runtime's root.
    void start(Layout layout = {}, runtime::Limits limits = {}) {
        dist = std::make_unique<NodeDist>(dir / "dist", layout);
        ::setenv("GW_NODE_DIST_BASE", dist->base().c_str(), 1);
        // Digest and size come from the fake archive itself, so the pinned checks pass unless a
        // test changes the row. A test that does so creates the runtime again from the changed
        // row.
        row = NodePlatform{"linux-x64", dist->sha256(), dist->size(), false};
        rt = NodeRuntime::create(root(), row, limits);
    }
    fs::path root() const { return dir / "runtimes/node"; }
    std::string url() const { return NodeRuntime::download_url(row); }
    InstallResult install() { return core::runtime::block_on(rt->install_download()); }

    // Installs and expects the failure; the status then shows it and nothing is left. A
    // failure kept for the run (and only such a one) is not retryable, and the status says
    // what changes it instead of asking for a retry.
    PluginCallError fails() {
        // Expectations are used in this helper rather than assertions, because a gtest assertion
        // returns without a value and does not compile in a function that returns one.
        auto got = install();
        EXPECT_FALSE(got);
        // An unexpected success has been reported by now; going on would read the error of a
        // result that holds none.
        if (got) return {};
        EXPECT_FALSE(rt->installing());
        EXPECT_EQ(rt->last_error(), got.error().message);
        EXPECT_EQ(rt->refused().has_value(), !got.error().retryable);
        if (got.error().retryable)
            EXPECT_EQ(rt->status().missing_reason,
                      "installing Node 24.21.0 failed: " + got.error().message +
                          ". Retry plugin.runtime.install, or provision it offline with "
                          "plugin.runtime.upload_begin/upload_chunk/install");
        else
            EXPECT_EQ(rt->status().missing_reason, "installing Node 24.21.0 failed: " + got.error().message +
                                                       ". The app does not try again until it is restarted.");
        EXPECT_THAT(transient(root()), ::testing::IsEmpty());
        // A version folder here would mean that a tree was moved into place although its install
        // failed. It also means that a test which puts something there beforehand cannot use this
        // helper and has to check the failure itself.
        EXPECT_FALSE(fs::exists(rt->version_dir()));
        return got.error();
    }

    // Declared first so that it is destroyed last: the runtime reference and the host, which both
    // work below this folder, are given up before it.
    TempDir dir;
    std::unique_ptr<NodeDist> dist;
    NodePlatform row;
    std::shared_ptr<NodeRuntime> rt;
};

TEST_F(Install, AWholeInstallPrunesWritesTheMarkerReportsAndRunsANodeChild) {
    start();
    // Has to exist before the install runs, since the log records are looked up in it afterwards.
    core::log::Capture capture;
    auto got = install();
    ASSERT_TRUE(got) << got.error().message;
    // The result has two layers: the expected tells whether the call failed, the optional inside
    // whether this call did the installing. A success without a report means that the runtime was
    // there already.
    ASSERT_TRUE(got->has_value());
    const auto& report = **got;
    EXPECT_EQ(report.source, "download");
    EXPECT_EQ(report.archive_bytes, dist->size());
    // Equality with a fresh measurement means that the report counts the final folder, after
    // pruning and with the marker, and not what the archive unpacked to.
    EXPECT_EQ(report.disk_bytes, runtime::tree_size(rt->version_dir()));
    EXPECT_LE(report.fetch_ms, report.total_ms);
    EXPECT_LE(report.extract_ms, report.total_ms);

    // Compared as a whole set, directories included, so a leftover file or an emptied folder fails
    // the test just as a missing file does.
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(rt->version_dir()))
        left.insert(fs::relative(e.path(), rt->version_dir()).string());
    EXPECT_EQ(left, (std::set<std::string>{"bin", "bin/node", "LICENSE", ".kestrafin-runtime.json"}));
    std::string marker = TempDir::read(rt->marker());
    // The match covers the whole text: members in sorted order, no spaces, no newline at the end.
    // The time of the install is the one part that varies, so it is matched as digits.
    EXPECT_TRUE(std::regex_match(marker, std::regex(R"(\{"installed_at_ms":[0-9]+,"platform":"linux-x64","sha256":")" +
                                                    dist->sha256() + R"(","version":"24\.21\.0"\})")))
        << marker;
    EXPECT_THAT(transient(root()), ::testing::IsEmpty());

    auto status = rt->status();
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.path, rt->version_dir().string());
    EXPECT_EQ(status.size_bytes, report.disk_bytes);
    EXPECT_EQ(status.missing_reason, std::nullopt);
    EXPECT_FALSE(status.installing);

    // Counts requests of any kind, so an additional fetch beside the archive would show here.
    ASSERT_EQ(dist->requests().size(), 1u);
    EXPECT_EQ(dist->requests()[0].header("user-agent"), "gw-plugin-runtime");
    bool logged = false;
    for (const auto& r : capture.records()) {
        if (r.message == "Node runtime installed" && r.target == "kestrafin_plugin_host::runtime") {
            // Assigned rather than combined with the former value, so if there were several such
            // records the last one would decide.
            logged = r.field("version") == "24.21.0" && r.field("report") == runtime::debug(report);
        }
    }
    EXPECT_TRUE(logged);

    auto ready = rt->ready();
    ASSERT_TRUE(ready);
    gw_process::Command node(ready->string());
    // The argument holds 6 * 7 and not its result, so an output of 42 shows that the script was
    // evaluated and not merely echoed.
    node.args({"-e", "process.stdout.write(String(6 * 7))"});
    gw_process::CaptureLimits limits;
    limits.max_bytes = 4096;
    auto run = core::runtime::block_on(gw_process::output_with_input(std::move(node), std::string(), limits));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success()) << run->stderr;
    EXPECT_EQ(run->stdout, "42");

    // Installed: a further install does nothing.
    auto again = install();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(dist->archive_requests(), 1u);
}

// Puts the probe variable into this process's own environment, which a child inherits unless its
// parent gives it another one, and then runs an ordinary install through to the end.
TEST_F(Install, TheSelfCheckRunsWithAnEmptyEnvironment) {
    start();
    ::setenv(fake_node_dist::k_leak_probe, "1", 1);
    auto got = install();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(rt->installed());
}

TEST_F(Install, ADigestInCapitalsIsAccepted) {
    start();
    std::string upper = row.sha256;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF; digits come back unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    row.sha256 = upper;
    rt = NodeRuntime::create(root(), row);
    auto got = install();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(rt->installed());
}

TEST_F(Install, ReadyStartsOneBackgroundInstallAndAnswersUnavailableMeanwhile) {
    start();
    dist->serve(Serve::stall);
    // Replaces the runtime that start made, to give it a short stall limit. The 1.5 s are long
    // enough to observe the running install and short enough to await its failure.
    rt = NodeRuntime::create(root(), row, runtime::Limits{.stall = 1500ms});
    // One expected value serves for three calls: the one that starts an install, the one that
    // meets it running, and the one that starts the next after a failure. A caller of ready cannot
    // tell them apart.
    const PluginCallError unavailable = PluginCallError::make(
        Code::Unavailable, true,
        "the Node runtime plugins need is not installed; installing Node 24.21.0 now — retry shortly "
        "(plugin.runtime.status shows progress; offline machines: plugin.runtime.upload_*)");
    core::log::Capture capture;
    auto first = ready_on_runtime(rt);
    EXPECT_EQ(first, std::unexpected(unavailable));
    // Waited for, because ready answers without waiting for the install it starts, which may not
    // have been marked as running by then.
    ASSERT_TRUE(eventually([&] { return rt->installing(); }));
    EXPECT_EQ(rt->status().missing_reason, "the Node runtime is being installed");
    EXPECT_TRUE(rt->status().installing);
    // Asked while the first install still stalls. That this call joins it instead of starting
    // another is shown by the single archive request counted below.
    auto second = ready_on_runtime(rt);
    EXPECT_EQ(second, std::unexpected(unavailable));
    // The last error belongs to a finished attempt, so it is read after the running flag has
    // dropped.
    ASSERT_TRUE(eventually([&] { return !rt->installing(); }));
    EXPECT_EQ(dist->archive_requests(), 1u);
    // The limit of 1500 ms appears in the message as seconds with a fraction, 1.5 s.
    EXPECT_EQ(rt->last_error(), "GET " + url() + ": stalled for 1.5 s");
    bool warned = false;
    for (const auto& r : capture.records()) {
        if (r.message == "background Node runtime install failed") {
            warned = r.level == core::log::Level::warn && r.field("error") == rt->last_error();
        }
    }
    EXPECT_TRUE(warned);

    // The next ready starts an install that succeeds.
    dist->serve(Serve::archive);
    auto third = ready_on_runtime(rt);
    EXPECT_EQ(third, std::unexpected(unavailable));
    // One condition looks at the folder, the other at the running attempt. Both are awaited, so
    // that the attempt has ended before the last error is read.
    ASSERT_TRUE(eventually([&] { return rt->installed().has_value() && !rt->installing(); }));
    EXPECT_EQ(rt->last_error(), std::nullopt);
}

TEST_F(Install, EachFailureBecomesTheLastError) {
    struct Case {
        std::string name;
        Layout layout;
        Serve serve;
        // A function and not a text, because the address and the pinned size are known only after
        // start has run for that case.
        std::function<std::string(const Install&)> message;
        Code kind;
        bool retryable;
    };
    const std::string exact = "node-v24.21.0-linux-x64";
    const std::vector<Case> cases = {
        {"404", {}, Serve::not_found, [](const Install& t) { return "GET " + t.url() + " returned 404 Not Found"; },
         Code::Unavailable, true},
        {"oversize", {}, Serve::oversize,
         [](const Install& t) { return "GET " + t.url() + ": more than the pinned " + std::to_string(t.row.size) + " bytes — refusing"; },
         Code::InvalidArgument, false},
        {"stall", {}, Serve::stall, [](const Install& t) { return "GET " + t.url() + ": stalled for 0.5 s"; },
         Code::Unavailable, true},
        {"no head", {}, Serve::no_head, [](const Install& t) { return "GET " + t.url() + ": stalled for 0.5 s"; },
         Code::Unavailable, true},
        // Kept for the run, so not retryable.
        {"other version", {.reports = "v18.19.0"}, Serve::archive,
         [](const Install&) { return std::string("the unpacked node reports \"v18.19.0\", not v24.21.0"); },
         Code::Unavailable, false},
        {"no version", {.reports = ""}, Serve::archive,
         [](const Install&) { return std::string("the unpacked node reports \"\", not v24.21.0"); }, Code::Unavailable,
         false},
        {"slow version", {.version_delay_s = 5}, Serve::archive,
         [](const Install&) { return std::string("the unpacked node did not answer --version"); }, Code::Unavailable,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both limits are 500 ms, which the stall messages show as 0.5 s. The slow version case
        // sleeps 5 s, ten times its limit, so it cannot answer in time by chance.
        start(c.layout, runtime::Limits{.stall = 500ms, .version_check = 500ms});
        dist->serve(c.serve);
        auto error = fails();
        // Compares kind, retryability and text at once, after fails has checked that a refusal is
        // kept exactly when the error is not retryable.
        EXPECT_EQ(error, PluginCallError::make(c.kind, c.retryable, c.message(*this)));
    }
}

TEST_F(Install, ArchivesWhoseTreeIsWrongAreRefusedNamingTheStagedPath) {
    // The temporary folder and the 32 hex digits of the staging name differ from run to run, so
    // the path is matched by pattern. The leading part accepts whatever folder the test runs in.
    const std::string staged = R"(.*/runtimes/node/\.staging-[0-9a-f]{32}/node-v24\.21\.0-linux-x64)";
    // The row takes its digest from this very archive, so the digest check passes and the failure
    // comes from the unpacked tree, whose top folder is named for arm64 instead of x64.
    start({.top_dir = "node-v24.21.0-linux-arm64"});
    auto other_top = fails();
    EXPECT_EQ(other_top.kind, Code::InvalidArgument);
    EXPECT_TRUE(std::regex_match(other_top.message, std::regex("the archive has no " + staged))) << other_top.message;

    // A new runtime is needed here: the refusal of the first archive is kept for the run and would
    // answer in place of this one.
    start({.node_as_link = true});
    auto linked = fails();
    EXPECT_EQ(linked.kind, Code::InvalidArgument);
    EXPECT_TRUE(std::regex_match(linked.message, std::regex("refusing " + staged + "/bin/node: it is a symlink")))
        << linked.message;
}

TEST_F(Install, ADigestMismatchNamesTheCanonicalArchive) {
    start();
    std::string pinned(64, 'e');
    row.sha256 = pinned;
    // The row changed after start, so the runtime is created anew from it. The host still sends
    // its usual archive, whose size agrees, which leaves the digest as the one thing that differs.
    rt = NodeRuntime::create(root(), row);
    auto error = fails();
    // The message gives the archive its published name, although the file is downloaded under a
    // temporary one, and puts the measured digest before the pinned one.
    EXPECT_EQ(error, PluginCallError::make(Code::InvalidArgument, false,
                                           "node-v24.21.0-linux-x64.tar.gz has sha256 " + dist->sha256() +
                                               ", not the pinned " + pinned + " — refusing"));
}

TEST_F(Install, AShorterBodyFailsAtTheDigestCheck) {
    start();
    // The size limit refuses a body that is longer than pinned, not one that ends early, so a
    // short body gets as far as the digest comparison.
    dist->serve(Serve::truncated);
    auto error = fails();
    EXPECT_EQ(error.kind, Code::InvalidArgument);
    EXPECT_FALSE(error.retryable);
    EXPECT_TRUE(std::regex_match(error.message, std::regex("node-v24\\.21\\.0-linux-x64\\.tar\\.gz has sha256 [0-9a-f]{64}, not the pinned " +
                                                           dist->sha256() + " — refusing")))
        << error.message;
    // First and last occurrence coincide, so the pinned digest appears once in the message and the
    // measured digest before it is a different one.
    EXPECT_EQ(error.message.find(dist->sha256()), error.message.rfind(dist->sha256()));
}

TEST_F(Install, ATarThatFailsIsReportedWithItsStandardError) {
    start();
    auto garbage = dir.write("garbage.tar.gz", "not gzip at all");
    auto sha = runtime::sha256_file(garbage);
    ASSERT_TRUE(sha);
    // Digest and size, 15 bytes, are those of the garbage file itself, so neither can be the
    // reason for the failure and it has to come from tar.
    NodePlatform bad{"linux-x64", *sha, 15, false};
    // Made by hand, because the unpacking step is called directly here, without the download step
    // that would precede it.
    fs::create_directories(root());
    auto got = core::runtime::block_on(rt->install_archive(garbage, bad));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Code::Unavailable);
    EXPECT_THAT(got.error().message, ::testing::StartsWith("tar -xzf failed: "));
    // The text after the prefix comes from tar and varies between systems, so it is only required
    // not to be empty.
    EXPECT_GT(got.error().message.size(), std::string("tar -xzf failed: ").size());
    EXPECT_THAT(transient(root()), ::testing::IsEmpty());
}

TEST_F(Install, AnArchiveRefusedOnceIsNotFetchedAgainThisRun) {
    struct Case {
        std::string name;
        Layout layout;
        bool other_digest;
    };
    const std::vector<Case> cases = {
        {"another digest", {}, true},
        {"no unpacked tree", {.top_dir = "node-v24.21.0-linux-arm64"}, false},
        {"another version", {.reports = "v18.19.0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.layout);
        // The other two cases fail on what the archive holds, which start has already arranged
        // through the layout.
        if (c.other_digest) {
            row.sha256 = std::string(64, 'e');
            rt = NodeRuntime::create(root(), row);
        }
        auto first = fails();
        EXPECT_EQ(rt->refused(), first);
        EXPECT_FALSE(first.retryable);
        EXPECT_EQ(dist->archive_requests(), 1u);

        auto again = install();
        // The second call returns the very error of the first, and the request count below shows
        // that it did so without asking the host.
        EXPECT_EQ(again, std::unexpected(first));
        auto ready = ready_on_runtime(rt);
        EXPECT_EQ(ready, std::unexpected(first));
        // That nothing happens cannot be waited for, so a background install started by mistake
        // gets 200 ms to show itself before the flag and the count are read.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(rt->installing());
        EXPECT_EQ(dist->archive_requests(), 1u);
        EXPECT_EQ(rt->last_error(), first.message);
    }
}

// Whatever holds the version's place without being the pinned runtime gives way to the
// install, which then completes with one download; a link in that place goes, not what it
// points to.
TEST_F(Install, AVersionFolderThatIsNotThePinnedRuntimeGivesWayToTheInstall) {
    // Stops inside the open quotes of the digest value. The cases append the digest of their own
    // row and the rest of the object, since that digest is known only after start.
    const std::string pinned_marker_head = R"({"installed_at_ms":1,"platform":"linux-x64","sha256":")";
    struct Case {
        std::string name;
        std::function<void(Install&)> place;
    };
    const std::vector<Case> cases = {
        {"the machine's node with the marker of an install",
         [&](Install& t) {
             // The version it reports is not the pinned one.
             fs::create_directories(t.rt->version_dir() / "bin");
             // Version, platform and digest in this marker are all as pinned, so the marker alone
             // would pass for an installed runtime.
             std::ofstream(t.rt->marker()) << pinned_marker_head << t.row.sha256 << R"(","version":"24.21.0"})";
             fs::create_symlink(t.dist->real_node(), t.rt->executable());
         }},
        {"a marker of another version",
         [&](Install& t) {
             fs::create_directories(t.rt->version_dir() / "bin");
             std::ofstream(t.rt->marker()) << pinned_marker_head << t.row.sha256 << R"(","version":"18.19.0"})";
             // The script answers with the pinned version, so in this case the marker is what
             // gives the folder away.
             std::ofstream(t.rt->executable()) << "#!/bin/sh\necho v24.21.0\n";
             fs::permissions(t.rt->executable(), fs::perms(0755));
         }},
        {"an executable without a marker",
         [&](Install& t) {
             fs::create_directories(t.rt->version_dir() / "bin");
             std::ofstream(t.rt->executable()) << "#!/bin/sh\necho v24.21.0\n";
         }},
        {"a file", [&](Install& t) { t.dir.write(fs::relative(t.rt->version_dir(), t.dir.path()).string(), "x"); }},
        {"a link to a folder elsewhere",
         [&](Install& t) {
             t.dir.write("elsewhere/keep", "kept");
             // The link stands where the version folder belongs, and the file behind it is read at
             // the end to see that the target was left alone.
             fs::create_symlink(t.dir / "elsewhere", t.rt->version_dir());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // start keeps the temporary folder, so the runtime that the former case installed is still
        // there and has to go first.
        fs::remove_all(root());
        fs::create_directories(root());
        c.place(*this);
        // Guards the case itself: if the placed item counted as installed, ready would hand out
        // its path and nothing would be replaced.
        ASSERT_EQ(rt->installed(), std::nullopt);
        EXPECT_FALSE(rt->status().installed);
        core::log::Capture capture;
        auto ready = ready_on_runtime(rt);
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error().kind, Code::Unavailable);
        // Ends on success or on an error, so that a failed install shows up in the next line at
        // once instead of as a timeout after 20 s.
        ASSERT_TRUE(eventually([&] { return !rt->installing() && (rt->installed() || rt->last_error()); }));
        EXPECT_EQ(rt->last_error(), std::nullopt);
        auto exe = rt->installed();
        ASSERT_TRUE(exe);
        EXPECT_EQ(rt->status().missing_reason, std::nullopt);
        EXPECT_EQ(dist->archive_requests(), 1u);
        EXPECT_TRUE(fs::exists(rt->version_dir() / "LICENSE"));
        // symlink_status does not follow links, so a link still standing in the version's place
        // would be seen as a link and not as the folder behind it.
        EXPECT_EQ(fs::symlink_status(rt->version_dir()).type(), fs::file_type::directory);
        // Nothing of the old folder is left beside the new one.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
        EXPECT_THAT(names, ::testing::ElementsAre("24.21.0"));
        if (fs::exists(dir / "elsewhere")) EXPECT_EQ(TempDir::read(dir / "elsewhere/keep"), "kept");
        auto warned = capture.find("removing a Node runtime folder that is not the pinned runtime");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field("folder"), rt->version_dir().string());
        // The temporary folder outlives the case, so the target is removed to keep it out of the
        // check above for a case that follows.
        fs::remove_all(dir / "elsewhere");
    }
}

// Keeps a folder's entries as they are for this process: the immutable attribute for root
// (whom permissions do not stop), no write permission for anyone else. Undone when it goes.
class EntriesKept {
public:
    // Does not throw when the folder cannot be held; the outcome is in held, which a test has to
    // ask before it relies on the folder staying as it is.
    explicit EntriesKept(fs::path dir) : m_dir(std::move(dir)) {
        if (::geteuid() != 0) {
            // Mode 0555 keeps reading and searching, so the entries can still be examined, but
            // none can be added, renamed or removed.
            m_held = ::chmod(m_dir.c_str(), 0555) == 0;
            return;
        }
        int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // The current flags are read first and one bit is added, because setting them replaces
            // the whole set and would drop other attributes of the folder.
            flags |= FS_IMMUTABLE_FL;
            m_held = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    ~EntriesKept() {
        // A folder that was never held keeps the mode and flags it has. For a held one the branch
        // on the user must come out as in the constructor, so the effective user may not change in
        // between.
        if (!m_held) return;
        if (::geteuid() != 0) {
            (void)::chmod(m_dir.c_str(), 0755);
            return;
        }
        int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // Clears the one bit set before. While it stays set not even root can remove entries,
            // and the temporary folder could not be deleted.
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    // A copy would lift the hold when it is destroyed, while the first object still reports the
    // folder as held.
    EntriesKept(const EntriesKept&) = delete;
    EntriesKept& operator=(const EntriesKept&) = delete;
    bool held() const { return m_held; }

private:
    fs::path m_dir;
    bool m_held = false;
};

// A version folder that cannot be moved aside refuses the install before anything is
// downloaded, naming the folder and what changes it, and the refusal holds for the run.
TEST_F(Install, AVersionFolderThatCannotBeMovedAsideIsRefusedBeforeAnyDownload) {
    start();
    fs::create_directories(rt->version_dir() / "bin");
    std::ofstream(rt->executable()) << "#!/bin/sh\necho v24.21.0\n";
    // Made after the version folder, since the root takes no new entries from here on. As a local
    // it is destroyed before the fixture's temporary folder, which can then be deleted.
    EntriesKept kept(root());
    if (!kept.held()) GTEST_SKIP() << "this file system keeps no immutable attribute";
    auto got = install();
    ASSERT_FALSE(got);
    const PluginCallError error = got.error();
    EXPECT_EQ(error.kind, Code::Unavailable);
    EXPECT_FALSE(error.retryable);
    // The system's reason stands in the brackets and can differ with the way the folder is held,
    // so only the text around it is compared.
    EXPECT_THAT(error.message, ::testing::StartsWith(rt->version_dir().string() +
                                                     " is not Node 24.21.0 and can't be moved aside ("));
    EXPECT_THAT(error.message, ::testing::EndsWith("); remove it, then restart the app"));
    EXPECT_EQ(rt->refused(), error);
    EXPECT_EQ(rt->last_error(), error.message);
    EXPECT_EQ(rt->status().missing_reason,
              "installing Node 24.21.0 failed: " + error.message + ". The app does not try again until it is restarted.");
    // Looks at all requests, not just those for the archive: the host is not contacted at all
    // before the refusal.
    EXPECT_EQ(dist->requests().size(), 0u);

    auto again = install();
    EXPECT_EQ(again, std::unexpected(error));
    auto ready = ready_on_runtime(rt);
    EXPECT_EQ(ready, std::unexpected(error));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(rt->installing());
    EXPECT_EQ(dist->requests().size(), 0u);
    // The refused folder is still whole, so the attempt to move it aside took nothing out of it.
    EXPECT_TRUE(fs::exists(rt->executable()));
}

TEST_F(Install, AFailedInstallIsFollowedByAnInstallOfItsOwn) {
    start();
    dist->serve(Serve::not_found);
    (void)fails();
    // The same runtime object goes on. A 404 is retryable and leaves no refusal behind, so the
    // next call really asks the host again.
    dist->serve(Serve::archive);
    auto got = install();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->has_value());
    EXPECT_EQ(rt->last_error(), std::nullopt);
    EXPECT_EQ(rt->status().missing_reason, std::nullopt);
}

TEST_F(Install, TwoInstallsAtOnceDownloadOnce) {
    start();
    // Both coroutines are spawned before either result is awaited, so neither call has to finish
    // for the other to begin.
    auto a = test_support::spawn_future(core::runtime::executor(), rt->install_download());
    auto b = test_support::spawn_future(core::runtime::executor(), rt->install_download());
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb) << rb.error().message;
    // Exactly one of the two carries a report. The other succeeds with an empty optional, the same
    // answer as for a runtime that was installed already.
    EXPECT_NE(ra->has_value(), rb->has_value());
    EXPECT_EQ(dist->archive_requests(), 1u);
}

TEST_F(Install, AMoveThatFindsACopyInPlaceCountsAsDone) {
    start();
    // Another installer moved its copy into place while this one was unpacking.
    fs::create_directories(rt->version_dir() / "bin");
    auto staging = root() / ".staging-test";
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    fs::copy_file(dist->archive(), dir / "copy.tar.gz");
    std::ofstream(rt->marker()) << R"({"installed_at_ms":1,"platform":"linux-x64","sha256":")" << row.sha256
                                << R"(","version":"24.21.0"})";
    std::ofstream(rt->executable()) << "#!/bin/sh\necho v24.21.0\n";
    fs::permissions(rt->executable(), fs::perms(0755));
    // Calls the unpacking step directly, because an ordinary install would find the valid copy in
    // place and return before it unpacked anything.
    auto got = core::runtime::block_on(rt->unpack_into_place(dir / "copy.tar.gz", staging, row));
    EXPECT_TRUE(got) << got.error().message;
    // The tree unpacked here was not moved and still lies in the staging folder, so removing that
    // folder is left to the caller of this step.
    EXPECT_TRUE(fs::exists(staging / "node-v24.21.0-linux-x64"));

    // Without a marker in place the failed move is an error.
    fs::remove_all(staging);
    // The executable stays, so the target folder is not empty, and a rename cannot replace a
    // folder with contents.
    fs::remove(rt->marker());
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    auto refused = core::runtime::block_on(rt->unpack_into_place(dir / "copy.tar.gz", staging, row));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, ::testing::StartsWith("runtime install: "));
}

TEST_F(Install, TheDownloadCreatesANewPrivateFileAndRefusesThePieceOverTheCap) {
    start();
    auto file = dir / "archive.part";
    auto ok = core::runtime::block_on(runtime::download(url(), file, row));
    ASSERT_TRUE(ok) << ok.error().message;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // No access for group or others: just the owner may read or write the partial archive.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TempDir::read(file), TempDir::read(dist->archive()));

    // The same path a second time: the file is created exclusively, so an existing one gives error
    // 17 and is neither overwritten nor continued.
    auto exists = core::runtime::block_on(runtime::download(url(), file, row));
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message, "runtime install: File exists (os error 17)");

    dist->serve(Serve::oversize);
    auto over = dir / "over.part";
    auto refused = core::runtime::block_on(runtime::download(url(), over, row));
    ASSERT_FALSE(refused);
    // Called on its own, the download leaves its partial file behind after a failure, which is
    // what lets the test look at it. The whole install cleans up around this step.
    auto written = TempDir::read(over);
    // The piece that would pass the pinned size is not written, so the file may end short of the
    // limit but not beyond it; what was written is a true beginning of the archive.
    EXPECT_LE(written.size(), row.size);
    EXPECT_EQ(written, TempDir::read(dist->archive()).substr(0, written.size()));

    auto bad_scheme = core::runtime::block_on(runtime::download("ftp://127.0.0.1/x", dir / "ftp.part", row));
    ASSERT_FALSE(bad_scheme);
    EXPECT_EQ(bad_scheme.error().kind, Code::Unavailable);
    EXPECT_THAT(bad_scheme.error().message, ::testing::StartsWith("GET ftp://127.0.0.1/x: "));
    // The unusable address is refused before the target file is created.
    EXPECT_FALSE(fs::exists(dir / "ftp.part"));
}

// Runs an install and gives it up after `after`; returns what the install answered.
InstallResult abandon_after(const std::shared_ptr<NodeRuntime>& rt, std::chrono::milliseconds after) {
    auto strand = core::runtime::executor();
    // The signal has to outlive the coroutine bound to its slot. Waiting on the future at the end
    // keeps this frame alive until the install has answered.
    asio::cancellation_signal signal;
    auto future = asio::co_spawn(strand, rt->install_download(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    std::this_thread::sleep_for(after);
    // Cancellation slots do no locking of their own, so the signal is emitted from the coroutine's
    // executor and not from this thread. The type is terminal because a coroutine started by
    // co_spawn reacts to no weaker type by default.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    return future.get();
}

TEST_F(Install, AnAbandonedDownloadIsCleanedUpAndTheNextReadyStartsAfresh) {
    // The stall limit of 30 s lies far beyond the 800 ms after which the install is given up, so
    // the end can come from the cancellation and not from the limit.
    start({}, runtime::Limits{.stall = 30s});
    dist->serve(Serve::stall);
    std::vector<std::string> during;
    // A thread of its own, because this one is blocked until the install has answered. The list
    // needs no lock, as it is read only after the join.
    std::thread watch([&] {
        (void)eventually([&] {
            during = transient(root());
            return !during.empty();
        }, 5s);
    });
    auto got = abandon_after(rt, 800ms);
    watch.join();
    // One file and no staging folder: the body is still stalled, so the install has not come to
    // unpacking.
    EXPECT_THAT(during, ::testing::ElementsAre(::testing::StartsWith(".download-")));
    const auto abandoned = PluginCallError::make(Code::Unavailable, true, "the Node runtime install was abandoned before it finished");
    EXPECT_EQ(got, std::unexpected(abandoned));
    ASSERT_TRUE(eventually([&] { return !rt->installing(); }, 5s));
    EXPECT_EQ(rt->last_error(), abandoned.message);
    EXPECT_THAT(*rt->status().missing_reason, ::testing::HasSubstr(abandoned.message));
    EXPECT_THAT(transient(root()), ::testing::IsEmpty());

    dist->serve(Serve::archive);
    auto ready = ready_on_runtime(rt);
    EXPECT_FALSE(ready);
    ASSERT_TRUE(eventually([&] { return rt->installed().has_value() && !rt->installing(); }));
    // One request from the abandoned download and one from the new install: the partial file is
    // not taken up again.
    EXPECT_EQ(dist->archive_requests(), 2u);
}

TEST_F(Install, AnAbandonedSelfCheckIsKilledAndItsStagingRemoved) {
    start({.version_delay_s = 30});
    // The self-check sleeps; the archive steps before it take well under this.
    auto started = std::chrono::steady_clock::now();
    bool staged = false;
    std::thread watch([&] {
        staged = eventually([&] {
            auto names = transient(root());
            // Looks for the staging prefix alone, since the download file appears earlier and
            // would end the wait before anything was unpacked.
            return std::any_of(names.begin(), names.end(), [](const auto& n) { return n.starts_with(".staging-"); });
        }, 5s);
    });
    auto got = abandon_after(rt, 1500ms);
    watch.join();
    EXPECT_TRUE(staged);
    EXPECT_EQ(got, std::unexpected(PluginCallError::make(Code::Unavailable, true, std::string(runtime::k_abandoned))));
    ASSERT_TRUE(eventually([&] { return !rt->installing(); }, 10s));
    // The self-check would sleep for 30 s, so being done within 15 s shows that its end was not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(rt->last_error(), "the Node runtime install was abandoned before it finished");
    EXPECT_THAT(transient(root()), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(rt->version_dir()));
}

} // namespace
