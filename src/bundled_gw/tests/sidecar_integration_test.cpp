// The version of the gw next to the program, against a fake sidecar and a clock the test
// moves: the judging of each probe, the run-long cache, the pause after a failure and the
// fresh probe that bypasses both, and sidecars that share their cells.
#include "bundled_gw/sidecar.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fake_gw/sidecar.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace bundled_gw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the version probe and its cache against a scripted fake gw, and uses the fake's record of
// invocations to tell a cached answer from a new run. A test writes a fake into the temporary
// directory, builds a sidecar that looks in that same directory, then changes the script or moves
// the clock and asks again. The clock is a member that tests advance by hand, so the thirty-second
// pause passes without sleeping. The sidecars' clock callback points back into the fixture, so
// they must not outlive it.
class SidecarTest : public ::testing::Test {
protected:
    // Throws because gtest's ASSERT macros need a function returning void; the exception fails the
    // test that asked for the fake.
    fake_gw::FakeSidecar fake(const nlohmann::json& script) {
        auto made = fake_gw::FakeSidecar::create(m_tmp.path(), script);
        if (!made) throw std::runtime_error(made.error());
        return *made;
    }
    // The directory is copied into its callback, while the clock callback reads m_now through this
    // on each call, so a later advance reaches sidecars already built.
    std::shared_ptr<Sidecar> cached(Timing timing = {}) {
        return std::make_shared<Sidecar>([dir = m_tmp.path()] { return std::optional(dir); },
                                         [this] { return m_now.load(); }, timing);
    }
    // A load followed by a store, not one atomic step, so only one thread may move the clock. A
    // negative duration turns it back.
    void advance(Clock::duration d) { m_now = m_now.load() + d; }

    test_support::TempDir m_tmp;
    core::log::Capture m_capture;
    // Atomic because the concurrent readers may ask for the time from their own threads. Starting
    // 1000 hours above the epoch leaves room to step back.
    std::atomic<Clock::time_point> m_now{Clock::time_point() + 1000h};
};

