// Start-up from account.json, the session check and its outcomes, relay endpoint
// registration and sign-out against the fake site.
#include "support.hpp"

#include <core/log.hpp>
#include <relay/relay.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

namespace {

using namespace account_test;
using fake_site::Route;

// The tests keep one order: seed_session() puts a session in account.json, and make() then builds
// the manager, which reads that file as it starts. A session seeded after make() would go unseen
// by that manager.
class Session : public AccountTest {};

TEST_F(Session, StartUpFromAccountJson) {
    core::log::Capture capture;
    // No file: signed out, nothing logged.
    make();
    EXPECT_EQ(account::account_status_body(manager->status()), R"({"state":"signed_out","reason":null})");
    // This flag lies outside the manager and must agree with its state, so the tests check it
    // beside the status.
    EXPECT_FALSE(relay::SIGNED_IN.load());
    for (const auto& r : capture.records()) EXPECT_NE(r.target, "account") << r.message;
    EXPECT_FALSE(manager->bearer().has_value());
}

// The text is a function because the fake site's origin is not known when the table is written;
// the fixture supplies it when the test runs. The log field must match exactly one captured
// record.
struct LoadCase {
    const char* name;
    std::function<std::string(const std::string& origin)> text;
    std::string state;
    std::string log;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// The local gateway tests have a fixture StartUp of their own; this one reads account.json.
namespace account_file {

// AccountTest is already a test fixture, so only the parameter interface is added. TestWithParam
// would bring in a second testing::Test base.
class StartUp : public AccountTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(StartUp, ReadsTheFile) {
    dir.write("account.json", GetParam().text(site->origin()));
    // The capture has to start before make(), because the file is read and the outcome logged
    // while the manager is built.
    core::log::Capture capture;
    make();
    EXPECT_EQ(state_of(), GetParam().state);
    EXPECT_EQ(relay::SIGNED_IN.load(), GetParam().state == "signed_in");
    EXPECT_EQ(capture.find(GetParam().log).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / "account.json"));  // never touched at start-up
}

const std::string k_user = R"("user":{"id":"u","name":"n","email":"e","email_verified":true})";

// A file without site_origin counts as belonging to the configured site, while one that names
// another site is not used. That case and the corrupt one both end signed out, and only the log
// line tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUp,
    ::testing::Values(
        LoadCase{"ThisSite", [](const std::string& o) { return R"({"token":"t",)" + k_user + R"(,"site_origin":")" + o + "\"}"; },
                 "signed_in", "account: signed in from account.json"},
        LoadCase{"NoSiteOrigin", [](const std::string&) { return R"({"token":"t",)" + k_user + "}"; }, "signed_in",
                 "account: signed in from account.json"},
        LoadCase{"OtherSite",
                 [](const std::string&) { return R"({"token":"t",)" + k_user + R"(,"site_origin":"https://other.example"})"; },
                 "signed_out", "account.json belongs to another site than the configured one; signed out"},
        LoadCase{"Corrupt", [](const std::string&) { return std::string("{\"token\":"); }, "signed_out",
                 "account.json failed to parse (corrupt, or from an incompatible version) — treating as signed out; "
                 "sign in again"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace account_file

TEST_F(Session, TheStatusShowsTheConfiguredOriginAndNeverTheToken) {
    std::string token = seed_session();
    make();
    auto body = account::account_status_body(manager->status());
    // The token is searched for in the whole body, so it would be found in whichever field it
    // turned up.
    EXPECT_EQ(body.find(token), std::string::npos);
    EXPECT_NE(body.find(R"("site_origin":")" + site->origin() + "\""), std::string::npos);
}

// The site's user has no name, which the account holds as an empty string and not as an unset
// value. The time of the check must reach both the status and the file, so that a restart still
// knows it.
TEST_F(Session, AConfirmedCheckRenewsTheSessionAndTheFile) {
    fake_site::User user;
    user.name = std::nullopt;
    user.email_verified = false;
    std::string token = seed_session(user);
    make();
    auto status = run(manager->refresh(app()));
    auto* in = std::get_if<account::SignedInStatus>(&status);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->checked_at_ms, k_now);
    EXPECT_EQ(in->user.name, "");
    EXPECT_FALSE(in->user.email_verified);
    auto file = account::read_file(dir / "account.json");
    ASSERT_EQ(file.kind, account::LoadedFile::Kind::parsed);
    EXPECT_EQ(file.file.checked_at_ms, k_now);
    EXPECT_EQ(file.file.token, token);
    auto seen = changes();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["state"], "signed_in");
    auto checks = site->requests(Route::get_session);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].header("authorization"), "Bearer " + token);
}

