// The update check, the switch and the confirmation against the fake release host in its
// web-bundle mode (HTTPS, its test CA), with envelopes signed by the minisign program.
#include "web_update/web_updates.hpp"

#include "signer.hpp"

#include <test_support/asio.hpp>
#include <core/log.hpp>
#include <core/runtime.hpp>
#include <fake_release/fake_release.hpp>
#include <rollout/rollout.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace web_update {
namespace {

namespace fs = std::filesystem;
using testing::Signer;

// The built-in stamp and the published manifests share this fingerprint; a test passes another one
// to publish for a different shell.
const std::string k_fp(64, 'f');

// Each test gets its own host, store directory and Inner, so nothing stored by one test is seen by
// the next; only the signing key is shared.
class Check : public ::testing::Test {
protected:
    // The key pair is made once for the suite, as each Signer has to set up its own key.
    static void SetUpTestSuite() {
        s_keys = new test_support::TempDir();
        s_signer = new Signer(s_keys->path(), "release");
    }
    static void TearDownTestSuite() {
        // The signer goes before the directory it was given for its keys.
        delete s_signer;
        delete s_keys;
    }

    Check() {
        // A failed start throws, because the ASSERT macros return from the function and cannot be
        // used in a constructor.
        auto started = fake_release::FakeRelease::start_web_bundles(dir.path() / "host");
        if (!started) throw std::runtime_error(started.error());
        host = std::move(*started);
        inner = make_inner();
    }

    // Also plays a restart: a second Inner over the same store starts with an empty `current` but
    // finds the saved state.
    std::shared_ptr<Inner> make_inner() {
        Remote remote;
        auto* h = host.get();
        remote.client = [h]() { return h->web_update_client(); };
        remote.web_base = host->web_base();
        // Reads `bucket` through `this` at each call, so a test can change the bucket after Inner
        // is built.
        remote.admits = [this](const std::optional<nlohmann::json>& rollout, bool manual) {
            return rollout::admits_bucket(rollout, manual, bucket);
        };
        // Build 1870 is built in, so 1871 is the first one the check can accept.
        return std::make_shared<Inner>(store(), Stamp{"0.1.10", 1870, k_fp}, s_signer->public_key(), std::move(remote));
    }

    // Only the path is made here, not the directory, so tests can show that a check left no store
    // behind.
    fs::path store() const { return dir.path() / "store"; }

    // Publishes `build` with these files (path -> content) and serves each of them.
    Manifest publish(std::uint64_t build, const std::map<std::string, std::string>& files,
                     std::optional<nlohmann::json> rollout = std::nullopt, std::string version = "",
                     std::string fingerprint = k_fp) {
        // The default version follows from the build: 1871 gives 0.2.1 and 1872 gives 0.2.2. The
        // subtraction is unsigned, so a build under 1870 needs a version of its own.
        Manifest m{version.empty() ? "0.2." + std::to_string(build - 1870) : version, build, fingerprint, {}};
        for (const auto& [path, content] : files) {
            FileEntry entry{sha256_hex(content), content.size(), std::nullopt};
            host->set_web_file(entry.sha256, fake_http::Response::text(content));
            m.files[path] = entry;
        }
        const std::string text = listing_json(m).value();
        // The envelope is served under the path of k_fp even when the manifest names another
        // fingerprint. The last argument tells a rollout that was given from the null that only
        // fills the place.
        host->set_web_latest(k_fp, fake_http::Response::json(s_signer->envelope(text, rollout.value_or(nullptr),
                                                                                rollout.has_value())));
        return m;
    }

    std::expected<WebUpdateStatus, std::string> check(bool manual = false) {
        return core::runtime::block_on(inner->check(manual));
    }
    // Counts content files only; requests for latest.json have a different path.
    std::size_t file_requests() const {
        std::size_t n = 0;
        for (const auto& r : host->requests()) n += r.target.starts_with("/app/web/files/");
        return n;
    }
    std::size_t requests_of(const FileEntry& e) const { return host->count("/app/web/files/" + e.sha256); }
    bool stored(const FileEntry& e) const { return fs::is_regular_file(store_file(store(), e.sha256)); }
    // A store offer as the check would leave it.
    void offer(StoreUpdate update) {
        // Takes the same lock as Inner::status, which reads this value.
        std::lock_guard lock(inner->store_update.lock);
        inner->store_update.value = std::move(update);
    }

