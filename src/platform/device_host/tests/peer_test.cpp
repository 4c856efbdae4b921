// The device peer's tables (activation window, invocations, handles), its log masking and
// screen wait, and the broker's entry and "commands.register", without a plugin process.
#include "platform/device_host/broker.hpp"
#include "platform/device_host/peer.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace device_host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the expected error whole, so one EXPECT_EQ pins the kind, the retryable flag and the
// exact message together. Rewording a refusal in the peer or the broker therefore fails the tests
// that use this.
PluginCallError refusal(PluginCallErrorCode kind, bool retryable, std::string message) {
    return PluginCallError::make(kind, retryable, std::move(message));
}

// Gives each test a fresh temporary directory, core and generation 4 peer. The peer's sources read
// the members below through the captured fixture pointer, so a test steers secrets and screen
// state after the peer is built, and no peer may use its sources once the fixture is gone.
class Peer : public ::testing::Test {
protected:
    void SetUp() override {
        // These must be set before open() receives m_timing. The screen test depends on both
        // values: its unlock after 120ms has to fall inside the 300ms wait, with several 20ms
        // polls to notice it.
        m_timing.screen_wait = 300ms;
        m_timing.screen_poll = 20ms;
        auto core = device::DeviceCore::open(m_dir / "device-host", m_dir / "plugins", nullptr, {}, m_timing);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use m_core
        // and m_peer without checking them.
        ASSERT_TRUE(core) << core.error();
        m_core = *core;
        m_peer = make_peer();
    }

    // The package stays the same while the generation varies, so two peers can share the plugin id
    // and differ in generation alone. Tests rely on exactly these two commands and one permission
    // being declared.
    std::shared_ptr<DevicePeer> make_peer(std::uint64_t generation = 4) {
        device::DevicePackage p;
        p.plugin_id = "a.b";
        p.digest = "d1";
        p.commands = {{"a.b.run", "Run", true}, {"a.b.local", "Local", false}};
        p.permissions = {"device.openUrl"};
        PeerSources sources;
        sources.secret_values = [this](std::string_view) { return m_secrets; };
        // The thread is recorded first, so it is known even when the query fails. An error wins
        // over the lock flag: with both set, the peer sees the error.
        sources.screen_query = [this]() -> std::expected<bool, std::string> {
            m_query_on_worker = core::runtime::on_worker_thread();
            if (m_screen_error) return std::unexpected(std::string("the bus is gone"));
            return m_locked.load();
        };
        return std::make_shared<DevicePeer>(m_core, generation, std::move(p), std::move(sources));
    }

    // Blocks the test thread until the broker's entry has answered. The invocation id travels
    // beside the params, and leaving it out makes the request the plugin's own.
    host::Answer request(std::string method, Json params, std::optional<std::string> invocation = std::nullopt) {
        return core::runtime::block_on(handle_with(m_peer, std::move(method), std::move(params), std::move(invocation)));
    }

    test_support::TempDir m_dir;
    device::Timing m_timing;
    std::shared_ptr<device::DeviceCore> m_core;
    std::shared_ptr<DevicePeer> m_peer;
    std::vector<std::string> m_secrets;
    // Atomic because the query runs away from the test thread, and the screen test also clears
    // this flag from a thread of its own.
    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_screen_error{false};
    // Starts as true, so reading false later proves both that the query ran and that it ran off
    // the worker threads.
    std::atomic<bool> m_query_on_worker{true};
};

TEST_F(Peer, StartsWithItsPathsAndNothingOnDisk) {
    // The captures path ends in the generation and the data path doesn't: captures belong to one
    // generation, while plugin data is shared by all generations of the plugin.
    EXPECT_EQ(m_peer->captures(), m_dir / "device-host" / "captures" / "a.b" / "4");
    EXPECT_EQ(m_peer->data_dir(), m_dir / "device-host" / "plugin-data" / "a.b");
    EXPECT_EQ(m_peer->protocol(), 1u);
    EXPECT_FALSE(m_peer->activating());
    EXPECT_FALSE(m_peer->turned_off());
    // Building a peer only works out its paths; neither directory is created by it.
    EXPECT_FALSE(fs::exists(m_peer->captures()));
    EXPECT_FALSE(fs::exists(m_peer->data_dir()));
}

