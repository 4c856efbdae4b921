// The start-up check against fake-gw on a temporary GW_DATA_DIR and a fake gw sidecar:
// provisioning when nothing serves, hello and its answers, the upgrade decision, and the
// log lines of every ending. Time limits are shortened except in one test.
#include "platform/bootstrap/startup.hpp"

#include "fixture.hpp"

#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "events/gw_events.hpp"
#include "events/webview_event_sink.hpp"
#include "fake_gw/fake_gw.hpp"

#include <asio/local/stream_protocol.hpp>

namespace platform::unix::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::DaemonDirs;

// Runs startup_task to its end and judges it by the log lines, the requests the fake daemon
// received and the invocations of the fake gw. With no listener on the socket the task starts a
// provisioning run; with one it reads the bundled gw's version, asks the daemon for its own
// through hello, and starts an upgrade run if the daemon is behind. The self-update process can
// outlast the task, so tests wait for its traces after run_task. The last tests call
// judge_hello_line and is_behind directly, without a daemon.
const std::string k_target = "platform::unix::bootstrap";
// The arguments as the fake gw records them, without the program name in front.
const std::vector<std::string> k_self_update = {"self-update", "--from-self", "--when-idle"};

class Startup : public DaemonDirs {
protected:
    // Builds a new Sidecar on each call, so nothing one holds passes from one run to the next. The
    // 300 ms for hello also appear in the text of the expected log line.
    LocalDaemonSetup setup() {
        LocalDaemonSetup s;
        // The directory is captured by value, so the callable does not refer back to the fixture.
        s.sidecar = std::make_shared<bundled_gw::Sidecar>([dir = app_dir()] { return std::optional(dir); },
                                                         [] { return std::chrono::steady_clock::now(); });
        s.timing.accept_deadline = 300ms;
        s.timing.connect_deadline = 300ms;
        s.timing.hello_deadline = 300ms;
        return s;
    }
    std::unique_ptr<fake_gw::FakeGw> daemon(std::vector<fake_gw::Rule> rules) {
        fake_gw::Script script;
        script.rules = std::move(rules);
        return daemon(std::move(script));
    }
    // Listens in the directory that GW_DATA_DIR names, which is where the start-up check looks for
    // the socket. The daemon serves as long as the caller keeps the returned pointer.
    std::unique_ptr<fake_gw::FakeGw> daemon(fake_gw::Script script) {
        auto gw = fake_gw::FakeGw::start(data_dir(), std::move(script));
        if (!gw) throw std::runtime_error(gw.error());
        return std::move(*gw);
    }
    // Returns when the start-up task is done, which can be before a self-update it started has
    // finished.
    void run_task(LocalDaemonSetup s) { core::runtime::block_on(startup_task(m_report, std::move(s))); }
    // The messages this area logged, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : m_capture.records())
            if (r.target == k_target) out.push_back(r.message);
        return out;
    }
    // The pointer leads into a buffer that the next call on the same thread overwrites, so use one
    // result before asking for another. It is null when no such message was logged.
    const core::log::Record* line(const std::string& message) const {
        static thread_local std::vector<core::log::Record> found;
        found = m_capture.find(message);
        return found.empty() ? nullptr : &found.front();
    }
};

TEST_F(Startup, NothingServingAndAGwStartsOneProvisioningRunAndNoUpgradeCheck) {
    auto gw = sidecar({{"version", "0.4.2"}});
    run_task(setup());
    ASSERT_TRUE(wait_for_line("`gw self-update --from-self --when-idle` finished"));
    // The only invocation is the self-update: with nothing serving, gw is not even asked for its
    // version.
    EXPECT_EQ(gw.invocations(), (std::vector<std::vector<std::string>>{k_self_update}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"started `gw self-update --from-self --when-idle`",
                                                 "`gw self-update --from-self --when-idle` finished"}));
}

TEST_F(Startup, AFailedProvisioningRunIsReportedAsProvision) {
    // The returned handle is not needed; what counts is the gw that the call puts into the
    // application directory.
    sidecar({{"self_update", {{"numbered", 3}, {"exit_code", 1}}}});
    run_task(setup());
    ASSERT_TRUE(wait_for_record());
    EXPECT_EQ((*m_report.last.get())["trigger"], "provision");
    EXPECT_EQ(m_sink->events().at(0).method, "gateway.update_failed");
}

