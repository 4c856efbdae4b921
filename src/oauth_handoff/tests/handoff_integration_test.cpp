// The hand-off commands against the fake site with the real AccountManager: the state
// check before anything else, the session's own origin, the site's statuses and take
// bodies, requests that do not complete, and two takes racing for one outcome.
#include "oauth_handoff/commands.hpp"
#include "oauth_handoff/oauth_handoff.hpp"

#include "../../account/tests/support.hpp"

#include <core/log.hpp>

#include <algorithm>

namespace {

using namespace account_test;
using fake_http::Response;
using fake_site::Route;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// Includes "-" and "_", so the two characters that are neither letters nor digits pass through
// every test that uses the default state.
const std::string k_state = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";  // 43 bytes

// Drives the command functions through call_async, so argument reading, rejection texts and reply
// bodies are tested along with the requests. A test has to call make() or sign_in() before it
// expects anything other than an argument or state refusal.
class Handoff : public AccountTest {
protected:
    kestrafin::Reply register_(const std::string& state = k_state) {
        return call_async("oauth_handoff_register", oauth_handoff::oauth_handoff_register_command, {{"state", state}});
    }
    kestrafin::Reply take(const std::string& state = k_state) {
        return call_async("oauth_handoff_take", oauth_handoff::oauth_handoff_take_command, {{"state", state}});
    }

    // Signed in to the fake with a live session; its token.
    std::string sign_in() {
        // The session is seeded before make(), so the manager comes up already signed in.
        std::string token = seed_session();
        make();
        return token;
    }

    // The provider's redirect of the user's browser to the site.
    void redirect(const std::string& query) {
        gw_http::Request request;
        // The query is added as it stands, so callers percent-encode it themselves. The 200
        // expected below also makes sure the outcome has been accepted before the test goes on.
        request.url = site->origin() + "/oauth/cb?" + query;
        EXPECT_EQ(run(status_of(manager->http(), std::move(request))), 200);
    }
    static asio::awaitable<int> status_of(const gw_http::Client& client, gw_http::Request request) {
        auto response = co_await client.send(std::move(request));
        co_return response ? response->status() : -1;
    }

    // Counts the two hand-off routes only, so requests that signing in makes to the same fake do
    // not disturb the sum.
    std::size_t handoff_requests() const { return site->count(Route::oauth_handoff) + site->count(Route::oauth_take); }
};

// A command that returns a string replies with a JSON string, so the expected URL has to be quoted
// and escaped in the same way.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// Every value that is not 43 bytes of letters, digits, "-" and "_".
std::vector<std::string> bad_states() {
    // Lengths 0, 42 and 44 come first. The two-byte "\xc3\xa9" then tells bytes from characters:
    // after 42 letters it makes 44 bytes but 43 characters, and after 41 letters it makes exactly
    // 43 bytes, so only the byte check can refuse it.
    std::vector<std::string> out = {"", k_state.substr(0, 42), k_state + "a", std::string(42, 'a') + "\xc3\xa9",
                                    std::string(41, 'a') + "\xc3\xa9"};
    for (int c = 0; c < 128; ++c) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Each of these is 43 bytes long with one wrong byte at the very end, so a check that
        // stops early would miss it. For c = 0 the NUL is appended as a real byte and still counts
        // towards the length.
        if (!allowed) out.push_back(std::string(42, 'a') + static_cast<char>(c));
    }
    return out;
}

TEST(HandoffState, AcceptsExactlyFortyThreeBase64UrlBytes) {
    EXPECT_TRUE(oauth_handoff::is_state(k_state));
    // Nothing beyond length and alphabet is required: 43 dashes are a valid state.
    EXPECT_TRUE(oauth_handoff::is_state(std::string(43, '-')));
    for (const auto& bad : bad_states()) EXPECT_FALSE(oauth_handoff::is_state(bad)) << ::testing::PrintToString(bad);
}

TEST_F(Handoff, EveryCommandIsRegistered) {
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(oauth_handoff::register_commands(registry).has_value());
    // Looks for a body under each id, since a successful return alone would not show which
    // commands were added.
    EXPECT_TRUE(registry.has_body(kestrafin::CommandId::oauth_handoff_register));
    EXPECT_TRUE(registry.has_body(kestrafin::CommandId::oauth_handoff_take));
}

