// The supervisor over a backend that starts small node children through the real process
// launch and channel: shared activations and generation numbers, start time limits,
// failures that are crashes and those that are not, quarantine and reset, idle unloads,
// package changes, revocation, the stop sequence, status records and callers that give up.
#include "kestrafin_plugin_host/supervisor.hpp"

#include "supervisor_support.hpp"

#include "core/json_write.hpp"
#include "core/log.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/asio.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

namespace {

using namespace supervisor_test;
using host::Activated;
using host::CallGuard;
using host::Generation;
using host::Limits;
using host::PluginProcessStatus;
using Supervisor = host::Supervisor<ScriptBackend>;

// The protocol's own writer produces the text, so tests can compare whole records, including
// member order and which optional members are absent.
std::string json_of(const PluginProcessStatus& status) {
    core::json::Writer w;
    gw_protocol::write_plugin_process_status(w, status);
    return *std::move(w).finish();
}

// A test calls make() itself, after any change to the limits, so supervisor and backend are empty
// until then. Activations run on the runtime's executor while the test thread blocks or polls
// through the helpers below.
class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but GoogleTest still runs TearDown, which is why
        // TearDown checks both pointers before use.
        if (std::string(KF_NODE).empty()) GTEST_SKIP() << "no node on this machine";
    }
    void TearDown() override {
        // The supervisor gets to stop its children in order first. Only then are leftover process
        // groups killed, which also covers a test that an ASSERT ended halfway.
        if (supervisor) core::runtime::block_on(supervisor->stop_all());
        if (backend) backend->kill_groups_left();
    }

    // The hour-long idle values keep idle unloading out of tests that don't ask for it, and the
    // short stop_grace keeps stops of unwilling children quick. Crash limit and window keep their
    // defaults, which the quarantine tests rely on: three crashes within five minutes.
    static Limits limits() {
        Limits l;
        l.start_timeout = 5s;
        l.stop_grace = 300ms;
        l.idle_timeout = 1h;
        l.idle_check = 1h;
        return l;
    }
    // The backend is shared with the supervisor, so a test can change a plugin's script or read
    // what its child received while the supervisor is using it.
    void make(Limits l = limits()) {
        backend = std::make_shared<ScriptBackend>(dir.path());
        supervisor.emplace(backend, l);
    }
    Activated ensure(const std::string& id) { return core::runtime::block_on(supervisor->ensure_active(id)); }
    // Returns while the activation is still running, which lets a test join, observe or revoke it
    // halfway. ensure() above blocks until the outcome is known.
    std::future<Activated> ensure_later(const std::string& id) {
        return test_support::spawn_future(core::runtime::executor(), supervisor->ensure_active(id));
    }
    // An empty result means the supervisor holds no slot for the plugin, which differs from a
    // dormant one. Tests that dereference the result directly do so only where a slot must already
    // exist.
    std::optional<PluginProcessStatus> status(const std::string& id) {
        for (auto& s : supervisor->statuses()) {
            if (s.plugin_id == id) return s;
        }
        return std::nullopt;
    }
    std::string state(const std::string& id) {
        auto s = status(id);
        return s ? s->state : "(none)";
    }
    // Waits for a state that is reached in the background. The state must last long enough to be
    // observed, so the tests that look for "activating" script a start delay of some hundred
    // milliseconds.
    bool becomes(const std::string& id, const std::string& wanted, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return state(id) == wanted; }, limit);
    }
    // The count covers everything captured since the test began. A loop that waits for its i-th
    // crash therefore compares with i, not with 1.
    std::size_t logged(std::string_view message) { return log.find(message).size(); }

    // Members are destroyed in reverse order: the supervisor goes first, then the test's hold on
    // the backend, then the directory the backend was given, and the log capture last.
    core::log::Capture log;
    test_support::TempDir dir;
    std::shared_ptr<ScriptBackend> backend;
    std::optional<Supervisor> supervisor;
};

