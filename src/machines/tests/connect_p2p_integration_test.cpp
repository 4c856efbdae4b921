// The peer-to-peer connect command over temporary pairings.json, ssh_hosts.json and
// account_machines.json, the fake site and stand-in daemons behind the real manager:
// unknown machines signed out and signed in, the three registration roads, the SSH
// target with its fallback, linking only with a token, and the reply through the
// dispatcher.
#include "machines/connect_p2p.hpp"

#include "link_support.hpp"

#include "machines/cache.hpp"
#include "machines/commands.hpp"
#include "pairings/pairing_store.hpp"
#include "ssh_hosts/ssh_host_store.hpp"

#include <gw_protocol/pairing.hpp>

#include <gmock/gmock.h>

namespace {

using namespace machines_test;
using fake_site::Route;
using gateway::GatewayError;
using machines::LinkKey;

const std::string service_relay = "https://relay.example";
const std::string own_relay = "https://relay.mine.example";

// The record has exactly one relay, so the address passed here alone decides whether a pairing is
// on the service relay or on the user's own. A missing token stays missing in the encoded text.
std::string pairing_of(const std::string& key, std::optional<std::string> token, std::string relay) {
    gw_protocol::Pairing p;
    p.id = key;
    p.relays = {std::move(relay)};
    p.token = std::move(token);
    return gw_protocol::pairing::encode(p);
}

class ConnectP2p : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // The current configuration is copied and put back with only the relay changed, so
        // whatever LinkTest::SetUp left in it stays. It has to come after that call and before a
        // test connects, because the tests tell the service relay from another one by this value.
        auto config = backend::config();
        config.relay_url.value = service_relay;
        backend::current::CURRENT().replace(config);
    }

    // Calls the command's function directly and runs it to its end with the short limits. The
    // registry and the argument check are left out here; only the last test goes through them.
    std::expected<void, GatewayError> connect_p2p(const std::string& host_id) {
        return run(gateway::gw_connect_p2p(app(), gateway, host_id, short_timing()));
    }

    // Saves under "p2p:" plus the key, the same form as host_a, so pair(key_a, ...) is what
    // connect_p2p(host_a) finds. The helper returns void because ASSERT_TRUE can only be used in
    // such a function.
    void pair(const std::string& key, std::optional<std::string> token, std::string relay = service_relay) {
        ASSERT_TRUE(pairings::PairingStore(data / "pairings.json").save("p2p:" + key, pairing_of(key, token, relay)));
    }

    // Writes the cache as if an earlier refresh had stored it: it names the fake site's origin and
    // "user-1", the user the link tests expect to be signed in. A test that uses it can therefore
    // demand that the machine list is never requested.
    void cache_account_machine(const std::string& key) {
        machines::CacheFile file{site->origin(), "user-1", k_now,
                                 {machines::AccountMachine{key, "p2p:" + key, "Box", {service_relay}, true, std::nullopt}}};
        ASSERT_TRUE(machines::MachineCache(data / "account_machines.json").save(file));
    }

    // Reads back what the manager holds for the machine, which shows more than the command's bare
    // success: relay, token and kind of target. It is nullopt when a connect failed before it
    // reached the manager.
    std::optional<gateway::ConnectTarget> target(const std::string& host_id) { return run(gateway->target(host_id)); }

    // The endpoint ids of each registration the site received, in order.
    std::vector<std::vector<std::string>> registrations() {
        // One inner list per request, with the ids in the order of the body. Comparing the whole
        // result therefore checks the number of registrations, the ids in each and that the
        // client's own id comes before the machine's.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : site->requests(Route::endpoints_post)) {
            std::vector<std::string> ids;
            const nlohmann::json body = nlohmann::json::parse(r.body);
            for (const auto& e : body["endpoints"]) ids.push_back(e["id"]);
            out.push_back(ids);
        }
        return out;
    }

    // Builds the expected target for same_as. Both parse results are dereferenced unchecked, so
    // the key and the relay must be well formed. A nullopt token stands for a machine known only
    // through the account.
    static gateway::P2pTarget p2p(const std::string& key, std::optional<std::string> token, const std::string& relay) {
        return gateway::P2pTarget{{*url::Url::parse(relay)}, std::move(token), *gw_protocol::parse_endpoint_key(key)};
    }

    // Folds success and failure into one string, so a single EXPECT_EQ checks the outcome and
    // prints the error text when it differs.
    static std::string text(const std::expected<void, GatewayError>& outcome) {
        return outcome ? std::string("connected") : outcome.error().text();
    }
};

// This is the error's text(), with the "transport error: " prefix. The dispatcher test below
// compares the bare message instead, because there the kind travels in a field of its own.
const std::string not_paired =
    "transport error: this machine isn't paired on this device or in your account's machines; pair it again, or sign in "
    "to the account it is linked to";