// The state is checked first: before the manager is looked up (here none is managed),
// signed in or out, and nothing is sent.
TEST_F(Handoff, ABadStateIsRefusedBeforeTheAccountIsLookedAt) {
    // make() has not run, so a lookup of "account" would fail with a different text. Getting the
    // state text shows that the order in inputs() holds.
    for (const auto& bad : bad_states()) {
        EXPECT_EQ(rejection_text(register_(bad)), "not a sign-in state");
        EXPECT_EQ(rejection_text(take(bad)), "not a sign-in state");
    }
    make();  // signed out
    EXPECT_EQ(rejection_text(register_("a")), "not a sign-in state");
    // Repeats the whole list with usable credentials, the one situation in which a bad state could
    // really be sent.
    manager->replace_inner(account::SignedIn{site->add_session(), site->origin(), {}, k_now, std::nullopt});
    for (const auto& bad : bad_states()) {
        EXPECT_EQ(rejection_text(register_(bad)), "not a sign-in state");
        EXPECT_EQ(rejection_text(take(bad)), "not a sign-in state");
    }
    // Covers all three rounds: no manager, signed out and signed in.
    EXPECT_TRUE(site->requests().empty());
}

TEST_F(Handoff, AStateThatIsNoStringIsTheDispatchersArgumentError) {
    make();
    // The two ways the argument can fail: the key is absent, or it holds a number. Both texts come
    // from call.arg and are passed on unchanged, so is_state never sees a value.
    EXPECT_EQ(rejection_text(call_async("oauth_handoff_take", oauth_handoff::oauth_handoff_take_command, nlohmann::json::object())),
              "invalid args `state` for command `oauth_handoff_take`: command oauth_handoff_take missing required key state");
    EXPECT_EQ(rejection_text(call_async("oauth_handoff_register", oauth_handoff::oauth_handoff_register_command, {{"state", 5}})),
              "invalid args `state` for command `oauth_handoff_register`: invalid type: integer `5`, expected a string");
}

TEST_F(Handoff, WithoutASessionAGoodStateAsksToSignIn) {
    make();
    EXPECT_EQ(rejection_text(register_()), "Sign in to Kestrafin to connect from here.");
    EXPECT_EQ(rejection_text(take()), "Sign in to Kestrafin to connect from here.");
    // Signing in (a device code shown) has no credentials yet.
    auto begun = run(manager->sign_in_begin(app()));
    ASSERT_TRUE(begun.has_value());
    // Makes sure the manager really is halfway through signing in; otherwise the two checks below
    // would only repeat the signed-out case.
    ASSERT_EQ(state_of(), "signing_in");
    EXPECT_EQ(rejection_text(register_()), "Sign in to Kestrafin to connect from here.");
    EXPECT_EQ(rejection_text(take()), "Sign in to Kestrafin to connect from here.");
    // The total number of requests would not do here, because beginning a sign-in may talk to the
    // site as well.
    EXPECT_EQ(handoff_requests(), 0u);
}

// The session's origin counts, not the configured one, with its trailing slashes gone.
TEST_F(Handoff, TheSessionsOriginWithoutTrailingSlashes) {
    make();
    const std::string token = site->add_session();
    // The configured site is pointed away from the fake, so a request built from the configuration
    // would not arrive there and the counts below would be wrong.
    point_site_at("https://configured.example");
    // Three slashes, so that removing just one would still show in the redirect URL and in the
    // request targets.
    manager->replace_inner(account::SignedIn{token, site->origin() + "///", {}, k_now, std::nullopt});

    EXPECT_EQ(json_body(register_()), json_string(site->origin() + "/oauth/cb"));
    EXPECT_EQ(json_body(take()), R"({"state":"pending"})");

    auto sent = site->requests();
    // The requests are compared by position, which works because register_() finished before
    // take() began.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/api/oauth/handoff");
    EXPECT_EQ(sent[1].target, "/api/oauth/handoff/take");
    for (const auto& request : sent) {
        EXPECT_EQ(request.method, "POST");
        // The whole body is compared, so an extra member would be noticed as well as a wrong
        // state.
        EXPECT_EQ(request.body, R"({"state":")" + k_state + R"("})");
        EXPECT_EQ(request.header("authorization"), "Bearer " + token);
        EXPECT_EQ(request.header("content-type"), "application/json");
    }
}

