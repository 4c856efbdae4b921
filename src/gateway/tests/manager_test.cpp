// The host table against stub actors: one actor per machine, a retarget published on the
// target watch, the same target waking only an unconnected machine, an ended actor's
// subscriptions carried over minus other pages', and the relay redial.
#include "gateway/gateway_manager.hpp"
#include "p2p_target.hpp"

#include "gateway_fakes.hpp"

#include "core/runtime.hpp"
#include "core/select.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using core::runtime::block_on;
using gateway::ConnectTarget;
using gateway::Rating;
using gateway_test::eventually;
using gateway_test::StubActors;
using gateway_test::p2p;

// Fixture in which the manager's runner comes from the stubs, so each actor it starts shows up
// there under an index. Tests read that actor's context to see what the manager sent and write to
// it to play the actor's part.
class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        stubs = std::make_shared<StubActors>();
        gateway::GatewayManager::Options options;
        options.runner = stubs->runner();
        manager = std::make_unique<gateway::GatewayManager>(std::move(options));
    }
    void TearDown() override {
        // Ends the stub actors before the members are destroyed, since dropping a manager waits
        // for its actors. An actor that a test has already ended gets a second end() here.
        for (std::size_t i = 0; i < stubs->count(); ++i) stubs->end(i);
    }
    void connect(const std::string& id, ConnectTarget target) { block_on(manager->connect(id, std::move(target), sink)); }
    // Whether the actor's wake signal holds a pending permit (consumes it).
    bool woken(std::size_t i) {
        auto wake = stubs->actor(i)->context.wake;
        // The coroutine reads its capture through the closure object, not from its own frame. The
        // temporary closure lives until the full expression ends, which is after block_on has
        // returned.
        return block_on([wake]() -> asio::awaitable<bool> {
            std::vector<asio::awaitable<std::optional<bool>>> branches;
            auto notified = [wake]() -> asio::awaitable<std::optional<bool>> {
                if (auto woken = co_await wake->notified(); !woken) co_return std::nullopt;
                co_return true;
            };
            auto not_yet = []() -> asio::awaitable<std::optional<bool>> {
                // Bounds the wait: with no permit pending, notified() alone would never finish. A
                // false answer therefore costs about 30 ms, and a wake arriving later than that is
                // missed.
                co_await gateway::steady_clock()->sleep_for(30ms);
                co_return false;
            };
            branches.push_back(notified());
            branches.push_back(not_yet());
            auto done = co_await core::select(std::move(branches));
            // The winning branch gives the answer, true from the signal and false from the timer;
            // an empty result counts as not woken.
            co_return !done.empty() && done.front().value;
        }());
    }
    // Plays the actor reporting its daemon's version. Both versions stay the same for each rating,
    // so the rating alone makes the difference between tests.
    void rate(std::size_t i, Rating rating) { stubs->actor(i)->context.compat->send(gateway::CompatInfo{"0.1.10", "0.1.10", {}, rating}); }

    std::shared_ptr<gateway_test::RecordingSink> sink = std::make_shared<gateway_test::RecordingSink>();
    std::shared_ptr<StubActors> stubs;
    // Declared last and so destroyed first, while the stubs and the sink still exist.
    std::unique_ptr<gateway::GatewayManager> manager;
};

TEST_F(Manager, FirstConnectStartsTheActorAndTargetReportsTheLastTarget) {
    EXPECT_EQ(block_on(manager->target("local")), std::nullopt);
    connect("local", gateway::LocalTarget{});
    // Asserted, as the lines below index actor 0, which must have started by then.
    ASSERT_TRUE(stubs->wait_for(1));
    EXPECT_EQ(stubs->actor(0)->context.host_id, "local");
    // Until an actor reports, its info is the default value; the manager takes such a machine as
    // unconnected.
    EXPECT_EQ(stubs->actor(0)->context.compat->get(), gateway::CompatInfo{});
    auto target = block_on(manager->target("local"));
    ASSERT_TRUE(target.has_value());
    EXPECT_TRUE(std::holds_alternative<gateway::LocalTarget>(*target));
}

TEST_F(Manager, SameTargetWakesOnlyAnUnconnectedMachine) {
    connect("local", gateway::LocalTarget{});
    ASSERT_TRUE(stubs->wait_for(1));
    connect("local", gateway::LocalTarget{});
    // Also uses up the permit, so the check after the third connect sees that connect's effect and
    // not this one's.
    EXPECT_TRUE(woken(0));
    rate(0, Rating::compatible);
    connect("local", gateway::LocalTarget{});
    EXPECT_FALSE(woken(0));
    EXPECT_EQ(stubs->count(), 1u);
}

