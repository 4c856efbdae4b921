// The sync task over the real gateway manager, whose actors are stand-ins that publish a
// rating and answer from a handler: which machines a pass visits and with which page
// limits, the skip of a daemon without "session.events", the switch, the file-error line,
// and the period counted from the end of a pass.
#include "history/sync.hpp"

#include "history_fixture.hpp"

#include "gateway/gateway_manager.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace history {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayError;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Asked {
    std::string host_id;
    std::string method;
    Json params;
    Clock::time_point at;
};

using Handler = std::function<gateway::Answer(const std::string& method, const Json& params)>;

// The machines' daemons: each publishes the rating it is given and answers its requests
// through the handler, after `delay`.
class StandIns : public std::enable_shared_from_this<StandIns> {
public:
    // Called by the actors without the mutex, so it is set before the first request can arrive.
    Handler handler;
    std::chrono::milliseconds delay{0};
    // Keyed by host id and read with at(), which throws for a missing id: an entry must exist
    // before its machine is connected.
    std::map<std::string, gateway::Rating> ratings;

    // Returns a copy made under the lock, so a test can walk the list while actors go on
    // appending.
    std::vector<Asked> asked() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

    gateway::ActorRunner runner() {
        auto self = shared_from_this();
        return [self](gateway::ActorContext context) { return run(self, std::move(context)); };
    }

private:
    // `self` is taken by value so that the coroutine frame keeps the object alive across
    // suspensions. An actor handles one command at a time, so `delay` also holds back the next
    // request to the same machine.
    static asio::awaitable<gateway::AttachTable> run(std::shared_ptr<StandIns> self, gateway::ActorContext context) {
        gateway::CompatInfo compat;
        compat.rating = self->ratings.at(context.host_id);
        // Sent before the first receive, because connect() waits for the ratings before any
        // request is made.
        context.compat->send(compat);
        for (;;) {
            auto command = co_await context.commands.receive();
            if (!command) co_return gateway::AttachTable{};
            auto* request = std::get_if<gateway::RequestCommand>(&*command);
            // Commands of other kinds are dropped without an answer or an entry in the list.
            if (!request) continue;
            {
                // The lock has a block of its own so that it is released before the co_await
                // below: a std::mutex must be unlocked by the thread that locked it, and a
                // coroutine may resume on another.
                std::lock_guard lock(self->m_mutex);
                self->m_asked.push_back({context.host_id, request->method, request->params, Clock::now()});
            }
            if (self->delay.count() > 0) {
                auto executor = co_await asio::this_coro::executor;
                asio::steady_timer timer(executor, self->delay);
                // as_tuple hands a timer error back as a value instead of throwing it, so a
                // cancelled wait still goes on to the reply.
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            (void)std::move(request->reply).send(self->handler(request->method, request->params));
        }
    }

    std::mutex m_mutex;
    std::vector<Asked> m_asked;
};

class NullSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload) override {}
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, Json) override {
        return std::nullopt;
    }
};

gateway::Answer ok(std::string_view json) { return gateway::raw_json(Json::parse(json)); }

// One session "s" with one event, for every machine.
gateway::Answer one_session(const std::string& method, const Json&) {
    // "last_seq" 1 matches the single event with seq 1 and "more" false, so one pass can bring the
    // copy fully up to date.
    if (method == "session.list") return ok(R"({"sessions":[{"id":"s","last_seq":1}]})");
    return ok(R"({"events":[{"seq":1}],"more":false})");
}

// Polls every 5 ms. The check after the loop counts a condition that came true during the last
// sleep.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return ready();
}