TEST_F(ConnectP2p, AnUnknownMachineWhileSignedOutFailsWithoutAskingTheSite) {
    make_account(false);
    EXPECT_EQ(text(connect_p2p(host_a)), not_paired);
    // With nobody signed in there is no account list to refresh, so the site must see no request
    // of any kind, not just no list request.
    EXPECT_TRUE(site->requests().empty());
    EXPECT_EQ(target(host_a), std::nullopt);
    EXPECT_TRUE(announced().empty());
}

TEST_F(ConnectP2p, AnUnknownMachineWhileSignedInIsLookedForAfterOneRefresh) {
    make_account();
    // The site lists no machines yet, so the one refresh brings nothing and the connect fails with
    // the same text as when signed out.
    EXPECT_EQ(text(connect_p2p(host_a)), not_paired);
    EXPECT_EQ(site->count(Route::machines_list), 1u);

    // Now the site lists it: the refreshed cache has it and it is connected as an account
    // machine, without token and without linking.
    site->set_machines(nlohmann::json::array({{{"id", key_a}, {"label", "Box"}, {"relays", {service_relay}}}}));
    EXPECT_EQ(text(connect_p2p(host_a)), "connected");
    // The count goes from 1 to 2: a refresh that did not bring the machine does not keep the next
    // connect from asking again.
    EXPECT_EQ(site->count(Route::machines_list), 2u);
    auto reached = target(host_a);
    ASSERT_TRUE(reached.has_value());
    EXPECT_TRUE(gateway::same_as(*reached, p2p(key_a, std::nullopt, service_relay)));
    // Linking runs beside the command and may start after it has returned. That something does not
    // happen cannot be waited for with eventually, so the test leaves it 100 ms before it looks.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(link_daemons->asked("account.status", host_a).empty());
}

TEST_F(ConnectP2p, APairingOnTheServiceRelayIsAdmittedForDialAndLinked) {
    make_account();
    pair(key_a, "tok");
    // The daemon says it is already linked to this user, so the handshake ends after one status
    // answer and needs no link code at the site.
    link_daemons->script(host_a, "account.status", {ok(linked_to("user-1"))});
    // The registration is made to fail on purpose: the connect must succeed all the same, and the
    // failure is what the second connect below has to remember.
    site->script(Route::endpoints_post, fake_http::Response::text("down", 503));

    EXPECT_EQ(text(connect_p2p(host_a)), "connected");
    EXPECT_EQ(registrations(), (std::vector<std::vector<std::string>>{{k_app_id, key_a}}));
    auto reached = target(host_a);
    ASSERT_TRUE(reached.has_value());
    EXPECT_TRUE(gateway::same_as(*reached, p2p(key_a, "tok", service_relay)));
    // The link is settled in the background, after the connect has returned, hence the wait. The
    // key joins user and machine, so the entry holds for this user only.
    ASSERT_TRUE(eventually([&] { return machines::session::snapshot().settled.contains(LinkKey{"user-1", host_a}); }));

    // A dial registration rests after a failure: the next connect registers nothing.
    EXPECT_EQ(text(connect_p2p(host_a)), "connected");
    EXPECT_EQ(registrations().size(), 1u);
    // The pairing was found on this device, so the account's machine list was never needed,
    // although the user is signed in.
    EXPECT_EQ(site->count(Route::machines_list), 0u);
}

TEST_F(ConnectP2p, APairingOnlyOnTheUsersOwnRelayRegistersNothingButIsConnectedAndLinked) {
    make_account();
    pair(key_a, "tok", own_relay);
    link_daemons->script(host_a, "account.status", {ok(linked_to("user-1"))});
    EXPECT_EQ(text(connect_p2p(host_a)), "connected");
    // Only the relay differs from the test before: with own_relay the service relay has nobody to
    // admit, so no request goes out, while the token still leads to linking.
    EXPECT_TRUE(registrations().empty());
    auto reached = target(host_a);
    ASSERT_TRUE(reached.has_value());
    EXPECT_TRUE(gateway::same_as(*reached, p2p(key_a, "tok", own_relay)));
    // One status request is enough to show that linking began, since it is the first step of the
    // handshake. It arrives after the connect returned, so it is waited for.
    ASSERT_TRUE(eventually([&] { return !link_daemons->asked("account.status", host_a).empty(); }));
}

TEST_F(ConnectP2p, AnAccountMachineRegistersWithThisClientOnEveryCallAndIsNotLinked) {
    make_account();
    cache_account_machine(key_a);
    // The same 503 as in the pairing test, but with the opposite result: there two connects made
    // one registration, here they make two.
    site->script(Route::endpoints_post, fake_http::Response::text("down", 503));
    EXPECT_EQ(text(connect_p2p(host_a)), "connected");
    // No pause after the failed registration on this road.
    EXPECT_EQ(text(connect_p2p(host_a)), "connected");
    EXPECT_EQ(registrations(), (std::vector<std::vector<std::string>>{{k_app_id, key_a}, {k_app_id, key_a}}));
    auto reached = target(host_a);
    ASSERT_TRUE(reached.has_value());
    EXPECT_TRUE(gateway::same_as(*reached, p2p(key_a, std::nullopt, service_relay)));
    std::this_thread::sleep_for(100ms);
    // No method is named, so this covers every request to the machine and not only the status
    // check. The target has no token, and linking is done only with one.
    EXPECT_TRUE(link_daemons->asked(std::nullopt, host_a).empty());
    EXPECT_EQ(site->count(Route::machines_list), 0u);
}

