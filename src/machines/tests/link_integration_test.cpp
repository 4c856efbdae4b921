// The link handshake against stand-in daemons behind the real gateway manager and the
// fake site: already linked, another site, the label and the link start, the approval,
// the polling with its first check, its end and its give-up, and every failure mapped.
#include "machines/link.hpp"

#include "link_support.hpp"

#include <core/log.hpp>

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using namespace machines_test;
using fake_site::Route;
using gateway::GatewayError;
using machines::LinkError;
using machines::LinkOutcome;
using machines::Linked;

// Each test starts signed in and with "box" connected, so link_host finds both a bearer and a
// daemon behind the manager. A test then only scripts what that daemon answers.
class LinkHost : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        make_account();
        connect("box");
    }

    // The bearer is dereferenced without a check, which is why SetUp makes the account first. The
    // short limits apply unless a test passes its own.
    LinkOutcome link(const std::string& host_id = "box", machines::Timing timing = short_timing()) {
        return run(machines::link_host(*gateway, *manager, *manager->bearer(), host_id, timing));
    }

    // A daemon that starts a link with `hello_host` as its name, then is pending for
    // `pending_checks` checks, then linked to user-1.
    void linking_daemon(int pending_checks, nlohmann::json hello = {{"host", " mybox.local "}}) {
        // The last rule answers for ever, so extra checks stay linked. script() replaces the whole
        // queue of a method: a test that wants other status answers calls this helper first and
        // scripts "account.status" again afterwards.
        link_daemons->script("box", "account.status", {ok(status(false)), ok(pending(), pending_checks), ok(linked_to("user-1"))});
        link_daemons->script("box", "hello", {ok(hello.dump())});
        // The daemon gives the code in lower case with a space, while the site knows it as
        // ABCD-EFGH. The approval can only succeed if the code is brought into the site's form on
        // the way.
        link_daemons->script("box", "account.link_start", {ok(R"({"user_code":"abcd efgh"})")});
        site->add_link_code("ABCD-EFGH");
    }
};

TEST_F(LinkHost, AlreadyLinkedToTheUserStartsNothing) {
    // The user stands second in the list, so all entries have to be looked at. The origin ends in
    // a slash, which must not make it count as another site.
    link_daemons->script("box", "account.status",
                         {ok(R"({"linked":true,"users":[{"id":"someone"},{"id":"user-1"}],"site_origin":")" + site->origin() + R"(/"})")});
    EXPECT_EQ(link(), LinkOutcome(Linked{false}));
    // One request in all, the status check: neither "hello" nor the link start is sent once the
    // user is found among the linked ones.
    EXPECT_EQ(link_daemons->asked().size(), 1u);
    EXPECT_TRUE(site->requests().empty());
}