// Each test sets the handler, and the delay if it needs one, then calls connect(), and only then
// runs passes, either directly through pass() or through a spawned loop.
class SyncTask : public testing::HistoryFixture {
protected:
    void connect(std::map<std::string, std::pair<gateway::Rating, gateway::ConnectTarget>> machines) {
        // All ratings are filled in before the first connect, since a running actor reads the map
        // without a lock.
        for (auto& [id, m] : machines) daemons->ratings[id] = m.first;
        gateway::GatewayManager::Options options;
        options.runner = daemons->runner();
        manager = std::make_shared<gateway::GatewayManager>(std::move(options));
        for (auto& [id, m] : machines) core::runtime::block_on(manager->connect(id, m.second, std::make_shared<NullSink>()));
        // Every stand-in has published its rating.
        const std::size_t serving = std::count_if(machines.begin(), machines.end(), [](const auto& m) {
            return m.second.first == gateway::Rating::compatible || m.second.first == gateway::Rating::outdated;
        });
        // Ratings arrive asynchronously; a pass started earlier could miss a machine that is about
        // to serve.
        ASSERT_TRUE(eventually([&] { return core::runtime::block_on(manager->serving_machines()).size() == serving; }));
    }

    // Runs one pass to its end on the calling thread. What a loop remembers between passes lives
    // in the SyncLoop, so tests of the retry time reuse the same one.
    void pass(SyncLoop& loop) { core::runtime::block_on(loop.pass(*manager)); }

    std::vector<std::string> hosts_asked(std::string_view method) {
        std::vector<std::string> out;
        for (const auto& a : daemons->asked())
            if (a.method == method) out.push_back(a.host_id);
        return out;
    }

    static Timing short_timing() {
        Timing t;
        t.period = 200ms;
        t.no_events_retry = 300ms;
        t.pause = 1ms;
        t.p2p_pause = 1ms;
        return t;
    }

    std::shared_ptr<StandIns> daemons = std::make_shared<StandIns>();
    std::shared_ptr<gateway::GatewayManager> manager;
};