TEST_F(ConnectP2p, AnSshHostRecordMakesTheTargetSshWithThePeerToPeerFallback) {
    make_account(false);
    pair(key_a, "tok", own_relay);
    // The machine now has both a pairing and an SSH record under the same id. The SSH record
    // decides the kind of target, and the pairing becomes the fallback inside it.
    ASSERT_TRUE(ssh_hosts::SshHostStore(data / "ssh_hosts.json").save(host_a, ssh_hosts::SshHost{"desk", "$HOME/.gw"}));
    // The raw file texts are kept, not the parsed records, so even a rewrite with the same meaning
    // but another layout would show.
    const std::string pairings_before = test_support::TempDir::read(data / "pairings.json");
    const std::string ssh_before = test_support::TempDir::read(data / "ssh_hosts.json");

    EXPECT_EQ(text(connect_p2p(host_a)), "connected");
    auto reached = target(host_a);
    ASSERT_TRUE(reached.has_value());
    EXPECT_TRUE(gateway::same_as(*reached, gateway::SshTarget{"desk", "$HOME/.gw", p2p(key_a, "tok", own_relay)}));
    // Nothing is written to either store.
    EXPECT_EQ(test_support::TempDir::read(data / "pairings.json"), pairings_before);
    EXPECT_EQ(test_support::TempDir::read(data / "ssh_hosts.json"), ssh_before);
    EXPECT_FALSE(std::filesystem::exists(data / "account_machines.json"));
}

// The connection made here carries the webview's event sink over the application's
// states, which hold the manager: once the application drops its states and its handle,
// the manager goes and takes its actors and connections with it.
TEST_F(ConnectP2p, DroppingTheStatesEndsTheManagerWithTheConnectionsItMade) {
    make_account(false);
    pair(key_a, "tok", own_relay);
    ASSERT_EQ(text(connect_p2p(host_a)), "connected");
    // Shows that a connection really exists; without it the manager could go away below and prove
    // nothing about connections.
    ASSERT_TRUE(target(host_a).has_value());

    // The weak pointer has to be taken while gateway still holds the manager. The fixture's
    // handles are then dropped one by one, and the end is waited for because actors may still be
    // finishing on other threads.
    std::weak_ptr<gateway::GatewayManager> watched = gateway;
    gateway.reset();
    manager.reset();
    states.reset();
    EXPECT_TRUE(eventually([&] { return watched.expired(); }));
}

TEST_F(ConnectP2p, TheBooksFailureTextsAreTransportErrors) {
    make_account();
    // Written as raw text because pair() could only store a well-formed record. The expected error
    // is taken from parse_pairing itself, so the test follows its wording and checks only that it
    // arrives as a transport error.
    data.write("pairings.json", R"({")" + host_a + R"(": "not a pairing"})");
    auto failed = connect_p2p(host_a);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), GatewayError::transport(gateway::parse_pairing("not a pairing").error()));
    // The book failed at once: no refresh.
    EXPECT_EQ(site->count(Route::machines_list), 0u);
    EXPECT_EQ(target(host_a), std::nullopt);
}

TEST_F(ConnectP2p, TheCommandRepliesNullOrTheTransportObject) {
    make_account(false);
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(machines::register_commands(registry).has_value());
    // Runs the registered body as the dispatcher would and waits for the recorded reply. The limit
    // of 10 s with value() turns a missing reply into a failure instead of a hang.
    auto call = [&](nlohmann::json payload) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        kestrafin::run_async_body(app(), kestrafin::testing::make_call("gw_connect_p2p", std::move(payload), sink),
                                  *registry.async_body(kestrafin::CommandId::gw_connect_p2p));
        return sink->wait(10s).value();
    };
    auto refused = call({{"hostId", host_a}});
    auto* rejection = std::get_if<kestrafin::Rejection>(&refused);
    ASSERT_NE(rejection, nullptr);
    EXPECT_EQ(rejection->value,
              (nlohmann::json{{"type", "transport"}, {"message", std::string(gateway::not_paired_text)}}));

    pair(key_a, "tok", own_relay);
    // Null even though nothing answers at that machine.
    EXPECT_EQ(kestrafin::testing::json_body(call({{"hostId", host_a}})), "null");
    // The missing key is refused while the arguments are read, so the rejection is a plain text
    // and not the object with type and message seen above.
    EXPECT_EQ(kestrafin::testing::rejection_text(call(nlohmann::json::object())),
              "invalid args `hostId` for command `gw_connect_p2p`: command gw_connect_p2p missing required key hostId");
}

} // namespace