TEST_F(Startup, NothingServingAndNoGwWarnsOnceAndEnds) {
    // No sidecar has been created, so the application directory holds no gw to find.
    run_task(setup());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "bundled gw sidecar not found next to the app executable; local gateway unavailable"}));
    EXPECT_EQ(line(lines()[0])->level, core::log::Level::warn);
    EXPECT_FALSE(m_report.last.get());
}

TEST_F(Startup, ASocketFileWithoutListenerCountsAsNothingServing) {
    {
        // The directory has to exist first, because binding the socket creates a file in it.
        std::filesystem::create_directories(data_dir());
        asio::io_context io;
        // Destroying an asio acceptor closes its descriptor but does not remove the socket file,
        // and connecting to such a file is refused.
        asio::local::stream_protocol::acceptor dead(io, asio::local::stream_protocol::endpoint(
                                                            (data_dir() / "gw.sock").string()));
    }  // closed, the file stays
    ASSERT_TRUE(std::filesystem::exists(data_dir() / "gw.sock"));
    auto gw = sidecar({{"version", "0.4.2"}});
    run_task(setup());
    ASSERT_TRUE(gw.wait_for_invocations(1));
    EXPECT_EQ(gw.invocations()[0], k_self_update);
}

TEST_F(Startup, AServingDaemonIsAskedForItsVersionAndUpgradedWhenBehind) {
    struct Case {
        std::string name;
        // Lines the daemon sends as soon as a client connects, before it has been asked anything.
        std::vector<std::string> on_connect;
        fake_gw::Rule hello;
        std::vector<std::string> expect;  // this area's lines after the "already serving" one
        bool upgrade;
        std::optional<std::string> daemon;  // the daemon field of the decision line
    };
    // The lines are sent as they stand, which allows replies that are not JSON or carry the wrong
    // id.
    auto answer = [](std::vector<std::string> raw) {
        fake_gw::Rule r;
        r.method = "hello";
        r.lines = std::move(raw);
        return r;
    };
    // Closing without a reply and sending an overlong line are told the same way, as a connection
    // closed during hello.
    fake_gw::Rule closes;
    closes.method = "hello";
    closes.close = true;
    fake_gw::Rule too_long;
    too_long.method = "hello";
    too_long.result_bytes = k_hello_line_limit;  // the line is longer than the limit with its frame
    const std::string behind = "local gateway is behind the bundled sidecar; running `gw self-update --from-self --when-idle`";
    const std::string level = "local gateway is not behind the bundled sidecar; no upgrade";
    const std::string unreachable = "local gateway not reachable; nothing to upgrade";
    const std::string closed = "local gateway closed the connection during hello";
    // In the first case the lines with id "1", 1.0 and 2 must be passed over: taking 9.9.9 from
    // one of them would put the daemon ahead of 0.4.2 and stop the upgrade. An unknown method or a
    // result without a version counts as an old daemon and leads to an upgrade. Another error, a
    // closed connection or silence does not, since then nothing is known about the daemon's
    // version.
    const Case cases[] = {
        {"notification, other ids, then 0.4.1",
         {R"({"method":"gateway.event","params":{}})"},
         answer({"not json", R"({"id":"1","result":{"gateway_version":"9.9.9"}})",
                 R"({"id":1.0,"result":{"gateway_version":"9.9.9"}})", R"({"id":2,"result":{}})",
                 R"(  {"id":1,"result":{"gateway_version":"0.4.1"}}  )"}),
         {behind, "started `gw self-update --from-self --when-idle`"}, true, R"(Some("0.4.1"))"},
        {"method not found", {}, fake_gw::Rule::fail("hello", -32601, "method not found: hello"),
         {behind, "started `gw self-update --from-self --when-idle`"}, true, "None"},
        {"empty result", {}, fake_gw::Rule::answer("hello", "{}"),
         {behind, "started `gw self-update --from-self --when-idle`"}, true, "None"},
        {"same version", {}, fake_gw::Rule::answer("hello", R"({"gateway_version":"V0.4.2"})"), {level}, false,
         R"(Some("V0.4.2"))"},
        {"busy", {}, fake_gw::Rule::fail("hello", -32000, "busy"),
         {"local gateway rejected hello; not attempting an upgrade", unreachable}, false, std::nullopt},
        {"closes", {}, closes, {closed, unreachable}, false, std::nullopt},
        {"a reply line over the limit", {}, too_long, {closed, unreachable}, false, std::nullopt},
        {"silence", {}, fake_gw::Rule::silent("hello"),
         {"local gateway did not answer hello within 300ms", unreachable}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture of its own for each case, because the cases share many messages and the counts
        // below expect exactly one.
        core::log::Capture capture;
        fake_gw::Script script;
        script.on_connect = c.on_connect;
        script.rules = {c.hello};
        auto gw = daemon(script);
        auto exe = sidecar({{"version", "0.4.2"}});
        run_task(setup());
        std::vector<std::string> seen;
        // The closing line of the run is left out, as it may or may not have been logged by now.
        // The "started" line begins differently and stays in the comparison.
        for (const auto& r : capture.records())
            if (r.target == k_target && !r.message.starts_with("`gw self-update")) seen.push_back(r.message);
        std::vector<std::string> expected = {"local gateway already serving; skipping install"};
        expected.insert(expected.end(), c.expect.begin(), c.expect.end());
        EXPECT_EQ(seen, expected);
        auto serving = capture.find(expected[0]);
        ASSERT_EQ(serving.size(), 1u);
        EXPECT_EQ(serving[0].level, core::log::Level::debug);
        // The socket path is logged in quotes, unlike the log_path field of a self-update.
        EXPECT_EQ(serving[0].field("sock"), "\"" + (data_dir() / "gw.sock").string() + "\"");
        // Exactly the 49-byte hello, once, on the second connection (the first only probed).
        auto hello = gw->wait_for_method("hello", 1s);
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->line, std::string(k_hello_request));
        EXPECT_EQ(hello->conn, 2u);
        // Only the cases that reach a decision have a daemon value; the unreachable ones log no
        // such line.
        if (c.daemon) {
            auto decision = capture.find(c.upgrade ? behind : level);
            ASSERT_EQ(decision.size(), 1u);
            EXPECT_EQ(decision[0].level, c.upgrade ? core::log::Level::info : core::log::Level::debug);
            EXPECT_EQ(decision[0].field("daemon"), c.daemon);
            EXPECT_EQ(decision[0].field("bundled"), "0.4.2");
        }
        if (c.upgrade) {
            // The second invocation comes from a separate process and may appear after the task
            // has returned; the first is the version query.
            ASSERT_TRUE(exe.wait_for_invocations(2));
        }
        auto runs = exe.invocations();
        EXPECT_EQ(runs.size(), c.upgrade ? 2u : 1u);
        // The version is asked for whether or not an upgrade follows, and before the self-update.
        EXPECT_EQ(runs.at(0), std::vector<std::string>{"--version"});
        if (c.upgrade) {
            EXPECT_EQ(runs.at(1), k_self_update);
            // The run writes its log below the data directory, so it must be over before that
            // directory is removed.
            ASSERT_TRUE(testing::wait_until([&] { return !capture.find("`gw self-update --from-self --when-idle` finished").empty(); }));
        }
        // Clears the socket file and the log, so that the next case's daemon starts in a fresh
        // directory.
        std::filesystem::remove_all(data_dir());
    }
}

