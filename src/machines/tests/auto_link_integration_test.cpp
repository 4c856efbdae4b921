// Automatic linking and the explicit link command against stand-in daemons and the fake
// site: the outcome table with its log lines, bookkeeping, link error and refreshes; the
// keys that are settled, in flight or resting; no credentials; which machines linking
// every machine picks; and `account_link_host` through the dispatcher.
#include "machines/auto_link.hpp"

#include "link_support.hpp"

#include "machines/commands.hpp"

#include <core/log.hpp>

#include <gmock/gmock.h>

namespace {

using namespace machines_test;
using fake_site::Route;
using gateway::GatewayError;
using kestrafin::CommandId;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;
using machines::LinkKey;
using machines::Session;


class AutoLink : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        connect(host_a);
    }

    void auto_link(const std::string& host_id = host_a) { run(machines::auto_link(app(), host_id, short_timing())); }

    void linking_daemon(const std::string& host_id = host_a) {
        link_daemons->script(host_id, "account.status", {ok(status(false)), ok(linked_to("user-1"))});
        link_daemons->script(host_id, "account.link_start", {ok(R"({"user_code":"ABCD-EFGH"})")});
        site->add_link_code("ABCD-EFGH");
    }

    std::size_t status_checks(const std::string& host_id = host_a) {
        return link_daemons->asked("account.status", host_id).size();
    }

    static Session session() { return machines::session::snapshot(); }
    static LinkKey key(const std::string& host_id = host_a) { return LinkKey{"user-1", host_id}; }
};

TEST_F(AutoLink, EachOutcomeIsLoggedRecordedAndRefreshedAsTabled) {
    struct Case {
        std::string name;
        std::function<void()> daemon;
        std::string line;
        core::log::Level level;
        std::optional<std::string> error;  // the "error" field of a warning
        bool settled;
        bool failed;
        std::optional<std::string> link_error;
        bool refreshed;
    };
    const std::string other_site = R"(,"site_origin":"https://elsewhere.example")";
    const std::vector<Case> cases = {
        {"linked", [this] { linking_daemon(); }, "account link: linked", core::log::Level::info,
         std::nullopt, true, false, std::nullopt, true},
        {"already linked",
         [this] { link_daemons->script(host_a, "account.status", {ok(linked_to("user-1"))}); },
         "account link: already linked", core::log::Level::info, std::nullopt, true, false, "earlier", false},
        {"too old",
         [this] {
             link_daemons->script(host_a, "account.status", {fail(GatewayError::rpc(-32601, "method not found"))});
         },
         "account link: skipped, the gateway predates account.*", core::log::Level::info, std::nullopt, true, false,
         "earlier", false},
        {"not possible",
         [this, other_site] { link_daemons->script(host_a, "account.status", {ok(status(false, other_site))}); },
         "account link: not possible", core::log::Level::warn,
         "This machine's gateway uses elsewhere.example, and this app " + host() + "; they can't link", true, false,
         "d75a9801: This machine's gateway uses elsewhere.example, and this app " + host() + "; they can't link", true},
        {"failed",
         [this] { link_daemons->script(host_a, "account.status", {fail(GatewayError::rpc(-32000, "busy"))}); },
         "account link failed", core::log::Level::warn, "busy", false, true, "d75a9801: busy", true},
    };
    make_account();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machines::session::update([](Session& s) { s = Session{}; s.link_error = "earlier"; });
        c.daemon();
        const auto lists = site->count(Route::machines_list);
        core::log::Capture logs;
        auto_link();

        auto lines = logs.find(c.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].field("host_id"), host_a);
        EXPECT_EQ(lines[0].field("error"), c.error);
        Session s = session();
        EXPECT_EQ(s.settled.contains(key()), c.settled);
        EXPECT_EQ(s.failed_at.contains(key()), c.failed);
        EXPECT_TRUE(s.in_flight.empty());
        EXPECT_EQ(s.link_error, c.link_error);
        EXPECT_EQ(site->count(Route::machines_list), lists + (c.refreshed ? 1 : 0));
    }
}