TEST_F(Manager, ADifferentTargetIsPublishedToTheActor) {
    connect("s", gateway::SocketTarget{"/run/gw/gw.sock"});
    ASSERT_TRUE(stubs->wait_for(1));
    // A reference, so has_changed() and get() act on the actor's own end of the watch.
    auto& watch = stubs->actor(0)->context.target;
    // The same path spelled differently: without the doubled slash, the "." and the trailing slash
    // it is /run/gw/gw.sock again, so nothing is published.
    connect("s", gateway::SocketTarget{"/run//gw/./gw.sock/"});
    EXPECT_FALSE(watch.has_changed());
    connect("s", gateway::SocketTarget{"/run/gw/other.sock"});
    ASSERT_TRUE(watch.has_changed());
    EXPECT_EQ(std::get<gateway::SocketTarget>(watch.get()).path, "/run/gw/other.sock");
    EXPECT_EQ(std::get<gateway::SocketTarget>(*block_on(manager->target("s"))).path, "/run/gw/other.sock");
    EXPECT_EQ(stubs->count(), 1u);
}

TEST_F(Manager, AnEndedActorIsReplacedKeepingThePageLessAndCurrentPagesSubscriptions) {
    connect("m", gateway::LocalTarget{});
    ASSERT_TRUE(stubs->wait_for(1));
    // Page B is now the current one, which decides what a replacement actor inherits from the
    // table below: s-b belongs to it, s-native to no page, and s-a to another page and is dropped.
    manager->set_current_page("B");
    gateway::AttachTable table{{"s-a", {std::nullopt, "A", nlohmann::json::object(), 1}},
                               {"s-b", {5, "B", nlohmann::json::object(), 2}},
                               {"s-native", {std::nullopt, std::nullopt, nlohmann::json::object(), 3}}};
    stubs->end(0, table);
    // Repeating connect is harmless: while the old actor still counts as running it adds no second
    // one, and the loop stops as soon as the replacement appears.
    ASSERT_TRUE(eventually([&] {
        // Until the ended actor is noticed, connect only wakes it.
        connect("m", gateway::LocalTarget{});
        return stubs->count() == 2;
    }));
    auto carried = stubs->actor(1)->context.subscriptions;
    EXPECT_EQ(carried.size(), 2u);
    EXPECT_TRUE(carried.contains("s-b"));
    EXPECT_TRUE(carried.contains("s-native"));
}

TEST_F(Manager, WithoutARegisteredPageAnEndedActorsSubscriptionsAllCarryOver) {
    connect("m", gateway::LocalTarget{});
    ASSERT_TRUE(stubs->wait_for(1));
    // Pages A and B both own an entry, but set_current_page was never called, so there is no
    // current page to filter by and both are kept.
    stubs->end(0, {{"s-a", {std::nullopt, "A", nullptr, 1}}, {"s-b", {std::nullopt, "B", nullptr, 2}}});
    ASSERT_TRUE(eventually([&] {
        connect("m", gateway::LocalTarget{});
        return stubs->count() == 2;
    }));
    EXPECT_EQ(stubs->actor(1)->context.subscriptions.size(), 2u);
}

TEST_F(Manager, RedialWakesOnlyUnconnectedRelayMachines) {
    connect("local", gateway::LocalTarget{});
    connect("sock", gateway::SocketTarget{"/tmp/x.sock"});
    connect("p2p:a", p2p({"https://relay.example/"}, "t"));
    // An ssh machine that carries a peer-to-peer target counts as a relay machine too, so index 3
    // is expected to wake.
    connect("ssh:b", gateway::SshTarget{"b", "$HOME/.local/share/kestrafin", p2p({"https://relay.example/"}, std::nullopt)});
    connect("p2p:c", p2p({"https://relay.example/"}, "t", 9));
    ASSERT_TRUE(stubs->wait_for(5));
    // An outdated daemon is still a connected one, so the redial must leave p2p:c alone although
    // it goes through the relay.
    rate(4, Rating::outdated);
    block_on(manager->redial_p2p());
    EXPECT_FALSE(woken(0));
    EXPECT_FALSE(woken(1));
    EXPECT_TRUE(woken(2));
    EXPECT_TRUE(woken(3));
    EXPECT_FALSE(woken(4));
}

TEST_F(Manager, SnapshotListsRunningMachinesAndTheServingOnes) {
    connect("local", gateway::LocalTarget{});
    connect("p2p:a", p2p({"https://relay.example/"}, "t"));
    connect("p2p:b", p2p({"https://relay.example/"}, "t", 8));
    ASSERT_TRUE(stubs->wait_for(3));
    rate(0, Rating::compatible);
    rate(1, Rating::incompatible);
    rate(2, Rating::outdated);
    auto all = block_on(manager->machines());
    // The full list keeps the incompatible machine; the serving list below leaves it out, while
    // the outdated one stays in.
    EXPECT_EQ(all.size(), 3u);
    auto serving = block_on(manager->serving_machines());
    ASSERT_EQ(serving.size(), 2u);
    EXPECT_EQ(serving[0].host_id, "local");
    EXPECT_EQ(serving[1].host_id, "p2p:b");
    EXPECT_TRUE(std::holds_alternative<gateway::P2pTarget>(serving[1].target));
}

} // namespace