TEST_F(SyncTask, APassVisitsServingMachinesWithTheirPageLimits) {
    daemons->handler = one_session;
    gateway::P2pTarget p2p;
    gateway::SshTarget ssh{"box", "/data", {}};
    connect({{"local", {gateway::Rating::compatible, gateway::LocalTarget{}}},
             {"p2p", {gateway::Rating::outdated, p2p}},
             {"ssh", {gateway::Rating::compatible, ssh}},
             {"incompatible", {gateway::Rating::incompatible, gateway::LocalTarget{}}},
             {"too-old", {gateway::Rating::too_old, gateway::LocalTarget{}}},
             {"unrated", {gateway::Rating::unknown, gateway::LocalTarget{}}}});
    SyncLoop loop(short_timing());
    pass(loop);

    EXPECT_THAT(hosts_asked("session.list"), ::testing::UnorderedElementsAre("local", "p2p", "ssh"));
    std::map<std::string, std::uint64_t> max_bytes;
    for (const auto& a : daemons->asked())
        if (a.method == "session.events") max_bytes[a.host_id] = a.params["max_bytes"].get<std::uint64_t>();
    // Only a peer-to-peer target gets the small pages; SSH counts as any other way.
    EXPECT_EQ(max_bytes, (std::map<std::string, std::uint64_t>{{"local", 262'144}, {"p2p", 65'536}, {"ssh", 262'144}}));
    // The state read back from disk shows that the events were stored and not merely requested.
    for (const char* host : {"local", "p2p", "ssh"}) EXPECT_EQ(load_state(copy_dir(host, "s"))->last_seq, 1u) << host;
}

TEST_F(SyncTask, ADaemonWithoutSessionEventsIsLeftAloneForTheRetryTime) {
    // -32601 is JSON-RPC's "method not found". Listing sessions still works, so only the answer to
    // "session.events" can cause the skip.
    daemons->handler = [](const std::string& method, const Json& params) {
        if (method == "session.events") return gateway::Answer(std::unexpected(GatewayError::rpc(-32601, "no such method")));
        return one_session(method, params);
    };
    connect({{"m", {gateway::Rating::compatible, gateway::LocalTarget{}}}});
    core::log::Capture logs;
    SyncLoop loop(short_timing());
    pass(loop);
    auto lines = logs.find("gateway has no session.events; local history skips it");
    // An ASSERT, because the next lines index into the result.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::info);
    EXPECT_EQ(lines[0].field("host_id"), "m");

    // Within the retry time the machine is not asked at all.
    const auto before = daemons->asked().size();
    pass(loop);
    EXPECT_EQ(daemons->asked().size(), before);
    EXPECT_EQ(logs.find("gateway has no session.events; local history skips it").size(), 1u);

    // After it, the machine is asked again and, still lacking the method, marked again.
    std::this_thread::sleep_for(short_timing().no_events_retry + 50ms);
    // 350 ms have been slept, 50 more than the retry time of 300 ms.
    pass(loop);
    EXPECT_GT(daemons->asked().size(), before);
    EXPECT_EQ(logs.find("gateway has no session.events; local history skips it").size(), 2u);
    const auto again = daemons->asked().size();
    // The second mark starts a retry time of its own, so this pass asks nothing again.
    pass(loop);
    EXPECT_EQ(daemons->asked().size(), again);
}

TEST_F(SyncTask, HistoryOffAsksNothingAndAFileErrorIsAWarning) {
    daemons->handler = one_session;
    connect({{"m", {gateway::Rating::compatible, gateway::LocalTarget{}}}});
    SyncLoop loop(short_timing());

    std::filesystem::create_directories(history_dir());
    // The temporary stream closes at the end of the statement, so the settings are on disk before
    // the pass reads them.
    std::ofstream(history_dir() / "settings.json") << R"({"enabled":false})";
    pass(loop);
    EXPECT_TRUE(daemons->asked().empty());

    // On again, with a plain file where the machine's folder belongs.
    std::filesystem::remove(history_dir() / "settings.json");
    // component() gives the folder name used for a host id, so this file occupies exactly the path
    // the copy needs.
    std::ofstream(history_dir() / component("m")) << "in the way";
    core::log::Capture logs;
    pass(loop);
    auto lines = logs.find("local history could not write");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::warn);
    EXPECT_EQ(lines[0].field("host_id"), "m");
    EXPECT_TRUE(lines[0].field("err").has_value());
}

TEST_F(SyncTask, ThePeriodRunsFromTheEndOfAPass) {
    // With no sessions listed, a pass makes just one request, so each entry in the list marks the
    // start of a pass.
    daemons->handler = [](const std::string&, const Json&) { return ok(R"({"sessions":[]})"); };
    daemons->delay = 250ms;  // each pass takes this long
    connect({{"m", {gateway::Rating::compatible, gateway::LocalTarget{}}}});
    auto states = std::make_shared<core::StateRegistry>();
    (void)states->manage(manager);
    Timing timing = short_timing();
    // The lambda captures nothing and takes its data as parameters: the closure is gone after this
    // statement, while parameters are kept in the coroutine frame.
    core::runtime::spawn(
        [](std::shared_ptr<const core::StateRegistry> s, Timing t) -> asio::awaitable<void> {
            SyncLoop loop(t);
            co_await loop.run(std::move(s));
        }(states, timing));
    // Kept in a variable and asserted only after forget(), so that a failure here cannot return
    // early and leave the spawned task asking.
    const bool three = eventually([&] { return daemons->asked().size() >= 3; });
    // The task runs for the life of the process: with its machine gone it asks nothing more.
    (void)core::runtime::block_on(manager->forget("m"));
    ASSERT_TRUE(three);
    auto asked = daemons->asked();
    for (std::size_t i = 1; i < 3; ++i) {
        // A pass's one request is answered after the delay; the next starts a period later.
        EXPECT_GE(asked[i].at - asked[i - 1].at, daemons->delay + timing.period - 10ms) << i;
    }
    // The first pass starts at once.
    EXPECT_EQ(asked[0].params, Json::parse(R"({"include_heads":true})"));
}

TEST_F(SyncTask, WithoutAGatewayManagerTheTaskEnds) {
    core::log::Capture logs;
    SyncLoop loop(short_timing());
    // The registry is empty, so run() finds no manager. block_on returns only when run() does, so
    // reaching the next line already shows that the task ended.
    core::runtime::block_on(loop.run(std::make_shared<core::StateRegistry>()));
    EXPECT_EQ(logs.find("local history sync: no gateway manager; the sync ends").size(), 1u);
}

} // namespace
} // namespace history