TEST_F(Session, ARotatedTokenReplacesTheOldOneInMemoryAndOnDisk) {
    std::string token = seed_session();
    site->rotate_next(token);
    make();
    // The reply to this check hands out the new token. Memory and file have to change together: a
    // file left with the old token would bring it back at the next start-up.
    run(manager->refresh(app()));
    auto bearer = manager->bearer();
    ASSERT_TRUE(bearer.has_value());
    EXPECT_NE(bearer->token, token);
    EXPECT_EQ(account::read_file(dir / "account.json").file.token, bearer->token);
    // An empty header keeps the token.
    auto reply = fake_http::Response::json(R"({"user":{"id":"user-1","email":"ada@example.com"}})");
    reply.headers.emplace_back("set-auth-token", "");
    site->script(Route::get_session, reply);
    // The comparison is with the token as rotated above, not with the seeded one, so the empty
    // header must leave the latest token in place.
    auto before = manager->bearer()->token;
    run(manager->refresh(app()));
    EXPECT_EQ(manager->bearer()->token, before);
}

// A 401, like any failure, keeps the session; the status carries the text.
TEST_F(Session, FailuresKeepTheSessionWithLastError) {
    // The expected text is a function of the host, which is known only once the fake site runs.
    struct Case {
        fake_http::Response reply;
        std::function<std::string(const std::string&)> text;
    };
    auto html = fake_http::Response::text("<html>", 401);
    auto unknown = fake_http::Response::text("?", 599);
    // A reply without emailVerified is accepted elsewhere in these tests, but one that gives it as
    // null is not.
    auto bad_user = fake_http::Response::json(R"({"user":{"id":"u","email":"e","emailVerified":null}})");
    auto trailing = fake_http::Response::json(R"({"user":{"id":"u","email":"e"}} x)");
    // A null user inside an object is a malformed answer and keeps the session. Only a bare null
    // as the whole body means that the session is gone.
    auto no_user = fake_http::Response::json(R"({"user":null})");
    auto twice = fake_http::Response::json(R"({"user":{"id":"u","id":"v","email":"e"}})");
    // An error status is reported by its number and reason phrase, and the body plays no part in
    // the text. A reply that arrives with a good status but cannot be read gets the same words as
    // a broken connection.
    const std::vector<Case> cases = {
        {html, [](const std::string& h) { return h + " answered 401 Unauthorized"; }},
        {unknown, [](const std::string& h) { return h + " answered 599 <unknown status code>"; }},
        {bad_user, [](const std::string& h) { return "Couldn't reach " + h + ": the connection failed"; }},
        {trailing, [](const std::string& h) { return "Couldn't reach " + h + ": the connection failed"; }},
        {no_user, [](const std::string& h) { return "Couldn't reach " + h + ": the connection failed"; }},
        {twice, [](const std::string& h) { return "Couldn't reach " + h + ": the connection failed"; }},
        {fake_http::Response::cut_short(R"({"user":{"id":"u","email":"e"}})"),
         [](const std::string& h) { return "Couldn't reach " + h + ": the connection failed"; }},
    };
    std::string token = seed_session();
    // The file is read before the manager exists and compared at the end, which shows that a
    // failed check writes neither its error nor a new check time to disk.
    const std::string file_before = test_support::TempDir::read(dir / "account.json");
    make();
    core::log::Capture capture;
    for (const auto& c : cases) {
        // A scripted reply serves one request. After the loop the fake site is back to its normal
        // answer, which the last check relies on.
        site->script(Route::get_session, c.reply);
        auto status = run(manager->refresh(app()));
        auto* in = std::get_if<account::SignedInStatus>(&status);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->last_error, c.text(host()));
        EXPECT_TRUE(relay::SIGNED_IN.load());
    }
    EXPECT_EQ(manager->bearer()->token, token);
    EXPECT_EQ(test_support::TempDir::read(dir / "account.json"), file_before);
    // Each failed check logs two records, one for the failure itself and one saying that the
    // session was kept, so both counts equal the number of cases.
    EXPECT_EQ(capture.find("account: could not check the session").size(), cases.size());
    EXPECT_EQ(capture.find("account: site unreachable, session kept").size(), cases.size());
    // The next good check clears it.
    auto good = run(manager->refresh(app()));
    EXPECT_EQ(std::get<account::SignedInStatus>(good).last_error, std::nullopt);
}

