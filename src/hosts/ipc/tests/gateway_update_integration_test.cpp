// `update_local_gateway` against a fake gw sidecar (its version checks, the run, its
// texts, its log line, the deadline and the output bound) and `gw_latest_release`
// against the loopback release host (the v stripping and the 600-second cache, failures
// included).
#include "hosts/commands.hpp"
#include "hosts/gateway_update.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>
#include <dispatch/testing/fakes.hpp>
#include <fake_gw/sidecar.hpp>
#include <fake_release/fake_release.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives `hosts::update_local_gateway` against a fake gw placed in `tmp/app`. A test writes the
// fake with make(), wraps its directory with sidecar() on a clock it controls, and blocks on the
// result with update(). The fake's recorded invocations then show which commands were really run.
class LocalUpdate : public ::testing::Test {
protected:
    // A failed ASSERT returns from this function only, not from the test that called it. Calling
    // make() again replaces the fake in the same directory, as the looped cases do.
    void make(nlohmann::json script) {
        auto created = fake_gw::FakeSidecar::create(tmp / "app", std::move(script));
        ASSERT_TRUE(created.has_value()) << created.error();
        gw.emplace(std::move(*created));
    }
    // The directory is copied into the lambda, but the clock reads the fixture's `now` through
    // `this`. Moving `now` therefore ages the cache of a sidecar that is already in use.
    std::shared_ptr<bundled_gw::Sidecar> sidecar(fs::path dir) {
        return std::make_shared<bundled_gw::Sidecar>([dir] { return std::optional<fs::path>(dir); },
                                                     [this] { return now; });
    }
    // Only the sidecar and the deadline are set, so the output cap keeps the seam's default. The
    // flood case below relies on that.
    std::expected<std::string, std::string> update(std::shared_ptr<bundled_gw::Sidecar> s,
                                                   std::chrono::milliseconds deadline = 30s) {
        hosts::LocalUpdateSeam seam;
        seam.sidecar = std::move(s);
        seam.deadline = deadline;
        return core::runtime::block_on(hosts::update_local_gateway(std::move(seam)));
    }
    std::size_t self_updates() const {
        std::size_t n = 0;
        // A bool counts as 0 or 1 here. The emptiness check comes first because `args[0]` on an
        // empty vector is undefined.
        for (const auto& args : gw->invocations()) n += !args.empty() && args[0] == "self-update";
        return n;
    }

    test_support::TempDir tmp;
    std::optional<fake_gw::FakeSidecar> gw;
    // Moves only when a test adds to it, so cache expiry needs no sleeping.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1h);
};

TEST_F(LocalUpdate, RunsTheSelfUpdateAndAnswersItsOutput) {
    // The padding in "  ok  " shows that the output is trimmed, and the stderr line must stay out
    // of the answer, which is exactly "ok".
    make({{"self_update", {{"lines", {"  ok  "}}, {"stderr_lines", {"warn"}}}}});
    core::log::Capture logs;
    EXPECT_EQ(update(sidecar(tmp / "app")), "ok");
    auto invocations = gw->invocations();
    ASSERT_FALSE(invocations.empty());
    // The last invocation is compared, since runs that check the version may come before the
    // update.
    EXPECT_EQ(invocations.back(), (std::vector<std::string>{"self-update", "--from-self"}));
    auto lines = logs.find("gw self-update --from-self stderr");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "platform::unix");
    EXPECT_EQ(lines[0].level, core::log::Level::info);
    EXPECT_EQ(lines[0].field("stderr"), "warn");
    EXPECT_EQ(lines[0].field("status"), "exit status: 0");
}