TEST_F(AutoLink, SettledAndRestingKeysAreNotTriedAgainUntilTheRestIsOver) {
    make_account();
    link_daemons->script(host_a, "account.status", {fail(GatewayError::rpc(-32000, "busy"))});
    auto_link();
    EXPECT_EQ(status_checks(), 1u);
    auto_link();
    EXPECT_EQ(status_checks(), 1u);  // resting

    std::this_thread::sleep_for(short_timing().link_retry + 50ms);
    link_daemons->script(host_a, "account.status", {ok(linked_to("user-1"))});
    auto_link();
    EXPECT_EQ(status_checks(), 2u);
    EXPECT_TRUE(session().settled.contains(key()));
    auto_link();
    EXPECT_EQ(status_checks(), 2u);  // settled for the run

    // Another user has keys of their own.
    machines::session::update([](Session& s) { s.settled = {LinkKey{"someone-else", host_a}}; });
    auto_link();
    EXPECT_EQ(status_checks(), 3u);
}

TEST_F(AutoLink, AFailureStampedInTheFutureStillRests) {
    make_account();
    machines::session::update(
        [](Session& s) { s.failed_at[key()] = std::chrono::steady_clock::now() + std::chrono::hours(1); });
    auto_link();
    EXPECT_EQ(status_checks(), 0u);
}