TEST_F(SidecarTest, EachProbeIsJudgedByItsOutput) {
    struct Case {
        std::string name;
        nlohmann::json version_run;
        std::optional<std::string> version;
        std::optional<std::string> warning;  // the warn line's message
        std::optional<std::string> status;   // its status field
        std::optional<std::string> err;      // its err field
    };
    // The version is the last word of the last line that isn't blank, so "gw 0.1.0" followed by
    // "release  0.1.12 " gives 0.1.12. Standard error counts only when standard output is blank. A
    // successful run with blank output gives no version and no warning either, unlike the three
    // failures at the end. The fill of 65,537 bytes is one more than 64 KiB.
    const Case cases[] = {
        {"word then version", {{"stdout", "gw 0.1.12\n"}}, "0.1.12", {}, {}, {}},
        {"several lines", {{"stdout", "gw 0.1.0\nrelease  0.1.12 \n\n  \n"}}, "0.1.12", {}, {}, {}},
        {"standard error only", {{"stdout", " \n"}, {"stderr", "gw 2.0.0\n"}}, "2.0.0", {}, {}, {}},
        {"standard output wins", {{"stdout", "gw 1.0.0"}, {"stderr", "gw 2.0.0\n"}}, "1.0.0", {}, {}, {}},
        {"nothing at all", {{"stdout", "\n"}, {"stderr", "\t\n"}}, {}, {}, {}, {}},
        {"exit 1", {{"stdout", "gw 0.1.12\n"}, {"exit_code", 1}}, {}, "bundled gw --version exited nonzero",
         "exit status: 1", {}},
        {"over the cap", {{"fill_bytes", 65'537}}, {}, "bundled gw --version output exceeded its limit", {}, {}},
        {"slow", {{"delay_ms", 5000}}, {}, "bundled gw --version failed", {}, "process deadline exceeded"},
    };
    // Room for the fake to start on a busy machine; the slow case sleeps well past it.
    Timing timing;
    timing.version_deadline = 2s;
    for (const auto& c : cases) {
        // A new capture for each case keeps one case's warnings out of the next one's count.
        core::log::Capture capture;
        auto gw = fake({{"version_run", c.version_run}});
        EXPECT_EQ(read_version(gw.path(), timing), c.version) << c.name;
        std::vector<core::log::Record> warnings;
        for (auto& r : capture.records())
            if (r.level == core::log::Level::warn) warnings.push_back(r);
        if (!c.warning) {
            EXPECT_TRUE(warnings.empty()) << c.name;
        } else {
            // Fatal, since the lines below index the first warning; a wrong count ends the whole
            // test, not only this case.
            ASSERT_EQ(warnings.size(), 1u) << c.name;
            EXPECT_EQ(warnings[0].message, *c.warning) << c.name;
            EXPECT_EQ(warnings[0].target, "bundled_gw");
            EXPECT_EQ(warnings[0].field("gw"), gw.path().string()) << c.name;
            // An empty optional in the row is compared as well, so a deadline failure that carried
            // a status, or an exit failure that carried an err, would be caught.
            EXPECT_EQ(warnings[0].field("status"), c.status) << c.name;
            EXPECT_EQ(warnings[0].field("err"), c.err) << c.name;
        }
        auto info = capture.find("bundled gw sidecar version");
        EXPECT_EQ(info.size(), c.version ? 1u : 0u) << c.name;
        // EXPECT_EQ above lets the test go on, so the list may still be empty here.
        if (c.version && !info.empty()) {
            EXPECT_EQ(info[0].field("version"), c.version);
        }
        // One run with the single argument shows that a failed probe is not retried.
        EXPECT_EQ(gw.invocations(), (std::vector<std::vector<std::string>>{{"--version"}})) << c.name;
    }
}

TEST_F(SidecarTest, AFileThatCannotRunIsAFailedProbe) {
    auto gw = m_tmp.write("gw", "#!/bin/sh\necho gw 1.0.0\n");  // not executable
    EXPECT_EQ(read_version(gw), std::nullopt);
    auto failed = m_capture.find("bundled gw --version failed");
    ASSERT_EQ(failed.size(), 1u);
    // 13 is EACCES on Linux: the start itself is refused, so the message comes from the err field
    // and there is no exit status.
    EXPECT_EQ(failed[0].field("err"), "Permission denied (os error 13)");
}

TEST_F(SidecarTest, FindsGwInTheDirectoryFollowingLinks) {
    EXPECT_EQ(sidecar_in(m_tmp.path()), std::nullopt);
    // The link is made before its target exists. Creating the directory later completes it, and
    // the path returned is the link's own, not the one it resolves to.
    std::filesystem::create_symlink(m_tmp.path() / "elsewhere", m_tmp.path() / "gw");
    EXPECT_EQ(sidecar_in(m_tmp.path()), std::nullopt);  // dangling
    std::filesystem::create_directory(m_tmp.path() / "elsewhere");
    EXPECT_EQ(sidecar_in(m_tmp.path()), m_tmp.path() / "gw");  // neither type nor mode is checked
    EXPECT_EQ(executable_dir(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

TEST_F(SidecarTest, NoSidecarMeansNoVersionAndADebugLinePerProbe) {
    auto sidecar = cached();
    const std::string line =
        "no bundled gw sidecar next to the app executable; compat comparisons fall back to the app crate version";
    EXPECT_EQ(sidecar->path(), std::nullopt);
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);
    // Still one line after both calls, so path() alone logs nothing.
    EXPECT_EQ(m_capture.find(line).size(), 1u);
    advance(10s);
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);  // no probe within the pause
    EXPECT_EQ(m_capture.find(line).size(), 1u);
    // 10 s and 20 s make exactly 30 s since the first probe, which ends the pause; finding no file
    // starts it just as a failed run does.
    advance(20s);
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);
    EXPECT_EQ(m_capture.find(line).size(), 2u);
    // The clock has not moved since the last probe, so this third line shows that the fresh probe
    // ignores the pause.
    EXPECT_EQ(core::runtime::block_on(sidecar->sidecar_version_now()), std::nullopt);
    EXPECT_EQ(m_capture.find(line).size(), 3u);
    EXPECT_EQ(m_capture.find(line)[0].level, core::log::Level::debug);
}

TEST_F(SidecarTest, AFailedProbeHoldsCachedReadersBackForThirtySeconds) {
    // version_run makes the --version run fail with exit 1; the script set later drops it, and the
    // same fake then reports its version.
    auto gw = fake({{"version", "0.4.2"}, {"version_run", {{"exit_code", 1}}}});
    auto sidecar = cached();
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);
    EXPECT_EQ(gw.invocations().size(), 1u);
    ASSERT_TRUE(gw.set_script({{"version", "0.4.2"}}));
    advance(10s);
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);  // T+10 s: not run
    // 10 s and 19.999 s make 29.999 s, just short of the limit. The extra millisecond below
    // reaches 30 s exactly, which already allows a run.
    advance(19s + 999ms);
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);  // under 30 whole seconds
    EXPECT_EQ(gw.invocations().size(), 1u);
    advance(1ms);
    EXPECT_EQ(sidecar->bundled_gw_version(), "0.4.2");  // T+30 s: run again
    EXPECT_EQ(gw.invocations().size(), 2u);

    // Once known, the version stays, even when the file changes; the fresh probe sees it.
    ASSERT_TRUE(gw.set_script({{"version", "0.5.0"}}));
    EXPECT_EQ(sidecar->bundled_gw_version(), "0.4.2");
    EXPECT_EQ(core::runtime::block_on(sidecar->bundled_gw_version_async()), "0.4.2");
    EXPECT_EQ(gw.invocations().size(), 2u);
    EXPECT_EQ(core::runtime::block_on(sidecar->sidecar_version_now()), "0.5.0");
    EXPECT_EQ(gw.invocations().size(), 3u);
    // The fresh probe has just seen 0.5.0, yet the cached answer is unchanged.
    EXPECT_EQ(sidecar->bundled_gw_version(), "0.4.2");
}