TEST_F(LocalUpdate, FailedRunsGiveTheirOutputOrTheStatus) {
    // Output wins over the status. With both streams, stdout comes first and stderr follows on its
    // own line; one stream alone is trimmed and adds no blank line. Only a silent run falls back
    // to the exit status or the signal.
    struct Case {
        nlohmann::json run;
        std::string error;
    } cases[] = {
        {{{"exit_code", 1}}, "gw self-update failed (exit status: 1)"},
        {{{"signal", 9}}, "gw self-update failed (signal: 9)"},
        {{{"lines", {"out"}}, {"stderr_lines", {"err"}}, {"exit_code", 2}}, "out\nerr"},
        {{{"stderr_lines", {" err only "}}, {"exit_code", 2}}, "err only"},
        {{{"lines", {"out only"}}, {"exit_code", 2}}, "out only"},
    };
    for (const auto& c : cases) {
        make({{"self_update", c.run}});
        // Each round gets a new Sidecar, so no version reading carries over from the fake of the
        // round before.
        EXPECT_EQ(update(sidecar(tmp / "app")), std::unexpected(c.error)) << c.run.dump();
    }
}

TEST_F(LocalUpdate, ChecksTheExecutableBeforeRunningIt) {
    // No fake exists yet, so `gw` is still empty here and self_updates() must not be called before
    // make().
    EXPECT_EQ(update(sidecar(tmp / "nothing-here")),
              std::unexpected(std::string("no bundled gw sidecar next to the app executable")));

    // The version command itself fails, which ends the update before self-update is started: the
    // count below stays at 0.
    make({{"version_run", {{"exit_code", 1}}}});
    const std::string path = (tmp / "app" / "gw").string();
    // One Sidecar serves the rest of the test, because the later steps depend on what it has
    // cached.
    auto s = sidecar(tmp / "app");
    EXPECT_EQ(update(s), std::unexpected("could not read the version of " + path));
    EXPECT_EQ(self_updates(), 0u);

    // The cached reading failed a moment ago, the fresh one works: the update runs.
    ASSERT_TRUE(gw->set_script({{"version", "0.1.10"}, {"self_update", {{"lines", {"done"}}}}}));
    EXPECT_EQ(update(s), "done");
    EXPECT_EQ(self_updates(), 1u);

    // Once a version is cached, a different file on disk means an update is waiting.
    now += 31s;
    // Moving the clock by 31 s lets the failed reading expire, so this call reads the file again
    // and caches 0.1.10. The next update finds 0.1.11 on disk and refuses.
    ASSERT_EQ(s->bundled_gw_version(), "0.1.10");
    ASSERT_TRUE(gw->set_script({{"version", "0.1.11"}}));
    EXPECT_EQ(update(s), std::unexpected(std::string(
                             "Kestrafin has a downloaded update \u2014 restart the app to update the gateway")));
    // Still 1: the refusal comes before the command is started.
    EXPECT_EQ(self_updates(), 1u);
}

TEST_F(LocalUpdate, IsBoundedInTimeAndOutput) {
    make({{"self_update", {{"delay_ms", 10000}}}});
    auto started = std::chrono::steady_clock::now();
    // The 1200 ms deadline appears in the message in whole seconds, as 1 s.
    EXPECT_EQ(update(sidecar(tmp / "app"), 1200ms),
              std::unexpected(std::string("gw self-update did not finish within 1 s")));
    // The fake would need 10 s, so ending in under 8 s of real time proves that the deadline cut
    // the run short, with slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

    make({{"self_update", {{"numbered", 150000}}}});
    auto flood = update(sidecar(tmp / "app"));
    ASSERT_TRUE(flood.has_value()) << flood.error();
    EXPECT_LE(flood->size(), 1'048'576u);
    // The lower bound shows that a flood is cut near the cap and not thrown away; the next check
    // shows that its beginning is the part kept.
    EXPECT_GT(flood->size(), 1'000'000u);
    EXPECT_TRUE(flood->starts_with("self-update line 1\n"));

    hosts::LocalUpdateSeam defaults;
    EXPECT_EQ(defaults.deadline, 300s);
    EXPECT_EQ(defaults.output_cap, 1'048'576u);
}