    // Members are destroyed in reverse order: first `inner`, whose client factory points into the
    // host, then the host, and last the directory both work in.
    test_support::TempDir dir;
    std::unique_ptr<fake_release::FakeRelease> host;
    std::uint8_t bucket = 0;
    std::shared_ptr<Inner> inner;

    static inline test_support::TempDir* s_keys = nullptr;
    static inline Signer* s_signer = nullptr;
};

const std::map<std::string, std::string> k_files = {{"index.html", "<html>app</html>"}, {"app.js", "run();"}};

// Follows one build through download, switch and confirmation, then a second one, comparing the
// whole state after each step so that a field changed by mistake also fails.
TEST_F(Check, DownloadsThenSwitchesThenConfirms) {
    Manifest m = publish(1871, k_files);
    auto status = check();
    ASSERT_TRUE(status) << status.error();
    // A download does not switch: 0.1.10 is still running while 0.2.1 is ready.
    EXPECT_EQ(*status, (WebUpdateStatus{true, "0.1.10", "0.2.1", std::nullopt}));
    EXPECT_EQ(read_state(store()), (State{std::nullopt, 1871, std::nullopt, false, {}}));
    for (const auto& [path, e] : m.files) EXPECT_TRUE(stored(e)) << path;
    auto listing = read_manifest(test_support::TempDir::read(manifest_path(store(), 1871)));
    ASSERT_TRUE(listing);
    // The stored listing must carry the times of the files on disk, since later checks rely on
    // them to skip the hash.
    for (const auto& [path, e] : listing->files)
        EXPECT_EQ(e.cached_modified, modified_time(store_file(store(), e.sha256))) << path;

    auto applied = core::runtime::block_on(inner->apply());
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(*applied);
    // `previous` stays empty after the first switch, because the built-in bundle was not an active
    // build in the state.
    EXPECT_EQ(read_state(store()), (State{1871, std::nullopt, std::nullopt, true, {}}));
    EXPECT_EQ(inner->running(), (Stamp{"0.2.1", 1871, k_fp}));
    EXPECT_EQ(inner->status(), (WebUpdateStatus{true, "0.2.1", std::nullopt, std::nullopt}));

    ASSERT_TRUE(core::runtime::block_on(inner->booted()));
    EXPECT_EQ(read_state(store()), (State{1871, std::nullopt, std::nullopt, false, {}}));
    // Nothing pending: no switch, nothing written.
    auto again = core::runtime::block_on(inner->apply());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    // A second switch remembers the first build and keeps `bad`.
    State with_bad = read_state(store());
    // Build 5 is far below the builds used here, so it blocks nothing and only shows that the list
    // is carried along.
    with_bad.bad = {5};
    ASSERT_TRUE(write_state(store(), with_bad));
    publish(1872, {{"index.html", "<html>app</html>"}, {"app.js", "run(2);"}});
    ASSERT_TRUE(check());
    ASSERT_TRUE(core::runtime::block_on(inner->apply()).value());
    EXPECT_EQ(read_state(store()), (State{1872, std::nullopt, 1871, true, {5}}));
}

// load refuses the build before apply writes anything, so 1871 stays pending and 1870 stays the
// running build.
TEST_F(Check, ApplyRefusesAPendingBuildWithAFileGone) {
    Manifest m = publish(1871, k_files);
    ASSERT_TRUE(check());
    fs::remove(store_file(store(), m.files.at("app.js").sha256));
    auto applied = core::runtime::block_on(inner->apply());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "app.js is missing or corrupt");
    EXPECT_EQ(read_state(store()).pending, 1871u);
    EXPECT_EQ(inner->running().build, 1870u);
}

