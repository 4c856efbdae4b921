// The push commands against the fake site with the real AccountManager: the grant from
// the configured site (with the bearer only for that site), the account's device
// registration at the session's site, the plugin's refusals on this desktop, and the
// notification commands' refusal after their options are read.
#include "push/commands.hpp"

#include "../../account/tests/support.hpp"

#include <http/http.hpp>

namespace {

using namespace account_test;
using fake_http::Response;
using fake_site::Route;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// These are the page's camelCase argument names; the requests checked below carry the site's
// snake_case ones.
const nlohmann::json k_grant_args = {{"platform", "apns"}, {"deviceToken", "tok-1"}, {"sandbox", true}};
const nlohmann::json k_device_args = {{"deviceId", "dev-1"},       {"platform", "fcm"},   {"deviceToken", "tok-1"},
                                      {"sandbox", false},          {"devicePubkey", "pk"}, {"label", "Ada's phone"}};

// Adds two ways to test a grant: through the command, and by calling push_grant directly with a
// bearer and a time limit of the test's choice.
class Push : public AccountTest {
protected:
    // The PushError of a rejected call, as the page gets it.
    static std::string error(const kestrafin::Reply& reply) {
        // get_if gives null for a reply that is no rejection. "not rejected" is no JSON object, so
        // the comparison then fails with a readable text.
        const auto* r = std::get_if<kestrafin::Rejection>(&reply);
        return r ? r->value.dump() : "not rejected";
    }
    // Goes through the same error_json as the commands, so it cannot notice a change in the JSON
    // form itself; PushRecords compares that with a literal.
    static std::string push_error(std::string message, bool unsupported = false) {
        return push::error_json(push::PushError{std::move(message), unsupported}).dump();
    }

    // A grant client as the command's own, with a short limit.
    std::expected<http::clients::Shared, gw_http::Error> grant_client(std::chrono::milliseconds limit = 3s) {
        auto built = http::clients::builder_for(http::clients::push_grant).timeout(limit).build();
        if (!built) return std::unexpected(built.error());
        return std::make_shared<const gw_http::Client>(std::move(*built));
    }
    std::expected<push::Grant, push::PushError> grant(std::optional<account::BearerCredentials> bearer,
                                                      std::chrono::milliseconds limit = 3s) {
        // The request is the same for each caller, so the body checked in the bearer test can be
        // one literal.
        return run(push::push_grant(grant_client(limit), site->origin(), std::move(bearer),
                                    push::GrantRequest{"apns", "tok-1", true}));
    }
    // An unexpected success gives "granted", which matches none of the error texts that the
    // callers look for.
    std::string grant_error(std::chrono::milliseconds limit = 3s) {
        auto granted = grant(std::nullopt, limit);
        return granted ? "granted" : granted.error().message;
    }
};

// Notices a command left out of register_commands. The list is written by hand, so a new command
// has to be added here too.
TEST_F(Push, EveryCommandIsRegistered) {
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(push::register_commands(registry).has_value());
    using kestrafin::CommandId;
    for (auto id : {CommandId::push_register_device, CommandId::push_grant, CommandId::push_account_register,
                    CommandId::push_account_unregister, CommandId::push_take_launch_tap,
                    CommandId::macos_notification_permission, CommandId::macos_request_notification_permission,
                    CommandId::macos_send_notification, CommandId::notification_take_tap}) {
        EXPECT_TRUE(registry.has_body(id)) << kestrafin::command_spec(id).name;
    }
}

// ----- the plugin -----

TEST_F(Push, ThePluginRefusesRegistrationAndHoldsNoTap) {
    (void)states->manage(std::make_shared<push::KestrafinPush>());
    // The text is spelled out instead of taken from `desktop_refusal`, so a change of the wording
    // shows up here.
    EXPECT_EQ(error(call_async("push_register_device", push::push_register_device_command)),
              push_error("push notifications are for phones; this desktop shows local notifications", true));
    // Asked three times, as a second or third call must find neither a tap nor an error.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(json_body(call_async("push_take_launch_tap", push::push_take_launch_tap_command)), "null");
    }
}

