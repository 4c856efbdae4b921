// The daemon on this computer, fake-gw on its socket in GW_DATA_DIR, reached through the
// real GatewayManager: its endpoint id joins the full registration last and is
// registered alone after "local" connects; an answer without a usable id, a failure or no
// daemon leave it out.
#include "support.hpp"

#include <fake_gw/fake_gw.hpp>
#include <gateway/gateway_manager.hpp>
#include <p2p/secret_key.hpp>
#include <test_support/temp_dir.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace account_test;
using fake_site::Route;

class QuietSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload) override {}
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, nlohmann::json) override {
        return std::nullopt;
    }
};

// Encodes the bytes five bits at a time, highest bits first, without "=" padding. One byte 0xFF
// gives "74": its top five bits are 31, the character 7, and the three left over become 28, the
// character 4.
std::string base32(const gw_protocol::EndpointKey& key) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (auto b : key) {
        // Fewer than five bits are pending when a byte is added, so at most twelve matter. Older
        // bits shifted out of the top of the buffer have already been written.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // The leftover bits are moved to the top of a last group of five and filled with zeros on the
    // right.
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// Polls `done` for up to five seconds.
bool within_five_seconds(const std::function<bool()>& done) {
    // 500 rounds of 10 ms; the check after the loop covers a change during the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class LocalGateway : public AccountTest {
protected:
    // The fixture lets go of the gateway manager before the daemon it is connected to, and clears
    // GW_DATA_DIR last.
    void TearDown() override {
        AccountTest::TearDown();
        gateways.reset();
        daemon.reset();
        ::unsetenv("GW_DATA_DIR");
    }

    // fake-gw as this computer's daemon, answering "system.status" with `status_result`
    // (the -32601 of an unknown method without one), connected as "local" through the real
    // manager and its serving loop.
    void start_daemon(std::optional<std::string> status_result, gateway::ActorRunner others = {}) {
        // A test may call this several times. The previous manager and daemon are dropped first,
        // since the new daemon starts in the same directory.
        gateways.reset();
        daemon.reset();
        fake_gw::Script script;
        if (status_result) script.rules.push_back(fake_gw::Rule::answer("system.status", *status_result));
        auto started = fake_gw::FakeGw::start(gw_dir.path(), script);
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error());
        daemon = std::move(*started);
        ::setenv("GW_DATA_DIR", gw_dir.path().c_str(), 1);
        gateway::GatewayManager::Options options;
        if (others) {
            // "local" keeps the real actor; every other machine runs `others`.
            auto real = gateway::default_actor_runner(options.deps);
            // Both runners are captured by value because the manager keeps this function after
            // start_daemon returns.
            options.runner = [real, others](gateway::ActorContext context) {
                return context.host_id == "local" ? real(std::move(context)) : others(std::move(context));
            };
        }
        gateways = std::make_shared<gateway::GatewayManager>(std::move(options));
        // A new registry takes the place of the one that holds the previous gateway manager, so
        // the account manager has to be added again as well.
        states = std::make_shared<kestrafin::testing::MapStates>();
        if (manager) (void)states->manage(manager);
        (void)states->manage(gateways);
        run(gateways->connect("local", gateway::LocalTarget{}, std::make_shared<QuietSink>()));
    }

    // Each start_daemon brings a new daemon with its own record, so this counts only the requests
    // since the latest start.
    std::vector<fake_gw::Received> status_requests() const {
        std::vector<fake_gw::Received> out;
        for (const auto& r : daemon->received())
            if (r.method() == "system.status") out.push_back(r);
        return out;
    }

    const p2p::SecretKey daemon_key = p2p::SecretKey::generate();
    test_support::TempDir gw_dir;
    std::unique_ptr<fake_gw::FakeGw> daemon;
    std::shared_ptr<gateway::GatewayManager> gateways;
};