TEST_F(SupervisorTest, ConcurrentFirstCallsShareOneStartAndGenerationsCountAcrossPlugins) {
    make();
    // The delay holds the first activation open so that the second call arrives during it. It also
    // gives the lower bound for the elapsed_ms check further down.
    backend->set("acme.a", {.options = {{"initDelayMs", 200}}});
    backend->set("acme.b", {});
    auto first = ensure_later("acme.a");
    auto second = ensure_later("acme.a");
    auto a1 = first.get();
    auto a2 = second.get();
    ASSERT_TRUE(a1) << a1.error().message;
    ASSERT_TRUE(a2) << a2.error().message;
    // Equal pointers show that both callers received the same generation object, not two objects
    // with equal contents.
    EXPECT_EQ(a1->get(), a2->get());
    EXPECT_EQ((*a1)->generation, 1u);
    EXPECT_EQ(backend->starts.load(), 1);

    auto b = ensure("acme.b");
    ASSERT_TRUE(b) << b.error().message;
    // One counter serves all plugins: acme.a took 1, so the first start of acme.b gets 2.
    EXPECT_EQ((*b)->generation, 2u);
    EXPECT_EQ((*b)->handlers, (std::set<std::string>{"echo"}));
    // A call into an active plugin starts nothing.
    auto again = ensure("acme.a");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), a1->get());
    EXPECT_EQ(backend->starts.load(), 2);

    auto activated = log.find("plugin activated");
    ASSERT_EQ(activated.size(), 2u);
    EXPECT_EQ(activated[0].target, "kestrafin_plugin_host::supervisor");
    EXPECT_EQ(activated[0].field("host"), "device-under-test");
    EXPECT_EQ(activated[0].field("realm"), "device");
    EXPECT_EQ(activated[0].field("plugin"), "acme.a");
    EXPECT_EQ(activated[0].field("generation"), "1");
    EXPECT_EQ(activated[0].field("pid"), std::to_string(*(*a1)->process->pid()));
    // A missing field reads as 0 and fails the comparison, where converting an absent value would
    // end the test with an exception.
    EXPECT_GE(std::stoi(activated[0].field("elapsed_ms").value_or("0")), 200);

    // A call goes through the generation's channel under a guard.
    {
        // The guard counts the call on the generation for as long as the scope lasts. The status
        // record shows the same count, and it must be back at 0 once the scope closes.
        CallGuard guard(*a1);
        EXPECT_EQ((*a1)->in_flight.load(), 1u);
        EXPECT_EQ(status("acme.a")->in_flight, 1u);
        auto answer = core::runtime::block_on(
            (*a1)->channel->request("command.invoke", Json{{"command", "echo"}, {"args", {{"n", 7}}}}, 5s));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, (Json{{"n", 7}}));
    }
    EXPECT_EQ((*a1)->in_flight.load(), 0u);
}

TEST_F(SupervisorTest, AStartOverItsTimeLimitIsDroppedAndItsProcessKilled) {
    auto l = limits();
    // With "hang" set the child never completes its activation, so this limit decides the result.
    // The message gives it in seconds, 250 ms as "0.25 s".
    l.start_timeout = 250ms;
    make(l);
    backend->set("acme.slow", {.options = {{"hang", true}}});
    auto got = ensure("acme.slow");
    const auto timeout = PluginCallError::make(Code::DeadlineExceeded, true, "plugin acme.slow did not activate within 0.25 s");
    EXPECT_EQ(got, std::unexpected(timeout));
    ASSERT_EQ(backend->pids().size(), 1u);
    // The caller may get its error before the killed process has gone, so its end is polled for.
    EXPECT_TRUE(eventually([&] { return test_support::pid_ended(static_cast<pid_t>(backend->pids()[0])); }));
    auto s = status("acme.slow");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, "failed");
    // Running out of time counts against the plugin, unlike the failures in the next test that
    // return the slot to dormant.
    EXPECT_EQ(s->recent_crashes, 1u);
    EXPECT_EQ(s->last_error, "DeadlineExceeded: plugin acme.slow did not activate within 0.25 s");
    auto failed = log.find("plugin activation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), timeout.message);

    // The third such start within the window quarantines the plugin.
    EXPECT_EQ(ensure("acme.slow"), std::unexpected(timeout));
    // With the first timeout above, this is the third. "failed" does not block a new attempt, so
    // each of the three calls started a process, as the start count below confirms.
    EXPECT_EQ(ensure("acme.slow"), std::unexpected(timeout));
    EXPECT_EQ(state("acme.slow"), "quarantined");
    EXPECT_EQ(backend->starts.load(), 3);
}

