// The device core: connection epochs and watches, the re-check after a wait, confirmations
// and package look-ups, with a recording prompter and with the webview prompter.
#include "device/core.hpp"

#include <core/log.hpp>
#include <core/select.hpp>
#include <dispatch/testing/fakes.hpp>
#include <test_support/asio.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

namespace device {
namespace {

using namespace std::chrono_literals;
using gw_protocol::PluginCallError;
using gw_protocol::PluginCallErrorCode;

// Drives DeviceCore through gateway connections, waits, trust changes and confirmations, against a
// real store in a temporary directory. The fixture's prompter answers at once from a preset value
// and records what it was asked or told to withdraw, so tests set the answer before calling
// confirm. Most authorization checks depend on an order of calls: connection sets a gateway's
// epoch, a watch is taken after it, and a later change moves that watch. The last test uses the
// webview prompter instead, where questions stay open until they are answered or withdrawn.
class RecordingPrompter : public Prompter {
public:
    PromptWait ask(Prompt prompt) override {
        asked.push_back(prompt);
        return reply(answer);
    }
    void withdraw_gateway(std::string_view gateway) override { withdrawn.emplace_back(gateway); }

    std::vector<Prompt> asked;
    std::vector<std::string> withdrawn;
    std::optional<Answer> answer;

private:
    // A coroutine that takes its value as a parameter, so the answer is fixed when ask is called
    // and a later change to the answer field doesn't reach a wait already handed out. An empty
    // value means that nobody answered.
    static PromptWait reply(std::optional<Answer> a) { co_return a; }
};

PluginCallError refusal(PluginCallErrorCode kind, bool retryable, std::string message) {
    return PluginCallError::make(kind, retryable, std::move(message));
}

class Core : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = DeviceCore::open(m_temp / "device-host", m_temp / "plugins", m_prompter, {});
        ASSERT_TRUE(opened) << opened.error();
        m_core = *opened;
    }

    // Versions built here differ by digest alone, with the same disclosure lines. The last field
    // of a command says whether callers on other machines may run it, so a.b.local and a.b.remote
    // cover both cases.
    DevicePackage package(std::string digest = "d1") const {
        DevicePackage p;
        p.plugin_id = "a.b";
        p.digest = std::move(digest);
        p.commands = {{"a.b.local", "Local thing", false}, {"a.b.remote", "Remote thing", true}};
        p.disclosure = {"runs code on this computer with your account's access"};
        return p;
    }
    // The default epoch matches the 5 that the authorization test connects gw-1 with, so a call is
    // current unless a test says otherwise.
    DeviceCall call(std::string command, std::optional<std::uint64_t> epoch = 5) const {
        return DeviceCall{"a.b", "op-1", std::move(command), core::json::Value::object(), epoch, nullptr};
    }
    // The watch is taken at the moment of this call. Call it after connection for a caller that
    // should pass, or keep its result across a connection change for one that should be refused.
    Authorized remote(std::string gateway = "gw-1") {
        return Authorized{OtherCaller{"agent", "an agent", gateway, std::nullopt, std::nullopt},
                          m_core->watch_gateway(gateway)};
    }

    // Declared first so that it is destroyed last: the fixture lets go of the core and its store
    // before the directory is removed.
    test_support::TempDir m_temp;
    std::shared_ptr<RecordingPrompter> m_prompter = std::make_shared<RecordingPrompter>();
    std::shared_ptr<DeviceCore> m_core;
    asio::io_context m_io;
};

TEST_F(Core, OpenFailsWithTheStoreText) {
    // A plain file where a parent directory is needed keeps the store from being created, even
    // when the tests run as root.
    m_temp.write("blocked", "a file");
    auto opened = DeviceCore::open(m_temp / "blocked/device-host", m_temp / "plugins", m_prompter, {});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("device state: ")) << opened.error();
}

TEST_F(Core, OpenSettlesInterruptedCalls) {
    ASSERT_TRUE(m_core->state().put_receipt("a.b", "op", {{"status", "running"}}));
    // The fixture's core is released first, so the second open works on the stored receipt the way
    // a restart would.
    m_core.reset();
    auto again = DeviceCore::open(m_temp / "device-host", m_temp / "plugins", m_prompter, {});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->state().receipt("a.b", "op")->at("status"), "unknown");
}