TEST_F(LocalGateway, TheDaemonsEndpointIsRegisteredLast) {
    seed_session();
    make();
    // The base32 form is read too; the site gets the hex form.
    start_daemon(R"({"p2p_endpoint_id":")" + base32(daemon_key.public_key()) + R"(","version":"0.1.10"})");
    auto id = run(account::listening_endpoint_id(app()));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, daemon_key.public_key());
    auto asked = status_requests();
    // Looking up the id costs one "system.status" request, sent with an empty parameter object.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(asked[0].line)["params"], nlohmann::json::object());

    run(manager->register_all(app()));
    auto posts = site->requests(Route::endpoints_post);
    ASSERT_EQ(posts.size(), 1u);
    // The order inside the array is part of the check: the app first, the daemon after it, and the
    // daemon's entry without a label.
    EXPECT_EQ(posts[0].body, R"j({"endpoints":[{"id":")j" + k_app_id + R"j(","kind":"app","label":"Kestrafin app (linux)"},)j"
                                 R"j({"id":")j" + daemon_key.id_text() + R"j(","kind":"gateway"}]})j");
}

TEST_F(LocalGateway, AfterConnectingLocalItsEndpointIsRegisteredAlone) {
    seed_session();
    make();
    start_daemon(R"({"p2p_endpoint_id":")" + daemon_key.id_text() + R"("})");
    account::spawn_register_local_gateway(app());
    ASSERT_TRUE(site->wait_for(Route::endpoints_post, 1));
    EXPECT_EQ(site->requests(Route::endpoints_post)[0].body,
              R"({"endpoints":[{"id":")" + daemon_key.id_text() + R"(","kind":"gateway"}]})");
}

TEST_F(LocalGateway, AnAnswerWithoutAUsableIdLeavesTheDaemonOut) {
    seed_session();
    make();
    // In turn: no id, a number, text that is no key, 64 capital A's, an answer that is not an
    // object, and no scripted result, which makes the daemon answer with an error.
    for (std::optional<std::string> result : {std::optional<std::string>(R"({"version":"0.1.10"})"),
                                              std::optional<std::string>(R"({"p2p_endpoint_id":5})"),
                                              std::optional<std::string>(R"({"p2p_endpoint_id":"zz"})"),
                                              std::optional<std::string>(R"({"p2p_endpoint_id":")" +
                                                                         std::string(64, 'A') + "\"}"),
                                              std::optional<std::string>("[1]"), std::optional<std::string>()}) {
        start_daemon(result);
        EXPECT_FALSE(run(account::local_gateway_endpoint(app())).has_value()) << result.value_or("a failure");
        // One request per round shows that the daemon was really asked, so the missing id comes
        // from its answer and not from a skipped lookup.
        EXPECT_EQ(status_requests().size(), 1u) << result.value_or("a failure");
    }
    // This registry holds the account manager but no gateway manager, so the lookup has nothing to
    // go through even though the fixture's daemon still exists.
    states = std::make_shared<kestrafin::testing::MapStates>();
    (void)states->manage(manager);
    // No daemon at all: the same.
    EXPECT_FALSE(run(account::local_gateway_endpoint(app())).has_value());
    // Leaving the daemon out does not stop the registration; the app is still sent alone.
    run(manager->register_all(app()));
    EXPECT_EQ(site->requests(Route::endpoints_post)[0].body,
              R"j({"endpoints":[{"id":")j" + k_app_id + R"j(","kind":"app","label":"Kestrafin app (linux)"}]})j");
}

// The account's side of the machines: counts the starts of the automatic linking.
class CountingMachines final : public account::Machines {
public:
    void forget_cache() override {}
    void emit_empty(const account::App&) override {}
    void spawn_auto_link_all(const account::App&) override { ++auto_links; }
    std::vector<std::string> host_ids() override { return {}; }
    // Atomic because the linking may be started from a task while the test thread reads the count.
    std::atomic<int> auto_links{0};
};