TEST_F(SupervisorTest, FailuresOfTheEnvironmentReturnToDormantAndOthersCount) {
    make();
    struct Case {
        Code kind;
        std::string state;
        std::uint32_t crashes;
    };
    // The first four kinds leave the crash count at 0 and the slot dormant. The last two are held
    // against the plugin, so one failure gives a count of 1 and "failed".
    const Case cases[] = {
        {Code::PermissionDenied, "dormant", 0}, {Code::Unsupported, "dormant", 0}, {Code::Unavailable, "dormant", 0},
        {Code::NotFound, "dormant", 0},         {Code::PluginFailed, "failed", 1}, {Code::InvalidArgument, "failed", 1},
    };
    for (const auto& c : cases) {
        // Each case gets an id of its own, and so its own slot and crash count. Under one shared
        // id the two counted failures would add up and the expected 1 would be wrong for the
        // second.
        const std::string id = std::string("acme.") + std::string(gw_protocol::name(c.kind));
        const auto failure = PluginCallError::make(c.kind, true, "cannot start here");
        backend->set(id, {.start_error = failure});
        EXPECT_EQ(ensure(id), std::unexpected(failure)) << id;
        auto s = status(id);
        ASSERT_TRUE(s) << id;
        EXPECT_EQ(s->state, c.state) << id;
        EXPECT_EQ(s->recent_crashes, c.crashes) << id;
        // The error is kept even where the slot goes back to dormant, so an operator can still see
        // why the start did not work.
        EXPECT_EQ(s->last_error, std::string(gw_protocol::name(c.kind)) + ": cannot start here") << id;
        EXPECT_EQ(s->generation, std::nullopt);
    }
    // A resolver's refusal comes back unchanged and creates no slot.
    EXPECT_EQ(ensure("acme.unknown"),
              std::unexpected(PluginCallError::make(Code::NotFound, false, "no device package for acme.unknown")));
    // No slot means that asking for unknown ids cannot fill the status list.
    EXPECT_EQ(status("acme.unknown"), std::nullopt);
    // A start that throws is the activation task's failure, and a crash like any other:
    // the slot leaves Activating, and the third quarantines the plugin.
    backend->set("acme.broken", {.throw_in_start = true});
    const auto broke = PluginCallError::make(Code::PluginFailed, true, "activation task failed: the backend broke");
    for (std::uint32_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(ensure("acme.broken"), std::unexpected(broke));
        auto s = status("acme.broken");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->state, n < 3 ? "failed" : "quarantined");
        EXPECT_EQ(s->recent_crashes, n);
        EXPECT_EQ(s->last_error, "PluginFailed: activation task failed: the backend broke");
    }
    // Six table cases and three throwing starts. acme.unknown adds nothing, because it was refused
    // before the backend was asked to start it.
    EXPECT_EQ(backend->starts.load(), 6 + 3);
}