namespace {

// An actor that keeps its command queue open and ends only when its task is aborted.
asio::awaitable<gateway::AttachTable> wait_for_abort(std::shared_ptr<std::atomic<int>> ended, gateway::ActorContext context) {
    (void)context;  // held, with its queue, until the task ends
    // Local and never signalled, so cancellation is the one thing that ends the wait below.
    core::Notify never;
    (void)co_await never.notified();
    // Reached after the abort, because the cancelled wait returns here instead of throwing; the
    // tests count ended actors by it.
    ++*ended;
    co_return gateway::AttachTable{};
}

TEST(ManagerForget, AbortsTheMachinesActorAndDropsOnlyItsEntry) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    gateway::GatewayManager::Options options;
    // The counter is captured as a shared pointer and handed on by value, so an actor can still
    // count its end after the test's own copy is gone.
    options.runner = [ended](gateway::ActorContext context) { return wait_for_abort(ended, std::move(context)); };
    gateway::GatewayManager manager(std::move(options));
    auto sink = std::make_shared<gateway_test::RecordingSink>();
    block_on(manager.connect("m", gateway::LocalTarget{}, sink));
    block_on(manager.connect("n", gateway::LocalTarget{}, sink));

    EXPECT_TRUE(block_on(manager.forget("m")));
    // Polled, since forget's return is not taken as proof that the actor has finished.
    EXPECT_TRUE(eventually([&] { return ended->load() == 1; }));
    EXPECT_EQ(block_on(manager.target("m")), std::nullopt);
    EXPECT_TRUE(block_on(manager.target("n")).has_value());
    // A request to a forgotten machine fails with an error and does not start an actor for it.
    auto request = block_on(manager.request("m", "system.status", nlohmann::json::object()));
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind(), gateway::GatewayError::Kind::not_connected);
    EXPECT_FALSE(block_on(manager.forget("m")));

    // Connecting it again starts a new actor, which a second forget ends too.
    block_on(manager.connect("m", gateway::LocalTarget{}, sink));
    EXPECT_TRUE(block_on(manager.forget("m")));
    EXPECT_TRUE(eventually([&] { return ended->load() == 2; }));
    EXPECT_TRUE(block_on(manager.forget("n")));
    EXPECT_TRUE(eventually([&] { return ended->load() == 3; }));
}

// An actor whose end takes a while once aborted, as one closing its connection does.
asio::awaitable<gateway::AttachTable> slow_to_end(std::shared_ptr<std::atomic<int>> ended, gateway::ActorContext context) {
    (void)context;
    core::Notify never;
    (void)co_await never.notified();
    // Aborted: what it still does to wind down is no longer cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    auto executor = co_await asio::this_coro::executor;
    // Long enough that a drop which did not wait would read the counter before it is raised.
    asio::steady_timer settle(executor, 100ms);
    // as_tuple delivers an error as a value instead of an exception, so the count below is reached
    // either way.
    co_await settle.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    ++*ended;
    co_return gateway::AttachTable{};
}

std::unique_ptr<gateway::GatewayManager> manager_of_slow_actors(std::shared_ptr<std::atomic<int>> ended,
                                                                 std::vector<std::string> hosts) {
    gateway::GatewayManager::Options options;
    options.runner = [ended](gateway::ActorContext context) { return slow_to_end(ended, std::move(context)); };
    auto manager = std::make_unique<gateway::GatewayManager>(std::move(options));
    auto sink = std::make_shared<gateway_test::RecordingSink>();
    for (auto& host : hosts) block_on(manager->connect(host, gateway::LocalTarget{}, sink));
    return manager;
}

TEST(ManagerDrop, ReturnsOnlyOnceEveryActorHasEnded) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto manager = manager_of_slow_actors(ended, {"m", "n"});
    manager.reset();
    // Read once without polling: 2 is right only if the destructor waited for both actors.
    EXPECT_EQ(ended->load(), 2);
}

// Every other worker of the runtime is busy: the dropping worker runs the actor's end
// itself instead of waiting for a worker that never comes.
TEST(ManagerDrop, OnTheOnlyFreeWorkerWaitsForItsActorWithoutDeadlock) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto manager = manager_of_slow_actors(ended, {"m"});
    // hardware_concurrency() may return 0, hence the minimum of 1. The test takes this as the
    // runtime's worker count: with 8, seven get blocked and one stays free; with 1, none are
    // blocked and the wait for them passes at once.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> busy{0};
    for (unsigned i = 0; i + 1 < workers; ++i) {
        asio::post(core::runtime::io_context(), [&busy, released] {
            ++busy;
            released.wait();
        });
    }
    // The drop must not be posted before all the blockers hold their workers, or another free
    // worker could run the actor's end and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return busy.load() == workers - 1; }));
    std::promise<int> dropped;
    // Posted so that the destructor runs on the one free worker, the same thread the actor needs
    // for its own end.
    asio::post(core::runtime::io_context(), [&] {
        manager.reset();
        dropped.set_value(ended->load());
    });
    auto seen = dropped.get_future();
    // The limit turns a deadlock into a failed test instead of a hang.
    const bool in_time = seen.wait_for(5s) == std::future_status::ready;
    // Released before the assertion, so the blocked workers get free whether or not the drop
    // finished in time.
    release.set_value();
    ASSERT_TRUE(in_time);
    EXPECT_EQ(seen.get(), 1);
}

} // namespace