// Stands in for a peer-to-peer machine's actor that has not reached its daemon yet:
// counts the wake-ups (the manager's redial) until it is aborted.
struct Wakes {
    std::atomic<int> count{0};
    // The returned runner points back to this object, so the object has to outlive the actors
    // started with it.
    gateway::ActorRunner runner() {
        return [this](gateway::ActorContext context) -> asio::awaitable<gateway::AttachTable> {
            for (;;) {
                auto woken = co_await context.wake->notified();
                // A wait that ends without a wake-up is the end of the actor, which hands its
                // subscriptions back to the manager.
                if (!woken) co_return std::move(context.subscriptions);
                ++count;
            }
        };
    }
};

// Prepares both machines and then takes the wake-up count as a baseline, so that redials() reports
// only what the tested call causes.
class StartUp : public LocalGateway {
protected:
    void start(bool signed_in) {
        machines = counting;
        if (signed_in) seed_session();
        make();
        start_daemon(R"({"p2p_endpoint_id":")" + daemon_key.id_text() + R"("})", wakes.runner());
        gateway::P2pTarget target{{*url::Url::parse("https://relay.test/")}, std::nullopt, daemon_key.public_key()};
        // The host id is not "local", so start_daemon's runner gives this machine to the counting
        // actor and no peer-to-peer connection is tried.
        run(gateways->connect("p2p:" + daemon_key.id_text(), target, std::make_shared<QuietSink>()));
        // Gives wake-ups caused by connecting time to arrive, so they fall into the baseline below
        // and not into the redials.
        std::this_thread::sleep_for(100ms);
        woken_before = wakes.count.load();
    }

    int redials() const { return wakes.count.load() - woken_before; }

    // The body expected from a full registration: the app, then the daemon with the hex form of
    // its id.
    std::string all_endpoints() const {
        return R"j({"endpoints":[{"id":")j" + k_app_id + R"j(","kind":"app","label":"Kestrafin app (linux)"},)j"
               R"j({"id":")j" + daemon_key.id_text() + R"j(","kind":"gateway"}]})j";
    }

    std::shared_ptr<CountingMachines> counting = std::make_shared<CountingMachines>();
    Wakes wakes;
    int woken_before = 0;
};

TEST_F(StartUp, SignedInItLinksRegistersThenRedials) {
    start(true);
    account::on_startup(app());
    ASSERT_TRUE(site->wait_for(Route::endpoints_post, 1));
    EXPECT_EQ(site->requests(Route::endpoints_post)[0].body, all_endpoints());
    // The redial comes after the registration, so it may not have happened yet when the site has
    // the request; hence the polling.
    EXPECT_TRUE(within_five_seconds([&] { return redials() == 1; })) << redials();
    EXPECT_EQ(counting->auto_links.load(), 1);
}

TEST_F(StartUp, SignedOutNothingFollowsTheRefresh) {
    start(false);
    account::on_startup(app());
    // The refresh asks nothing of the site without a session; give the task time to end.
    std::this_thread::sleep_for(500ms);
    // All three effects are checked, because the registration, the linking and the redial each
    // depend on a session.
    EXPECT_EQ(site->count(Route::endpoints_post), 0u);
    EXPECT_EQ(counting->auto_links.load(), 0);
    EXPECT_EQ(redials(), 0);
}

// Unlike on_startup, which refreshes the session first, spawn_register_all is called with the
// session taken as given. The linking count can therefore be read without waiting, while the
// registration and the redial are waited for.
TEST_F(StartUp, AfterASignInTheLinkingStartsAtOnceThenRegistrationThenTheRedial) {
    start(true);
    account::spawn_register_all(app());
    // The linking is started before the call returns.
    EXPECT_EQ(counting->auto_links.load(), 1);
    ASSERT_TRUE(site->wait_for(Route::endpoints_post, 1));
    EXPECT_EQ(site->requests(Route::endpoints_post)[0].body, all_endpoints());
    EXPECT_TRUE(within_five_seconds([&] { return redials() == 1; })) << redials();
}

} // namespace