TEST_F(SupervisorTest, ThreeCrashesQuarantineUntilResetRestartsThePlugin) {
    make();
    // The child exits with code 3 shortly after activating. The 30 ms let ensure() succeed first,
    // so this is a crash of an active plugin and not a failed activation.
    backend->set("acme.crashy", {.options = {{"exitAfterActivate", 3}, {"exitDelayMs", 30}}});
    for (int i = 1; i <= 3; ++i) {
        auto gen = ensure("acme.crashy");
        ASSERT_TRUE(gen) << gen.error().message;
        EXPECT_EQ((*gen)->generation, static_cast<std::uint64_t>(i));
        // Without this wait the next ensure() could be handed the generation that is about to die,
        // and the loop would see fewer than three starts.
        ASSERT_TRUE(eventually([&] { return logged("plugin process crashed") == static_cast<std::size_t>(i); }));
    }
    auto crashed = log.find("plugin process crashed");
    EXPECT_EQ(crashed[0].field("quarantine"), "false");
    EXPECT_EQ(crashed[1].field("quarantine"), "false");
    // The flag is true on the crash that reaches the limit: the first and second leave the plugin
    // usable, the third does not.
    EXPECT_EQ(crashed[2].field("quarantine"), "true");
    EXPECT_EQ(crashed[2].field("why"), "exit status: 3");
    EXPECT_EQ(crashed[2].field("generation"), "3");
    ASSERT_TRUE(becomes("acme.crashy", "quarantined"));
    EXPECT_EQ(status("acme.crashy")->recent_crashes, 3u);

    const auto quarantined = PluginCallError::make(
        Code::PluginFailed, true,
        "plugin acme.crashy is quarantined after 3 crashes within 5 minutes (last: process exited unexpectedly (exit "
        "status: 3)); re-enable it to retry");
    EXPECT_EQ(ensure("acme.crashy"), std::unexpected(quarantined));
    // The quarantined call was refused without a start, so the count stays at the three from the
    // loop.
    EXPECT_EQ(backend->starts.load(), 3);

    // Reset takes effect before it returns, so the state, the crash count and the last error are
    // checked without waiting.
    supervisor->reset("acme.crashy");
    auto s = status("acme.crashy");
    EXPECT_EQ(s->state, "dormant");
    EXPECT_EQ(s->recent_crashes, 0u);
    EXPECT_EQ(s->last_error, std::nullopt);
    backend->set("acme.crashy", {});
    auto restarted = ensure("acme.crashy");
    ASSERT_TRUE(restarted) << restarted.error().message;
    // Reset clears the crash record but not the generation counter: after 1, 2 and 3 the next
    // start is 4, so a number is not used twice.
    EXPECT_EQ((*restarted)->generation, 4u);
}

TEST_F(SupervisorTest, CrashesOlderThanTheWindowNeitherCountNorQuarantine) {
    auto l = limits();
    l.crash_limit = 2;
    // Two crashes would be enough for quarantine here, but the 600 ms sleep between them is longer
    // than this window, so the first has expired when the second happens.
    l.crash_window = 400ms;
    make(l);
    backend->set("acme.crashy", {.options = {{"exitAfterActivate", 1}}});
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(ensure("acme.crashy"));
        ASSERT_TRUE(eventually([&] { return logged("plugin process crashed") == static_cast<std::size_t>(i); }));
        // A crash after a successful activation returns the slot to dormant while below the limit.
        // A failed activation shows "failed" instead.
        ASSERT_TRUE(becomes("acme.crashy", "dormant"));
        EXPECT_EQ(status("acme.crashy")->recent_crashes, 1u);
        std::this_thread::sleep_for(600ms);
        // The count drops from 1 to 0 with no call or crash in between, so expiry must show in the
        // status without a new event.
        EXPECT_EQ(status("acme.crashy")->recent_crashes, 0u);
    }
    EXPECT_EQ(log.find("plugin process crashed")[1].field("quarantine"), "false");
}

