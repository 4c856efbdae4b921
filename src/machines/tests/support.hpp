// The machines tests' fixture: a fake site the account is signed in to (or not), fresh
// data directories, the configured site pointed at the fake, an account manager with the
// machines' hooks, and a gateway manager whose machine "local" is a scripted daemon that
// answers requests by method, each after its own delay.
#pragma once

#include "machines/account_hooks.hpp"
#include "machines/list.hpp"
#include "machines/session.hpp"

#include "machine_keys.hpp"

#include <account/account_manager.hpp>
#include <backend/backend.hpp>
#include <core/runtime.hpp>
#include <dispatch/testing/fakes.hpp>
#include <fake_site/fake_site.hpp>
#include <gateway/actor.hpp>
#include <gateway/gateway_manager.hpp>
#include <test_support/temp_dir.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

namespace machines_test {

using namespace std::chrono_literals;

// Gives a machines test a complete small world: a fake site, an account manager, and a gateway
// connected to a scripted daemon. `SetUp` starts the site first, points the environment and
// configuration at it, then connects "local"; the account manager comes later, when the test calls
// `make_account`. Managers are registered in `states`, which `app()` passes with `events` to the
// code under test, and what the page would hear is read back from `events`. Answers set on
// `daemons` reach the gateway through the runner. `k_now` is the account manager's fixed wall
// clock.
inline constexpr std::int64_t k_now = 1'700'000'000'000;
inline const std::string k_app_id = "9f3c2b1a0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a";

// Polls every 5 ms until the condition holds or the deadline passes. The steady clock keeps the
// limit unaffected by changes to the system time.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds deadline = 10s) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, so a condition that came true during the final sleep still counts; with a
    // zero deadline this is the only look.
    return ready();
}

// A daemon's answers by method: the result, after a delay. Methods without one are
// answered -32601.
struct DaemonReply {
    nlohmann::json result;
    std::chrono::milliseconds delay{0};
};

// The test thread sets answers and reads the log while actors run on the runtime, so the shared
// fields are touched under `m_mutex`. Must be owned by a `shared_ptr`: `runner` calls
// `shared_from_this`, which throws otherwise.
class ScriptedDaemons : public std::enable_shared_from_this<ScriptedDaemons> {
public:
    // A second answer for a method replaces the first. Requests already taken keep the reply they
    // were given, because it is copied out when the request arrives.
    void answer(std::string method, nlohmann::json result, std::chrono::milliseconds delay = 0ms) {
        std::lock_guard lock(m_mutex);
        m_replies[std::move(method)] = DaemonReply{std::move(result), delay};
    }
    // The methods asked so far, in order.
    std::vector<std::string> asked() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    // Counts actor starts, not actors alive now: the number does not fall when one ends.
    std::size_t actors() {
        std::lock_guard lock(m_mutex);
        return m_actors;
    }

    gateway::ActorRunner runner() {
        // The runner holds a shared pointer, so the script outlives the fixture's own reference if
        // the gateway still keeps the runner.
        auto self = shared_from_this();
        return [self](gateway::ActorContext context) { return run(self, std::move(context)); };
    }

private:
    // Both parameters are taken by value because this coroutine runs on after the actor's loop has
    // moved to its next command.
    static asio::awaitable<void> reply_later(gateway::RequestCommand command, std::optional<DaemonReply> reply) {
        if (reply && reply->delay.count() > 0) {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, reply->delay);
            // `as_tuple` turns a failed wait into a value instead of an exception. The value is
            // ignored, so a wait that is cut short still leads to a reply.
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        gateway::Answer answer = reply ? gateway::Answer(gateway::raw_json(reply->result))
                                       : gateway::Answer(std::unexpected(gateway::GatewayError::rpc(
                                             -32601, "method not found: " + command.method)));
        (void)std::move(command.reply).send(std::move(answer));
    }

    static asio::awaitable<gateway::AttachTable> run(std::shared_ptr<ScriptedDaemons> self, gateway::ActorContext context) {
        {
            // The lock's scope closes before the first `co_await`: a mutex held across a
            // suspension could be released on another thread, which is undefined.
            std::lock_guard lock(self->m_mutex);
            ++self->m_actors;
        }
        for (;;) {
            auto command = co_await context.commands.receive();
            // A closed command channel ends the actor, with nothing to hand back.
            if (!command) co_return gateway::AttachTable{};
            auto* request = std::get_if<gateway::RequestCommand>(&*command);
            // Other kinds of command are dropped without a reply.
            if (!request) continue;
            std::optional<DaemonReply> reply;
            {
                std::lock_guard lock(self->m_mutex);
                // Logged before the lookup, so a method with no scripted answer appears in
                // `asked()` too.
                self->m_asked.push_back(request->method);
                if (auto it = self->m_replies.find(request->method); it != self->m_replies.end()) reply = it->second;
            }
            // Replies run on their own, so a slow one does not hold up the loop. If one method has
            // a 200 ms delay and the next has none, the second is answered first. `request` points
            // into `command` and is moved from here, so it must not be read afterwards.
            core::runtime::spawn(reply_later(std::move(*request), std::move(reply)));
        }
    }