// One row of the status tables: the site's scripted answer and what the page must get for it. Rows
// are refusals unless they say otherwise, so successful ones pass false at the end.
struct StatusCase {
    const char* name;
    Response response;
    std::string reply;  // the JSON body, or the rejection text when `refused`
    bool refused = true;
};
// GoogleTest finds this function by its name and signature and prints the case name in place of
// the raw contents of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class RegisterStatus : public Handoff, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RegisterStatus, Answers) {
    const std::string token = sign_in();
    // Scripted after sign_in() and for this route alone, so the session itself is an ordinary one.
    site->script(Route::oauth_handoff, GetParam().response);
    auto reply = register_();
    if (GetParam().refused) {
        EXPECT_EQ(rejection_text(reply), GetParam().reply);
    } else {
        // The row's reply is left unused on success, because the URL depends on the fake's origin
        // and the table is built before that fake exists.
        EXPECT_EQ(json_body(reply), json_string(site->origin() + "/oauth/cb"));
    }
    // Whatever the answer, the session stays as it was and is not checked again.
    EXPECT_EQ(state_of(), "signed_in");
    EXPECT_EQ(manager->bearer()->token, token);
    // A 401 in particular must not make the program look the session up again or drop it; it only
    // changes the text the page gets.
    EXPECT_EQ(site->count(Route::get_session), 0u);
}

// Only 200 and 204 succeed, so 201 is refused although it is also a 2xx status. "OkCutShort"
// passes because the body is never read: a transfer that breaks off after the status line and
// headers does not matter to a registration.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterStatus,
    ::testing::Values(StatusCase{"Ok", Response::json("this is not read", 200), "", false},
                      StatusCase{"NoContent", Response::json("", 204), "", false},
                      StatusCase{"OkCutShort", Response::cut_short(std::string(4096, 'x')), "", false},
                      StatusCase{"Created", Response::json("{}", 201), "Kestrafin's site answered 201"},
                      StatusCase{"Unauthorized", Response::json(R"({"error":"unauthorized"})", 401),
                                 "Sign in to Kestrafin again to connect from here."},
                      StatusCase{"TooMany", Response::json("", 429), "Too many sign-ins in progress; try again shortly."},
                      StatusCase{"NotFound", Response::json("", 404), "Kestrafin's site answered 404"},
                      StatusCase{"Gone", Response::json("", 410), "Kestrafin's site answered 410"},
                      StatusCase{"ServerError", Response::text("oops", 500), "Kestrafin's site answered 500"}),
    [](const auto& info) { return std::string(info.param.name); });

class TakeStatus : public Handoff, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(TakeStatus, Answers) {
    const std::string token = sign_in();
    site->script(Route::oauth_take, GetParam().response);
    auto reply = take();
    if (GetParam().refused) {
        EXPECT_EQ(rejection_text(reply), GetParam().reply);
    } else {
        // The JSON text is compared as a string, so the order of the keys counts too: "state"
        // first, then "error" before "error_description".
        EXPECT_EQ(json_body(reply), GetParam().reply);
    }
    EXPECT_EQ(state_of(), "signed_in");
    EXPECT_EQ(manager->bearer()->token, token);
    EXPECT_EQ(site->count(Route::get_session), 0u);
}