TEST_F(Check, SwitchingToTheActiveBuildAgainKeepsPrevious) {
    publish(1871, k_files);
    ASSERT_TRUE(check());
    // Written by hand, because a check refuses a build that is not newer than the active one and
    // so would not make 1871 pending here. Build 1800 has no listing, which does not matter as
    // apply loads only the pending build.
    ASSERT_TRUE(write_state(store(), State{1871, 1871, 1800, false, {}}));
    ASSERT_TRUE(core::runtime::block_on(inner->apply()).value());
    EXPECT_EQ(read_state(store()), (State{1871, std::nullopt, 1800, true, {}}));
}

TEST_F(Check, AStoreHoldingEveryFileMakesNoFileRequest) {
    publish(1871, k_files);
    ASSERT_TRUE(check());
    const std::size_t before = file_requests();
    EXPECT_EQ(before, 2u);
    // The same contents give the same digests, so build 1872 finds both files in the store and
    // needs only a new listing.
    publish(1872, k_files);  // same contents, a newer build
    auto status = check();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->ready, "0.2.2");
    EXPECT_EQ(file_requests(), before);
    EXPECT_EQ(read_state(store()).pending, 1872u);
}

// The listing and the state are written after the last file, so a failure in between leaves
// neither of them.
TEST_F(Check, AFailurePartWayKeepsWrittenFilesAndTheNextCheckFetchesTheRest) {
    Manifest m = publish(1871, k_files);
    const FileEntry& app = m.files.at("app.js");        // fetched first, in path order
    const FileEntry& index = m.files.at("index.html");
    host->set_web_file(index.sha256, fake_http::Response::text("gone", 500));
    auto failed = check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), host->web_base() + "/files/" + index.sha256 + " answered 500 Internal Server Error");
    EXPECT_TRUE(stored(app));
    EXPECT_FALSE(fs::exists(manifest_path(store(), 1871)));
    EXPECT_FALSE(fs::exists(store() / "state.json"));

    host->set_web_file(index.sha256, fake_http::Response::text(k_files.at("index.html")));
    ASSERT_TRUE(check());
    // The second check asks only for index.html. No listing was saved to give a time for app.js,
    // so it is recognised by its hash.
    EXPECT_EQ(requests_of(app), 1u);
    EXPECT_EQ(requests_of(index), 2u);
    EXPECT_EQ(read_state(store()).pending, 1871u);
}

// All cases use build 1871 again. Each one fails before the build becomes pending, so the next
// check does not pass it over as already downloaded.
TEST_F(Check, FileAnswersThatBreakTheManifest) {
    const std::string content = "0123456789";
    Manifest m = publish(1871, {{"a.txt", content}});
    const std::string sha = m.files.at("a.txt").sha256;
    fake_http::Response longer = fake_http::Response::text(content + "x");
    // Chunked framing declares no length, so the cap on the read has to catch it: 20 bytes arrive
    // where the manifest says 10.
    fake_http::Response chunked = fake_http::Response::text(content + "more bytes");
    chunked.framing = fake_http::Framing::chunked;
    // The body ends when the connection closes, so its 5 bytes look complete to the reader and
    // only the size test after it finds them short.
    fake_http::Response shorter = fake_http::Response::text("01234");
    shorter.framing = fake_http::Framing::close;
    // Ten bytes like the real content, so only the digest can tell them apart.
    fake_http::Response other = fake_http::Response::text("abcdefghij");
    struct Case {
        const char* name;
        fake_http::Response response;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"declared length differs", longer, "file " + sha + " does not match the manifest"},
        {"runs past the size without a length", chunked, "file is larger than the manifest says"},
        {"ends early", shorter, "file " + sha + " does not match the manifest"},
        {"other bytes", other, "file " + sha + " does not match the manifest"},
        {"missing", fake_http::Response::text("no", 404), host->web_base() + "/files/" + sha + " answered 404 Not Found"},
    };
    for (const auto& c : cases) {
        host->set_web_file(sha, c.response);
        auto r = check();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(store_file(store(), sha))) << c.name;
    }
}

