// The account commands through the dispatcher's roads: the managed manager, the replies
// as the page receives them, a refusal as a bare JSON string, and the sign-out that the
// backend settings command runs when the site changes.
#include "account/commands.hpp"

#include "support.hpp"

#include <backend/ipc.hpp>

namespace {

using namespace account_test;
using fake_site::Route;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// Runs the account command bodies the way the dispatcher does and compares the exact JSON text or
// rejection that comes back. Each test sends its commands through call(), which hands the body to
// run_async_body with a recording sink and blocks until the sink has a reply. The fake site
// supplies the other half of the evidence: which requests arrived, and whether the session is
// still active there.
class AccountCommands : public AccountTest {
protected:
    kestrafin::Reply call(std::string command, kestrafin::AsyncBody body,
                          kestrafin::Payload payload = nlohmann::json::object()) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        kestrafin::run_async_body(app(), kestrafin::testing::make_call(std::move(command), std::move(payload), sink),
                                  std::move(body));
        auto reply = sink->wait(10s);
        EXPECT_TRUE(reply.has_value());
        // Without a reply in ten seconds the test has already failed above; this rejection lets it
        // go on to its comparisons instead of reading an empty optional.
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }
};

TEST_F(AccountCommands, EveryCommandIsRegistered) {
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(account::register_commands(registry).has_value());
    // EXPECT rather than ASSERT in the loop, so one run names every command that lacks a body.
    for (auto id : {kestrafin::CommandId::account_status, kestrafin::CommandId::account_sign_in_begin,
                    kestrafin::CommandId::account_sign_in_cancel, kestrafin::CommandId::account_refresh,
                    kestrafin::CommandId::account_sign_out}) {
        EXPECT_TRUE(registry.has_body(id)) << kestrafin::command_spec(id).name;
    }
}

TEST_F(AccountCommands, WithoutTheManagedManagerTheCallIsRefused) {
    // make() is not called here, so the command finds no account manager in the application's
    // state.
    auto reply = call("account_status", account::account_status_command);
    EXPECT_EQ(rejection_text(reply), "state not managed for field `account` on command `account_status`. You must call "
                                     "`.manage()` before using this command");
}

TEST_F(AccountCommands, RepliesAreTheStatusAndABeginRefusalIsAString) {
    make();
    EXPECT_EQ(json_body(call("account_status", account::account_status_command)),
              R"({"state":"signed_out","reason":null})");

    // The scripted 503 serves one request only: the second begin below reaches the site's normal
    // answer.
    site->script(Route::device_code, fake_http::Response::text("busy", 503));
    auto refused = call("account_sign_in_begin", account::account_sign_in_begin_command);
    EXPECT_EQ(rejection_text(refused), host() + " refused the sign-in request (the device endpoint answered HTTP 503)");

    auto begun = call("account_sign_in_begin", account::account_sign_in_begin_command);
    auto body = json_body(begun);
    ASSERT_TRUE(body.has_value());
    // The code expires 900,000 ms, or 15 minutes, after the fixed test time k_now. The link
    // carries the code in lower case.
    EXPECT_EQ(*body, R"({"state":"signing_in","user_code":"KFQX-BAAA","verification_url":")" + site->origin() +
                         R"(/device?user_code=kfqx-baaa","expires_at_ms":)" + std::to_string(k_now + 900'000) + "}");

    // Sign-out while a code is shown is a cancellation.
    EXPECT_EQ(json_body(call("account_sign_out", account::account_sign_out_command)),
              R"({"state":"signed_out","reason":"Sign-in cancelled."})");
    // With no sign-in left to cancel, cancel and refresh both answer with the state already in
    // place, including its reason.
    EXPECT_EQ(json_body(call("account_sign_in_cancel", account::account_sign_in_cancel_command)),
              R"({"state":"signed_out","reason":"Sign-in cancelled."})");
    EXPECT_EQ(json_body(call("account_refresh", account::account_refresh_command)),
              R"({"state":"signed_out","reason":"Sign-in cancelled."})");
    // sign_out hands over to sign_in_cancel while a code is shown, so there is no session to
    // revoke and the site's sign-out route stays untouched.
    EXPECT_EQ(site->count(Route::sign_out), 0u);
}

// The backend settings command finds the account's site-change sign-out, bound to its
// own application handle: the session ends at the old site before the new one is in force.
TEST_F(AccountCommands, ChangingTheSiteSignsOutAtTheOldOne) {
    const std::string token = seed_session();
    make();
    (void)states->manage<backend::SiteChangeSignOut>(std::make_shared<account::SiteChange>(manager));
    auto other = fake_site::FakeSite::start();
    ::unsetenv("KESTRAFIN_SITE_ORIGIN");
    // Only the source of the value is changed. The origin itself stays, because
    // sign_out_for_new_site reads the configured origin to name the site being left.
    auto config = backend::config();
    config.site_origin.source = backend::ValueSource::default_;
    backend::current::CURRENT().replace(config);

    auto reply = call("backend_config_set", backend::backend_config_set_command,
                      nlohmann::json{{"siteOrigin", other->origin()}});
    ASSERT_TRUE(json_body(reply).has_value()) << rejection_text(reply).value_or("");
    EXPECT_EQ(backend::config().site_origin.value, other->origin());
    // The old site has to see both halves of leaving, the session ended and the endpoints deleted,
    // and the new site must receive no request at all, since the token belongs to the old one.
    EXPECT_FALSE(site->session_active(token));
    EXPECT_EQ(site->count(Route::endpoints_delete), 1u);
    EXPECT_TRUE(other->requests().empty());
    EXPECT_EQ(account::account_status_body(manager->status()),
              R"({"state":"signed_out","reason":"Signed out of )" + host() + R"(: the server changed."})");
    // The status change is also announced to the page, with the same reason as in the stored
    // status.
    auto seen = changes();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["reason"], "Signed out of " + host() + ": the server changed.");

    // Only the relays changing signs nothing out.
    const auto emitted = changes().size();
    // Sends the origin already in force together with a new relay, so the site does not change and
    // the number of announced changes must stay the same.
    auto relays = call("backend_config_set", backend::backend_config_set_command,
                       nlohmann::json{{"siteOrigin", other->origin()}, {"relayUrl", "https://relay.example"}});
    ASSERT_TRUE(json_body(relays).has_value());
    EXPECT_EQ(changes().size(), emitted);
}

} // namespace