TEST_F(LinkHost, AGatewayOfAnotherSiteCanNeverLink) {
    link_daemons->script("box", "account.status", {ok(R"({"linked":true,"users":[{"id":"u9"}],"site_origin":"https://other.example:8443/x"})")});
    EXPECT_EQ(link(), LinkOutcome(std::unexpected(LinkError::not_possible(
                          "This machine's gateway uses other.example:8443, and this app " + host() + "; they can't link"))));
    EXPECT_EQ(link_daemons->asked("account.link_start").size(), 0u);
}

TEST_F(LinkHost, ALinkIsStartedApprovedAndWatchedUntilConfirmed) {
    // Used here for "hello", the link start and the code at the site; its status answers are
    // replaced just below.
    linking_daemon(2);
    // Linked to another user of the same site: this user's link is started all the same.
    link_daemons->script("box", "account.status",
                         {ok(linked_to("someone-else")), ok(pending(), 2), ok(linked_to("user-1"))});
    EXPECT_EQ(link(), LinkOutcome(Linked{true}));

    auto started = link_daemons->asked("account.link_start");
    ASSERT_EQ(started.size(), 1u);
    // The daemon called itself " mybox.local "; the label is what remains after trimming the
    // blanks and dropping the suffix.
    EXPECT_EQ(started[0].params, (nlohmann::json{{"label", "mybox"}}));
    EXPECT_EQ(link_daemons->asked("hello")[0].params, nlohmann::json::object());
    auto approvals = site->requests(Route::machines_approve);
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].body, R"({"user_code":"ABCD-EFGH"})");
    EXPECT_EQ(approvals[0].header("authorization"), "Bearer " + token);

    // Every status request carries {}; the checks come a poll apart after the start.
    auto checks = link_daemons->asked("account.status");
    // Four requests: the first look that finds another user, two pending answers and the one that
    // confirms the link.
    ASSERT_EQ(checks.size(), 4u);
    for (const auto& c : checks) EXPECT_EQ(c.params, nlohmann::json::object());
    // Only lower bounds are checked, since a busy computer may make a check late but never early.
    // The first check also waits one poll of 50 ms instead of following the start at once.
    EXPECT_GE(checks[1].at - started[0].at, short_timing().link_poll);
    EXPECT_GE(checks[2].at - checks[1].at, short_timing().link_poll);
}

TEST_F(LinkHost, ALabelOnlyWhenHelloNamesAUsableHost) {
    // The label is optional: where "hello" fails or gives no usable name, the params are an empty
    // object and the link is still made.
    struct Case {
        std::optional<nlohmann::json> hello;  // none: hello fails
        nlohmann::json params;
    };
    const Case cases[] = {
        {nlohmann::json{{"host", "unknown"}}, nlohmann::json::object()},
        {nlohmann::json{{"host", ".local"}}, nlohmann::json::object()},
        {nlohmann::json{{"host", "desk"}, {"version", "1"}}, nlohmann::json{{"label", "desk"}}},
        {std::nullopt, nlohmann::json::object()},
    };
    for (const Case& c : cases) {
        // script() overwrites what the round before left, so each round starts from a daemon that
        // is not linked. The requests recorded so far stay, which is why they are counted before
        // and after.
        link_daemons->script("box", "account.status", {ok(status(false)), ok(linked_to("user-1"))});
        if (c.hello) {
            link_daemons->script("box", "hello", {ok(c.hello->dump())});
        } else {
            // An error from "hello" costs only the label, unlike an error from the status request
            // or the link start, which ends the handshake.
            link_daemons->script("box", "hello", {fail(GatewayError::timeout("box", 5000))});
        }
        link_daemons->script("box", "account.link_start", {ok(R"({"user_code":"ABCD-EFGH"})")});
        site->add_link_code("ABCD-EFGH");
        const auto before = link_daemons->asked("account.link_start").size();
        EXPECT_EQ(link(), LinkOutcome(Linked{true}));
        auto started = link_daemons->asked("account.link_start");
        ASSERT_EQ(started.size(), before + 1);
        EXPECT_EQ(started.back().params, c.params) << (c.hello ? c.hello->dump() : "hello fails");
    }
}

TEST_F(LinkHost, TheGatewayGivingUpEndsTheLinkWithItsReason) {
    struct Case {
        std::string dropped;
        std::string text;
    };
    // A non-empty last_error becomes the text of the failure; when it is absent or null the fixed
    // sentence is used. What ends the wait is that nothing is pending any more while this user is
    // not linked.
    const Case cases[] = {
        {status(false, R"(,"pending":null,"last_error":"the site refused the code")"), "the site refused the code"},
        {status(false), "the gateway ended the link"},
        {status(false, R"(,"last_error":null)"), "the gateway ended the link"},
        // Linked, but to someone else, and nothing pending any more.
        {linked_to("someone-else"), "the gateway ended the link"},
    };
    for (const Case& c : cases) {
        linking_daemon(1);
        // The dropped state comes third, after one pending answer, so it is met during the polling
        // and not at the first look, where the same answer would lead to a new link.
        link_daemons->script("box", "account.status", {ok(status(false)), ok(pending()), ok(c.dropped)});
        EXPECT_EQ(link(), LinkOutcome(std::unexpected(LinkError::failed(c.text)))) << c.dropped;
    }
}

TEST_F(LinkHost, AGatewayThatNeverConfirmsIsGivenUpAfterTheFirstCheckPastTheLimit) {
    linking_daemon(1);
    // Pending for ever, with one failed check in between that is only logged.
    link_daemons->script("box", "account.status",
                         {ok(status(false)), ok(pending()), fail(GatewayError::transport("reset")), ok(pending())});
    // The capture has to exist before link() runs, because it is searched afterwards for the line
    // the failed check writes.
    core::log::Capture logs;
    const auto started = std::chrono::steady_clock::now();
    // The sentence says 30 s although the wait here is cut to 400 ms: the text is fixed and does
    // not follow the timing passed in.
    EXPECT_EQ(link(), LinkOutcome(std::unexpected(LinkError::failed(
                          "The gateway did not confirm the link within 30 s; it will finish linking on its own if the "
                          "site approved it"))));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, short_timing().link_confirm);
    // The 2 s on top leave room for a slow computer; the exact end is judged below from the times
    // of the checks.
    EXPECT_LT(took, short_timing().link_confirm + 2s);

    auto lines = logs.find("account link: status check failed");
    // One failed check among many gives exactly one line, and the polling goes on after it, as the
    // full wait above shows.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::debug);
    EXPECT_EQ(lines[0].field("host_id"), "box");
    EXPECT_EQ(lines[0].field("error"), "transport error: reset");

    // The last check ended at or past the limit; the one before it did not. The limit runs
    // from the site's approval, which the daemon does not see: the first check after the
    // link started comes one poll after it, so one poll before that check is no earlier.
    auto checks = link_daemons->asked("account.status");
    ASSERT_GE(checks.size(), 3u);
    const auto link_started_at = link_daemons->asked("account.link_start")[0].at;
    auto first = std::find_if(checks.begin(), checks.end(), [&](const auto& c) { return c.at > link_started_at; });
    ASSERT_NE(first, checks.end());
    // If the first check came 70 ms after the link start, this gives 20 ms, and the last check but
    // one must then have come before 420 ms. Any later and the wait would have gone on past its
    // limit.
    const auto limit_from = first->at - short_timing().link_poll;
    EXPECT_LT(checks[checks.size() - 2].at - limit_from, short_timing().link_confirm);
}