// None of these answers reaches the step that creates directories, so the store must not exist
// after the first check nor at the end.
TEST_F(Check, EnvelopeAnswers) {
    // Nothing is published yet, and the check still succeeds with the built-in version and nothing
    // ready.
    auto none = check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, (WebUpdateStatus{true, "0.1.10", std::nullopt, std::nullopt}));
    EXPECT_FALSE(fs::exists(store()));

    const std::string url = host->web_base() + "/" + k_fp + "/latest.json";
    host->set_web_latest(k_fp, fake_http::Response::text("oops", 500));
    EXPECT_EQ(check().error(), url + " answered 500 Internal Server Error");
    // The envelope lacks a field, so the error comes from reading it and the signature check is
    // not reached.
    host->set_web_latest(k_fp, fake_http::Response::json(R"({"manifest":"e30="})"));
    EXPECT_EQ(check().error(), "latest.json: missing field `signature`");
    host->set_web_latest(k_fp, fake_http::Response::json("{"));
    EXPECT_TRUE(check().error().starts_with("latest.json: EOF while parsing")) << check().error();
    // A body past 4 MiB is refused as it passes the limit.
    fake_http::Response huge = fake_http::Response::json(std::string(envelope_cap + 1, ' '));
    // Sent without a declared length first and then, below, as a plain answer; the error text must
    // be the same both ways.
    huge.framing = fake_http::Framing::chunked;
    host->set_web_latest(k_fp, huge);
    EXPECT_EQ(check().error(), "latest.json: the body is larger than 4194304 bytes");
    host->set_web_latest(k_fp, fake_http::Response::json(std::string(envelope_cap + 1, ' ')));
    EXPECT_EQ(check().error(), "latest.json: the body is larger than 4194304 bytes");
    // A manifest without files, correctly signed.
    host->set_web_latest(k_fp, fake_http::Response::json(s_signer->envelope(R"({"version":"1.0.0","build":2000,"fingerprint":"x"})")));
    // The signature holds, so this error comes from reading the manifest after verify has passed
    // it.
    EXPECT_EQ(check().error(), "manifest: missing field `files`");
    EXPECT_FALSE(fs::exists(store()));
}

// Three bundles fall to three different filters: another fingerprint, a build equal to the
// built-in one, and a build in the bad list. The state file must stay the same byte for byte.
TEST_F(Check, BundlesThatAreNotWantedChangeNothing) {
    ASSERT_TRUE(write_state(store(), State{std::nullopt, std::nullopt, std::nullopt, false, {1873}}));
    const std::string before = test_support::TempDir::read(store() / "state.json");
    core::log::Capture log;
    publish(1871, k_files, std::nullopt, "", "another shell");
    ASSERT_TRUE(check());
    publish(1870, k_files);
    ASSERT_TRUE(check());
    publish(1873, k_files);
    ASSERT_TRUE(check());
    EXPECT_EQ(file_requests(), 0u);
    // Passing over an unwanted bundle is silent; only a build held back by the rollout gets a log
    // line.
    for (const auto& record : log.records()) EXPECT_NE(record.target, "web_update") << record.message;
    EXPECT_EQ(test_support::TempDir::read(store() / "state.json"), before);
    EXPECT_FALSE(fs::exists(store() / "files"));
}