TEST_F(Session, ACheckThatTimesOutKeepsTheSession) {
    // The client's limit is cut to 300 ms before the manager is built, so the unanswered request
    // fails quickly with the timeout wording.
    timing.client_limit = 300ms;
    seed_session();
    make();
    site->script(Route::get_session, fake_http::Response::never_answered());
    auto status = run(manager->refresh(app()));
    EXPECT_EQ(std::get<account::SignedInStatus>(status).last_error, "Couldn't reach " + host() + ": timed out");
}

// The reply carries both a null body and a new token, and the null has to win. If the header were
// stored after the sign-out, account.json would come back and the next start-up would be signed in
// again.
TEST_F(Session, NullSignsOutAndDeletesTheFileEvenWithARotatedToken) {
    seed_session();
    make();
    auto gone = fake_http::Response::json("null");
    gone.headers.emplace_back("set-auth-token", "fresh-token");
    site->script(Route::get_session, gone);
    auto status = run(manager->refresh(app()));
    EXPECT_EQ(account::account_status_body(status),
              R"({"state":"signed_out","reason":"This device was signed out: the session was revoked or expired."})");
    EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
    EXPECT_FALSE(relay::SIGNED_IN.load());
    EXPECT_FALSE(manager->bearer().has_value());
    EXPECT_EQ(changes().back()["state"], "signed_out");
}

// Callers that come during a check share its result: one request.
TEST_F(Session, TwoChecksSendOneRequest) {
    seed_session();
    make();
    auto slow = fake_http::Response::json(R"({"user":{"id":"user-1","email":"ada@example.com"}})");
    // The delay keeps the first check open long enough for the second caller to arrive during it.
    slow.delay = 300ms;
    site->script(Route::get_session, slow);
    using namespace asio::experimental::awaitable_operators;
    // An asio awaitable does not run until it is awaited, so the two calls only prepare the checks
    // and the && starts both. The app handle is a local of this coroutine and therefore outlives
    // them.
    auto both = run([&]() -> asio::awaitable<std::tuple<account::AccountStatus, account::AccountStatus>> {
        auto a = app();
        auto first = manager->refresh(a);
        auto second = manager->refresh(a);
        co_return co_await (std::move(first) && std::move(second));
    }());
    EXPECT_EQ(account::account_status_body(std::get<0>(both)), account::account_status_body(std::get<1>(both)));
    EXPECT_EQ(site->count(Route::get_session), 1u);
}

// Without a session there is no token to check, so the call returns the signed-out status and
// leaves the network alone.
TEST_F(Session, ACheckWhileSignedOutSendsNothing) {
    make();
    auto status = run(manager->refresh(app()));
    EXPECT_TRUE(std::holds_alternative<account::SignedOutStatus>(status));
    EXPECT_TRUE(site->requests().empty());
}

// ----- registration -----

account::RelayEndpoint endpoint(std::string id) { return account::RelayEndpoint{std::move(id), std::nullopt, "gateway"}; }

TEST_F(Session, TheTicketLeavesOutRegisteredAndRepeatedIds) {
    make();
    EXPECT_FALSE(manager->ticket({endpoint("a")}).has_value());  // signed out
    // The first manager started without a file and stays signed out. A new one is needed to pick
    // up the session seeded next.
    manager.reset();
    seed_session();
    make();
    run(manager->register_endpoints({endpoint("a")}));
    ASSERT_TRUE(manager->registration().registered.contains("a"));
    auto labelled = account::RelayEndpoint{"b", "first", "app"};
    // The ids a, b, a, b shrink to one entry: a is already registered, so both of its entries go,
    // and of the two entries for b the first wins with its label and kind.
    auto ticket = manager->ticket({endpoint("a"), labelled, endpoint("a"), endpoint("b")});
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->endpoints, (std::vector<account::RelayEndpoint>{labelled}));
    // The ticket carries the generation of the record it was made from, which lets a later outcome
    // be matched to the session it belongs to.
    EXPECT_EQ(ticket->generation, manager->registration().generation);
    // With nothing left to register there is no ticket at all, not one with an empty list.
    EXPECT_FALSE(manager->ticket({endpoint("a"), endpoint("a")}).has_value());
}