// Serves `latest.json` from a loopback release host and counts the requests for it, so that a test
// can tell a cached answer from a fetched one.
class LatestRelease : public ::testing::Test {
protected:
    void SetUp() override {
        // The target list is empty because these tests ask for the version alone and fetch no
        // archive.
        auto started = fake_release::FakeRelease::start(tmp / "release", "0.1.10", nlohmann::json::object(), {});
        ASSERT_TRUE(started.has_value()) << started.error();
        release = std::move(*started);
        context = release->context();
    }
    std::size_t asked() const { return release->count("/gw/latest.json"); }

    test_support::TempDir tmp;
    // Declared after `tmp`, so it is destroyed first, while its directory still exists.
    std::unique_ptr<fake_release::FakeRelease> release;
    provision::ReleaseContext context;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1h);
};

TEST_F(LatestRelease, AsksAtMostOncePerTenMinutesWhateverTheOutcome) {
    provision::LatestRelease cache(600s, [this] { return now; });
    // Both the spaces and the two leading v letters must go: " vv0.2.0 " becomes "0.2.0".
    release->set_latest(R"({"version":" vv0.2.0 "})");
    EXPECT_EQ(core::runtime::block_on(cache.get(context)), "0.2.0");
    release->set_latest(R"({"version":"0.3.0"})");
    // At 599 s the first answer still holds although the host already serves 0.3.0. Two more
    // seconds make 601, past the limit of 600, and the second request goes out.
    now += 599s;
    EXPECT_EQ(core::runtime::block_on(cache.get(context)), "0.2.0");
    EXPECT_EQ(asked(), 1u);
    now += 2s;
    EXPECT_EQ(core::runtime::block_on(cache.get(context)), "0.3.0");
    EXPECT_EQ(asked(), 2u);

    // A separate cache starts empty, but the host's request count runs on from 2, so its first
    // question makes it 3.
    provision::LatestRelease failing(600s, [this] { return now; });
    release->set_latest("gone", 404);
    EXPECT_EQ(core::runtime::block_on(failing.get(context)), std::nullopt);
    release->set_latest(R"({"version":"0.4.0"})");
    // A failure is cached like a success: the host has recovered, but the clock has not moved, so
    // the answer stays empty.
    EXPECT_EQ(core::runtime::block_on(failing.get(context)), std::nullopt);
    EXPECT_EQ(asked(), 3u);

    provision::LatestRelease unbuildable(600s, [this] { return now; });
    // Here the client cannot even be built, so no request leaves and the count stays at 3.
    context.latest_client = [] {
        return std::expected<http::clients::Shared, gw_http::Error>(
            std::unexpected(gw_http::Error{gw_http::Error::Kind::builder, "no"}));
    };
    EXPECT_EQ(core::runtime::block_on(unbuildable.get(context)), std::nullopt);
    EXPECT_EQ(asked(), 3u);
}

TEST_F(LatestRelease, TheCommandsAreRegisteredAndAnswerWithTheVersion) {
    auto states = std::make_shared<kestrafin::testing::MapStates>();
    // The managed context is what points the registered command at the loopback host.
    states->manage(std::make_shared<provision::ReleaseContext>(context));
    auto app = std::make_shared<const kestrafin::AppServices>(
        kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states});
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(hosts::register_commands(registry).has_value());
    for (auto id : {kestrafin::CommandId::host_install, kestrafin::CommandId::gw_latest_release,
                    kestrafin::CommandId::update_local_gateway}) {
        EXPECT_NE(registry.async_body(id), nullptr);
    }
    EXPECT_NE(registry.sync_body(kestrafin::CommandId::host_list), nullptr);

    release->set_latest(R"({"version":"v1.2.3"})");
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    kestrafin::run_async_body(app, kestrafin::testing::make_call("gw_latest_release", nlohmann::json::object(), sink),
                              *registry.async_body(kestrafin::CommandId::gw_latest_release));
    auto reply = sink->wait(20s);
    ASSERT_TRUE(reply.has_value());
    // The body is JSON text, so the version arrives with its quotes.
    EXPECT_EQ(kestrafin::testing::json_body(*reply), "\"1.2.3\"");
}

} // namespace