TEST_F(Startup, ARejectedHelloNamesTheDaemonsCodeAndMessage) {
    auto gw = daemon(std::vector{fake_gw::Rule::fail("hello", -32000, "busy")});
    sidecar({{"version", "0.4.2"}});
    run_task(setup());
    // The pointer stays valid for the checks below because line() is not called again.
    auto rejected = line("local gateway rejected hello; not attempting an upgrade");
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->level, core::log::Level::warn);
    // The code is compared as text, the form in which the captured fields are held.
    EXPECT_EQ(rejected->field("code"), "-32000");
    EXPECT_EQ(rejected->field("message"), "busy");
    EXPECT_EQ(rejected->field("sock"), "\"" + (data_dir() / "gw.sock").string() + "\"");
}

TEST_F(Startup, AGwVersionWithoutDigitsSkipsTheCheckBeforeHello) {
    auto gw = daemon(fake_gw::Script{});
    // "dev" has no digits to compare with, so no answer from the daemon could settle the question
    // and the check stops early. A daemon that reports "dev" is treated differently and counts as
    // behind.
    sidecar({{"version", "dev"}});
    run_task(setup());
    auto skipped = line("bundled gw reported an unparseable version; skipping daemon upgrade");
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->level, core::log::Level::warn);
    EXPECT_EQ(skipped->field("bundled"), "dev");
    // The task has already ended, so a short wait is enough to show that no hello was sent.
    EXPECT_FALSE(gw->wait_for_method("hello", 200ms));
}