TEST_F(SidecarTest, AClockThatWentBackCountsAsTooSoon) {
    auto gw = fake({{"version_run", {{"exit_code", 1}}}});
    auto sidecar = cached();
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);
    advance(-1s);
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);
    // The script fails every time, so both reads return nothing either way; only the count of runs
    // shows that the second read was held back. An elapsed time of -1 s is under 30 s.
    EXPECT_EQ(gw.invocations().size(), 1u);
}

TEST_F(SidecarTest, AFreshProbeNeitherReadsNorFillsTheCache) {
    auto gw = fake({{"version", "0.4.2"}, {"version_run", {{"exit_code", 1}}}});
    auto sidecar = cached();
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);
    ASSERT_TRUE(gw.set_script({{"version", "0.4.3"}}));
    EXPECT_EQ(core::runtime::block_on(sidecar->sidecar_version_now()), "0.4.3");  // not held back by the pause
    EXPECT_EQ(sidecar->bundled_gw_version(), std::nullopt);                      // and the cache is still empty
    // Two runs: the failed cached read and the fresh probe. The last read added none, because the
    // success of the fresh probe did not lift the pause.
    EXPECT_EQ(gw.invocations().size(), 2u);
}

TEST_F(SidecarTest, ConcurrentReadersShareOneProbe) {
    // The 300 ms delay keeps the first probe running while the other threads arrive, so they meet
    // it in progress.
    auto gw = fake({{"version", "0.4.2"}, {"version_run", {{"delay_ms", 300}}}});
    auto sidecar = cached();
    // Sized before the threads start, so no element moves. Each thread writes its own element, and
    // the joins come before the reads, so no lock is needed.
    std::vector<std::optional<std::string>> answers(4);
    std::vector<std::thread> readers;
    for (auto& answer : answers) readers.emplace_back([&] { answer = sidecar->bundled_gw_version(); });
    for (auto& t : readers) t.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, "0.4.2");
    EXPECT_EQ(gw.invocations().size(), 1u);
}

TEST_F(SidecarTest, SidecarsOverTheSameCellsShareTheVersionAndThePause) {
    auto gw = fake({{"version", "0.4.2"}, {"version_run", {{"exit_code", 1}}}});
    VersionCell bundled;
    FailureMark last_failure;
    // Both sidecars are built over the same two cells but are otherwise separate objects.
    auto over = [&] {
        return std::make_shared<Sidecar>([dir = m_tmp.path()] { return std::optional(dir); },
                                         [this] { return m_now.load(); }, Timing{}, bundled, last_failure);
    };
    auto first = over();
    auto second = over();
    EXPECT_EQ(first->bundled_gw_version(), std::nullopt);
    ASSERT_TRUE(gw.set_script({{"version", "0.4.3"}}));
    EXPECT_EQ(second->bundled_gw_version(), std::nullopt);  // held back by the first one's failure
    // Counted from the first sidecar's failure; the second has not run a probe of its own yet.
    advance(30s);
    EXPECT_EQ(second->bundled_gw_version(), "0.4.3");
    ASSERT_TRUE(gw.set_script({{"version", "0.5.0"}}));
    // The first sidecar's only run failed, so this answer can come only from the shared cell, and
    // the new script is not consulted.
    EXPECT_EQ(first->bundled_gw_version(), "0.4.3");
    EXPECT_EQ(gw.invocations().size(), 2u);
    // The cell keeps the first version stored.
    EXPECT_EQ(bundled.set("0.5.0"), "0.4.3");
    EXPECT_EQ(bundled.get(), "0.4.3");
}

TEST_F(SidecarTest, TheRatingSourceGivesTheSidecarsPathAndVersion) {
    auto gw = fake({{"version", "0.4.2"}});
    auto source = rating_source(cached());
    EXPECT_EQ(source.sidecar_path(), gw.path());
    // Asks through the gateway's own function, so the source is tested the way its consumer reads
    // it.
    EXPECT_EQ(core::runtime::block_on(gateway::expected_gw_version(source)), "0.4.2");
}

} // namespace
} // namespace bundled_gw
