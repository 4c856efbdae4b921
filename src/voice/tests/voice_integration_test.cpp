// Voice input against the fake site with the real AccountManager: the raw recording
// checked before the sign-in, the requests as the site sees them, the site's answer with
// sorted keys, its refusals, and requests that do not complete or answer too much.
#include "voice/voice.hpp"

#include "../../account/tests/support.hpp"

#include <algorithm>

namespace {

using namespace account_test;
using fake_http::Response;
using fake_site::Route;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

kestrafin::Bytes bytes_of(std::string_view text) { return kestrafin::Bytes(text.begin(), text.end()); }

// Runs the real command functions through the account fixture and the fake site. Tests that need a
// signed-in session call seed_session() before make().
class Voice : public AccountTest {
protected:
    kestrafin::Reply transcribe(kestrafin::Payload payload) {
        return call_async("voice_transcribe", voice::voice_transcribe_command, std::move(payload));
    }
    kestrafin::Reply usage() { return call_async("voice_usage", voice::voice_usage_command, nlohmann::json::object()); }
    // What the page gets: the answer's JSON or the rejection's text.
    static std::string outcome(const kestrafin::Reply& reply) {
        // Falls through from the JSON body to the rejection text to "?", so a reply of neither
        // kind shows up as a failed comparison.
        return json_body(reply).value_or(rejection_text(reply).value_or("?"));
    }
    std::size_t voice_requests() const { return site->count(Route::voice_transcribe) + site->count(Route::voice_usage); }
};

TEST_F(Voice, EveryCommandIsRegistered) {
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(voice::register_commands(registry).has_value());
    EXPECT_TRUE(registry.has_body(kestrafin::CommandId::voice_transcribe));
    EXPECT_TRUE(registry.has_body(kestrafin::CommandId::voice_usage));
}

// A JSON body holds no recording: refused before anything else, without a manager too.
TEST_F(Voice, AJsonBodyIsNoRecording) {
    // No manager exists yet at this point, so this passes only while the payload check comes ahead
    // of the state lookup in the command.
    EXPECT_EQ(outcome(transcribe(nlohmann::json::object())), "The recording did not arrive");
    make();
    EXPECT_EQ(outcome(transcribe(nlohmann::json::array({1, 2}))), "The recording did not arrive");
    seed_session();
    make();
    // Even with a session, a JSON string is refused: text in a JSON body is never turned into
    // recording bytes.
    EXPECT_EQ(outcome(transcribe(nlohmann::json("UklGRg=="))), "The recording did not arrive");
    EXPECT_EQ(voice_requests(), 0u);
}

TEST_F(Voice, SignedOutNothingIsSent) {
    make();
    EXPECT_EQ(outcome(transcribe(bytes_of("RIFF"))), "Sign in to use voice input");
    EXPECT_EQ(outcome(usage()), "Sign in to use voice input");
    // Looks at every route and not just the voice ones, so a signed-out call may not contact the
    // site for anything.
    EXPECT_TRUE(site->requests().empty());
}

TEST_F(Voice, TheRequestsAsTheSiteSeesThem) {
    const std::string token = seed_session();
    make();
    point_site_at("https://configured.example");  // the session's site counts, not this
    // The length is given because the text holds zero bytes: 4 for RIFF, 4 zeros, 8 for "WAVEfmt "
    // and 2 high bytes make 18. Without it the string would end after the first 4.
    const std::string recording("RIFF\0\0\0\0WAVEfmt \xff\x80", 18);
    EXPECT_EQ(outcome(transcribe(bytes_of(recording))), R"({"bytes":18,"text":"fake transcript"})");
    // A raw body of no bytes still counts as a recording, unlike a JSON body, and reaches the
    // site.
    EXPECT_EQ(outcome(transcribe(kestrafin::Bytes{})), R"({"bytes":0,"text":"fake transcript"})");
    EXPECT_EQ(outcome(usage()), R"({"limit_seconds":3600,"used_seconds":0})");

    auto posts = site->requests(Route::voice_transcribe);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, recording);
    EXPECT_EQ(posts[1].body, "");
    auto gets = site->requests(Route::voice_usage);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].body, "");
    // Header names are lowercased before counting, so a second Authorization header in another
    // letter case would be caught too. A lookup by name alone could miss a duplicate.
    for (const auto& request : {posts[0], posts[1], gets[0]}) {
        auto authorizations = std::count_if(request.headers.begin(), request.headers.end(), [](const auto& h) {
            std::string name = h.first;
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            return name == "authorization";
        });
        EXPECT_EQ(authorizations, 1) << request.target;
        EXPECT_EQ(request.header("authorization"), "Bearer " + token);
    }
    EXPECT_EQ(posts[0].header("content-type"), "audio/wav");
    // The usage request has no body, so it must not name a content type.
    EXPECT_EQ(gets[0].header("content-type"), std::nullopt);
}