// A registration for a dial sends the app's own endpoint first and then the gateway to be dialled,
// hence the count of 2. The second call finds both ids recorded and has nothing to post.
TEST_F(Session, TwoDialRegistrationsGiveOnePost) {
    const std::string token = seed_session();
    make();
    core::log::Capture capture;
    run(manager->register_for_dial(endpoint("g1")));
    run(manager->register_for_dial(endpoint("g1")));
    auto posts = site->requests(Route::endpoints_post);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"j({"endpoints":[{"id":")j" + k_app_id +
                                 R"j(","kind":"app","label":"Kestrafin app (linux)"},{"id":"g1","kind":"gateway"}]})j");
    EXPECT_EQ(posts[0].header("authorization"), "Bearer " + token);
    auto logged = capture.find("account: relay endpoints registered");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("count"), "2");
}

// The posts are counted through the test: 1 is the refused dial, 2 the full registration, 3 the
// dial for g2, 4 the refused dial for g3 and 5 its retry. The calls in between that stay within a
// hold-off add none.
TEST_F(Session, AFailureHoldsOffDialRegistrationsOnly) {
    timing.registration_hold_off = 1s;
    seed_session();
    make();
    core::log::Capture capture;
    site->script(Route::endpoints_post, fake_http::Response::text("conflict", 409));
    run(manager->register_for_dial(endpoint("g1")));
    auto warned = capture.find("account: could not register relay endpoints");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("message"), host() + " answered 409 Conflict");
    EXPECT_EQ(warned[0].field("current"), "true");
    EXPECT_EQ(warned[0].field("count"), "2");
    // Within the hold-off a dial sends nothing; the full registration still tries.
    run(manager->register_for_dial(endpoint("g1")));
    EXPECT_EQ(site->count(Route::endpoints_post), 1u);
    run(manager->register_all(app()));
    EXPECT_EQ(site->count(Route::endpoints_post), 2u);
    // Its success cleared the failure; a dial for another machine goes at once.
    run(manager->register_for_dial(endpoint("g2")));
    EXPECT_EQ(site->count(Route::endpoints_post), 3u);
    // The body holds g2 alone because the full registration just before has recorded the app's own
    // id.
    EXPECT_EQ(site->requests(Route::endpoints_post)[2].body, R"({"endpoints":[{"id":"g2","kind":"gateway"}]})");

    // After another failure and the hold-off, a dial tries again.
    site->script(Route::endpoints_post, fake_http::Response::text("down", 502));
    run(manager->register_for_dial(endpoint("g3")));
    // This second dial falls inside the new hold-off, so the count of 4 comes from the refused one
    // before it.
    run(manager->register_for_dial(endpoint("g3")));
    EXPECT_EQ(site->count(Route::endpoints_post), 4u);
    // The hold-off runs on real time, so the test has to sleep past it, with 50 ms to spare.
    std::this_thread::sleep_for(timing.registration_hold_off + 50ms);
    run(manager->register_for_dial(endpoint("g3")));
    EXPECT_EQ(site->count(Route::endpoints_post), 5u);
    EXPECT_TRUE(manager->registration().registered.contains("g3"));
}

TEST_F(Session, RegistrationWithTheSiteUnreachableEndsWithinItsLimit) {
    seed_session();
    make();
    site->script(Route::endpoints_post, fake_http::Response::never_answered());
    core::log::Capture capture;
    auto started = std::chrono::steady_clock::now();
    run(manager->register_all(app()));
    // The request may use its whole short limit; the extra 1500 ms is slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, timing.short_limit + 1500ms);
    auto warned = capture.find("account: could not register relay endpoints");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("message"), "Couldn't reach " + host() + ": timed out");
    // A timeout is recorded as a failure just as a refusal is, although the call itself returns
    // normally and the caller sees no error.
    EXPECT_TRUE(manager->registration().last_failure.has_value());
}

TEST_F(Session, NothingIsSentWhenSignedOutOrWithNothingLeft) {
    make();
    run(manager->register_all(app()));
    run(manager->register_for_dial(endpoint("g")));
    EXPECT_EQ(site->count(Route::endpoints_post), 0u);
}