TEST_F(AutoLink, TwoTriggersInQuickSuccessionMakeOneAttempt) {
    make_account();
    linking_daemon();
    core::log::Capture logs;
    machines::spawn_auto_link(app(), host_a, short_timing());
    machines::spawn_auto_link(app(), host_a, short_timing());
    ASSERT_TRUE(eventually([&] { return session().settled.contains(key()) && session().in_flight.empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link_daemons->asked("account.link_start").size(), 1u);
    EXPECT_EQ(logs.find("account link: linked").size(), 1u);
    EXPECT_EQ(site->count(Route::machines_approve), 1u);
}

TEST_F(AutoLink, NothingIsStartedWithoutASignedInUser) {
    make_account(false);
    linking_daemon();
    machines::spawn_auto_link(app(), host_a, short_timing());
    auto_link();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(link_daemons->asked(std::nullopt, host_a).empty());

    // Linking every machine still refreshes (the empty list is announced) and then finds
    // no credentials for any machine.
    machines::spawn_auto_link_all(app(), short_timing());
    ASSERT_TRUE(eventually([&] { return announced().size() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(link_daemons->asked(std::nullopt, host_a).empty());
    EXPECT_TRUE(site->requests().empty());
}

TEST_F(AutoLink, LinkingEveryMachineSkipsAccountMachinesThatAConnectCommandStillLinks) {
    make_account();
    const std::string paired = "p2p:" + key_b, account_only = "p2p:" + key_c, ssh = "ssh-box";
    gateway::P2pTarget with_token;
    with_token.token = "tok";
    gateway::P2pTarget without_token;
    connect(paired, with_token);
    connect(account_only, without_token);
    connect(ssh, gateway::SshTarget{"box", "/data", without_token});
    for (const auto& id : {std::string("local"), host_a, paired, account_only, ssh})
        link_daemons->script(id, "account.status", {ok(linked_to("user-1"))});
    machines::session::update([](Session& s) { s.local_endpoint_id.reset(); });

    machines::spawn_auto_link_all(app(), short_timing());
    ASSERT_TRUE(eventually([&] {
        Session s = session();
        return s.settled.size() == 4 && s.in_flight.empty();
    }));
    EXPECT_EQ(site->count(Route::machines_list), 1u);
    std::set<std::string> settled;
    for (const auto& k : session().settled) settled.insert(k.host_id);
    EXPECT_EQ(settled, (std::set<std::string>{"local", host_a, paired, ssh}));
    EXPECT_EQ(status_checks(account_only), 0u);

    machines::spawn_auto_link(app(), account_only, short_timing());
    ASSERT_TRUE(eventually([&] { return session().settled.contains(key(account_only)); }));
    EXPECT_EQ(status_checks(account_only), 1u);
}

TEST_F(AutoLink, TheAccountsMachinesHookLinksEveryMachine) {
    make_account();
    link_daemons->script(host_a, "account.status", {ok(linked_to("user-1"))});
    manager->machines().spawn_auto_link_all(app());
    ASSERT_TRUE(eventually([&] { return session().settled.contains(key()); }));
    EXPECT_EQ(site->count(Route::machines_list), 1u);
}

class LinkCommand : public AutoLink {
protected:
    void SetUp() override {
        AutoLink::SetUp();
        ASSERT_TRUE(machines::register_commands(registry).has_value());
    }

    kestrafin::Reply call(nlohmann::json payload) {
        const kestrafin::AsyncBody* body = registry.async_body(CommandId::account_link_host);
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        kestrafin::run_async_body(app(), kestrafin::testing::make_call("account_link_host", std::move(payload), sink), *body);
        auto reply = sink->wait(40s);
        EXPECT_TRUE(reply.has_value());
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }

    kestrafin::CommandRegistry registry;
};

TEST_F(LinkCommand, SignedOutStillRefreshesOnceThenAsksForSignIn) {
    make_account(false);
    EXPECT_EQ(rejection_text(call({{"hostId", host_a}})), "Sign in to see your account's machines");
    EXPECT_EQ(announced().size(), 1u);
    EXPECT_TRUE(link_daemons->asked(std::nullopt, host_a).empty());
    EXPECT_EQ(rejection_text(call(nlohmann::json::object())),
              "invalid args `hostId` for command `account_link_host`: command account_link_host missing required key "
              "hostId");
}

TEST_F(LinkCommand, SuccessSettlesTheKeyClearsTheErrorAndRepliesWithTheList) {
    make_account();
    machines::session::update([](Session& s) {
        s.failed_at[key()] = std::chrono::steady_clock::now();
        s.link_error = "d75a9801: busy";
    });
    site->set_machines(nlohmann::json::array({{{"id", key_a}, {"label", "Box"}}}));
    link_daemons->script(host_a, "account.status", {ok(linked_to("user-1"))});
    auto reply = json_body(call({{"hostId", host_a}}));
    ASSERT_TRUE(reply.has_value());
    auto list = nlohmann::json::parse(*reply);
    EXPECT_EQ(list["machines"][0]["label"], "Box");
    EXPECT_TRUE(list["link_error"].is_null());
    Session s = session();
    EXPECT_FALSE(s.failed_at.contains(key()));
    EXPECT_TRUE(s.settled.contains(key()));
    EXPECT_EQ(site->count(Route::machines_list), 1u);
}

TEST_F(LinkCommand, AFailureIsTheMessageAloneAndTheLinkErrorDescribesTheMachine) {
    make_account();
    struct Case {
        std::string host_id;
        std::vector<Rule> status;
        std::string error;
        std::string link_error;
    };
    const std::vector<Case> cases = {
        {host_a, {fail(GatewayError::rpc(-32000, "busy"))}, "busy", "d75a9801: busy"},
        {"local", {fail(GatewayError::rpc(-32601, "method not found"))},
         "This machine's gateway is too old to link to an account; update it first",
         "This machine: This machine's gateway is too old to link to an account; update it first"},
    };
    for (const Case& c : cases) {
        link_daemons->script(c.host_id, "account.status", c.status);
        const auto lists = site->count(Route::machines_list);
        EXPECT_EQ(rejection_text(call({{"hostId", c.host_id}})), c.error);
        EXPECT_EQ(session().link_error, c.link_error);
        EXPECT_FALSE(session().settled.contains(key(c.host_id)));
        // The list is refreshed all the same.
        EXPECT_EQ(site->count(Route::machines_list), lists + 1);
    }
}

} // namespace
