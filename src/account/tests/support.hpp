// The account's test fixture: a fake site, a fresh data directory, the configured site
// pointed at the fake, short timings, a fixed clock and a manager managed in the
// application's states with recorded events.
#pragma once

#include "account/account_manager.hpp"

#include <backend/backend.hpp>
#include <core/runtime.hpp>
#include <dispatch/command_dispatch.hpp>
#include <dispatch/testing/fakes.hpp>
#include <fake_site/fake_site.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace account_test {

using namespace std::chrono_literals;

// Gives each test its own fake site, data directory and account manager, with a clock and client
// id that never change, so that tests can compare exact texts. SetUp starts the site and points
// the environment and the process-wide configuration at it. A test may then change the timing, set
// machines or seed a session, and calls make() last, because options() hands these values over at
// that moment. The manager and the helpers share the same states and events, which is how
// changes() sees what the manager emitted. TearDown cancels an attempt still running while the
// site is there to answer it.
inline constexpr std::int64_t k_now = 1'700'000'000'000;
// The only id that options() supplies, so a registration lists exactly one endpoint.
inline const std::string k_app_id = "9f3c2b1a0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a";

// Copies the current configuration, changes the origin and puts the whole back. It applies to the
// process, and lasts until the next SetUp or call replaces it.
inline void point_site_at(const std::string& origin) {
    auto config = backend::config();
    config.site_origin.value = origin;
    backend::current::CURRENT().replace(config);
}

// Waits (polling) until `ready` holds; false at the deadline.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds deadline = 10s) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep;
    // with a deadline of zero it is still checked once.
    return ready();
}

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy from the developer's environment could swallow the requests to localhost. HTTP
        // clients differ in which spelling they read, so both are removed.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(v);
        }
        // Started first, because the origin used below contains the port.
        site = fake_site::FakeSite::start();
        ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
        ::setenv("KESTRAFIN_SITE_ORIGIN", site->origin().c_str(), 1);
        point_site_at(site->origin());
        timing.client_limit = 3s;
        timing.short_limit = 500ms;
        timing.registration_hold_off = 400ms;
        timing.slow_down_step = 250ms;
        // The length of one "second" of the poll interval: an interval of 2 waits 40 ms. The
        // slow_down step above is not scaled and adds its full 250 ms.
        timing.interval_second = 20ms;
    }
    void TearDown() override {
        if (manager) {
            // Let a polling task stop before the site goes.
            auto snap = manager->snapshot();
            if (snap.kind == account::Snapshot::Kind::signing_in) run(manager->sign_in_cancel(app()));
        }
    }

    account::Options options() {
        account::Options o;
        o.timing = timing;
        o.data_dir = dir.path();
        o.client_ids = [] { return std::vector<std::string>{k_app_id}; };
        o.wall_ms = [] { return k_now; };
        // When unset, the default in Options stays in place.
        if (machines) o.machines = machines;
        return o;
    }

    // Also registers the manager in the states, where command bodies run through app() can find
    // it.
    std::shared_ptr<account::AccountManager> make() {
        auto built = account::AccountManager::create(options());
        EXPECT_TRUE(built.has_value());
        manager = *built;
        (void)states->manage(manager);
        return manager;
    }

    // Each call makes a new services object around the same events and states, so all of them act
    // on one application.
    account::App app() { return std::make_shared<const kestrafin::AppServices>(kestrafin::AppServices{events, states}); }

    // Blocks the test's thread until the task is done. An exception from the task comes out here,
    // which the tests of throwing steps rely on.
    template <class T>
    static T run(asio::awaitable<T> task) {
        return core::runtime::block_on(std::move(task));
    }

    // A session at the site and an account.json that holds it.
    std::string seed_session(fake_site::User user = {}) {
        std::string token = site->add_session(user);
        // The check time lies one second before the fixed clock, so a later check that writes
        // k_now can be told from this one.
        account::AccountFile file{token, account::AccountUser{user.id, user.name.value_or(""), user.email, user.email_verified, user.image},
                                  k_now - 1000, site->origin()};
        EXPECT_TRUE(account::save_file(dir / "account.json", file).has_value());
        return token;
    }

    std::string state_of() const { return std::string(account::state_name(manager->status())); }

    // The "account-changed" payloads so far.
    std::vector<nlohmann::json> changes() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events->emissions()) {
            if (e.event == "account-changed") out.push_back(e.payload);
        }
        return out;
    }

    std::string host() const { return "localhost:" + std::to_string(site->port()); }

    // Runs a command body on the dispatcher's asynchronous road with this application;
    // its reply, or a "no reply" rejection when none came in time.
    kestrafin::Reply call_async(std::string command, kestrafin::AsyncBody body,
                                nlohmann::json arguments = nlohmann::json::object()) {
        return call_async(std::move(command), std::move(body), kestrafin::Payload(std::move(arguments)));
    }
    kestrafin::Reply call_async(std::string command, kestrafin::AsyncBody body, kestrafin::Payload payload) {
        // Shared ownership, because the body may still reply after the wait below has given up.
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        kestrafin::run_async_body(app(), kestrafin::testing::make_call(std::move(command), std::move(payload), sink),
                                  std::move(body));
        auto reply = sink->wait(15s);
        EXPECT_TRUE(reply.has_value());
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }

    // Declared first and so destroyed last: the directory outlives the manager, the states and the
    // site. The manager, declared last, is released before the site it talks to.
    test_support::TempDir dir;
    std::unique_ptr<fake_site::FakeSite> site;
    account::AccountTiming timing;
    std::shared_ptr<account::Machines> machines;
    std::shared_ptr<kestrafin::testing::MapStates> states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<kestrafin::testing::RecordingEvents> events = std::make_shared<kestrafin::testing::RecordingEvents>();
    std::shared_ptr<account::AccountManager> manager;
};

} // namespace account_test