    std::mutex m_mutex;
    std::map<std::string, DaemonReply> m_replies;
    std::vector<std::string> m_asked;
    std::size_t m_actors = 0;
};

// For tests that do not care about gateway events: `connect` takes a sink, and this one discards
// what it is given, offers no browser and leaves page requests without an outcome.
class NullSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload) override {}
    std::shared_ptr<gateway::BrowserProvider> browser() override { return nullptr; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&, nlohmann::json) override {
        return std::nullopt;
    }
};

class MachinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy set in the developer's environment could otherwise come between the client and
        // the fake site.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(v);
        }
        // Started before the variables and the configuration below, which take their origin from
        // it.
        site = fake_site::FakeSite::start();
        ::setenv("GW_CLIENT_DATA_DIR", data.path().c_str(), 1);
        ::setenv("GW_DATA_DIR", (data / "gw").c_str(), 1);
        ::setenv("KESTRAFIN_SITE_ORIGIN", site->origin().c_str(), 1);
        auto config = backend::config();
        config.site_origin.value = site->origin();
        backend::current::CURRENT().replace(config);
        // The session lives outside the fixture, so what an earlier test in the same process left
        // there has to be cleared.
        machines::session::update([](machines::Session& s) { s = machines::Session{}; });

        gateway::GatewayManager::Options options;
        // Called from `SetUp` and not from a constructor, so a derived fixture's override is the
        // one used.
        options.runner = runner();
        gateway = states->manage(std::make_shared<gateway::GatewayManager>(std::move(options)));
        run(gateway->connect("local", gateway::LocalTarget{}, std::make_shared<NullSink>()));
    }

    // What runs the machines' actors.
    virtual gateway::ActorRunner runner() { return daemons->runner(); }

    // Makes the account manager, signed in (an account.json for a live session at the
    // fake site) or not.
    std::shared_ptr<account::AccountManager> make_account(bool signed_in = true, fake_site::User user = {}) {
        if (signed_in) {
            // Set only when signed in; a signed-out account leaves `token` empty.
            token = site->add_session(user);
            account::AccountFile file{token,
                                      account::AccountUser{user.id, user.name.value_or(""), user.email,
                                                           user.email_verified, user.image},
                                      k_now - 1000, site->origin()};
            // Written before the manager is created below, which gets only the data directory and
            // not the session itself.
            EXPECT_TRUE(account::save_file(data / "account.json", file).has_value());
        }
        account::Options o;
        o.timing.client_limit = 5s;
        o.timing.short_limit = 2s;
        o.data_dir = data.path();
        o.machines = machines::account_hooks();
        o.client_ids = [] { return std::vector<std::string>{k_app_id}; };
        // Fixed, so times taken from this clock can be compared exactly; the account file is dated
        // one second earlier.
        o.wall_ms = [] { return k_now; };
        auto built = account::AccountManager::create(std::move(o));
        EXPECT_TRUE(built.has_value());
        manager = states->manage(*built);
        return manager;
    }

    // A new object on each call, but over the same `events` and `states`, so separate calls see
    // the same managers.
    account::App app() { return std::make_shared<const kestrafin::AppServices>(kestrafin::AppServices{events, states}); }

    // Blocks the calling thread until the task ends, which lets a test pass references to its
    // locals into the coroutine.
    template <class T>
    static T run(asio::awaitable<T> task) {
        return core::runtime::block_on(std::move(task));
    }

    std::string host() const { return "localhost:" + std::to_string(site->port()); }

    // The "account-machines-changed" payloads as the page received them.
    std::vector<std::string> announced() const {
        std::vector<std::string> out;
        for (const auto& e : events->emissions()) {
            if (e.event == machines::changed_event) out.push_back(e.text);
        }
        return out;
    }

    static std::string text_of(const machines::AccountMachines& list) { return list.serialize().dump(); }

    // Members are destroyed in reverse order, so the directory and the site are still there when
    // the fixture lets go of its managers.
    test_support::TempDir data;
    std::unique_ptr<fake_site::FakeSite> site;
    std::shared_ptr<ScriptedDaemons> daemons = std::make_shared<ScriptedDaemons>();
    std::shared_ptr<kestrafin::testing::MapStates> states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<kestrafin::testing::RecordingEvents> events = std::make_shared<kestrafin::testing::RecordingEvents>();
    std::shared_ptr<gateway::GatewayManager> gateway;
    std::shared_ptr<account::AccountManager> manager;
    std::string token;
};

} // namespace machines_test