// The session is found gone while a registration waits for its reply: neither outcome
// touches the new state's record.
TEST_F(Session, ARegistrationThatOutlivesItsSessionRecordsNothing) {
    seed_session();
    make();
    core::log::Capture capture;
    auto slow = fake_http::Response::json("{}");
    // The two delays set the order: the check learns at about 100 ms that the session is gone, and
    // the registration's success arrives at about 300 ms, when its generation is no longer the
    // current one.
    slow.delay = 300ms;
    site->script(Route::endpoints_post, slow);
    auto gone = fake_http::Response::json("null");
    gone.delay = 100ms;  // the registration has its ticket by then
    site->script(Route::get_session, gone);
    using namespace asio::experimental::awaitable_operators;
    run([&]() -> asio::awaitable<void> {
        std::vector<account::RelayEndpoint> list{endpoint("g")};
        auto a = app();
        auto registration = manager->register_endpoints(std::move(list));
        auto check = manager->refresh(a);
        co_await (std::move(registration) && std::move(check));
    }());
    EXPECT_EQ(capture.find("account: relay endpoints registered for a session since ended; not recorded").size(), 1u);
    // Had "g" been recorded, the next session's ticket would leave it out and the site would never
    // hear of it under that session.
    EXPECT_TRUE(manager->registration().registered.empty());
}

// ----- sign-out -----

TEST_F(Session, SignOutRemovesTheEndpointsThenRevokesThenDeletes) {
    const std::string token = seed_session();
    make();
    auto status = run(manager->sign_out(app()));
    EXPECT_EQ(account::account_status_body(status), R"({"state":"signed_out","reason":null})");
    auto seen = site->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(fake_site::FakeSite::route_of(seen[0]), Route::endpoints_delete);
    // The removal names the app's own id although nothing was registered in this run, since an
    // earlier run may have done so.
    EXPECT_EQ(seen[0].body, R"({"ids":[")" + k_app_id + "\"]}");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(fake_site::FakeSite::route_of(seen[1]), Route::sign_out);
    EXPECT_EQ(seen[1].body, "{}");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer " + token);
    EXPECT_FALSE(site->session_active(token));
    EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
    EXPECT_FALSE(relay::SIGNED_IN.load());
    EXPECT_EQ(changes().back()["state"], "signed_out");
}

TEST_F(Session, SignOutWithTheSiteUnreachableStillSignsOut) {
    auto silent = fake_site::FakeSite::start();
    // These replies are set for every request to the route, unlike script(), which serves one.
    silent->script_always(Route::endpoints_delete, fake_http::Response::never_answered());
    silent->script_always(Route::sign_out, fake_http::Response::never_answered());
    point_site_at(silent->origin());
    std::string token = silent->add_session();
    // The file must name the silent site as its origin. With any other origin the start-up would
    // already end signed out and there would be nothing to sign out of.
    account::AccountFile file{token, account::AccountUser{"u", "n", "e", true, std::nullopt}, k_now, silent->origin()};
    ASSERT_TRUE(account::save_file(dir / "account.json", file).has_value());
    make();
    core::log::Capture capture;
    auto started = std::chrono::steady_clock::now();
    auto status = run(manager->sign_out(app()));
    // The removal and the sign-out each wait for their own short limit, one after the other, so
    // the bound is twice that limit plus 2 seconds of slack.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * timing.short_limit + 2s);
    EXPECT_TRUE(std::holds_alternative<account::SignedOutStatus>(status));
    EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
    // The first timeout does not stop the second request: each is attempted and each leaves its
    // own log line.
    EXPECT_EQ(capture.find("account: removing relay endpoints did not reach the site").size(), 1u);
    EXPECT_EQ(capture.find("account: sign-out did not reach the site").size(), 1u);
}

// A site that answers with a refusal is logged apart from one that cannot be reached, with the
// status code as a field. Neither refusal keeps the user signed in.
TEST_F(Session, RefusalsAreLoggedAndTheSignOutGoesOn) {
    seed_session();
    site->script(Route::endpoints_delete, fake_http::Response::text("no", 403));
    site->script(Route::sign_out, fake_http::Response::text("no", 500));
    make();
    core::log::Capture capture;
    run(manager->sign_out(app()));
    auto removal = capture.find("account: relay endpoints not removed");
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(removal[0].field("status"), "403");
    auto revocation = capture.find("account: sign-out was not accepted");
    ASSERT_EQ(revocation.size(), 1u);
    EXPECT_EQ(revocation[0].field("status"), "500");
    EXPECT_EQ(state_of(), "signed_out");
}