TEST_F(SupervisorTest, AnIdlePluginIsUnloadedOnlyWithoutGuardsOrWaitingRequests) {
    auto l = limits();
    // An idle limit well above a loaded machine's scheduling delays: the request below must
    // be in flight before the quiet after the guard's release reaches it.
    l.idle_timeout = 1s;
    // Checks come every 50 ms, so an unload follows soon after the 1 s limit is passed.
    l.idle_check = 50ms;
    // The unload must be the plugin's own clean exit: the product's grace for it, since on
    // a saturated machine the runtime took longer than the fixture's 300 ms to exit and was
    // terminated.
    l.stop_grace = 5s;
    make(l);
    backend->set("acme.idle", {});
    auto gen = ensure("acme.idle");
    ASSERT_TRUE(gen);
    std::future<host::Answer> slow;
    {
        CallGuard guard(*gen);
        // Half as long again as the idle limit, so a guard that did not hold the plugin would show
        // as an unload here.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(state("acme.idle"), "active");
        // A request still waiting for its answer keeps the plugin loaded too. It is sent
        // before the guard goes, so no quiet falls between the two however slow the
        // machine.
        slow = test_support::spawn_future(
            core::runtime::executor(),
            (*gen)->channel->request("command.invoke", Json{{"command", "slow"}, {"args", {{"ms", 2500}}}}, 10s));
        // The guard may go only once the channel holds the request. Otherwise there could be a
        // moment with neither, and the plugin could count as idle.
        ASSERT_TRUE(eventually([&] { return (*gen)->channel->has_pending(); }));
    }
    // The request takes 2.5 s and this sleep 1.5 s. That passes the 1 s idle limit while the
    // answer is still outstanding, so only the waiting request keeps the plugin loaded.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(state("acme.idle"), "active");
    EXPECT_EQ(logged("unloading idle plugin"), 0u);
    // Once answered, the plugin has been quiet since the guard went and unloads.
    EXPECT_EQ(slow.get(), (host::Answer(Json{{"ms", 2500}})));

    ASSERT_TRUE(becomes("acme.idle", "dormant"));
    auto unloading = log.find("unloading idle plugin");
    ASSERT_EQ(unloading.size(), 1u);
    EXPECT_EQ(unloading[0].field("plugin"), "acme.idle");
    EXPECT_EQ(unloading[0].field("generation"), "1");
    EXPECT_EQ(core::runtime::block_on((*gen)->process->exited()), "exit status: 0");
    EXPECT_EQ(backend->seen("acme.idle").back(), "shutdown");
    auto s = status("acme.idle");
    EXPECT_EQ(s->recent_crashes, 0u);
    EXPECT_EQ(s->last_error, std::nullopt);
    // A dormant slot has no process, so generation and pid are left out of the record, and so is
    // last_error after a clean unload.
    EXPECT_EQ(json_of(*s), R"({"plugin_id":"acme.idle","state":"dormant","in_flight":0,"recent_crashes":0})");
}

TEST_F(SupervisorTest, AChangedPackageIsDrainedBeforeANewGenerationStarts) {
    make();
    backend->set("acme.tool", {});
    auto old = ensure("acme.tool");
    ASSERT_TRUE(old);
    // The running process is untouched by this. The next ensure() is what finds that the digest no
    // longer matches and replaces the generation.
    backend->set_digest("acme.tool", "digest-2");
    auto fresh = ensure("acme.tool");
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ((*fresh)->generation, 2u);
    EXPECT_EQ((*fresh)->digest, "digest-2");
    // The call waited for the old process to end.
    auto exit = (*old)->process->exited();
    EXPECT_TRUE((*old)->retired.load());
    EXPECT_EQ(core::runtime::block_on(std::move(exit)), "exit status: 0");
    EXPECT_EQ(backend->starts.load(), 2);
    // The old process ended because it was told to, so its exit must not count as a crash.
    EXPECT_EQ(status("acme.tool")->recent_crashes, 0u);
    EXPECT_EQ(logged("plugin process crashed"), 0u);
}

