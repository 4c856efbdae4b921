// Many machines at once: fake daemons on Unix sockets and some peer to peer through one
// spawned relay, each with sessions subscribed by the manager and emitting events while requests go to the machines one after another. What
// is measured: the request round trip (p50, p99) against the same requests while nothing
// else happens, the resident memory each connected machine costs, the longest time the
// main loop's tick came late (the program's sink hands every event to its main thread;
// here a loop of its own stands in for it), and whether every session's events arrived
// whole and in order. One daemon stops reading part-way: the others must not notice (no
// event of theirs lost, no request of theirs failed).
//
// The short form by default (10 machines, 2 of them peer to peer); KF_SCALE_MACHINES,
// KF_SCALE_P2P and KF_SCALE_ROUNDS (events per session, one round every 100 ms) give the
// soak's. Each figure is said on a line
// "scale …".
#include "gateway/dial.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/target.hpp"

#include "core/runtime.hpp"
#include "fake_gw/fake_gw.hpp"
#include "gw_net/endpoint_pool.hpp"
#include "p2p/secret_key.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

// Named: this file shares a unit with the directory's other tests.
namespace many_machines {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t k_sessions = 10;
constexpr auto k_round = 100ms;
constexpr auto k_tick = 1ms;
constexpr auto k_wait = 30s;

std::size_t from_env(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    std::size_t n = fallback;
    if (v && *v) std::from_chars(v, v + std::strlen(v), n);
    return n;
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The program's main thread as far as events go: a loop that takes what the sink hands
// it, with a tick every millisecond whose lateness is the loop's stall.
class MainLoop {
public:
    MainLoop() : m_guard(asio::make_work_guard(m_io)), m_timer(m_io) {
        tick(Clock::now() + k_tick);
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~MainLoop() {
        asio::post(m_io, [this] { m_timer.cancel(); });
        m_guard.reset();
        m_io.stop();
        m_thread.join();
    }
    template <typename F>
    void post(F f) {
        asio::post(m_io, std::move(f));
    }
    // The longest stall since the last reset.
    std::chrono::microseconds take_longest() { return std::chrono::microseconds(m_longest_us.exchange(0)); }

private:
    void tick(Clock::time_point due) {
        m_timer.expires_at(due);
        m_timer.async_wait([this, due](std::error_code ec) {
            if (ec) return;
            const auto now = Clock::now();
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - due).count();
            auto seen = m_longest_us.load();
            while (late > seen && !m_longest_us.compare_exchange_weak(seen, late)) {
            }
            tick(now + k_tick);
        });
    }

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    asio::steady_timer m_timer;
    std::atomic<long long> m_longest_us{0};
    std::thread m_thread;
};

// Hands every event to the main loop, which checks each subscription's sequence.
class OrderSink final : public gateway::EventSink {
public:
    explicit OrderSink(MainLoop& loop) : m_loop(loop) {}
    void emit(gateway::GwEventPayload payload) override {
        if (payload.method != "event") {
            std::lock_guard lock(m_mutex);
            m_connected += payload.method == "gateway.connected";
            m_others.push_back(payload.method + " " + payload.params.text);
            m_cv.notify_all();
            return;
        }
        if (payload.method != "event") return;
        m_loop.post([this, payload = std::move(payload)] {
            const auto params = nlohmann::json::parse(payload.params.text, nullptr, false);
            std::lock_guard lock(m_mutex);
            if (!params.is_object() || !params.contains("subscription_id") || !params.contains("seq") ||
                !params["seq"].is_number_unsigned()) {
                ++m_malformed;
                return;
            }
            const auto key = payload.host_id + "/" + params["subscription_id"].get<std::string>();
            const auto seq = params["seq"].get<std::uint64_t>();
            auto& last = m_last[key];
            if (seq != last + 1) ++m_out_of_order;
            last = std::max(last, seq);
            ++m_events;
            m_cv.notify_all();
        });
    }
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, nlohmann::json) override {
        return std::nullopt;
    }

    bool wait_connected(std::size_t n, std::chrono::milliseconds limit = k_wait) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_connected >= n; });
    }
    // The first event other than a session's whose line starts with `text`, waiting up to `limit`.
    std::optional<std::string> wait_other(std::string_view text, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        std::optional<std::string> found;
        m_cv.wait_for(lock, limit, [&] {
            for (const auto& e : m_others)
                if (e.starts_with(text)) found = e;
            return found.has_value();
        });
        return found;
    }
    bool wait_events(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_events >= n; });
    }
    std::size_t events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::size_t out_of_order() {
        std::lock_guard lock(m_mutex);
        return m_out_of_order + m_malformed;
    }
    // Subscriptions whose last event is not `seq`.
    std::vector<std::string> short_of(std::uint64_t seq) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [key, last] : m_last)
            if (last != seq) out.push_back(fmt::format("{} at {}", key, last));
        return out;
    }