// Shared by the rows whose 200 body holds neither a usable code nor a usable error: the word
// "error" fills in for the missing text and the description is null.
const std::string k_no_code = R"({"state":"error","error":"error","error_description":null})";
// A body just over the cap that would otherwise hold a code.
const std::string k_over_cap = R"({"code":"c","pad":")" + std::string(account::body_cap, 'x') + R"("})";

// The rows follow the switch in take. With 202 the body has no say, even when it holds a code or
// is over the cap. With 200 the body decides. The refusals include a 404 and a 500 that carry a
// code, which must not leak through, and 401 and 429, which are reported by number here although
// registering has wording for them.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeStatus,
    ::testing::Values(
        StatusCase{"PendingEmpty", Response::json("", 202), R"({"state":"pending"})", false},
        StatusCase{"PendingWithAnError", Response::json(R"({"error":"access_denied"})", 202), R"({"state":"pending"})", false},
        StatusCase{"PendingWithACode", Response::json(R"({"code":"c"})", 202), R"({"state":"pending"})", false},
        StatusCase{"PendingNotJson", Response::text("<html>", 202), R"({"state":"pending"})", false},
        StatusCase{"PendingOverTheCap", Response::json(k_over_cap, 202), R"({"state":"pending"})", false},
        StatusCase{"CodeWinsOverError", Response::json(R"({"code":"abc","error":"e","errorDescription":"d"})", 200),
                   R"({"state":"code","code":"abc"})", false},
        StatusCase{"EmptyCode", Response::json(R"({"code":""})", 200), R"({"state":"code","code":""})", false},
        StatusCase{"NumericCodeIsAnError", Response::json(R"({"code":5,"error":"denied","errorDescription":"no"})", 200),
                   R"({"state":"error","error":"denied","error_description":"no"})", false},
        StatusCase{"ErrorWithoutDescription", Response::json(R"({"error":"denied","other":1})", 200),
                   R"({"state":"error","error":"denied","error_description":null})", false},
        StatusCase{"EmptyErrorStaysEmpty", Response::json(R"({"error":"","errorDescription":""})", 200),
                   R"({"state":"error","error":"","error_description":""})", false},
        StatusCase{"MembersOfOtherTypes", Response::json(R"({"error":7,"errorDescription":null})", 200), k_no_code, false},
        StatusCase{"EmptyObject", Response::json("{}", 200), k_no_code, false},
        StatusCase{"Array", Response::json(R"([{"code":"c"}])", 200), k_no_code, false},
        StatusCase{"NotJson", Response::text("code=abc", 200), k_no_code, false},
        StatusCase{"EmptyBody", Response::json("", 200), k_no_code, false},
        StatusCase{"OverTheCap", Response::json(k_over_cap, 200), k_no_code, false},
        StatusCase{"OverTheCapUnannounced", [] {
                       // Chunked framing sends no length ahead, so the cap can only be noticed
                       // while reading. The row above announces its size, and both have to end in
                       // the same reply.
                       auto r = Response::json(k_over_cap, 200);
                       r.framing = fake_http::Framing::chunked;
                       return r;
                   }(), k_no_code, false},
        StatusCase{"Expired", Response::json(R"({"code":"c"})", 404), "That sign-in expired or was already used. Start again."},
        StatusCase{"Unauthorized", Response::json("", 401), "Kestrafin's site answered 401"},
        StatusCase{"TooMany", Response::json("", 429), "Kestrafin's site answered 429"},
        StatusCase{"NoContent", Response::json("", 204), "Kestrafin's site answered 204"},
        StatusCase{"Gone", Response::json("", 410), "Kestrafin's site answered 410"},
        StatusCase{"ServerError", Response::json(R"({"code":"c"})", 500), "Kestrafin's site answered 500"}),
    [](const auto& info) { return std::string(info.param.name); });

// The body of a take is read whole: one cut off by the transport is a request that did
// not complete.
TEST_F(Handoff, ATakeWhoseBodyBreaksOffCouldNotReachTheSite) {
    sign_in();
    // The status is 200 and the text would be a valid code, yet the take fails. A body that is too
    // large becomes an error outcome, whereas one that breaks off is a failed request.
    site->script(Route::oauth_take, Response::cut_short(R"({"code":"abc"})"));
    EXPECT_EQ(rejection_text(take()), "Couldn't reach " + host() + ": the connection failed");
}

// `arrange` prepares the running fake for the case; an empty one means that the address of the
// stopped site is used instead. `reason` is the end of the expected text.
struct Unreachable {
    const char* name;
    std::function<void(fake_site::FakeSite&)> arrange;
    std::string reason;
};