TEST_F(Startup, AGwWhoseVersionCannotBeReadEndsTheCheckWithoutALineOfItsOwn) {
    auto gw = daemon(fake_gw::Script{});
    // The version query itself exits with 1, so there is no version text at all, unlike the case
    // of an unparseable one.
    sidecar({{"version_run", {{"exit_code", 1}}}});
    run_task(setup());
    // The "already serving" line is the last from this area; lines logged elsewhere are not seen
    // by lines().
    EXPECT_EQ(lines(), std::vector<std::string>{"local gateway already serving; skipping install"});
    EXPECT_FALSE(gw->wait_for_method("hello", 200ms));
}

TEST_F(Startup, TheRealLimitsWaitTwoSecondsForHello) {
    auto gw = daemon(std::vector{fake_gw::Rule::silent("hello")});
    sidecar({{"version", "0.4.2"}});
    LocalDaemonSetup real = setup();
    // Puts the default time limits back in place of the shortened ones from setup().
    real.timing = BootstrapTiming{};
    auto started = std::chrono::steady_clock::now();
    run_task(real);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(line("local gateway did not answer hello within 2s"), nullptr);
    EXPECT_GE(took, 2s);
    // The upper bound leaves slow machines some room while still catching a wait that is far too
    // long.
    EXPECT_LT(took, 6s);
}