// One scripted site answer and the text that both commands must give for it, since they share the
// same exchange.
struct AnswerCase {
    const char* name;
    Response response;
    std::string outcome;  // "<host>" stands for the site's host
};
// Makes GoogleTest print the row's name in place of the struct's bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class VoiceAnswer : public Voice, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(VoiceAnswer, BothCommands) {
    seed_session();
    make();
    std::string expected = GetParam().outcome;
    // The host is known only once the fake site runs, so the table holds a placeholder. The 6 is
    // the length of "<host>"; a row without it is compared as written.
    if (auto at = expected.find("<host>"); at != std::string::npos) expected.replace(at, 6, host());
    // Each route gets its own copy of the answer, because the test sends one request to each.
    site->script(Route::voice_transcribe, GetParam().response);
    site->script(Route::voice_usage, GetParam().response);
    EXPECT_EQ(outcome(transcribe(bytes_of("RIFF"))), expected);
    EXPECT_EQ(outcome(usage()), expected);
    // Holds for every row, the 401 included: a refused voice request neither signs the user out
    // nor sets off a session check.
    EXPECT_EQ(state_of(), "signed_in");
    EXPECT_EQ(site->count(Route::get_session), 0u);
}

// The wrapping adds 9 characters before the filler and 2 after it, so the body is 11 bytes over
// the cap while still being valid JSON. Only its size can make it fail.
const std::string k_big = R"({"text":")" + std::string(account::body_cap, 'x') + R"("})";

// The first rows cover successes: keys are sorted at each depth, 2.50 becomes 2.5, the escape
// becomes UTF-8, and a bare string with status 201 passes. Then come unusable bodies, which share
// one text, and refusals, where "error" wins over "message" and a blank "error" counts as none.
INSTANTIATE_TEST_SUITE_P(
    Table, VoiceAnswer,
    ::testing::Values(
        AnswerCase{"KeysSorted", Response::json(R"({ "z": [1, 2.50, {"y": true, "b": null}], "a": "\u00e9" })", 200),
                   "{\"a\":\"\xc3\xa9\",\"z\":[1,2.5,{\"b\":null,\"y\":true}]}"},
        AnswerCase{"AnyValue", Response::json(R"("just text")", 201), R"("just text")"},
        AnswerCase{"NotJson", Response::text("hello", 200), "Couldn't reach <host>: the connection failed"},
        AnswerCase{"Empty", Response::json("", 200), "Couldn't reach <host>: the connection failed"},
        AnswerCase{"OverTheCap", Response::json(k_big, 200), "Couldn't reach <host>: the connection failed"},
        AnswerCase{"OverTheCapUnannounced", [] {
                       auto r = Response::json(k_big, 200);
                       // Chunked framing announces no total length, so the cap has to take effect
                       // while the body is being read.
                       r.framing = fake_http::Framing::chunked;
                       return r;
                   }(), "Couldn't reach <host>: the connection failed"},
        AnswerCase{"CutShort", Response::cut_short(R"({"text":"abc"})"),
                   "Couldn't reach <host>: the connection failed"},
        AnswerCase{"Unauthorized", Response::json(R"({"error":"e"})", 401),
                   "<host> did not accept this device's session; sign in again"},
        AnswerCase{"Error", Response::json(R"({"error":"quota used up","message":"m"})", 500), "quota used up"},
        AnswerCase{"Message", Response::json(R"({"message":"m"})", 500), "m"},
        AnswerCase{"BlankError", Response::json(R"({"error":" \t"})", 500), "<host> answered 500 Internal Server Error"},
        AnswerCase{"Neither", Response::json("{}", 500), "<host> answered 500 Internal Server Error"},
        AnswerCase{"RefusalNotJson", Response::text("slow down", 429), "<host> answered 429 Too Many Requests"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each command has its own limit: the usage the account client's, a transcription its own.
TEST_F(Voice, TimeLimits) {
    // The site waits 700 ms, which is past this 300 ms limit but well within the 5 s given to the
    // transcription below. The same slow answer therefore fails one request and completes the
    // other.
    timing.client_limit = 300ms;
    seed_session();
    make();
    auto slow = Response::json(R"({"text":"t"})", 200);
    slow.delay = 700ms;
    site->script(Route::voice_usage, slow);
    EXPECT_EQ(outcome(usage()), "Couldn't reach " + host() + ": timed out");

    site->script(Route::voice_transcribe, slow);
    // Called directly and not through the command, which passes no timing and so would use the
    // default of 180 s.
    auto longer = run(voice::transcribe(*manager, bytes_of("RIFF"), voice::VoiceTiming{5s}));
    ASSERT_TRUE(longer.has_value()) << longer.error();
    EXPECT_EQ(*longer, nlohmann::json({{"text", "t"}}));

    // Shows that the transcription's limit is enforced as well: with no answer at all, it gives up
    // after 300 ms.
    site->script(Route::voice_transcribe, Response::never_answered());
    auto held = run(voice::transcribe(*manager, bytes_of("RIFF"), voice::VoiceTiming{300ms}));
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), "Couldn't reach " + host() + ": timed out");
}

TEST_F(Voice, ASiteThatIsGone) {
    const std::string token = seed_session();
    make();
    auto gone = fake_site::FakeSite::start();
    // The origin is copied out before the site is destroyed. What remains is a well-formed local
    // address with no server behind it.
    const std::string gone_origin = gone->origin();
    gone.reset();
    // Swaps the session inside the live manager, keeping the token but pointing it at the stopped
    // site, since requests follow the session's origin.
    manager->replace_inner(account::SignedIn{token, gone_origin, {}, k_now, std::nullopt});
    const std::string text = "Couldn't reach " + backend::host_of(gone_origin) + ": could not connect";
    EXPECT_EQ(outcome(transcribe(bytes_of("RIFF"))), text);
    EXPECT_EQ(outcome(usage()), text);
}

} // namespace