private:
    MainLoop& m_loop;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_connected = 0;
    std::vector<std::string> m_others;  // "<method> <params>" of every other event
    std::size_t m_events = 0, m_out_of_order = 0, m_malformed = 0;
    std::map<std::string, std::uint64_t> m_last;
};

std::string machine(std::size_t i) { return fmt::format("m{}", i); }

// A relay on loopback admitting everyone; its URL, or nothing when it did not start.
std::string start_relay(std::unique_ptr<test_support::Process>& relay, std::uint16_t port = 0) {
    relay = test_support::Process::start({KF_RELAY_EXE, "--listen", fmt::format("127.0.0.1:{}", port), "--allow-all"});
    auto first = relay->next_line(k_wait);
    if (!first || !first->starts_with("listening ")) {
        ADD_FAILURE() << relay->output();
        return {};
    }
    return "http://" + first->substr(std::string_view("listening ").size());
}

// The manager's options with the program's kind of peer-to-peer route through `pool`,
// signed out.
gateway::GatewayManager::Options p2p_options(std::shared_ptr<gw_net::EndpointPool> pool) {
    gateway::GatewayManager::Options options;
    gateway::P2pRouteOptions route;
    route.endpoint = [pool](std::vector<url::Url> relays) -> asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> {
        co_return co_await pool->endpoint(relays);
    };
    route.signed_in = [] { return false; };
    route.is_built_in = [](const url::Url&) { return false; };
    options.deps.p2p = gateway::relay_p2p_dialer(std::move(route));
    return options;
}
std::string subscription(std::size_t s) { return fmt::format("sub-{}", s); }

struct Percentiles {
    std::chrono::microseconds p50{0}, p99{0};
    std::size_t failed = 0;
};

Percentiles percentiles(std::vector<std::chrono::microseconds> v, std::size_t failed) {
    Percentiles p;
    p.failed = failed;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    p.p50 = v[v.size() / 2];
    p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return p;
}

// Round trips to the local machines and to those peer to peer, apart: their idle times
// differ by the relay's hops.
struct RoundTrips {
    Percentiles local, p2p;
};

// Requests one after another to machines picked at random among `first..count-1` until
// `stop` (or `n` of them when given), each timed; machines from `p2p_from` on are the
// peer-to-peer ones.
RoundTrips round_trips(gateway::GatewayManager& manager, std::size_t first, std::size_t count, std::size_t p2p_from,
                       const std::atomic<bool>& stop, std::size_t n = 0) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(first, count - 1);
    std::vector<std::chrono::microseconds> local, p2p;
    std::size_t local_failed = 0, p2p_failed = 0;
    for (std::size_t i = 0; n ? i < n : !stop.load(); ++i) {
        const auto m = pick(random);
        const auto start = Clock::now();
        auto answer = core::runtime::block_on(manager.request(machine(m), "probe.echo", nlohmann::json::object()));
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        (m >= p2p_from ? p2p : local).push_back(took);
        (m >= p2p_from ? p2p_failed : local_failed) += !answer.has_value();
    }
    return {percentiles(std::move(local), local_failed), percentiles(std::move(p2p), p2p_failed)};
}