TEST_F(Core, OnlyAChangedConnectionWithdrawsAndAdvancesTheWatch) {
    auto watch = m_core->watch_gateway("gw-1");
    // A gateway that was never connected and is reported as disconnected has not changed, so
    // gw-never is missing from the withdrawn list below.
    m_core->connection("gw-never", false, 0);
    m_core->connection("gw-1", true, 5);
    EXPECT_TRUE(m_core->epoch_current("gw-1", 5));
    EXPECT_FALSE(m_core->epoch_current("gw-1", 6));
    // A call without an epoch doesn't match, even while the gateway is connected.
    EXPECT_FALSE(m_core->epoch_current("gw-1", std::nullopt));
    EXPECT_FALSE(m_core->epoch_current("gw-2", 5));
    EXPECT_TRUE(watch.moved());
    auto after_first = m_core->watch_gateway("gw-1");
    // The same state and epoch again is no change, so the new watch stays still.
    m_core->connection("gw-1", true, 5);
    EXPECT_FALSE(after_first.moved());
    m_core->connection("gw-1", true, 6);
    m_core->connection("gw-1", false, 0);
    m_core->connection("gw-1", false, 0);
    EXPECT_FALSE(m_core->epoch_current("gw-1", 6));
    // Three entries for three changes: connected at 5, moved to 6, then disconnected. The repeated
    // 5 and the second disconnect add none.
    EXPECT_EQ(m_prompter->withdrawn, (std::vector<std::string>{"gw-1", "gw-1", "gw-1"}));
    EXPECT_TRUE(after_first.moved());
}

TEST_F(Core, AWatchStaysMovedAndWakesItsWaiter) {
    auto watch = m_core->watch_gateway("gw-1");
    Authorized authorized{OtherCaller{}, watch};
    bool woke = false;
    asio::co_spawn(m_io, authorized.gateway_moved(), [&](std::exception_ptr) { woke = true; });
    // poll runs the coroutine up to its wait and returns without blocking, so the check below sees
    // a waiter that is really suspended.
    m_io.poll();
    EXPECT_FALSE(woke);
    m_core->connection("gw-1", true, 1);
    m_io.run();
    EXPECT_TRUE(woke);
    // Still moved for a second wait.
    test_support::run(m_io, watch.changed());
    EXPECT_TRUE(watch.moved());

    // A local caller's never completes.
    Authorized local{UserCaller{}, std::nullopt};
    // A wait that never ends can't be awaited directly, so it races a 50 ms timer. The first
    // branch to finish gives the result: true if the gateway wait completed, false if the timer
    // did.
    auto race = [&]() -> asio::awaitable<bool> {
        std::vector<asio::awaitable<std::optional<bool>>> branches;
        // Parameters, not captures: the closure is gone once the call returns.
        branches.push_back([](const Authorized* a) -> asio::awaitable<std::optional<bool>> {
            co_await a->gateway_moved();
            co_return true;
        }(&local));
        branches.push_back([]() -> asio::awaitable<std::optional<bool>> {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer t(executor, 50ms);
            // as_tuple hands the timer's error code back as a value, so a cancelled timer doesn't
            // throw out of this branch.
            co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            co_return false;
        }());
        auto done = co_await core::select(std::move(branches));
        co_return done.front().value;
    };
    EXPECT_FALSE(test_support::run(m_io, race()));
}