// After a restart the built-in bundle is what `running` names until the next switch; the
// stored active build still counts, so an older or the same build is not taken.
TEST_F(Check, AfterARestartOnlyABuildNewerThanTheStoredActiveOneIsTaken) {
    publish(1872, k_files);
    ASSERT_TRUE(check());
    ASSERT_TRUE(core::runtime::block_on(inner->apply()).value());
    ASSERT_TRUE(core::runtime::block_on(inner->booted()));
    const State switched{1872, std::nullopt, std::nullopt, false, {}};
    ASSERT_EQ(read_state(store()), switched);

    // Replacing Inner stands for the restart: the new one runs 1870 although the store holds 1872
    // as active.
    inner = make_inner();
    ASSERT_EQ(inner->running().build, 1870u);
    const std::size_t before = file_requests();
    for (std::uint64_t build : {1871u, 1872u}) {
        SCOPED_TRACE(build);
        // The content of app.js differs with each build and is not in the store yet, so a build
        // taken by mistake would show up as a new file request.
        publish(build, {{"index.html", "<html>app</html>"}, {"app.js", "run(" + std::to_string(build) + ");"}});
        ASSERT_TRUE(check());
        EXPECT_EQ(read_state(store()), switched);
    }
    EXPECT_EQ(file_requests(), before);
    publish(1873, k_files);
    ASSERT_TRUE(check());
    // The new build only becomes pending; 1872 stays active until the next switch.
    EXPECT_EQ(read_state(store()), (State{1872, 1873, std::nullopt, false, {}}));
}

// The host serves the right content under the upper-case name, so the request succeeds. The check
// then compares that name with the lower-case digest from sha256_hex, and the build fails without
// a listing being written.
TEST_F(Check, AnUpperCaseDigestFailsAtItsDownload) {
    const std::string content = "body{}";
    std::string upper = sha256_hex(content);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Manifest m{"0.2.1", 1871, k_fp, {}};
    m.files["a.css"] = FileEntry{upper, content.size(), std::nullopt};
    host->set_web_file(upper, fake_http::Response::text(content));
    host->set_web_latest(k_fp, fake_http::Response::json(s_signer->envelope(listing_json(m).value())));
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file " + upper + " does not match the manifest");
    EXPECT_EQ(requests_of(m.files.at("a.css")), 1u);
    EXPECT_FALSE(fs::exists(manifest_path(store(), 1871)));
}

TEST_F(Check, StagedRollout) {
    struct Case {
        const char* name;
        std::uint8_t bucket;
        nlohmann::json rollout;
        bool manual;
        bool downloads;
    };
    // With a rollout of 30, bucket 29 is let in and bucket 45 is not, unless the check is manual.
    // A rollout that is a text holds nobody back.
    const std::vector<Case> cases = {
        {"30 in bucket 45", 45, 30, false, false}, {"30 in bucket 45, by hand", 45, 30, true, true},
        {"30 in bucket 29", 29, 30, false, true},  {"30 in bucket 29, by hand", 29, 30, true, true},
        {"100 in bucket 99", 99, 100, false, true}, {"a text in bucket 99", 99, "50", false, true},
    };
    std::uint64_t build = 1871;
    for (const auto& c : cases) {
        bucket = c.bucket;
        Manifest m = publish(build, k_files, c.rollout);
        core::log::Capture log;
        auto status = check(c.manual);
        ASSERT_TRUE(status) << c.name << ": " << status.error();
        // A held build must not become pending, and an admitted one must.
        EXPECT_EQ(read_state(store()).pending == build, c.downloads) << c.name;
        const std::string held = "web bundle " + m.version + " (b" + std::to_string(build) +
                                 ") is still rolling out; not this install yet";
        const std::string downloaded = "web bundle " + m.version + " (b" + std::to_string(build) + ") downloaded";
        const auto line = log.find(c.downloads ? downloaded : held);
        ASSERT_EQ(line.size(), 1u) << c.name;
        EXPECT_EQ(line[0].level, core::log::Level::info) << c.name;
        EXPECT_EQ(line[0].target, "web_update") << c.name;
        EXPECT_TRUE(log.find(c.downloads ? held : downloaded).empty()) << c.name;
        // The number moves on only after a download, as a pending build would be passed over the
        // next time. The first case holds 1871 back, the second downloads that same 1871 by hand,
        // and the third starts at 1872.
        if (c.downloads) ++build;
    }
}