TEST(ManyMachines, EveryEventArrivesInOrderAndRequestsKeepTheirPaceWhileOneDaemonStopsAnswering) {
    const std::size_t machines = std::max<std::size_t>(2, from_env("KF_SCALE_MACHINES", 10));
    const std::size_t rounds = std::max<std::size_t>(1, from_env("KF_SCALE_ROUNDS", 20));
    // The last machines are reached peer to peer; machine 0 (the one that stops) is local.
    const std::size_t p2p_machines = std::min(machines - 1, from_env("KF_SCALE_P2P", 2));
    test_support::TempDir dir;
    std::unique_ptr<test_support::Process> relay;
    std::string relay_url;
    if (p2p_machines) {
        relay_url = start_relay(relay);
        ASSERT_FALSE(relay_url.empty());
    }
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("probe.echo", R"({"ok":true})"));
    script.rules.push_back(fake_gw::Rule::answer("session.attach", "null"));
    std::vector<std::unique_ptr<fake_gw::FakeGw>> daemons;
    std::vector<gateway::ConnectTarget> targets;
    for (std::size_t i = 0; i < machines; ++i) {
        const auto data = dir.path() / machine(i);
        std::optional<gateway::P2pTarget> over_p2p;
        if (i >= machines - p2p_machines) {
            auto pairing = fake_gw::enable_p2p(data, relay_url);
            ASSERT_TRUE(pairing) << pairing.error();
            auto target = gateway::parse_pairing(*pairing);
            ASSERT_TRUE(target) << target.error();
            over_p2p = std::move(*target);
        }
        auto gw = fake_gw::FakeGw::start(data, script);
        ASSERT_TRUE(gw) << gw.error();
        if (over_p2p) {
            targets.emplace_back(std::move(*over_p2p));
        } else {
            targets.emplace_back(gateway::SocketTarget{(*gw)->socket_path()});
        }
        daemons.push_back(std::move(*gw));
    }
    MainLoop loop;
    auto sink = std::make_shared<OrderSink>(loop);
    gateway::GatewayManager manager(p2p_options(gw_net::EndpointPool::from_key(p2p::SecretKey::generate())));
    // What every machine shares (the runtime's threads, the peer-to-peer endpoint and its
    // relay link) comes with the first machine of each kind; what each one costs is what
    // the others add.
    std::vector<std::size_t> first_of_kind = {0};
    if (p2p_machines) first_of_kind.push_back(machines - 1);
    for (const auto i : first_of_kind) core::runtime::block_on(manager.connect(machine(i), targets[i], sink));
    ASSERT_TRUE(sink->wait_connected(first_of_kind.size()));
    const auto before = resident_bytes();
    for (std::size_t i = 0; i < machines; ++i) {
        if (std::ranges::find(first_of_kind, i) == first_of_kind.end())
            core::runtime::block_on(manager.connect(machine(i), targets[i], sink));
    }
    ASSERT_TRUE(sink->wait_connected(machines));
    // Every session subscribed, all machines at once.
    std::vector<std::future<bool>> attached;
    for (std::size_t i = 0; i < machines; ++i) {
        for (std::size_t s = 0; s < k_sessions; ++s) {
            attached.push_back(std::async(std::launch::async, [&manager, i, s] {
                return core::runtime::block_on(manager.request(
                                                   machine(i), "session.attach",
                                                   {{"subscription_id", subscription(s)}, {"session_id", fmt::format("s{}", s)}}))
                    .has_value();
            }));
        }
    }
    for (auto& a : attached) ASSERT_TRUE(a.get());
    const auto connected = resident_bytes();
    const double per_machine =
        static_cast<double>(connected > before ? connected - before : 0) / static_cast<double>(machines - first_of_kind.size());

    std::atomic<bool> stop{false};
    const std::size_t p2p_from = machines - p2p_machines;
    const auto idle = round_trips(manager, 1, machines, p2p_from, stop, 500);
    ASSERT_EQ(idle.local.failed + idle.p2p.failed, 0u);
    (void)loop.take_longest();

    // Machine 0 stops reading before the events start: its requests (a few, in the
    // background) wait, and nothing of the others may.
    daemons[0]->stop_reading(1);
    std::vector<std::future<bool>> stuck;
    for (int i = 0; i < 3; ++i) {
        stuck.push_back(std::async(std::launch::async, [&manager] {
            return core::runtime::block_on(manager.request(machine(0), "probe.echo", nlohmann::json::object())).has_value();
        }));
    }
    std::thread emitter([&] {
        auto due = Clock::now();
        for (std::uint64_t seq = 1; seq <= rounds; ++seq) {
            // The machines take turns through the round, as daemons of their own would.
            for (std::size_t i = 1; i < machines; ++i) {
                for (std::size_t s = 0; s < k_sessions; ++s) {
                    daemons[i]->push(1, fmt::format(R"({{"method":"event","params":{{"subscription_id":"{}","seq":{}}}}})",
                                                    subscription(s), seq));
                }
                std::this_thread::sleep_until(due + k_round * i / machines);
            }
            due += k_round;
            std::this_thread::sleep_until(due);
        }
        stop = true;
    });
    const auto loaded = round_trips(manager, 1, machines, p2p_from, stop);
    emitter.join();
    const std::size_t expected = (machines - 1) * k_sessions * rounds;
    // Once emitted, the last round is on its way: a round's time is what it may take.
    EXPECT_TRUE(sink->wait_events(expected, k_round * rounds + k_wait)) << sink->events() << " of " << expected;
    const auto stall = loop.take_longest();
    EXPECT_EQ(sink->out_of_order(), 0u);
    const auto short_of = sink->short_of(rounds);
    EXPECT_TRUE(short_of.empty()) << fmt::format("{} subscriptions short, first {}", short_of.size(),
                                                 short_of.empty() ? "" : short_of.front());
    EXPECT_EQ(loaded.local.failed + loaded.p2p.failed, 0u);

    auto figures = [](const char* kind, const Percentiles& idle, const Percentiles& loaded) {
        return fmt::format("{0}_idle_p50={1}us {0}_idle_p99={2}us {0}_p50={3}us {0}_p99={4}us {0}_p99_to_idle={5:.2f}",
                           kind, idle.p50.count(), idle.p99.count(), loaded.p50.count(), loaded.p99.count(),
                           static_cast<double>(loaded.p99.count()) / std::max<long long>(1, idle.p50.count()));
    };
    const auto line = fmt::format("scale machines={} p2p={} sessions={} events={} {} {} rss_per_machine={:.0f}KiB "
                                  "main_stall={}ms",
                                  machines, p2p_machines, machines * k_sessions, expected,
                                  figures("local", idle.local, loaded.local), figures("p2p", idle.p2p, loaded.p2p),
                                  per_machine / 1024, std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    RecordProperty("scale", line);
    // The goals, held where asked (KF_SCALE_GOALS=1, as scripts/soak does): a request under
    // load within five idle round trips of its kind, under a MiB per connected machine (an
    // upper bound: the fakes' side of each connection lives in this process too), the main
    // loop never held up for 50 ms. The short form's few hundred round trips a kind on a
    // machine busy with other tests give a p99 that is the scheduler's more than the
    // manager's (idle ones alone reach ten times their p50 there).
    if (const char* goals = std::getenv("KF_SCALE_GOALS"); goals && std::string_view(goals) == "1") {
        EXPECT_LE(loaded.local.p99, 5 * idle.local.p50) << line;
        if (p2p_machines) EXPECT_LE(loaded.p2p.p99, 5 * idle.p2p.p50) << line;
        EXPECT_LT(per_machine, 1024.0 * 1024) << line;
        EXPECT_LT(stall, 50ms) << line;
    }
    daemons[0]->close(1);
    for (auto& s : stuck) (void)s.get();
}