TEST_F(Peer, RegistrationsCountOnlyInsideTheActivationWindow) {
    auto closed = refusal(PluginCallErrorCode::InvalidContext, false, "handlers are registered during activate()");
    EXPECT_EQ(m_peer->register_handler("a.b.run").error(), closed);
    m_peer->begin_activation();
    EXPECT_TRUE(m_peer->register_handler("a.b.run"));
    EXPECT_EQ(m_peer->register_handler("a.b.run").error(),
              refusal(PluginCallErrorCode::Conflict, false, "a.b.run is already registered"));
    EXPECT_EQ(m_peer->register_handler("a.b.other").error(),
              refusal(PluginCallErrorCode::InvalidArgument, false, "a.b.other is not a device command this package declares"));
    EXPECT_EQ(m_peer->commit_registrations(), std::set<std::string>{"a.b.run"});
    // a.b.local is declared and not yet registered, so only the closed window can be the reason
    // for this refusal.
    EXPECT_EQ(m_peer->register_handler("a.b.local").error(), closed);
    // The first commit took the set with it, so a second one finds nothing to hand over.
    EXPECT_TRUE(m_peer->commit_registrations().empty());

    // A second attempt starts from nothing.
    m_peer->begin_activation();
    EXPECT_TRUE(m_peer->register_handler("a.b.local"));
    // Opening the window again without a commit discards a.b.local, so an abandoned attempt can't
    // leak handlers into the next.
    m_peer->begin_activation();
    EXPECT_TRUE(m_peer->commit_registrations().empty());
}

// Checks the rule that closing the window and taking the set are one step: a registration told it
// succeeded must be in the committed set, and a refused one must not be. Fifty rounds of eight
// threads vary the interleaving.
TEST_F(Peer, ARegistrationRacingTheCommitIsInTheSetOrRefused) {
    for (int round = 0; round < 50; ++round) {
        device::DevicePackage p;
        p.plugin_id = "a.b";
        for (int i = 0; i < 8; ++i) p.commands.push_back({"c" + std::to_string(i), "C", false});
        auto peer = std::make_shared<DevicePeer>(m_core, 1, p, PeerSources{});
        peer->begin_activation();
        // One int per thread keeps the writes apart. A vector<bool> packs its elements into shared
        // words, so neighbouring writes would be a data race.
        std::vector<int> accepted(8, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] { accepted[i] = peer->register_handler("c" + std::to_string(i)).has_value(); });
        // Commits while the threads may still be registering; joining first would remove the race
        // under test. The joins come before accepted is read.
        auto committed = peer->commit_registrations();
        for (auto& t : threads) t.join();
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(accepted[i] != 0, committed.contains("c" + std::to_string(i))) << "round " << round << " id " << i;
        EXPECT_TRUE(peer->commit_registrations().empty()) << "a registration was left behind";
    }
}

TEST_F(Peer, CallersComeFromInvocationsOrArePluginsOwn) {
    auto own = m_peer->caller(std::nullopt);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->caller, device::Caller(device::SamePluginCaller{}));
    EXPECT_EQ(own->identity, (Json{{"root", {{"origin", "plugin"}, {"plugin", "a.b"}}}}));
    auto finished = refusal(PluginCallErrorCode::StaleContext, false, "that invocation has already finished");
    // An id that was never added gets the same refusal as one that was removed, so the peer needs
    // no memory of finished invocations.
    EXPECT_EQ(m_peer->caller(std::string("dinv-1")).error(), finished);
    m_peer->add_invocation("dinv-1", {device::UserCaller{}, Json{{"n", 1}}});
    // Adding an id again replaces its entry: the lookup below returns n as 2, not 1.
    m_peer->add_invocation("dinv-1", {device::OtherCaller{"agent", "an agent", "gw", {}, {}}, Json{{"n", 2}}});
    auto got = m_peer->caller(std::string("dinv-1"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->identity, (Json{{"n", 2}}));
    EXPECT_TRUE(std::holds_alternative<device::OtherCaller>(got->caller));
    m_peer->remove_invocation("dinv-1");
    // Removing an id that is already gone is harmless.
    m_peer->remove_invocation("dinv-1");
    EXPECT_EQ(m_peer->caller(std::string("dinv-1")).error(), finished);
}

TEST_F(Peer, PermissionsAreMatchedExactly) {
    EXPECT_TRUE(m_peer->need("device.openUrl"));
    // Only the case of one letter differs from the declared name, which is enough to be refused.
    EXPECT_EQ(m_peer->need("device.openurl").error(),
              refusal(PluginCallErrorCode::PermissionDenied, false, "a.b doesn't declare the device permission device.openurl"));
}