// Sign-out waits for a registration under way, sends its removal only after that has
// recorded its outcome, and a registration started meanwhile sends nothing.
TEST_F(Session, SignOutDuringARegistration) {
    seed_session();
    make();
    auto slow = fake_http::Response::json("{}");
    // The reply takes 300 ms. The sign-out starts at 100 ms and has to wait for it, and the
    // registration of g2 starts at 150 ms, while the sign-out is waiting.
    slow.delay = 300ms;
    site->script(Route::endpoints_post, slow);
    using namespace asio::experimental::awaitable_operators;
    run([&]() -> asio::awaitable<void> {
        std::vector<account::RelayEndpoint> list{endpoint("g1")};
        // This coroutine reaches its captures through the lambda object, so the lambda needs a
        // name and must live until the coroutine ends. Calling a temporary one here would leave
        // the captures dangling after the first suspension.
        auto later = [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer wait(ex, 100ms);
            co_await wait.async_wait(asio::use_awaitable);
            auto a = app();
            co_await manager->sign_out(a);
        };
        auto latest = [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer wait(ex, 150ms);
            co_await wait.async_wait(asio::use_awaitable);
            std::vector<account::RelayEndpoint> more{endpoint("g2")};
            co_await manager->register_endpoints(std::move(more));
        };
        auto first = manager->register_endpoints(std::move(list));
        auto second = later();
        auto third = latest();
        co_await (std::move(first) && std::move(second) && std::move(third));
    }());
    auto seen = site->requests();
    // Three requests in all means that no post went out for g2.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(fake_site::FakeSite::route_of(seen[0]), Route::endpoints_post);
    EXPECT_EQ(fake_site::FakeSite::route_of(seen[1]), Route::endpoints_delete);
    // The removal must come a full reply delay after the post. 290 ms instead of 300 leaves a
    // little room for timer and clock differences.
    EXPECT_GE(seen[1].received - seen[0].received, 290ms);
    EXPECT_EQ(fake_site::FakeSite::route_of(seen[2]), Route::sign_out);
}

TEST_F(Session, SignOutWhileSignedOutSendsNothingAndStillAnnounces) {
    make();
    // No sign-in is under way, so the cancel leaves no reason behind in the status, and the two
    // calls together give a single change event.
    run(manager->sign_in_cancel(app()));
    auto status = run(manager->sign_out(app()));
    EXPECT_EQ(account::account_status_body(status), R"({"state":"signed_out","reason":null})");
    EXPECT_TRUE(site->requests().empty());
    ASSERT_EQ(changes().size(), 1u);
}

TEST_F(Session, SignOutWithoutARelayKeySendsNoRemoval) {
    seed_session();
    // make() offers no way to change the ids in this test, so the manager is built by hand from
    // the same options with an empty id list. An empty list skips the removal request entirely,
    // while the session is still revoked.
    auto o = options();
    o.client_ids = [] { return std::vector<std::string>{}; };
    auto built = account::AccountManager::create(o);
    ASSERT_TRUE(built.has_value());
    manager = *built;
    run(manager->sign_out(app()));
    EXPECT_EQ(site->count(Route::endpoints_delete), 0u);
    EXPECT_EQ(site->count(Route::sign_out), 1u);
}

// The old site still gets the removal and the revocation, and the reason names its host, so the
// user can see which server the session belonged to.
TEST_F(Session, ASiteChangeSignsOutAtTheOldSite) {
    const std::string token = seed_session();
    make();
    run(manager->sign_out_for_new_site(app()));
    EXPECT_EQ(account::account_status_body(manager->status()),
              R"({"state":"signed_out","reason":"Signed out of )" + host() + R"(: the server changed."})");
    EXPECT_FALSE(site->session_active(token));
    EXPECT_EQ(site->count(Route::endpoints_delete), 1u);
    // Signed out already: nothing.
    const auto emitted = events->emissions().size();
    run(manager->sign_out_for_new_site(app()));
    EXPECT_EQ(events->emissions().size(), emitted);
}

TEST_F(Session, StartUpChecksThenRegisters) {
    seed_session();
    make();
    account::on_startup(app());
    // on_startup returns before its work is done, so the test waits for the registration, the last
    // step, before it counts the check.
    ASSERT_TRUE(site->wait_for(Route::endpoints_post, 1));
    EXPECT_EQ(site->count(Route::get_session), 1u);
    auto seen = site->requests();
    // The check goes first, so a rotated token or a session that has ended is known before
    // anything is registered.
    EXPECT_EQ(fake_site::FakeSite::route_of(seen[0]), Route::get_session);
}

TEST_F(Session, StartUpSignedOutOnlyChecks) {
    make();
    account::on_startup(app());
    // There is no request to wait for when nothing should happen, so the test gives the background
    // work 100 ms in which a stray one would show.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(site->requests().empty());
}

} // namespace