// A peer-to-peer machine whose both paths die: the relay ends and every packet of this
// side's UDP socket is dropped. The link counts as dead once a health ping has gone
// unanswered for its time (ticks a second apart and a second's timeout here, three of
// each by default), the actor says "gateway.connection_error" and redials on its
// back-off (capped at 2 s here); once the
// relay is back (same port) and the direct path too, it is connected again.
TEST(BothPathsDying, TheLinkFailsWithinItsHealthTimeAndTheManagerRedialsUntilAPathIsBack) {
    test_support::TempDir dir;
    std::unique_ptr<test_support::Process> relay;
    const auto relay_url = start_relay(relay);
    ASSERT_FALSE(relay_url.empty());
    const auto port = static_cast<std::uint16_t>(std::stoul(relay_url.substr(relay_url.rfind(':') + 1)));
    auto pairing = fake_gw::enable_p2p(dir.path() / "gw", relay_url);
    ASSERT_TRUE(pairing) << pairing.error();
    auto target = gateway::parse_pairing(*pairing);
    ASSERT_TRUE(target) << target.error();
    fake_gw::Script script;
    script.rules.push_back(fake_gw::Rule::answer("probe.echo", R"({"ok":true})"));
    auto gw = fake_gw::FakeGw::start(dir.path() / "gw", script);
    ASSERT_TRUE(gw) << gw.error();

    auto drop = std::make_shared<std::atomic<bool>>(false);
    auto pool = gw_net::EndpointPool::from_key(
        p2p::SecretKey::generate(),
        [drop](const p2p::SecretKey& key, const p2p::RelayMap& relays, const std::vector<std::string>& alpns) {
            p2p::EndpointOptions options;
            options.incoming_alpns = alpns;
            options.direct.test_drop = drop;
            return p2p::bind_endpoint(key, relays, std::move(options));
        });
    auto options = p2p_options(pool);
    options.deps.timing.backoff_max = 2s;
    options.deps.timing.health_interval = 1s;
    options.deps.timing.health_timeout = 1s;
    const auto timing = options.deps.timing;
    gateway::GatewayManager manager(std::move(options));
    MainLoop loop;
    auto sink = std::make_shared<OrderSink>(loop);
    core::runtime::block_on(manager.connect("p2p:m", *target, sink));
    ASSERT_TRUE(sink->wait_connected(1));
    ASSERT_TRUE(core::runtime::block_on(manager.request("p2p:m", "probe.echo", nlohmann::json::object())).has_value());

    relay.reset();  // killed
    drop->store(true);
    const auto cut_at = Clock::now();
    // The first tick after the cut sends a ping (up to an interval away); the tick that
    // finds it unanswered comes a timeout later, and one that comes a hair early (the
    // timeout is counted in whole seconds) leaves it to the next tick.
    const auto dead_within = 2 * timing.health_interval + timing.health_timeout;
    auto lost = sink->wait_other("gateway.connection_error", dead_within + 5s);
    ASSERT_TRUE(lost) << "the link never counted as lost";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut_at);
    std::printf("both paths cut: %s after %lld ms (health limit %lld ms)\n", lost->c_str(),
                static_cast<long long>(took.count()), static_cast<long long>(dead_within.count()));
    EXPECT_LE(took, dead_within + 1s) << *lost;

    const auto down_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut_at);
    ASSERT_FALSE(start_relay(relay, port).empty());
    drop->store(false);
    const auto back_at = Clock::now();
    // Both ends' relay links wait on their own doubling back-off (at most as long again as
    // the relay was down), then the actor's next try (at most its cap) and the dial (relay
    // link, admission, handshake, "hello").
    const auto redial_within = down_for + timing.backoff_max + 10s;
    ASSERT_TRUE(sink->wait_connected(2, redial_within)) << "not connected again";
    std::printf("paths back: connected again after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back_at).count()));
    EXPECT_TRUE(core::runtime::block_on(manager.request("p2p:m", "probe.echo", nlohmann::json::object())).has_value());
}

} // namespace many_machines
