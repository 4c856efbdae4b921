// Approval and removal against the fake site: the bodies as sent, every failure's text,
// and which of them refresh the list or check the session.
#include "machines/refresh.hpp"

#include "support.hpp"

namespace {

using namespace machines_test;
using fake_site::Route;

// Runs approval and removal end to end against the fake site and compares both sides: the requests
// the site recorded, and the text or list the caller got back. Tests create the account first,
// then call `approve` or `remove`, which block until the call is over. Failures are set up by
// scripting the site's answer for a route, and request counts show whether a call also led to a
// list fetch or a session check.
class SiteCalls : public MachinesTest {
protected:
    std::expected<void, std::string> approve(std::string code) {
        // Needs `make_account` to have run signed in; the manager is null before it.
        auto credentials = manager->bearer();
        EXPECT_TRUE(credentials.has_value());
        return run(machines::approve(*manager, *credentials, std::move(code)));
    }
    std::expected<machines::AccountMachines, std::string> remove(std::string id) {
        // Goes in through the app's services, unlike `approve`, which is given the manager and
        // credentials directly.
        return run(machines::account_machine_remove(app(), std::move(id)));
    }
};

TEST_F(SiteCalls, ApprovalSendsTheNormalisedCodeWithTheBearer) {
    make_account();
    site->add_link_code("ABCD-EFGH");
    site->add_link_code("XYZ");
    struct Case {
        const char* typed;
        const char* sent;
    };
    // Separators are dropped and letters raised to capitals. Eight characters are then split by a
    // hyphen, so "abcd efgh" becomes "ABCD-EFGH", while the three left of " x-y-z " stay "XYZ".
    const Case cases[] = {{"abcd efgh", "ABCD-EFGH"}, {" x-y-z ", "XYZ"}};
    for (const Case& c : cases) EXPECT_TRUE(approve(c.typed).has_value()) << c.typed;
    auto requests = site->requests(Route::machines_approve);
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(requests[i].body, std::string(R"({"user_code":")") + cases[i].sent + "\"}");
        EXPECT_EQ(requests[i].header("authorization"), "Bearer " + token);
        EXPECT_EQ(requests[i].header("content-type"), "application/json");
    }
}

TEST_F(SiteCalls, ApprovalFailuresHaveTheirTexts) {
    make_account();
    EXPECT_EQ(approve("ab-cd-ef-gh").error(), machines::unknown_code_text);
    // Repeats the call against the literal, so a change to the constant's wording is noticed too.
    EXPECT_EQ(approve("ab-cd-ef-gh").error(),
              "That code is unknown or has expired; run `gw login` again for a new one");

    site->script(Route::machines_approve, fake_http::Response::json(R"({"error": "Already linked"})", 409));
    EXPECT_EQ(approve("abcdefgh").error(), "Already linked");

    // A 401 here is only a text: the session is not checked again.
    site->script(Route::machines_approve, fake_http::Response::json(R"({"error": "x"})", 401));
    EXPECT_EQ(approve("abcdefgh").error(), host() + " did not accept this device's session; sign in again");
    // A session check would run in the background; the pause gives it time to reach the site
    // before the count is taken.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(site->count(Route::get_session), 0u);

    // Two closed connections are queued for the one call, so a second attempt at the request would
    // fail like the first.
    site->script(Route::machines_approve, fake_http::Response::closed_unanswered());
    site->script(Route::machines_approve, fake_http::Response::closed_unanswered());
    EXPECT_EQ(approve("abcdefgh").error(), "Couldn't reach " + host() + ": the connection failed");
    EXPECT_EQ(site->count(Route::machines_list), 0u);
}

TEST_F(SiteCalls, RemovalSendsTheSitesIdThenRefreshes) {
    make_account();
    site->set_machines(nlohmann::json::array({{{"id", key_a}}, {{"id", key_b}}}));
    // The surrounding whitespace and the "p2p:" prefix must both be gone from the id in the
    // request body below.
    auto list = remove("  p2p:" + key_a + "\n");
    ASSERT_TRUE(list.has_value()) << list.error();
    auto deletes = site->requests(Route::machines_delete);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].body, R"({"id":")" + key_a + "\"}");
    EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(deletes[0].header("content-type"), "application/json");
    // The reply is the list fetched after the site confirmed the removal.
    EXPECT_EQ(site->count(Route::machines_list), 1u);
    ASSERT_EQ(list->machines.size(), 1u);
    EXPECT_EQ(list->machines[0].id, key_b);
    // One removal leads to one announcement to the page, not one for the removal and another for
    // the refresh.
    EXPECT_EQ(announced().size(), 1u);
}

TEST_F(SiteCalls, TheSitesIdIsTrimmedAndLosesOnePrefix) {
    struct Case {
        const char* given;
        const char* sent;
    };
    // Trimming comes before the prefix check and covers Unicode spaces, so "p2p:x" between U+3000
    // and U+00A0 gives "x". One prefix is cut, in lower case and with its colon only:
    // "p2p:p2p:abc" keeps the second, and "P2P:abc" and "p2p" pass unchanged.
    const Case cases[] = {
        {" abc ", "abc"},         {"p2p:abc", "abc"},   {"p2p:", ""},          {"p2p:p2p:abc", "p2p:abc"},
        {"P2P:abc", "P2P:abc"},   {"", ""},             {"\u3000p2p:x\u00a0", "x"}, {"p2p", "p2p"},
    };
    for (const Case& c : cases) EXPECT_EQ(machines::site_machine_id(c.given), c.sent) << c.given;

    make_account();
    // Scripted to succeed, because the point is the body sent: an id that is empty after trimming
    // still goes to the site and is not refused locally.
    site->script(Route::machines_delete, fake_http::Response::json("{}"));
    ASSERT_TRUE(remove("p2p:").has_value());
    EXPECT_EQ(site->requests(Route::machines_delete).at(0).body, R"({"id":""})");
}

TEST_F(SiteCalls, RemovalFailuresRefreshNothing) {
    make_account();
    // No machine was added to the site in this test, so the id is unknown there.
    EXPECT_EQ(remove("p2p:" + key_a).error(), "no such machine");
    site->script(Route::machines_delete, fake_http::Response::json(R"({"error": "x"})", 401));
    EXPECT_EQ(remove("p2p:" + key_a).error(), host() + " did not accept this device's session; sign in again");
    site->script(Route::machines_delete, fake_http::Response::text("<html>down</html>", 502));
    EXPECT_EQ(remove("p2p:" + key_a).error(), host() + " answered 502 Bad Gateway");
    site->script(Route::machines_delete, fake_http::Response::closed_unanswered());
    site->script(Route::machines_delete, fake_http::Response::closed_unanswered());
    EXPECT_EQ(remove("p2p:" + key_a).error(), "Couldn't reach " + host() + ": the connection failed");
    // Leaves time for a stray refresh or session check to show up in the counts below.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(site->count(Route::machines_list), 0u);
    EXPECT_EQ(site->count(Route::get_session), 0u);
    EXPECT_TRUE(announced().empty());
}

TEST_F(SiteCalls, SignedOutNothingIsSent) {
    make_account(false);
    EXPECT_EQ(remove("p2p:" + key_a).error(), "Sign in to see your account's machines");
    // Covers every route, so the refusal came from the local state alone.
    EXPECT_TRUE(site->requests().empty());
}

} // namespace