// A site that is gone, never answers or closes without a reply: the account's wording,
// and the session untouched.
TEST_F(Handoff, ASiteThatCannotBeReached) {
    // Shortened before sign_in() builds the manager, so the site that never answers costs about
    // 300 ms for each of the two calls.
    timing.client_limit = 300ms;
    const std::string token = sign_in();
    auto gone = fake_site::FakeSite::start();
    // The origin has to be copied before reset() destroys the fake. After that its port has no
    // listener, which gives a refused connection without a made-up address.
    const std::string gone_origin = gone->origin();
    gone.reset();
    const std::vector<Unreachable> cases = {
        {"gone", nullptr, "could not connect"},
        {"never", [](fake_site::FakeSite& s) {
             s.script_always(Route::oauth_handoff, Response::never_answered());
             s.script_always(Route::oauth_take, Response::never_answered());
         }, "timed out"},
        {"closed", [](fake_site::FakeSite& s) {
             s.script_always(Route::oauth_handoff, Response::closed_unanswered());
             s.script_always(Route::oauth_take, Response::closed_unanswered());
         }, "the connection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string origin = site->origin();
        std::string host_text = host();
        // Tests the std::function for being empty, which is how the nullptr in the first row
        // arrives here.
        if (!c.arrange) {
            origin = gone_origin;
            // Takes the port from after the last colon: an origin ending in ":8080" gives
            // "localhost:8080". host() cannot be used because it speaks of the fake that is still
            // running.
            host_text = "localhost:" + gone_origin.substr(gone_origin.rfind(':') + 1);
        } else {
            // The "closed" row replaces the scripts that the "never" row left on the same fake,
            // since both rows set the same two routes.
            c.arrange(*site);
        }
        // Set anew for each case because the first one points the session at the stopped site and
        // the others need the running one. The token stays the same.
        manager->replace_inner(account::SignedIn{token, origin, {}, k_now, std::nullopt});
        // Taken after the session was replaced, so the comparison below sees only what the two
        // failed calls might have changed.
        const auto before = manager->status();
        EXPECT_EQ(rejection_text(register_()), "Couldn't reach " + host_text + ": " + c.reason);
        EXPECT_EQ(rejection_text(take()), "Couldn't reach " + host_text + ": " + c.reason);
        EXPECT_EQ(manager->status(), before);
    }
    EXPECT_EQ(site->count(Route::get_session), 0u);
}

// The fake as a site keeps hand-offs: registered, pending, the provider's redirect, one
// take of the outcome, then gone. Nothing of it is logged and the token is in no reply.
TEST_F(Handoff, ARegisteredStateIsTakenOnceAfterTheRedirect) {
    // Created before sign_in(), so the records of the whole flow are captured, including those of
    // the manager starting up.
    core::log::Capture capture;
    const std::string token = sign_in();
    // A second valid state, registered beside the first to show that outcomes are kept apart and
    // that both get the same redirect URL.
    const std::string other = std::string(43, 'Z');

    auto url = json_body(register_());
    ASSERT_EQ(url, json_string(site->origin() + "/oauth/cb"));
    EXPECT_EQ(json_body(register_(other)), url);
    // The expected order is that of the bytes and not of registration: "Z" sorts before "a", so
    // the state registered second stands first.
    EXPECT_EQ(site->handoff_states(), (std::vector<std::string>{other, k_state}));
    EXPECT_EQ(json_body(take()), R"({"state":"pending"})");

    // Form encoding on purpose: "%2F" is a slash and "+" a space, so the code must come back as
    // "c/1 2" below.
    redirect("state=" + k_state + "&code=c%2F1+2");
    redirect("state=" + other + "&error=access_denied&error_description=The+user+said+no");
    EXPECT_EQ(json_body(take()), R"({"state":"code","code":"c/1 2"})");
    // The provider's error_description passes through the site, whose take body names it
    // errorDescription, and is written as error_description again for the page.
    EXPECT_EQ(json_body(take(other)), R"({"state":"error","error":"access_denied","error_description":"The user said no"})");
    // A state already used and, on the next line, one never registered get the same text: the site
    // answers 404 to both and the page cannot tell them apart.
    EXPECT_EQ(rejection_text(take()), "That sign-in expired or was already used. Start again.");
    EXPECT_EQ(rejection_text(take(std::string(43, 'q'))), "That sign-in expired or was already used. Start again.");

    for (const auto& record : capture.records()) {
        // No record may come from the hand-off itself. Other parts may log, so their messages and
        // fields are searched for the token instead.
        EXPECT_NE(record.target, "oauth_handoff") << record.message;
        EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
        for (const auto& field : record.fields) EXPECT_EQ(field.value.find(token), std::string::npos) << record.message;
    }
}

TEST_F(Handoff, TheSiteRefusesTooManyPendingStatesAndAnEndedSession) {
    const std::string token = sign_in();
    for (std::size_t i = 0; i < fake_site::FakeSite::max_pending_handoffs; ++i) {
        // The last byte tells the states apart: "a" for i = 0, "b" for i = 1 and so on. This stays
        // within the allowed letters as long as the limit is at most 26; the 27th would be "{",
        // which is_state refuses.
        ASSERT_TRUE(json_body(register_(std::string(42, 'a') + static_cast<char>('a' + i))));
    }
    // k_state is none of those registered above, so it is the first one over the limit.
    EXPECT_EQ(rejection_text(register_()), "Too many sign-ins in progress; try again shortly.");
    // Registering one again is no new one.
    EXPECT_TRUE(json_body(register_(std::string(43, 'a'))));

    // The session ends at the site only. The manager still holds the token and sends it, so the
    // 401 below comes from a real request.
    site->revoke(token);
    EXPECT_EQ(rejection_text(register_()), "Sign in to Kestrafin again to connect from here.");
    EXPECT_EQ(rejection_text(take(std::string(43, 'a'))), "Kestrafin's site answered 401");
    // Neither command checks or ends the session.
    EXPECT_EQ(state_of(), "signed_in");
    // Holds after two 401 answers: a refused hand-off is left for the page to deal with and does
    // not start a session check.
    EXPECT_EQ(site->count(Route::get_session), 0u);
}

// The site alone decides which of two takes at once gets the code.
TEST_F(Handoff, TwoTakesOfOneOutcomeAtOnce) {
    sign_in();
    ASSERT_TRUE(json_body(register_()));
    // The outcome is stored before either take starts, so neither of them can get "pending" and
    // the only question is who gets the code.
    redirect("state=" + k_state + "&code=only-once");

    // One sink for each call, so that the two replies cannot be mixed up or overwrite each other.
    auto first = std::make_shared<kestrafin::testing::RecordingSink>();
    auto second = std::make_shared<kestrafin::testing::RecordingSink>();
    // Both takes are started before either is waited for. Going through the fixture's take() would
    // finish the first before the second began, and there would be no race.
    for (const auto& sink : {first, second}) {
        kestrafin::run_async_body(app(),
                                  kestrafin::testing::make_call("oauth_handoff_take", nlohmann::json{{"state", k_state}}, sink),
                                  oauth_handoff::oauth_handoff_take_command);
    }
    auto a = first->wait(10s);
    auto b = second->wait(10s);
    // Checked before the replies are dereferenced below, since a wait that runs out leaves nothing
    // to read.
    ASSERT_TRUE(a && b);
    std::vector<std::string> replies;
    // Turns a success and a refusal into plain strings alike: the JSON body if there is one, else
    // the rejection text, and "?" if there is neither.
    for (const auto& reply : {*a, *b}) replies.push_back(json_body(reply).value_or(rejection_text(reply).value_or("?")));
    // Either take may win, so the replies are sorted before comparing. "T" sorts before "{", which
    // puts the refusal first.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"That sign-in expired or was already used. Start again.",
                                                 R"({"state":"code","code":"only-once"})"}));
    // Both requests reached the site; the program neither merges two takes of the same state nor
    // holds one of them back.
    EXPECT_EQ(site->count(Route::oauth_take), 2u);
}

} // namespace