TEST_F(LinkHost, TooOldWhileWaitingEndsTheWaitAtOnce) {
    linking_daemon(1);
    // Unlike the "reset" error in the test above, which is passed over, -32601 cannot get better
    // by waiting. Three requests are the first look, one pending answer and the refusal; a fourth
    // would mean the polling went on.
    link_daemons->script("box", "account.status",
                         {ok(status(false)), ok(pending()), fail(GatewayError::rpc(-32601, "method not found"))});
    EXPECT_EQ(link(), LinkOutcome(std::unexpected(LinkError::too_old())));
    EXPECT_EQ(link_daemons->asked("account.status").size(), 3u);
}

TEST_F(LinkHost, FailuresOfTheFirstStepsEndTheHandshake) {
    struct Case {
        std::string name;
        std::vector<Rule> status;
        std::vector<Rule> link_start;
        LinkError expected;
    };
    // In the duplicate case column 23 is the closing quote of the second key: the first key ends
    // at 9, true at 14, the comma is 15 and the second key fills 16 to 23. An empty link_start
    // list marks cases that end at the status answer.
    const std::vector<Case> cases = {
        {"status -32601", {fail(GatewayError::rpc(-32601, "method not found: account.status"))}, {}, LinkError::too_old()},
        {"status refused otherwise", {fail(GatewayError::rpc(-32000, "not now"))}, {}, LinkError::failed("not now")},
        {"status timed out", {fail(GatewayError::timeout("box", 8000))}, {},
         LinkError::failed("request to host `box` timed out after 8000ms")},
        {"status without linked", {ok(R"({"users":[]})")}, {},
         LinkError::failed("bad account.status answer: missing field `linked`")},
        {"status with linked twice", {ok(R"({"linked":true,"linked":false})")}, {},
         LinkError::failed("bad account.status answer: duplicate field `linked` at line 1 column 23")},
        {"link_start -32601", {ok(status(false))}, {fail(GatewayError::rpc(-32601, "method not found"))}, LinkError::too_old()},
        {"link_start refused", {ok(status(false))}, {fail(GatewayError::rpc(-32010, "already linking"))},
         LinkError::failed("already linking")},
        {"link_start without code", {ok(status(false))}, {ok(R"({"code":"X"})")},
         LinkError::failed("bad account.link_start answer: missing field `user_code`")},
        {"unknown code at the site", {ok(status(false))}, {ok(R"({"user_code":"ZZZZ-ZZZZ"})")},
         LinkError::failed("That code is unknown or has expired; run `gw login` again for a new one")},
    };
    for (const Case& c : cases) {
        link_daemons->script("box", "account.status", c.status);
        link_daemons->script("box", "account.link_start", c.link_start);
        EXPECT_EQ(link(), LinkOutcome(std::unexpected(c.expected))) << c.name;
    }
}

TEST_F(LinkHost, ADaemonHeldBackByTheVersionGateIsTooOld) {
    link_daemons->rate("old", gateway::Rating::incompatible);
    connect("old");
    link_daemons->script("old", "account.status", {ok(status(false))});
    // The gate answers before the daemon is asked.
    ASSERT_TRUE(eventually([&] {
        auto outcome = link("old");
        return !outcome && outcome.error() == LinkError::too_old();
    }));
    // Holds for every try of the loop above, not only for the last one, although a status answer
    // was scripted.
    EXPECT_TRUE(link_daemons->asked(std::nullopt, "old").empty());
}

TEST_F(LinkHost, AMachineTheManagerDoesNotKnowFails) {
    // SetUp connected only "box". The manager's own "not connected" error is carried over as a
    // plain failure, not as a gateway that is too old.
    EXPECT_EQ(link("p2p:nowhere"), LinkOutcome(std::unexpected(LinkError::failed("not connected to host `p2p:nowhere`"))));
}

} // namespace