TEST_F(SupervisorTest, RevokingDuringAnActivationShutsTheNewProcessDown) {
    make();
    backend->set("acme.late", {.options = {{"initDelayMs", 400}}});
    auto waiting = ensure_later("acme.late");
    // Revoking before the activation has begun would test another path, so the test waits for this
    // state. The 400 ms delay keeps it open.
    ASSERT_TRUE(becomes("acme.late", "activating"));
    // The number is assigned when the activation begins, not when it succeeds, so it is already
    // visible here.
    EXPECT_EQ(status("acme.late")->generation, 1u);
    core::runtime::block_on(supervisor->revoke("acme.late"));
    EXPECT_EQ(state("acme.late"), "stopped");
    EXPECT_EQ(waiting.get(), std::unexpected(PluginCallError::make(Code::PermissionDenied, false,
                                                                   "plugin acme.late was disabled while it started")));
    ASSERT_EQ(backend->peers().size(), 1u);
    EXPECT_TRUE(backend->peers()[0]->turned_off.load());
    ASSERT_TRUE(eventually([&] { return test_support::pid_ended(static_cast<pid_t>(backend->pids()[0])); }));
    EXPECT_EQ(backend->seen("acme.late").back(), "shutdown");
    // Checked again after the process has ended: the activation finishing late must not overwrite
    // "stopped".
    EXPECT_EQ(state("acme.late"), "stopped");
    supervisor->reset("acme.late");
    EXPECT_EQ(state("acme.late"), "dormant");
}

TEST_F(SupervisorTest, RevokingFailsWaitingCallsAndCancelsThemBeforeTheShutdown) {
    make();
    backend->set("acme.busy", {});
    auto gen = ensure("acme.busy");
    ASSERT_TRUE(gen);
    auto call = test_support::spawn_future(core::runtime::executor(),
                               (*gen)->channel->request("command.invoke", Json{{"command", "wait"}, {"args", {}}}, 30s));
    // The three entries are "initialize", "activate" and "command.invoke". Waiting for the third
    // makes sure that the child has the request, so the revocation has something to cancel.
    ASSERT_TRUE(eventually([&] { return backend->seen("acme.busy").size() == 3; }));
    core::runtime::block_on(supervisor->revoke("acme.busy"));
    EXPECT_EQ(call.get(), std::unexpected(PluginCallError::make(Code::Cancelled, false, "plugin acme.busy was disabled")));
    // The order matters: the plugin hears that its call is cancelled before it is told to shut
    // down.
    EXPECT_EQ(backend->seen("acme.busy"),
              (std::vector<std::string>{"initialize", "activate", "command.invoke", "$/cancel", "shutdown"}));
    EXPECT_EQ(core::runtime::block_on((*gen)->process->exited()), "exit status: 0");
    EXPECT_TRUE(backend->peers()[0]->turned_off.load());
    EXPECT_EQ(state("acme.busy"), "stopped");
    // The flag may be set slightly after revoke() has returned, so it is polled for.
    EXPECT_TRUE(eventually([&] { return (*gen)->retired.load(); }));
    EXPECT_EQ(status("acme.busy")->recent_crashes, 0u);
    // A stopped plugin starts again on the next call.
    auto again = ensure("acme.busy");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->generation, 2u);
}