TEST_F(Startup, OnStartupReturnsAtOnceAndTheTaskRunsOnItsOwn) {
    auto gw = daemon(std::vector{fake_gw::Rule::silent("hello")});
    sidecar({{"version", "0.4.2"}});
    LocalDaemonSetup s = setup();
    // Must stay above the 1 s allowed for the call below: if on_startup ran the task itself, it
    // would take at least 1.5 s and fail that check.
    s.timing.hello_deadline = 1500ms;
    auto started = std::chrono::steady_clock::now();
    on_startup(m_report, s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(wait_for_line("local gateway not reachable; nothing to upgrade"));
    // Needs no wait of its own, because this line is logged before the "not reachable" one that
    // was just waited for.
    EXPECT_NE(line("local gateway did not answer hello within 1.5s"), nullptr);
}

// The page's channel of the program's gateway events: every batch body it was sent.
class RecordingChannel final : public events::PageChannel {
public:
    // Reports success each time. The lock is needed because a batch may arrive while the test is
    // polling bodies().
    std::expected<void, std::string> send_json(std::string body) override {
        std::lock_guard lock(m_mutex);
        m_bodies.push_back(std::move(body));
        return {};
    }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_bodies;
};

TEST_F(Startup, AFailedRunReachesTheRegisteredPageThroughTheProgramsSink) {
    // The report as the setup step builds it: the program's one sink over the managed
    // gateway events, and the managed failure record. The page registered first.
    auto states = std::make_shared<core::StateRegistry>();
    auto gw_events = std::make_shared<events::GwEvents>();
    ASSERT_TRUE(states->manage(gw_events));
    auto page = std::make_shared<RecordingChannel>();
    // The channel is in place before the run starts, so the failure event has a page to go to.
    gw_events->register_channel(page);
    update_report::FailureReport report;
    report.sink = std::make_shared<events::WebviewEventSink>(states);
    sidecar({{"version", "0.4.2"}, {"self_update", {{"numbered", 30}, {"exit_code", 1}}}});
    // Calls startup_task directly because run_task would use the fixture's report and its
    // recording sink instead of the ones built here.
    core::runtime::block_on(startup_task(report, setup()));

    std::optional<nlohmann::json> item;
    // Each body is a JSON array of events, and one body may hold several, so both levels are
    // searched for the failure event.
    ASSERT_TRUE(testing::wait_until([&] {
        for (const auto& body : page->bodies())
            for (const auto& event : nlohmann::json::parse(body))
                if (event["host_id"] == "local" && event["method"] == "gateway.update_failed") item = event;
        return item.has_value();
    }));
    auto stored = report.last.get();
    ASSERT_TRUE(stored);
    // The page receives the params as a JSON object equal to the stored record, not as a string
    // that holds JSON.
    EXPECT_EQ((*item)["params"], *stored);
    EXPECT_EQ((*stored)["trigger"], "provision");
    EXPECT_EQ((*stored)["exit_code"], 1);
    // The run prints thirty lines and the record keeps twenty, so the first one expected is number
    // 11.
    nlohmann::json last_twenty = nlohmann::json::array();
    for (int i = 11; i <= 30; ++i) last_twenty.push_back("self-update line " + std::to_string(i));
    EXPECT_EQ((*stored)["log_tail"], last_twenty);
}

TEST(HelloLine, OnlyTheAnswerToIdOneDecides) {
    using Kind = HelloOutcome::Kind;
    struct Case {
        std::string line;
        std::optional<HelloOutcome> outcome;
    };
    // An empty outcome means the line is not the answer and reading goes on. Only a top-level
    // integer 1 counts as the id, so "1", 1.0, 1e0 and an id inside params do not. An error
    // outweighs a result beside it: integer code -32601 gives no version, and other errors make
    // the daemon unreachable. That includes -32601.0, a null error, and 9223372036854775808, which
    // is one more than a signed 64-bit integer can hold.
    const Case cases[] = {
        {"", std::nullopt},
        {"[1]", std::nullopt},
        {R"({"method":"gateway.event","params":{"id":1}})", std::nullopt},
        {R"({"id":"1","result":{"gateway_version":"1"}})", std::nullopt},
        {R"({"id":1.0,"result":{"gateway_version":"1"}})", std::nullopt},
        {R"({"id":1e0,"result":{}})", std::nullopt},
        {R"({"id":-1,"result":{}})", std::nullopt},
        {R"({"id":1,"result":{"gateway_version":"0.4.1"}})", HelloOutcome::with_version("0.4.1")},
        {R"({"id":1,"result":{"gateway_version":7}})", HelloOutcome::no_version()},
        {R"({"id":1,"result":null})", HelloOutcome::no_version()},
        {R"({"id":1})", HelloOutcome::no_version()},
        {R"({"id":1,"error":{"code":-32601},"result":{"gateway_version":"0.4.1"}})", HelloOutcome::no_version()},
        {R"({"id":1,"error":{"code":-32601.0}})", HelloOutcome{Kind::unreachable, {}}},
        {R"({"id":1,"error":null,"result":{"gateway_version":"0.4.1"}})", HelloOutcome::unreachable()},
        {R"({"id":1,"error":{"code":9223372036854775808,"message":"big"}})", HelloOutcome::unreachable()},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_hello_line(c.line, "/s/gw.sock"), c.outcome) << c.line;
    // Pins the length of the request, so a change to its bytes that alters the size is noticed
    // here.
    EXPECT_EQ(k_hello_request.size(), 49u);
}

TEST(HelloLine, ARejectionWithoutAUsableCodeOrMessageSaysSo) {
    core::log::Capture capture;
    (void)judge_hello_line(R"({"id":1,"error":{"code":"x","message":5}})", "/s/gw.sock");
    auto rejected = capture.find("local gateway rejected hello; not attempting an upgrade");
    ASSERT_EQ(rejected.size(), 1u);
    // A code that is not a number is logged as None, and a message that is not a string as empty
    // text; the rejection itself is still logged.
    EXPECT_EQ(rejected[0].field("code"), "None");
    EXPECT_EQ(rejected[0].field("message"), "");
}

TEST(UpgradeDecision, TheDaemonIsBehindTheGwByParts) {
    struct Case {
        std::optional<std::string> daemon;
        std::string bundled;
        bool behind;
    };
    // Parts are compared as numbers from the left, so 0.3.99 is behind 0.4 because 3 is less than
    // 4, whatever follows. A leading V is ignored. The number after "+b" decides between equal
    // versions, and having none ranks below b17. A daemon without a version, or with one that has
    // no digits, counts as behind.
    const Case cases[] = {
        {"0.4.1", "0.4.2", true},       {"V0.4.2", "0.4.2", false},     {"0.4.2+b12", "0.4.2+b17", true},
        {"0.4.2", "0.4.2+b17", true},   {"0.4.2+b20", "0.4.2", false},  {"0.5.0-rc1", "0.4.9", false},
        {"dev", "0.4.2", true},         {std::nullopt, "0.4.2", true},  {"1.0", "0.9.9", false},
        {"0.4.2+b17", "0.4.2+b17", false}, {"0.4.2+b18", "0.4.2+b17", false}, {"0.3.99", "0.4", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_behind(c.daemon, c.bundled), c.behind) << c.daemon.value_or("none") << " vs " << c.bundled;
}

} // namespace
} // namespace platform::unix::bootstrap
