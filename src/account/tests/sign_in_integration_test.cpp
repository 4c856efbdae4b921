// Device-code sign-in against the fake site: the exact requests and account.json after
// an approval, the ways an attempt ends, the poll spacing, cancel and a second begin,
// a save that fails, and a site change while an attempt runs.
#include "support.hpp"

#include <core/log.hpp>
#include <relay/relay.hpp>

#include <sys/stat.h>

namespace {

using namespace account_test;
using fake_site::Route;

// Drives a whole device-code sign-in through the account manager and checks it from four sides:
// the manager's status, the requests the fake site recorded, account.json and the emitted events.
// A test builds the manager with make(), calls begin() to get a code, and a background task then
// polls the token endpoint until the site approves, refuses or the code expires. Answers queued
// with script() are used up one per request in order, before the site's ordinary ones, so they are
// queued ahead of the request they are meant for. Because polling runs beside the test, outcomes
// are awaited with wait_state(), wait_for() or eventually(), and a fixed sleep is used where
// something must not happen.
class SignIn : public AccountTest {
protected:
    // An error is recorded as a non-fatal failure and a default status returned, so the test goes
    // on. Tests that expect the begin to fail therefore call sign_in_begin themselves.
    account::AccountStatus begin() {
        auto status = run(manager->sign_in_begin(app()));
        EXPECT_TRUE(status.has_value()) << (status ? "" : status.error());
        return status ? *status : account::AccountStatus{};
    }
    bool wait_state(std::string_view state, std::chrono::milliseconds deadline = 10s) {
        return eventually([&] { return state_of() == state; }, deadline);
    }
    // Gives nothing in the other states, so comparing the result with a text also proves that the
    // account is signed out.
    std::optional<std::string> reason() const {
        auto status = manager->status();
        if (auto* s = std::get_if<account::SignedOutStatus>(&status)) return s->reason;
        return std::nullopt;
    }
};

TEST_F(SignIn, ApprovalGivesTheExactRequestsAndAccountJson) {
    make();
    auto status = begin();
    auto* signing = std::get_if<account::SigningInStatus>(&status);
    ASSERT_NE(signing, nullptr);
    EXPECT_EQ(signing->user_code, "KFQX-BAAA");
    // The link carries the code in lower case, while the status shows it in upper case.
    EXPECT_EQ(signing->verification_url, site->origin() + "/device?user_code=kfqx-baaa");
    // The lifetime is 900 seconds, counted in milliseconds from the fixed clock: 1'700'000'000'000
    // + 900'000.
    EXPECT_EQ(signing->expires_at_ms, k_now + 900'000);
    EXPECT_FALSE(manager->bearer().has_value());  // nothing while signing in
    EXPECT_FALSE(relay::SIGNED_IN.load());

    // Pending for a few polls, then approved.
    ASSERT_TRUE(site->wait_for(Route::device_token, 2));
    fake_site::User user;
    user.image = "https://img.example/ada.png";
    ASSERT_TRUE(site->approve(user));
    ASSERT_TRUE(wait_state("signed_in"));
    // The state turns to signed_in before the registration request need have arrived, so that
    // request is awaited before the recorded ones are read.
    ASSERT_TRUE(site->wait_for(Route::endpoints_post, 1));

    auto code = site->requests(Route::device_code);
    ASSERT_EQ(code.size(), 1u);
    EXPECT_EQ(code[0].body, R"({"client_id":"tarnwick-app"})");
    EXPECT_EQ(code[0].header("content-type"), "application/json");
    EXPECT_FALSE(code[0].header("authorization").has_value());
    EXPECT_EQ(code[0].header("user-agent")->rfind("Kestrafin/", 0), 0u);

    auto tokens = site->requests(Route::device_token);
    // Two polls were seen before the approval and at least one more had to fetch the token. Timing
    // decides whether there were others, so only the lower bound is fixed.
    ASSERT_GE(tokens.size(), 3u);
    for (const auto& t : tokens) {
        EXPECT_EQ(t.body, R"({"client_id":"tarnwick-app","device_code":"device-1",)"
                          R"("grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
        EXPECT_FALSE(t.header("authorization").has_value());
    }

    auto sessions = site->requests(Route::get_session);
    ASSERT_EQ(sessions.size(), 1u);
    // The token can be written out because SetUp starts a new fake site for each test, which makes
    // its names repeatable.
    const std::string token = "session-2";
    EXPECT_EQ(sessions[0].header("authorization"), "Bearer " + token);
    EXPECT_TRUE(site->session_active(token));

    // The file is compared byte for byte, so the key order, the two-space indent and the missing
    // final newline are all part of the format checked here. The check time is exact because the
    // manager reads the fixture's clock.
    const std::string expected = "{\n"
                                 "  \"token\": \"" + token + "\",\n"
                                 "  \"user\": {\n"
                                 "    \"id\": \"user-1\",\n"
                                 "    \"name\": \"Ada Lovelace\",\n"
                                 "    \"email\": \"ada@example.com\",\n"
                                 "    \"email_verified\": true,\n"
                                 "    \"image\": \"https://img.example/ada.png\"\n"
                                 "  },\n"
                                 "  \"checked_at_ms\": " + std::to_string(k_now) + ",\n"
                                 "  \"site_origin\": \"" + site->origin() + "\"\n"
                                 "}";
    EXPECT_EQ(test_support::TempDir::read(dir / "account.json"), expected);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "account.json").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly read and write for the owner; the file holds the token in the clear.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(relay::SIGNED_IN.load());
    EXPECT_EQ(manager->bearer(), (account::BearerCredentials{token, site->origin(), "user-1"}));

    // The registration that follows: this client's endpoint, with the new session's token.
    auto posts = site->requests(Route::endpoints_post);
    ASSERT_EQ(posts.size(), 1u);
    // The raw string needs its own delimiter because the label ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    EXPECT_EQ(posts[0].body, R"j({"endpoints":[{"id":")j" + k_app_id + R"j(","kind":"app","label":"Kestrafin app (linux)"}]})j");
    EXPECT_EQ(posts[0].header("authorization"), "Bearer " + token);

    // The page saw signing in, then signed in; neither carries the token.
    auto seen = changes();
    // Exactly two, although several polls ran in between: a pending answer announces nothing.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["state"], "signing_in");
    EXPECT_EQ(seen[1]["state"], "signed_in");
    EXPECT_EQ(seen[1]["user"]["image"], "https://img.example/ada.png");
    // Looks through the whole text of each recorded event, not just the account-changed ones that
    // changes() picks out.
    for (const auto& e : events->emissions()) EXPECT_EQ(e.text.find(token), std::string::npos);
}

TEST_F(SignIn, ABeginWhileSignedInChangesNothing) {
    // The session has to be on disk before make(), so that the manager starts out signed in.
    seed_session();
    make();
    auto status = begin();
    EXPECT_TRUE(std::holds_alternative<account::SignedInStatus>(status));
    // The begin hands back the present status as a success, without asking the site for a code.
    EXPECT_EQ(site->count(Route::device_code), 0u);
    EXPECT_TRUE(changes().empty());
}

// One row of the table of endings. The reason is a function of the host because the table is built
// before any fake site runs, and the port in the host text is known only after SetUp.
struct EndCase {
    const char* name;
    std::function<void(fake_site::FakeSite&)> script;
    std::function<std::string(const std::string& host)> reason;
};
// GoogleTest finds this by argument lookup and prints the row's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SignInEnds : public SignIn, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SignInEnds, WithItsReason) {
    make();
    // Queued before begin(), since the first poll follows within milliseconds and would otherwise
    // get the ordinary pending answer.
    GetParam().script(*site);
    begin();
    ASSERT_TRUE(wait_state("signed_out"));
    EXPECT_EQ(reason(), GetParam().reason(host()));
    EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
    // The state is installed first, then announced.
    EXPECT_TRUE(eventually([&] {
        auto seen = changes();
        return !seen.empty() && seen.back()["state"] == "signed_out";
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignInEnds,
    ::testing::Values(
        EndCase{"HtmlBadGateway",
                [](fake_site::FakeSite& s) {
                    // A gateway's HTML page instead of JSON ends the attempt at once. The reason
                    // gives the status code and none of the page's text.
                    auto html = fake_http::Response::text("<html><body>Bad gateway</body></html>", 502);
                    html.headers = {{"Content-Type", "text/html"}};
                    s.script(Route::device_token, html);
                },
                [](const std::string& h) { return h + " ended the sign-in (the token endpoint answered HTTP 502)."; }},
        EndCase{"Denied",
                [](fake_site::FakeSite& s) { s.script(Route::device_token, fake_http::Response::json(R"({"error":"access_denied"})", 400)); },
                [](const std::string&) { return "The sign-in was denied in the browser."; }},
        EndCase{"ExpiredToken",
                [](fake_site::FakeSite& s) { s.script(Route::device_token, fake_http::Response::json(R"({"error":"expired_token"})", 400)); },
                [](const std::string&) { return "The code expired before it was confirmed."; }},
        EndCase{"OtherError",
                [](fake_site::FakeSite& s) {
                    // With a description the reason reads "code: description", here
                    // "invalid_client: gone".
                    s.script(Route::device_token,
                             fake_http::Response::json(R"({"error":"invalid_client","error_description":"gone"})", 401));
                },
                [](const std::string& h) { return h + " ended the sign-in (the token endpoint said invalid_client: gone)."; }},
        EndCase{"SessionNotRecognised",
                [](fake_site::FakeSite& s) {
                    // The fake never issued this token, so its ordinary session answer is enough
                    // to show an unrecognised session and get_session needs no script.
                    s.script(Route::device_token, fake_http::Response::json(R"({"access_token":"orphan"})"));
                },
                [](const std::string& h) { return h + " issued a session it then did not recognise."; }},
        EndCase{"SessionCheckFails",
                [](fake_site::FakeSite& s) {
                    s.script(Route::device_token, fake_http::Response::json(R"({"access_token":"orphan"})"));
                    // Here the check itself fails, which must read differently from a site that
                    // answers but does not know the session.
                    s.script(Route::get_session, fake_http::Response::json("{}", 503));
                },
                [](const std::string& h) {
                    return "Approved, but the account could not be loaded. " + h + " answered 503 Service Unavailable";
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed session check revokes the fresh token, and waits for that, before it ends.
TEST_F(SignIn, AFailedCheckRevokesTheNewSessionFirst) {
    make();
    site->script(Route::device_token, fake_http::Response::json(R"({"access_token":"fresh"})"));
    // Valid JSON, but an array where an object is expected. The reason is worded like a broken
    // connection.
    site->script(Route::get_session, fake_http::Response::json("[1]"));
    begin();
    ASSERT_TRUE(wait_state("signed_out"));
    EXPECT_EQ(reason(), "Approved, but the account could not be loaded. Couldn't reach " + host() + ": the connection failed");
    // Read without waiting, on purpose: the revocation must already be recorded when signed_out
    // becomes visible, and a wait here would hide a wrong order.
    auto revoked = site->requests(Route::sign_out);
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].header("authorization"), "Bearer fresh");
    EXPECT_EQ(revoked[0].body, "{}");
}

TEST_F(SignIn, ExpiresInZeroSendsNoTokenRequest) {
    // Interval 0, lifetime 0 and no link with the code filled in, which is why verification_url
    // below is the bare device page.
    site->set_device(fake_site::DeviceSettings{0, 0, false});
    make();
    auto status = begin();
    auto* signing = std::get_if<account::SigningInStatus>(&status);
    ASSERT_NE(signing, nullptr);
    // The returned status still says signing in, with an expiry equal to the current time; the end
    // comes from the background task.
    EXPECT_EQ(signing->expires_at_ms, k_now);
    EXPECT_EQ(signing->verification_url, site->origin() + "/device");
    ASSERT_TRUE(wait_state("signed_out"));
    EXPECT_EQ(reason(), "The code expired before it was confirmed.");
    // The expiry is checked before the first poll, so a code that is dead on arrival costs no
    // request.
    EXPECT_EQ(site->count(Route::device_token), 0u);
}

TEST_F(SignIn, AHugeExpiryDoesNotWrapAround) {
    // The lifetime is 2^64 - 1 seconds. Turned into milliseconds in wrapping 64-bit arithmetic it
    // would become -1000, and the expiry k_now - 1000, already past. The result must stop at the
    // largest signed value instead.
    site->set_device(fake_site::DeviceSettings{1, 18446744073709551615ull, true});
    make();
    auto status = begin();
    auto* signing = std::get_if<account::SigningInStatus>(&status);
    ASSERT_NE(signing, nullptr);
    EXPECT_EQ(signing->expires_at_ms, std::numeric_limits<std::int64_t>::max());
}

// Each "slow_down" adds its step to every later wait; the first request comes one
// interval after the begin.
TEST_F(SignIn, SlowDownSpacesTheLaterPolls) {
    site->set_device(fake_site::DeviceSettings{2, 900, true});  // 2 × 20 ms
    make();
    // Only the first poll gets this answer; the later ones get the site's ordinary pending reply.
    site->script(Route::device_token, fake_http::Response::json(R"({"error":"slow_down"})", 400));
    // Taken before begin(), so the time spent on the code request can only lengthen the first gap.
    // The checks below are lower bounds, which a slow machine cannot break.
    auto started = std::chrono::steady_clock::now();
    begin();
    ASSERT_TRUE(site->wait_for(Route::device_token, 3));
    auto t = site->requests(Route::device_token);
    EXPECT_GE(t[0].received - started, 40ms);
    EXPECT_GE(t[1].received - t[0].received, 290ms);  // 40 + 250
    // The second poll was answered normally, yet the gap stays at 290 ms: the added step is kept
    // and not reset by a pending answer.
    EXPECT_GE(t[2].received - t[1].received, 290ms);
}

TEST_F(SignIn, FailedPollsAreRetriedWithAWarning) {
    make();
    // Opened before begin() so that the first warning cannot be missed.
    core::log::Capture capture;
    site->script(Route::device_token, fake_http::Response::cut_short(R"({"error":"authorization_pending"})"));
    // A well-formed success without an access_token. Like the cut-off answer before it, this is
    // retried, whereas an error code such as access_denied ends the attempt.
    site->script(Route::device_token, fake_http::Response::json(R"({"token_type":"bearer"})"));
    begin();
    // The third request shows that both scripted answers have been used up before the approval.
    ASSERT_TRUE(site->wait_for(Route::device_token, 3));
    ASSERT_TRUE(site->approve());
    ASSERT_TRUE(wait_state("signed_in"));
    auto warned = capture.find("account: poll failed, will retry");
    // Two failures, two warnings: ordinary pending answers are not logged under this message.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].field("err"), "Couldn't reach " + host() + ": the connection failed");
    EXPECT_EQ(warned[1].field("err"), host() + ": the token endpoint answered without a token");
}

TEST_F(SignIn, CancelThenApproveSendsNoMoreRequests) {
    make();
    begin();
    ASSERT_TRUE(site->wait_for(Route::device_token, 1));
    auto cancelled = run(manager->sign_in_cancel(app()));
    EXPECT_EQ(account::account_status_body(cancelled), R"({"state":"signed_out","reason":"Sign-in cancelled."})");
    // Counted after the cancel has returned, so any later poll would raise the number.
    const auto polls = site->count(Route::device_token);
    // The site still accepts the approval, since a cancel is local to the client; a task still
    // polling would now pick up a token.
    ASSERT_TRUE(site->approve());
    std::this_thread::sleep_for(200ms);  // ten intervals
    EXPECT_EQ(site->count(Route::device_token), polls);
    EXPECT_EQ(reason(), "Sign-in cancelled.");
    EXPECT_EQ(changes().back()["reason"], "Sign-in cancelled.");

    // Cancel while signed out: unchanged, nothing emitted.
    const auto emitted = events->emissions().size();
    auto again = run(manager->sign_in_cancel(app()));
    EXPECT_EQ(account::account_status_body(again), R"({"state":"signed_out","reason":"Sign-in cancelled."})");
    EXPECT_EQ(events->emissions().size(), emitted);
}

TEST_F(SignIn, ASecondBeginReplacesTheFirstAttempt) {
    make();
    begin();
    ASSERT_TRUE(site->wait_for(Route::device_token, 1));
    auto second = begin();
    // Marks the switch. Polls in the next 200 ms are ignored, and the 400 ms sleep leaves about
    // 200 ms, or ten intervals, of polls to judge.
    const auto after = std::chrono::steady_clock::now();
    auto* signing = std::get_if<account::SigningInStatus>(&second);
    ASSERT_NE(signing, nullptr);
    EXPECT_EQ(signing->user_code, "KFQX-CAAA");
    std::this_thread::sleep_for(400ms);
    // A request of the first attempt may still have been on its way at the switch.
    std::size_t later = 0;
    for (const auto& t : site->requests(Route::device_token)) {
        if (t.received < after + 200ms) continue;
        ++later;
        EXPECT_NE(t.body.find("\"device-2\""), std::string::npos) << t.body;
    }
    // Without this the loop would also pass if polling had stopped altogether.
    EXPECT_GT(later, 0u);
    // Approving the first code changes nothing: its task has stopped.
    ASSERT_TRUE(site->approve({}, "kfqx-baaa"));
    // Several poll intervals, enough for a first task that was still alive to fetch its token and
    // sign in.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(state_of(), "signing_in");
    ASSERT_TRUE(site->approve({}, signing->user_code));
    ASSERT_TRUE(wait_state("signed_in"));
}

// A failed second begin leaves the pending attempt polling; it still completes.
TEST_F(SignIn, APendingAttemptSurvivesAFailedSecondBegin) {
    make();
    begin();
    // One failure for the next code request only; the attempt already running keeps its own device
    // code and does not use this route again.
    site->script(Route::device_code, fake_http::Response::text("down", 500));
    auto failed = run(manager->sign_in_begin(app()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), host() + " refused the sign-in request (the device endpoint answered HTTP 500)");
    // The new attempt replaces the old one only once the site has issued a code, so an error
    // leaves the status as it was.
    EXPECT_EQ(state_of(), "signing_in");
    ASSERT_TRUE(site->approve());
    ASSERT_TRUE(wait_state("signed_in"));
}

TEST_F(SignIn, CodeRequestFailuresAreTheCommandsError) {
    make();
    // Each queued answer serves exactly one of the three begins below, so the order of the pairs
    // matters.
    site->script(Route::device_code, fake_http::Response::json(R"({"error":"invalid_client"})", 400));
    auto refused = run(manager->sign_in_begin(app()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), host() + " refused the sign-in request (the device endpoint said invalid_client)");

    site->script(Route::device_code, fake_http::Response::cut_short(R"({"device_code":"x"})"));
    auto unreachable = run(manager->sign_in_begin(app()));
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error(), "Couldn't reach " + host() + ": the connection failed");

    // 1'048'577 spaces, one byte more than 1 MiB. The caller gets the same text as for an answer
    // that breaks off.
    auto huge = fake_http::Response::json(std::string((1u << 20) + 1, ' '));
    site->script(Route::device_code, huge);
    auto unreadable = run(manager->sign_in_begin(app()));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), "Couldn't reach " + host() + ": the connection failed");
    EXPECT_EQ(state_of(), "signed_out");
    // The failures went back to the caller as errors; they change no state, so no event goes out.
    EXPECT_TRUE(changes().empty());
}

// account.json is a directory: the sign-in ends signed out with the error, and the new
// session is revoked at the site.
TEST_F(SignIn, ASaveThatFailsEndsSignedOutAndRevokes) {
    // The child keeps the directory from being empty, so a plain remove cannot clear the way for
    // the file and the save has to fail.
    std::filesystem::create_directories(dir / "account.json" / "x");
    make();
    core::log::Capture capture;
    begin();
    ASSERT_TRUE(site->approve());
    ASSERT_TRUE(wait_state("signed_out"));
    auto r = reason();
    ASSERT_TRUE(r.has_value());
    // Only the beginning is compared, because the rest is the error text of the failed write.
    EXPECT_EQ(r->rfind("Signed in, but the session could not be saved on this device: ", 0), 0u) << *r;
    // Awaited here, unlike after a failed session check: on this path signed_out may be visible
    // before the revocation reaches the site.
    ASSERT_TRUE(site->wait_for(Route::sign_out, 1));
    auto revoked = site->requests(Route::sign_out);
    EXPECT_EQ(revoked[0].header("authorization"), "Bearer session-2");
    EXPECT_TRUE(eventually([&] { return !site->session_active("session-2"); }));
    EXPECT_EQ(capture.find("could not write account.json").size(), 1u);
    EXPECT_EQ(capture.find("account: sign-in failed to persist").size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "account.json" / "x"));
    // The registration follows a saved session only; an endpoint must not be registered with a
    // token that is being revoked.
    EXPECT_EQ(site->count(Route::endpoints_post), 0u);
}

// The fault this mends: a device code or token reaching a site that did not issue it. The
// attempt keeps to the site of its code request; B, configured meanwhile, sees nothing.
TEST_F(SignIn, AnAttemptKeepsToTheSiteThatIssuedItsCode) {
    auto other = fake_site::FakeSite::start();
    make();
    begin();
    ASSERT_TRUE(site->wait_for(Route::device_token, 1));
    // Changes the configuration alone, without telling the manager, so the running attempt has to
    // notice the new site by itself when it finishes.
    point_site_at(other->origin());
    ASSERT_TRUE(site->approve());
    ASSERT_TRUE(wait_state("signed_out"));
    EXPECT_EQ(reason(), "Signed out of " + host() + ": the server changed.");
    ASSERT_TRUE(site->wait_for(Route::sign_out, 1));
    EXPECT_EQ(site->requests(Route::sign_out)[0].header("authorization"), "Bearer session-2");
    // The session check also went to the first site. All of the attempt's requests, the revocation
    // included, stay with the issuer of the code.
    EXPECT_EQ(site->requests(Route::get_session)[0].header("authorization"), "Bearer session-2");
    EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(other->requests().empty());
    // Stricter than the empty request list: not even a connection was opened to the second site.
    EXPECT_EQ(other->connection_count(), 0u);
}

TEST_F(SignIn, ASiteChangeCancelsAPendingAttemptWithoutARequest) {
    auto other = fake_site::FakeSite::start();
    make();
    begin();
    ASSERT_TRUE(site->wait_for(Route::device_token, 1));
    // Called while the first site is still configured, so the reason can name the host being left.
    run(manager->sign_out_for_new_site(app()));
    point_site_at(other->origin());
    EXPECT_EQ(reason(), "Signed out of " + host() + ": the server changed.");
    const auto polls = site->count(Route::device_token);
    ASSERT_TRUE(site->approve());
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(site->count(Route::device_token), polls);
    // No token had been fetched yet, so there is no session to revoke.
    EXPECT_EQ(site->count(Route::sign_out), 0u);
    EXPECT_TRUE(other->requests().empty());
}

// Fails in forget_cache, a step that both the cancel and the sign-out go through; the other
// methods do nothing so that the failure has a single source.
class ThrowingMachines final : public account::Machines {
public:
    void forget_cache() override { throw std::runtime_error("machine cache broke"); }
    void emit_empty(const account::App&) override {}
    void spawn_auto_link_all(const account::App&) override {}
    std::vector<std::string> host_ids() override { return {}; }
};

// A blocking step that throws ends its waiter with that step's own text.
TEST_F(SignIn, AThrowingBlockingStepEndsItsWaiterWithItsText) {
    // Must be set before make(), which passes it on through options().
    machines = std::make_shared<ThrowingMachines>();
    make();
    begin();
    try {
        run(manager->sign_in_cancel(app()));
        ADD_FAILURE() << "the cancellation did not fail";
    } catch (const std::exception& e) {
        // The text belongs to the step that failed and not to the exception thrown inside it;
        // "machine cache broke" does not reach the caller.
        EXPECT_STREQ(e.what(), "account cancellation task panicked");
    }
    try {
        run(manager->sign_out(app()));
        ADD_FAILURE() << "the sign-out did not fail";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "account sign-out task panicked");
    }
    // The locks opened again for the next holder.
    EXPECT_EQ(state_of(), "signed_out");
}

} // namespace