TEST_F(Peer, HandlesAreLimitedReleasedAndDroppedWithTheCaptures) {
    auto first = m_peer->mint(true, "/tmp/shot.png", "Screen");
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match((*first)["handle"].get<std::string>(), std::regex("h:[0-9a-f]{32}")));
    // Ten characters cover the opening brace, the quoted key and the colon, so this pins the
    // handle as the first key of the serialized text.
    EXPECT_EQ(first->dump().substr(0, 10), R"({"handle":)");
    EXPECT_EQ((*first)["kind"], "image");
    EXPECT_EQ((*first)["label"], "Screen");
    EXPECT_EQ((*first)["scope"], (Json{{"generation", 4}, {"plugin", "a.b"}, {"realm", "device"}}));
    const std::string id = (*first)["handle"];
    EXPECT_EQ(m_peer->handle(id), (Handle{"/tmp/shot.png", "Screen", true}));
    // Counts from 1 because the screen handle already holds a slot: 1 + 1023 fills the table of
    // 1024, and the next mint is refused as retryable, since a release makes room.
    for (std::size_t i = 1; i < MAX_HANDLES; ++i) ASSERT_TRUE(m_peer->mint(false, "/f", "f"));
    EXPECT_EQ(m_peer->mint(false, "/f", "f").error(),
              refusal(PluginCallErrorCode::RateLimited, true, "at most 1024 live handles; release some"));

    // Releases that name nothing change nothing.
    for (const Json& frame : {Json::object(), Json{{"params", "x"}}, Json{{"params", {{"handle", 5}}}},
                              Json{{"params", {{"handle", "h:none"}}}}})
        m_peer->notification("$/handle/release", frame);
    EXPECT_EQ(m_peer->live_handles(), MAX_HANDLES);
    m_peer->notification("$/handle/release", Json{{"params", {{"handle", id}}}});
    // The repeated release must not count twice: live handles go from 1024 to 1023 and stay there.
    // The mint further down then takes the freed slot.
    m_peer->notification("$/handle/release", Json{{"params", {{"handle", id}}}});
    EXPECT_EQ(m_peer->live_handles(), MAX_HANDLES - 1);
    EXPECT_EQ(m_peer->handle(id).error(),
              refusal(PluginCallErrorCode::StaleContext, false, id + " is not a live handle of this plugin"));
    EXPECT_TRUE(m_peer->mint(false, "/f", "f"));

    // Another generation has a table of its own.
    auto next = make_peer(5);
    EXPECT_FALSE(next->handle(id));

    // One file goes into each directory, to show that dropping the handles deletes the captures of
    // this generation and leaves the plugin's data alone.
    m_dir.write("device-host/captures/a.b/4/shot.png", "png");
    m_dir.write("device-host/plugin-data/a.b/kept", "data");
    m_peer->drop_handles();
    EXPECT_EQ(m_peer->live_handles(), 0u);
    EXPECT_FALSE(fs::exists(m_peer->captures()));
    EXPECT_TRUE(fs::exists(m_peer->data_dir() / "kept"));
    m_peer->drop_handles();  // nothing left: silently nothing
}

TEST_F(Peer, TurningOffRefusesEveryLaterRequestAndDropsTheHandles) {
    ASSERT_TRUE(m_peer->mint(false, "/f", "f"));
    m_peer->turn_off();
    m_peer->turn_off();
    EXPECT_TRUE(m_peer->turned_off());
    EXPECT_EQ(m_peer->live_handles(), 0u);
    auto off = refusal(PluginCallErrorCode::PermissionDenied, false, "a.b was turned off");
    EXPECT_EQ(request("commands.register", Json{{"id", "a.b.run"}}).error(), off);
    // The method is unknown and the invocation doesn't exist, yet the answer is still the
    // turned-off refusal, so that check comes before both the caller lookup and the method
    // dispatch.
    EXPECT_EQ(request("no.such.method", nullptr, std::string("dinv-gone")).error(), off);
}

TEST_F(Peer, LogLinesAreMaskedWithTheSecretsReadForEachLine) {
    // The byte 0xff is never valid UTF-8. With no secrets to mask, the line has to come back byte
    // for byte rather than be repaired or rejected.
    const std::string line = "bytes \xff as they came";
    EXPECT_EQ(m_peer->redact_log(line), line);
    m_secrets = {"s3cret-value"};
    EXPECT_EQ(m_peer->redact_log("token s3cret-value here"), "token <redacted> here");
    // Replacing the list leaves the old value unmasked in the next line, which shows that the
    // secrets are fetched per line and not remembered.
    m_secrets = {"another-value"};
    EXPECT_EQ(m_peer->redact_log("token s3cret-value, another-value"), "token s3cret-value, <redacted>");
}

TEST_F(Peer, OtherNotificationsAreLoggedOnlyUnderProtocolTwo) {
    core::log::Capture log;
    m_peer->notification("progress", Json{{"method", "progress"}});
    EXPECT_TRUE(log.find("ignoring a device notification").empty());
    m_peer->set_protocol(2);
    m_peer->notification("progress", Json{{"method", "progress"}});
    if (!core::log::enabled(core::log::Level::debug, "device_host")) GTEST_SKIP() << "debug lines are filtered here";
    auto lines = log.find("ignoring a device notification");
    // Two notifications were sent and one line is expected: the one under protocol 1 left no
    // trace.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("plugin"), "a.b");
    EXPECT_EQ(lines[0].field("method"), "progress");
}