// Each call breaks one condition while the earlier ones hold, which pins both the refusal and its
// text. The order seen here is digest, declared command, then who is calling and from where.
TEST_F(Core, StillAuthorizedChecksInOrder) {
    // Trust is stored for d1 together with its disclosure lines; the later digest cases are
    // compared with these lines.
    ASSERT_TRUE(m_core->state().set_trusted("a.b", "d1", package().disclosure));
    m_core->connection("gw-1", true, 5);
    const DevicePackage before = package();
    using E = std::expected<void, PluginCallError>;
    const E moved = std::unexpected(refusal(PluginCallErrorCode::Unavailable, true,
                                            "the machine this call came from disconnected (or reconnected) while it waited"));

    // The package now has digest d2 while the call was accepted under d1. It is refused as stale
    // although the command still exists and the disclosure is the same.
    EXPECT_EQ(m_core->still_authorized(before, package("d2"), call("a.b.remote"), remote()),
              E(std::unexpected(refusal(PluginCallErrorCode::StaleContext, false,
                                        "a.b was updated while the call waited; run it again"))));
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.gone"), remote()),
              E(std::unexpected(refusal(PluginCallErrorCode::NotFound, false, "a.b no longer declares a.b.gone"))));
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.remote"), remote()), E());
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.local"), Authorized{UserCaller{}, std::nullopt}), E());
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.local"), Authorized{SamePluginCaller{}, std::nullopt}), E());
    // The same command passed for the user and for the plugin itself just above; it is the caller
    // on another machine that is refused.
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.local"), remote()),
              E(std::unexpected(refusal(PluginCallErrorCode::PermissionDenied, false,
                                        "Local thing can only be run from this computer"))));
    // Epoch 4 belongs to an earlier connection, since gw-1 is now at 5.
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.remote", 4), remote()), moved);
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.remote", std::nullopt), remote()), moved);
    // The epoch matches here, but without a watch there is no proof that the connection held
    // during the wait, so the call is refused.
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.remote"),
                                       Authorized{OtherCaller{"agent", "an agent", "gw-1", {}, {}}, std::nullopt}),
              moved);
    // An empty gateway name was never connected, so epoch 5 can't be current for it.
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.remote"), remote("")), moved);
    // Here the watch is good but the caller names no gateway to compare the epoch with.
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.remote"),
                                       Authorized{OtherCaller{"agent", "an agent", std::nullopt, {}, {}},
                                                  m_core->watch_gateway("gw-1")}),
              moved);

    // A reconnect with the same epoch still moved the watch taken before it.
    Authorized waiting = remote();
    // The epoch goes from 5 to disconnected and back to 5, so comparing epochs alone would let the
    // call through. The watch taken before is what refuses it, and a fresh one passes.
    m_core->connection("gw-1", false, 0);
    m_core->connection("gw-1", true, 5);
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.remote"), waiting), moved);
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.remote"), remote()), E());

    // Trust moved to a new digest is still trust; new lines are not.
    DevicePackage more = package("d3");
    // One line more than the user agreed to is enough to lose trust, even though the old line is
    // still there.
    more.disclosure.insert(more.disclosure.begin(), "app editor");
    EXPECT_EQ(m_core->still_authorized(more, more, call("a.b.remote"), remote()),
              E(std::unexpected(refusal(PluginCallErrorCode::PermissionDenied, false,
                                        "a.b isn't trusted on this computer any more"))));

    // Being turned off stops even the user at this computer, who passed with the same call
    // earlier.
    ASSERT_TRUE(m_core->state().set_enabled("a.b", false));
    EXPECT_EQ(m_core->still_authorized(before, before, call("a.b.local"), Authorized{UserCaller{}, std::nullopt}),
              E(std::unexpected(refusal(PluginCallErrorCode::PermissionDenied, false, "a.b was turned off on this computer"))));
    ASSERT_TRUE(m_core->state().set_enabled("a.b", true));
    // d4 has the disclosure lines trusted with d1, so the check passes and also writes d4 as the
    // trusted digest. still_authorized can therefore change the store.
    EXPECT_EQ(m_core->still_authorized(package("d4"), package("d4"), call("a.b.remote"), remote()), E());
    EXPECT_EQ(m_core->state().trusted_digest("a.b"), "d4");
}