// No handle is put under management here, unlike in the test above, so the job throws on the pool.
// `unsupported` has to stay false, or the page would take a broken setup for a platform without
// push.
TEST_F(Push, APluginCallThatFailsIsNoPlatformRefusal) {
    const std::string failed = push_error("the plugin call failed: the push plugin's state is not managed");
    EXPECT_EQ(error(call_async("push_register_device", push::push_register_device_command)), failed);
    EXPECT_EQ(error(call_async("push_take_launch_tap", push::push_take_launch_tap_command)), failed);
}

// Needs no site and no account, so it is a plain test without the fixture.
TEST(PushRecords, TheirJsonForms) {
    core::json::Writer w;
    push::write_json(w, push::PushTap{"local", "s-1", "chat"});
    EXPECT_EQ(*std::move(w).finish(), R"({"host_id":"local","session_id":"s-1","kind":"chat"})");
    // Covers the other side of PushError::of: a plugin error of kind `failed` must leave the flag
    // false.
    EXPECT_EQ(push::error_json(push::PushError::of({push::PluginError::Kind::failed, "x"})).dump(),
              R"({"message":"x","unsupported":false})");
}

// ----- push_grant -----

// The session's token goes to the configured site only when the session belongs to it.
TEST_F(Push, TheGrantCarriesTheBearerOnlyForTheSessionsOwnSite) {
    make();
    // The three cases with a bearer all use this one token, so the origin alone decides whether it
    // is sent.
    const std::string token = site->add_session();
    struct Case {
        const char* name;
        std::optional<account::BearerCredentials> bearer;
        std::optional<std::string> authorization;
    };
    // In the two middle cases the grant still has to succeed without the header. The slash case
    // fixes that origins are compared as exact text, with no tidying beforehand.
    const std::vector<Case> cases = {
        {"signed out", std::nullopt, std::nullopt},
        {"another site", account::BearerCredentials{token, "https://other.example", "user-1"}, std::nullopt},
        {"the origin with a slash", account::BearerCredentials{token, site->origin() + "/", "user-1"}, std::nullopt},
        {"this site", account::BearerCredentials{token, site->origin(), "user-1"}, "Bearer " + token},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one site and its log, so each one compares with the count from before
        // its own request.
        const auto before = site->count(Route::push_grant);
        auto granted = grant(c.bearer);
        ASSERT_TRUE(granted.has_value()) << granted.error().message;
        EXPECT_EQ(granted->expires_at, 1'800'000'000u);
        ASSERT_EQ(site->count(Route::push_grant), before + 1);
        auto sent = site->requests(Route::push_grant).back();
        // Both sides are optional: nullopt asks for a header that is absent, not for an empty one.
        EXPECT_EQ(sent.header("authorization"), c.authorization);
        // Compared as text, so the order of the keys counts as well as their values.
        EXPECT_EQ(sent.body, R"({"device_token":"tok-1","platform":"apns","sandbox":true})");
        EXPECT_EQ(sent.header("content-type"), "application/json");
    }
}

struct GrantCase {
    const char* name;
    Response response;
    std::string outcome;  // the reply's JSON, or the error's message
};
// GoogleTest finds this by name and prints the case's name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class GrantAnswer : public Push, public ::testing::WithParamInterface<GrantCase> {};

// A good grant and an error are both brought down to one string, so a row of the table needs no
// extra field for which of them it expects.
TEST_P(GrantAnswer, Reads) {
    // The answer has to be in place before the request is made.
    site->script(Route::push_grant, GetParam().response);
    auto granted = grant(std::nullopt);
    std::string outcome = "?";
    if (granted) {
        core::json::Writer w;
        push::write_json(w, *granted);
        outcome = *std::move(w).finish();
    } else {
        // Whatever a site answers, it must not be reported as a platform without push.
        EXPECT_FALSE(granted.error().unsupported);
        outcome = granted.error().message;
    }
    // The fake's port is known only once it runs, so the table writes "<host>" and the name is
    // filled in here.
    const std::string host = "localhost:" + std::to_string(site->port());
    std::string expected = GetParam().outcome;
    // Six is the length of "<host>". The first occurrence is replaced, and rows without one are
    // compared as they stand.
    if (auto at = expected.find("<host>"); at != std::string::npos) expected.replace(at, 6, host);
    EXPECT_EQ(outcome, expected);
}

// Valid JSON with a complete grant, whose padding alone is as long as the cap, so the whole is
// over it. A reader that ignored the cap would return the grant, and the test would notice.
const std::string k_big = R"({"grant":"g","expires_at":5,"pad":")" + std::string(account::body_cap, 'x') + R"("})";

// The rows follow the order of decisions in push_grant. A body over the cap or one that cannot be
// read fails first, then a complete grant under a 2xx status wins, then the site's own error text,
// then the status line. "EmptyErrorVerbatim" shows that an error of "" is still taken as the
// site's text.
INSTANTIATE_TEST_SUITE_P(
    Table, GrantAnswer,
    ::testing::Values(
        GrantCase{"Granted", Response::json(R"({"grant":"g","expires_at":5})", 200), R"({"grant":"g","expires_at":5})"},
        GrantCase{"GrantedWithAnError", Response::json(R"({"grant":"g","expires_at":5,"error":"x","more":[1]})", 201),
                  R"({"grant":"g","expires_at":5})"},
        GrantCase{"NoExpiry", Response::json(R"({"grant":"g"})", 200), "<host> answered 200 OK"},
        GrantCase{"NullMembers", Response::json(R"({"grant":null,"expires_at":null,"error":null})", 200), "<host> answered 200 OK"},
        GrantCase{"ErrorOnSuccessWithoutGrant", Response::json(R"({"error":"not yet"})", 200), "not yet"},
        GrantCase{"Forbidden", Response::json(R"({"error":"not allowed"})", 403), "not allowed"},
        GrantCase{"EmptyErrorVerbatim", Response::json(R"({"error":""})", 403), ""},
        GrantCase{"RefusedWithAGrant", Response::json(R"({"grant":"g","expires_at":5})", 500),
                  "<host> answered 500 Internal Server Error"},
        GrantCase{"NotJson", Response::text("<html>bad gateway</html>", 502),
                  "<host> answered 502 Bad Gateway with no grant: expected value at line 1 column 1"},
        GrantCase{"NotJsonOnSuccess", Response::json("grant=g", 200),
                  "<host> answered 200 OK with no grant: expected value at line 1 column 1"},
        GrantCase{"WrongType", Response::json(R"({"grant":"g","expires_at":"5"})", 200),
                  "<host> answered 200 OK with no grant: invalid type: string \"5\", expected u64"},
        GrantCase{"NegativeExpiry", Response::json(R"({"grant":"g","expires_at":-1})", 200),
                  "<host> answered 200 OK with no grant: invalid value: integer `-1`, expected u64"},
        GrantCase{"OverTheCap", Response::json(k_big, 200),
                  "<host> answered 200 OK with no grant: the answer is larger than 1048576 bytes"},
        GrantCase{"OverTheCapUnannounced", [] {
                      // With chunked framing no length is announced up front, so the cap has to
                      // hold while the body is being read and not just by a look at the header.
                      auto r = Response::json(k_big, 200);
                      r.framing = fake_http::Framing::chunked;
                      return r;
                  }(), "<host> answered 200 OK with no grant: the answer is larger than 1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rest of the text is the HTTP client's own.
TEST_F(Push, AGrantThatDoesNotArrive) {
    site->script(Route::push_grant, Response::never_answered());
    // The short limit keeps the test from waiting the usual three seconds for an answer that will
    // not come.
    const std::string held = grant_error(300ms);
    EXPECT_TRUE(held.starts_with(host() + " could not be reached: ")) << held;
    EXPECT_NE(held.find("timed out"), std::string::npos) << held;

    // A site is started and dropped at once to get a well-formed origin at which nothing listens
    // any more.
    auto gone = fake_site::FakeSite::start();
    const std::string gone_origin = gone->origin();
    gone.reset();
    // An empty request is enough, as no site is there to read it.
    auto granted = run(push::push_grant(grant_client(), gone_origin, std::nullopt, push::GrantRequest{}));
    ASSERT_FALSE(granted.has_value());
    EXPECT_TRUE(granted.error().message.starts_with(backend::host_of(gone_origin) + " could not be reached: "))
        << granted.error().message;
}

TEST_F(Push, AClientThatCouldNotBeBuiltFailsEveryGrant) {
    // The failure is handed in directly where a built client would be, so no real TLS setup has to
    // be broken.
    auto granted = run(push::push_grant(std::unexpected(gw_http::Error{gw_http::Error::Kind::builder, "no TLS roots"}),
                                        site->origin(), std::nullopt, push::GrantRequest{}));
    ASSERT_FALSE(granted.has_value());
    // Compares the whole error: the text is the builder's, with no "could not be reached" around
    // it, and the flag is false.
    EXPECT_EQ(granted.error(), (push::PushError{"no TLS roots", false}));
    EXPECT_EQ(site->count(Route::push_grant), 0u);
}

// The command reads the configured site and the account; an argument of the wrong type
// ends it before anything is sent.
TEST_F(Push, TheGrantCommand) {
    make();
    // This goes through the command itself, so the names of the arguments and the lookup of the
    // account state are tested too.
    auto reply = call_async("push_grant", push::push_grant_command, k_grant_args);
    auto body = json_body(reply);
    ASSERT_TRUE(body) << error(reply);
    EXPECT_EQ(nlohmann::json::parse(*body)["expires_at"], 1'800'000'000);
    EXPECT_EQ(site->count(Route::push_grant), 1u);

    // The string "true" is not turned into a boolean.
    auto wrong = k_grant_args;
    wrong["sandbox"] = "true";
    // Compared through rejection_text because an argument error is a plain string and not a
    // PushError object.
    EXPECT_EQ(rejection_text(call_async("push_grant", push::push_grant_command, wrong)),
              "invalid args `sandbox` for command `push_grant`: invalid type: string \"true\", expected a boolean");
    auto register_wrong = k_device_args;
    register_wrong["sandbox"] = "true";
    seed_session();
    EXPECT_EQ(rejection_text(call_async("push_account_register", push::push_account_register_command, register_wrong)),
              "invalid args `sandbox` for command `push_account_register`: invalid type: string \"true\", expected a "
              "boolean");
    // Still the one request of the good call at the start.
    EXPECT_EQ(site->count(Route::push_grant), 1u);
    EXPECT_EQ(site->count(Route::push_devices_post), 0u);
}

// ----- the account's devices -----

TEST_F(Push, SignedOutNothingIsSent) {
    // No session is seeded in this test, so the manager has no bearer to give.
    make();
    const std::string sign_in = push_error("Sign in to get notifications on this phone");
    EXPECT_EQ(error(call_async("push_account_register", push::push_account_register_command, k_device_args)), sign_in);
    EXPECT_EQ(error(call_async("push_account_unregister", push::push_account_unregister_command, {{"deviceId", "dev-1"}})),
              sign_in);
    // Looks at the requests of all routes, so a call to some other address would be noticed as
    // well.
    EXPECT_TRUE(site->requests().empty());
}

TEST_F(Push, RegisterAndUnregisterAtTheSessionsSite) {
    // The token is kept to compare with the header that both requests must carry.
    const std::string token = seed_session();
    make();
    point_site_at("https://configured.example");  // the session's site counts, not this
    // "null" is the success reply. It can come from the fake only if the request went to the
    // session's origin, as the configured one now points elsewhere.
    EXPECT_EQ(json_body(call_async("push_account_register", push::push_account_register_command, k_device_args)), "null");
    auto sent = site->requests(Route::push_devices_post);
    ASSERT_EQ(sent.size(), 1u);
    // Six members in name order. The bytes are compared, so a renamed, missing or moved member
    // fails here.
    EXPECT_EQ(sent[0].body, R"({"device_id":"dev-1","device_pubkey":"pk","device_token":"tok-1","label":"Ada's phone",)"
                            R"("platform":"fcm","sandbox":false})");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
    // Shows that the fake accepted the registration and did not merely receive it; the removal
    // below needs this entry to be there.
    EXPECT_EQ(site->push_devices().count("dev-1"), 1u);

    EXPECT_EQ(json_body(call_async("push_account_unregister", push::push_account_unregister_command, {{"deviceId", "dev-1"}})),
              "null");
    sent = site->requests(Route::push_devices_delete);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"device_id":"dev-1"})");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
    // The device registered above was the only one, so after the removal the list must be empty.
    EXPECT_TRUE(site->push_devices().empty());
}

// One row serves both commands, since registering and removing handle the site's answer through
// the same code.
struct DeviceCase {
    const char* name;
    Response response;
    std::string message;  // "<host>" stands for the site's host; empty: success
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DeviceAnswer : public Push, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceAnswer, BothCommands) {
    seed_session();
    make();
    std::string expected = GetParam().message;
    if (auto at = expected.find("<host>"); at != std::string::npos) expected.replace(at, 6, host());
    // Each route gets its own copy of the answer, before either command runs.
    for (Route route : {Route::push_devices_post, Route::push_devices_delete}) site->script(route, GetParam().response);
    auto registered = call_async("push_account_register", push::push_account_register_command, k_device_args);
    auto removed = call_async("push_account_unregister", push::push_account_unregister_command, {{"deviceId", "dev-1"}});
    for (const auto& reply : {registered, removed}) {
        // An empty expectation stands for success, so this table cannot hold a row whose error
        // text is itself empty.
        if (expected.empty()) {
            EXPECT_EQ(json_body(reply), "null");
        } else {
            EXPECT_EQ(error(reply), push_error(expected));
        }
    }
    // Holds for the 401 row too: a refused device request changes the message only and must not
    // sign the user out.
    EXPECT_EQ(state_of(), "signed_in");
    // A refusal must not set off a check of the session with the site either.
    EXPECT_EQ(site->count(Route::get_session), 0u);
}

// The first two rows are successes whose bodies are not JSON or are cut short, which must not
// matter. In the refusals "error" comes before "message", but a blank "error" leads to the status
// line and not on to "message". That differs from the grant, which hands on an empty error text as
// it is.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceAnswer,
    ::testing::Values(DeviceCase{"Created", Response::json("not read", 201), ""},
                      DeviceCase{"NoContentCutShort", Response::cut_short(std::string(1000, 'x')), ""},
                      DeviceCase{"Message", Response::json(R"({"message":"m"})", 500), "m"},
                      DeviceCase{"ErrorFirst", Response::json(R"({"error":"e","message":"m"})", 400), "e"},
                      DeviceCase{"BlankError", Response::json(R"({"error":"   ","message":"m"})", 500),
                                 "<host> answered 500 Internal Server Error"},
                      DeviceCase{"Neither", Response::json(R"({"other":1})", 500), "<host> answered 500 Internal Server Error"},
                      DeviceCase{"NotJson", Response::text("busy", 503), "<host> answered 503 Service Unavailable"},
                      DeviceCase{"Unauthorized", Response::json(R"({"error":"e"})", 401),
                                 "<host> did not accept this device's session; sign in again"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Push, ADeviceRequestThatDoesNotComplete) {
    // Keeps the wait for the unanswered request short. It is set ahead of make(), as the other
    // settings of the test are.
    timing.client_limit = 300ms;
    const std::string token = seed_session();
    make();
    site->script(Route::push_devices_post, Response::never_answered());
    // The whole text is compared here, unlike for the grant: account::cannot_reach words the
    // reason, where the grant passes on the HTTP client's own message.
    EXPECT_EQ(error(call_async("push_account_register", push::push_account_register_command, k_device_args)),
              push_error("Couldn't reach " + host() + ": timed out"));
    site->script_always(Route::push_devices_delete, Response::closed_unanswered());
    EXPECT_EQ(error(call_async("push_account_unregister", push::push_account_unregister_command, {{"deviceId", "d"}})),
              push_error("Couldn't reach " + host() + ": the connection failed"));
    auto gone = fake_site::FakeSite::start();
    const std::string gone_origin = gone->origin();
    gone.reset();
    // Puts a signed-in state with the dead origin straight into the manager, so the next request
    // goes there although the fixture's own site is still running.
    manager->replace_inner(account::SignedIn{token, gone_origin, {}, k_now, std::nullopt});
    // The third of three different reasons: "timed out", "the connection failed" and now "could
    // not connect".
    EXPECT_EQ(error(call_async("push_account_unregister", push::push_account_unregister_command, {{"deviceId", "d"}})),
              push_error("Couldn't reach " + backend::host_of(gone_origin) + ": could not connect"));
}

// ----- notifications -----

TEST_F(Push, NotificationCommandsRefuseAfterReadingTheirOptions) {
    // Spelled out instead of taken from `notification_refusal`, so a change of the text that the
    // page receives is noticed.
    const std::string refusal = "notifications are posted through the notification plugin on this system";
    EXPECT_EQ(rejection_text(call_async("macos_notification_permission", push::macos_notification_permission_command)), refusal);
    EXPECT_EQ(rejection_text(
                  call_async("macos_request_notification_permission", push::macos_request_notification_permission_command)),
              refusal);
    // Null counts the same as leaving the sound or the chat out, and the unknown "extra" is
    // ignored. The arrays carry all four values, and in the last one the chat is an array too,
    // read as host_id, session_id, kind.
    const std::vector<nlohmann::json> accepted = {
        {{"title", "t"}, {"body", "b"}},
        {{"title", "t"}, {"body", "b"}, {"sound", nullptr}, {"chat", nullptr}},
        {{"title", "t"}, {"body", "b"}, {"sound", "ping"}, {"chat", {{"host_id", "h"}, {"session_id", "s"}, {"kind", "k"}}},
         {"extra", 1}},
        nlohmann::json::parse(R"(["t", "b", null, null])"),
        nlohmann::json::parse(R"(["t", "b", "ping", ["h", "s", "k"]])"),
    };
    for (const auto& options : accepted) {
        // Getting the platform's refusal is the proof that the options were read: bad ones would
        // end in the argument error tested below.
        EXPECT_EQ(rejection_text(call_async("macos_send_notification", push::macos_send_notification_command,
                                      {{"options", options}})),
                  refusal)
            << options;
    }
    const std::string prefix = "invalid args `options` for command `macos_send_notification`: ";
    // Each row breaks one rule: a required member missing, a wrong type, an incomplete chat, an
    // array that is too short, a value that is neither object nor array. An error inside the chat
    // names its own member or struct and not the path to it, as in "missing field `kind`".
    const std::vector<std::pair<nlohmann::json, std::string>> refused = {
        {{{"body", "b"}}, "missing field `title`"},
        {{{"title", 1}, {"body", "b"}}, "invalid type: integer `1`, expected a string"},
        {{{"title", "t"}, {"body", "b"}, {"sound", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"title", "t"}, {"body", "b"}, {"chat", {{"host_id", "h"}, {"session_id", "s"}}}}, "missing field `kind`"},
        {nlohmann::json::parse(R"(["t", "b", null])"), "invalid length 3, expected struct NotificationOptions with 4 elements"},
        {nlohmann::json::parse(R"(["t", "b", null, ["h", "s"]])"), "invalid length 2, expected struct PushTap with 3 elements"},
        {"t", "invalid type: string \"t\", expected struct NotificationOptions"},
    };
    for (const auto& [options, why] : refused) {
        EXPECT_EQ(rejection_text(call_async("macos_send_notification", push::macos_send_notification_command,
                                      {{"options", options}})),
                  prefix + why)
            << options;
    }
    // With no options at all the text names the missing key of the command, not a member of the
    // options.
    EXPECT_EQ(rejection_text(call_async("macos_send_notification", push::macos_send_notification_command)),
              prefix + "command macos_send_notification missing required key options");

    // This command's body is no coroutine, so it is run through run_sync_body, and the sink
    // records the reply that call_async would otherwise return.
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    kestrafin::run_sync_body(app(), kestrafin::testing::make_call("notification_take_tap", nlohmann::json::object(), sink),
                             push::notification_take_tap_command);
    // Waits at most a second; the assertion has to come before the reply is opened, as there may
    // be none.
    auto tap = sink->wait(1s);
    ASSERT_TRUE(tap);
    EXPECT_EQ(json_body(*tap), "null");
}

} // namespace