// A plugin that stopped reading never gets "shutdown": once its frame has found no room for
// the request's limit, SIGTERM follows at once instead of after a second wait for the exit.
TEST_F(SupervisorTest, RevokingAPluginThatStoppedReadingSendsSigtermWhenTheShutdownFindsNoRoom) {
    Limits l = limits();
    // Long enough to tell one wait from two: SIGTERM is due at about 3 s, and a second wait would
    // move it to about 6 s.
    l.stop_grace = 3s;
    make(l);
    backend->set("acme.deaf", {.options = {{"trapTerm", true}}});
    auto gen = ensure("acme.deaf");
    ASSERT_TRUE(gen);
    auto channel = (*gen)->channel;
    // Uses exchange() rather than request() because its result tells apart a frame that was never
    // queued and one that was queued but got no reply.
    auto invoke = [&](std::string command, Json args, std::chrono::milliseconds limit) {
        return test_support::spawn_future(core::runtime::executor(),
                                          channel->exchange("command.invoke",
                                                            Json{{"command", std::move(command)}, {"args", std::move(args)}},
                                                            std::nullopt, limit));
    };
    // The reply to "pause" has to arrive before the flood begins, so that the child no longer
    // drains the pipe while it is being filled.
    ASSERT_TRUE(invoke("pause", Json::object(), 10s).get().reply);

    // Requests of 16 KiB fill the pipe and the ordered queue; a probe that finds no room
    // within its limit shows the queue full.
    std::vector<std::future<host::Channel::Exchange>> calls;
    // 300 frames of 16 KiB come to about 4.7 MiB. Their 60 s limit keeps them waiting throughout,
    // so none frees its place by timing out.
    for (int i = 0; i < 300; ++i) calls.push_back(invoke("echo", Json{{"pad", std::string(16 << 10, 'x')}}, 60s));
    bool full = false;
    // A probe that does find room is queued, gets no reply and ends at its 200 ms limit, after
    // which the next is tried. At most 100 probes bound the loop to about 20 s.
    for (int probe = 0; probe < 100 && !full; ++probe) full = !invoke("echo", Json::object(), 200ms).get().queued;
    ASSERT_TRUE(full);

    const auto began = std::chrono::steady_clock::now();
    auto revoking = test_support::spawn_future(core::runtime::executor(), supervisor->revoke("acme.deaf"));
    auto terminated = [&] {
        auto seen = backend->seen("acme.deaf");
        return std::find(seen.begin(), seen.end(), "SIGTERM") != seen.end();
    };
    ASSERT_TRUE(eventually(terminated, 15s));
    const auto after = std::chrono::steady_clock::now() - began;
    // The shutdown's wait for room is its one stop_grace; a second one would put SIGTERM
    // at twice that.
    EXPECT_GE(after, l.stop_grace - 100ms);
    // The accepted range is 2.9 s to 4.5 s, which allows for a slow machine but stays well below
    // the 6 s of a second wait.
    EXPECT_LT(after, l.stop_grace + 1500ms);
    ASSERT_EQ(revoking.wait_for(10s), std::future_status::ready);
    // The child traps SIGTERM and stays alive, so only SIGKILL ends it.
    EXPECT_EQ(core::runtime::block_on((*gen)->process->exited()), "signal: 9 (SIGKILL)");
    auto seen = backend->seen("acme.deaf");
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "shutdown"), seen.end());
    EXPECT_EQ(state("acme.deaf"), "stopped");
    // Each stuck call must settle without a reply once the process is gone. A future that is never
    // ready would mean a caller left hanging.
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(c.get().reply);
    }
}

TEST_F(SupervisorTest, AProcessThatIgnoresShutdownAndSigtermIsKilled) {
    make();
    backend->set("acme.stubborn", {.options = {{"ignoreShutdown", true}, {"trapTerm", true}}});
    auto gen = ensure("acme.stubborn");
    ASSERT_TRUE(gen);
    const auto began = std::chrono::steady_clock::now();
    core::runtime::block_on(supervisor->stop_all());
    const auto took = std::chrono::steady_clock::now() - began;
    // 300 ms for the answer, 300 ms to exit, 1 s after SIGTERM.
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(core::runtime::block_on((*gen)->process->exited()), "signal: 9 (SIGKILL)");
    auto seen = backend->seen("acme.stubborn");
    // The unanswered "shutdown" is cancelled when its time runs out, before SIGTERM.
    EXPECT_THAT(seen, ::testing::ElementsAre("initialize", "activate", "shutdown", "$/cancel", "SIGTERM"));
    // stop_all() leaves the slot dormant, whereas revoke() leaves it "stopped".
    ASSERT_TRUE(becomes("acme.stubborn", "dormant"));
    // The SIGKILL came from the supervisor's own stop sequence, so it is not a crash even though
    // the exit status looks like one.
    EXPECT_EQ(status("acme.stubborn")->recent_crashes, 0u);
    EXPECT_EQ(logged("plugin process crashed"), 0u);
}