// A withdrawal works only on the pending build it names, so the rollout of 0 for 1872 leaves 1871
// in place.
TEST_F(Check, AWithdrawnPendingBuildIsDropped) {
    publish(1871, k_files);
    ASSERT_TRUE(check());
    publish(1872, k_files, 0);  // another build withdrawn: nothing changes, nothing logged
    {
        core::log::Capture quiet;
        ASSERT_EQ(check()->ready, "0.2.1");
        for (const auto& record : quiet.records()) EXPECT_NE(record.target, "web_update") << record.message;
    }
    EXPECT_EQ(read_state(store()).pending, 1871u);
    // Any number of zero or less withdraws, and the manual check below does not override it.
    publish(1871, k_files, -5);
    core::log::Capture log;
    auto status = check(true);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->ready, std::nullopt);
    const auto halted = log.find("web bundle 0.2.1 (b1871) was halted; dropping the download");
    ASSERT_EQ(halted.size(), 1u);
    EXPECT_EQ(halted[0].level, core::log::Level::warn);
    // The pending build was the only field set, so dropping it leaves the default state.
    EXPECT_EQ(read_state(store()), State{});
    EXPECT_TRUE(fs::exists(manifest_path(store(), 1871)));  // files and listings stay
}

// The delay on app.js keeps the check that starts first in its download while the other waits for
// the store lock. The later one still fetches latest.json, hence two requests for it, but finds
// 1871 pending and asks for no files.
TEST_F(Check, TwoChecksAtOnceRunOneAfterTheOther) {
    publish(1871, k_files);
    auto slow = fake_http::Response::text(k_files.at("app.js"));
    slow.delay = std::chrono::milliseconds(300);
    host->set_web_file(sha256_hex(k_files.at("app.js")), slow);
    auto first = test_support::spawn_future(core::runtime::executor(), inner->check(false));
    auto second = test_support::spawn_future(core::runtime::executor(), inner->check(false));
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->ready, "0.2.1");
    EXPECT_EQ(b->ready, "0.2.1");
    EXPECT_EQ(file_requests(), 2u);
    EXPECT_EQ(host->count("/app/web/" + k_fp + "/latest.json"), 2u);
}

// Offers are put in by hand around one check, first with nothing ready and then with 0.3.0 ready,
// so both comparisons in status are covered.
TEST_F(Check, StatusShowsAStoreOfferOnlyWhenNewerThanRunningAndReady) {
    offer(StoreUpdate{"0.1.10", "u"});
    EXPECT_EQ(inner->status().store, std::nullopt);
    offer(StoreUpdate{"0.1.11", "u"});
    EXPECT_EQ(inner->status().store, (StoreUpdate{"0.1.11", "u"}));
    // The version is given outright: 0.3.0 is above the later offer of 0.2.0, which is still newer
    // than the running 0.1.10.
    publish(1871, k_files, std::nullopt, "0.3.0");
    ASSERT_TRUE(check());  // the check empties the offer
    EXPECT_EQ(inner->status().store, std::nullopt);
    offer(StoreUpdate{"0.2.0", "u"});
    EXPECT_EQ(inner->status().store, std::nullopt);  // not newer than ready
    offer(StoreUpdate{"1.0.0", "u"});
    EXPECT_EQ(inner->status(), (WebUpdateStatus{true, "0.1.10", "0.3.0", StoreUpdate{"1.0.0", "u"}}));
    // The state still names 1871 as pending, but without its listing there is no version to show.
    fs::remove(manifest_path(store(), 1871));
    EXPECT_EQ(inner->status().ready, std::nullopt);
}

// Builds its own Inner with a factory that fails. The check ends before any request, with the
// client's error text unchanged, so `admits` is set but not asked.
TEST_F(Check, AClientThatCannotBeBuiltFailsEveryCheck) {
    Remote remote;
    remote.client = [] { return std::expected<http::clients::Shared, gw_http::Error>(std::unexpected(gw_http::Error{gw_http::Error::Kind::builder, "no TLS"})); };
    remote.web_base = host->web_base();
    remote.admits = [](const auto&, bool) { return true; };
    Inner broken(store(), Stamp{"0.1.10", 1870, k_fp}, s_signer->public_key(), std::move(remote));
    EXPECT_EQ(core::runtime::block_on(broken.check(false)).error(), "no TLS");
}

} // namespace
} // namespace web_update