TEST_F(Core, AStoreThatCannotSayCountsAsTurnedOff) {
    ASSERT_TRUE(m_core->state().set_trusted("a.b", "d1", package().disclosure));
    {
        // A second connection drops the table behind the core's back, so its next read of the
        // enabled state fails. The block closes this connection before the core is asked.
        auto raw = sqlite_db::Connection::open(m_temp / "device-host/device.sqlite", SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->exec("DROP TABLE enablement"));
    }
    // Must exist before the call below, so that the warning is captured.
    core::log::Capture logs;
    auto refused = m_core->still_authorized(package(), package(), call("a.b.local"), Authorized{UserCaller{}, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a.b was turned off on this computer");
    auto warned = logs.find("couldn't read whether the plugin is turned on; counting it as off");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, core::log::Level::warn);
    EXPECT_EQ(warned[0].field("error"), "device state: no such table: enablement");
    // Asked directly, the store answers true even with the table gone. The refusal above must
    // therefore come from noticing the failed read, and this answer can't be used in its place.
    EXPECT_TRUE(m_core->state().enabled("a.b"));
}

TEST_F(Core, ConfirmMapsTheAnswer) {
    Authorized unused{UserCaller{}, std::nullopt};
    DeviceCore::Confirmation ask{PromptKind::clipboard, "Let a.b read the clipboard?", {"line"}, true, "gw-1", std::nullopt};
    // Both kinds of consent come back unchanged, so the caller of confirm can tell them apart.
    for (Answer a : {Answer::once, Answer::always}) {
        m_prompter->answer = a;
        EXPECT_EQ(test_support::run(m_io, m_core->confirm("a.b", ask)), a);
    }
    m_prompter->answer = Answer::deny;
    EXPECT_EQ(test_support::run(m_io, m_core->confirm("a.b", ask)).error(),
              refusal(PluginCallErrorCode::PermissionDenied, false, "you declined"));
    // No answer is reported as NeedsUserInput, apart from PermissionDenied for a clear no.
    m_prompter->answer = std::nullopt;
    EXPECT_EQ(test_support::run(m_io, m_core->confirm("a.b", ask)).error(),
              refusal(PluginCallErrorCode::NeedsUserInput, false, "nobody answered on this computer"));
    // Two consents, one refusal and one silence: each confirm asked exactly once, and no earlier
    // answer was reused.
    ASSERT_EQ(m_prompter->asked.size(), 4u);
    const Prompt& p = m_prompter->asked[0];
    EXPECT_TRUE(p.id.starts_with("dp-"));
    EXPECT_NE(p.id, m_prompter->asked[1].id);
    // The text comparison fixes the order of the keys as well as their values. The id is spliced
    // in because it differs for each prompt, and the unset last field of the confirmation adds no
    // key.
    EXPECT_EQ(prompt_json(p).dump(), R"({"id":")" + p.id + R"(","kind":"clipboard","pluginId":"a.b",)"
                                     R"("title":"Let a.b read the clipboard?","lines":["line"],"canAlways":true,)"
                                     R"("gateway":"gw-1"})");
}

TEST_F(Core, PackageOfAPluginNotInstalledIsNotFound) {
    EXPECT_EQ(m_core->package("a.b").error(),
              refusal(PluginCallErrorCode::NotFound, false, "a.b is not installed on this computer"));
}

TEST(CoreWithWebviewPrompter, AMachineThatMovesLosesOnlyItsPrompts) {
    test_support::TempDir temp;
    auto events = std::make_shared<kestrafin::testing::RecordingEvents>();
    // A prompt that times out may look the same as a withdrawn one, so the deadline is long
    // compared with the steps below, which don't wait for it.
    auto prompter = std::make_shared<WebviewPrompter>(events, Timing{.prompt_deadline = 5s});
    auto core = DeviceCore::open(temp / "device-host", temp / "plugins", prompter, main_window_emitter(events));
    ASSERT_TRUE(core);
    (*core)->connection("gw-a", true, 1);
    (*core)->connection("gw-b", true, 1);
    asio::io_context io;
    std::optional<std::expected<Answer, PluginCallError>> a, b;
    DeviceCore::Confirmation from_a{PromptKind::attach, "Attach?", {}, false, "gw-a", std::nullopt};
    DeviceCore::Confirmation from_b{PromptKind::attach, "Attach?", {}, false, "gw-b", std::nullopt};
    asio::co_spawn(io, (*core)->confirm("a.b", from_a), [&](std::exception_ptr, auto r) { a = r; });
    asio::co_spawn(io, (*core)->confirm("a.b", from_b), [&](std::exception_ptr, auto r) { b = r; });
    // Runs both confirmations until each waits on its open prompt, so the count below is settled.
    io.poll();
    ASSERT_EQ(prompter->open_ids().size(), 2u);
    (*core)->connection("gw-a", true, 2);
    // Lets the withdrawn prompt's coroutine finish and store its result in a.
    io.poll();
    ASSERT_TRUE(a);
    // A withdrawn prompt reads the same as one that nobody answered.
    EXPECT_EQ(a->error().message, "nobody answered on this computer");
    EXPECT_FALSE(b);
    auto open = prompter->open_ids();
    ASSERT_EQ(open.size(), 1u);
    // The one id left belongs to gw-b, and answering it proves that its prompt survived the change
    // on gw-a.
    prompter->answer(open[0], Answer::once);
    io.run();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, Answer::once);
    (*core)->emit("device-attach", {{"transferId", "t-1"}});
    // The core passes just a name and data; the emitter given to open addresses the event to the
    // main window.
    EXPECT_EQ(events->emissions().back().label, "main");
    EXPECT_EQ(events->emissions().back().event, "device-attach");
}

} // namespace
} // namespace device