TEST_F(SupervisorTest, StatusesAreSortedAndWrittenWithTheirOptionalMembers) {
    make();
    backend->set("acme.zeta", {});
    backend->set("acme.alpha", {.start_error = PluginCallError::make(Code::PluginFailed, true, "no")});
    // Giving the backend a script creates no slot; the first ensure() does.
    EXPECT_TRUE(supervisor->statuses().empty());
    auto zeta = ensure("acme.zeta");
    ASSERT_TRUE(zeta);
    (void)ensure("acme.alpha");
    // acme.zeta was started first but is expected second, so the order follows the id and not the
    // start.
    auto all = supervisor->statuses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(json_of(all[0]),
              R"({"plugin_id":"acme.alpha","state":"failed","in_flight":0,"recent_crashes":1,"last_error":"PluginFailed: no"})");
    // Only the active plugin has a generation and a pid in its record. The failed one above has
    // last_error instead.
    EXPECT_EQ(json_of(all[1]), R"({"plugin_id":"acme.zeta","state":"active","generation":1,"pid":)" +
                                   std::to_string(*(*zeta)->process->pid()) + R"(,"in_flight":0,"recent_crashes":0})");
}

TEST_F(SupervisorTest, ACallerThatStopsWaitingLeavesTheActivationRunning) {
    make();
    backend->set("acme.late", {.options = {{"initDelayMs", 300}}});
    auto strand = core::runtime::executor();
    asio::cancellation_signal signal;
    // The slot ties this caller's wait to the signal. What the test shows is that cancelling the
    // wait does not reach the activation behind it.
    auto dropped = asio::co_spawn(strand, supervisor->ensure_active("acme.late"),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(becomes("acme.late", "activating"));
    // Asio's cancellation signals are not thread-safe, so the emit is posted to the executor the
    // coroutine was spawned on instead of being called from the test thread.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::all); });
    try {
        EXPECT_FALSE(dropped.get());
    } catch (const std::exception&) {
        // Giving up may also end the caller's task with the cancellation itself.
    }
    // Still "activating" after the caller has gone: the 300 ms delay leaves time to see it before
    // the start completes.
    EXPECT_EQ(state("acme.late"), "activating");
    ASSERT_TRUE(becomes("acme.late", "active"));
    auto gen = ensure("acme.late");
    ASSERT_TRUE(gen);
    // Generation 1 and a single start show that this call received the activation the first caller
    // gave up on, not a new one.
    EXPECT_EQ((*gen)->generation, 1u);
    EXPECT_EQ(backend->starts.load(), 1);
}

TEST_F(SupervisorTest, AnOverLongFrameKillsTheProcessAsACrash) {
    make();
    backend->set("acme.loud", {});
    auto gen = ensure("acme.loud");
    ASSERT_TRUE(gen);
    auto call = core::runtime::block_on(
        (*gen)->channel->request("command.invoke", Json{{"command", "flood"}, {"args", {}}}, 5s));
    // The caller learns that the process stopped, not that a frame was too long. The reason for
    // the exit is found in the log and the status.
    EXPECT_EQ(call, std::unexpected(PluginCallError::make(Code::PluginFailed, true, "the plugin process stopped")));
    ASSERT_TRUE(eventually([&] { return logged("plugin process crashed") == 1; }));
    EXPECT_EQ(log.find("plugin process crashed")[0].field("why"), "signal: 9 (SIGKILL)");
    // One crash is below the default limit, so the slot returns to dormant and the next call may
    // start it again.
    ASSERT_TRUE(becomes("acme.loud", "dormant"));
    EXPECT_EQ(status("acme.loud")->last_error, "process exited unexpectedly (signal: 9 (SIGKILL))");
    // The next call starts a new generation.
    auto next = ensure("acme.loud");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->generation, 2u);
}

} // namespace