TEST_F(Peer, TheEntryStripsTheInvocationIdAndFindsTheCallerFirst) {
    m_peer->begin_activation();
    // Unknown fields are refused, as the first row below shows, so this succeeds only because
    // invocationId is removed before the params are parsed. Its value isn't looked up as an
    // invocation either.
    EXPECT_EQ(request("commands.register", Json{{"id", "a.b.run"}, {"invocationId", "x"}}), Json::object());
    // Params may also be positional: the first array element is taken as the id.
    EXPECT_EQ(request("commands.register", Json::array({"a.b.local"})), Json::object());
    // a.b.run is already registered, so reaching the handler would give a Conflict. The stale
    // refusal shows that the caller is resolved first.
    EXPECT_EQ(request("commands.register", Json{{"id", "a.b.run"}}, std::string("dinv-none")).error(),
              refusal(PluginCallErrorCode::StaleContext, false, "that invocation has already finished"));
    struct Row {
        Json params;
        std::string message;
    };
    const std::vector<Row> rows = {
        {Json{{"id", "a.b.run"}, {"other", 1}}, "invalid params: unknown field `other`, expected `id`"},
        {nullptr, "invalid params: missing field `id`"},
        {Json::object(), "invalid params: missing field `id`"},
        {Json{{"id", 5}}, "invalid params: invalid type: integer `5`, expected a string"},
        {Json(5), "invalid params: invalid type: integer `5`, expected struct IdParams"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.params.dump());
        auto answer = request("commands.register", row.params);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, PluginCallErrorCode::InvalidArgument);
        EXPECT_FALSE(answer.error().retryable);
        EXPECT_EQ(answer.error().message, row.message);
    }
    // None of the refused requests changed the table: just the object form and the array form that
    // succeeded are committed.
    EXPECT_EQ(m_peer->commit_registrations(), (std::set<std::string>{"a.b.local", "a.b.run"}));
}

TEST_F(Peer, MethodsOfTheClientWorkerAreNamedApartFromUnknownOnes) {
    // The match is on a prefix including its dot, and is case-sensitive. "workspaces." matches
    // with nothing after the dot, while "sessions" has no dot, and "session." and "vcsx." are
    // different prefixes.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"sessions.list", "sessions.list isn't served to device code: call it from the plugin's client worker"},
        {"vcs.status", "vcs.status isn't served to device code: call it from the plugin's client worker"},
        {"resources.read", "resources.read isn't served to device code: call it from the plugin's client worker"},
        {"workspaces.", "workspaces. isn't served to device code: call it from the plugin's client worker"},
        {"sessions", "sessions is not a device host method"},
        {"session.list", "session.list is not a device host method"},
        {"vcsx.status", "vcsx.status is not a device host method"},
        {"Commands.register", "Commands.register is not a device host method"},
    };
    for (const auto& [method, message] : rows)
        EXPECT_EQ(request(method, nullptr).error(), refusal(PluginCallErrorCode::Unsupported, false, message)) << method;
}

TEST_F(Peer, TheScreenIsAskedOnTheBlockingPoolAndWaitedFor) {
    EXPECT_TRUE(core::runtime::block_on(m_peer->unlocked()));
    EXPECT_FALSE(m_query_on_worker.load());
    // Without a query there is nothing to ask, and the screen counts as unlocked.
    EXPECT_EQ(core::runtime::block_on(screen_locked(nullptr)), false);

    // Locked before the thread starts, so the thread's store can only come afterwards and the wait
    // below begins on a locked screen.
    m_locked = true;
    std::thread unlock([&] {
        std::this_thread::sleep_for(120ms);
        m_locked = false;
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(core::runtime::block_on(m_peer->unlocked()));
    // The bound is 100ms rather than 120ms because the clock is read after the thread has started,
    // so part of its sleep may already be over.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    unlock.join();

    m_locked = true;
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(core::runtime::block_on(m_peer->unlocked()).error(),
              refusal(PluginCallErrorCode::Unavailable, true, "this computer's screen is locked"));
    // A screen that stays locked is refused only after the whole 300ms wait has passed.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 300ms);

    // m_locked is still true here, so the different message shows that a failed query is reported
    // as such, with the source's text appended, and isn't taken for a locked screen.
    m_screen_error = true;
    EXPECT_EQ(core::runtime::block_on(m_peer->unlocked()).error(),
              refusal(PluginCallErrorCode::Unavailable, true, "checking the screen lock: the bus is gone"));
}

TEST(ProgramSources, TheScreenOfThisPlatformIsNeverLocked) {
    auto sources = program_sources();
    ASSERT_TRUE(sources.screen_query);
    // The query returns a std::expected, which equals false only when it holds a value, so an
    // error would fail here too.
    EXPECT_EQ(sources.screen_query(), false);
    EXPECT_TRUE(sources.secret_values);
}

} // namespace
} // namespace device_host
