// The nine cloud commands against the fake site through the dispatcher's road: each
// request as sent (method, target, headers, body bytes) and its reply as the page gets
// it; argument errors, a signed-out or changed account and a bad id send nothing; the
// refusals, unreadable replies and transport failures as their error objects; the session
// check after a 401; one connection for sequential calls.
#include "support.hpp"

#include "cloud_machines/request.hpp"

#include <dispatch/command_call.hpp>

namespace {

using namespace cloud_test;
using fake_http::Response;
using nlohmann::json;

// Runs the cloud commands end to end: a test scripts the fake site's replies, calls a command with
// JSON arguments and compares both the request the site recorded and the JSON the page would get.
// The constants come in pairs, the record as the site sends it and the same record as the page
// must see it. Tests share the fixture's site, manager and token, and sign in or build the manager
// before the first call. Where nothing may be sent, they end by checking that the site counted no
// cloud request.
const std::string k_machine =
    R"({"id":"m-1","label":"Build box","image":"macos","state":"ready","created_at_ms":1,"updated_at_ms":2,)"
    R"("version":7,"generation":1,"allowed_actions":["stop"],"sku_id":"mac-m2-8","region":"eu-west","extra":1})";
// Differs from the site's record in three ways: fields the site left out appear as null, the
// unknown `extra` is gone, and the keys stand in the page's fixed order. The replies are compared
// as text, so a reordered key fails the test.
const std::string k_machine_page =
    R"({"id":"m-1","label":"Build box","image":"macos","state":"ready","error":null,"endpoint_id":null,)"
    R"("created_at_ms":1,"updated_at_ms":2,"version":7,"generation":1,"phase":null,"allowed_actions":["stop"],)"
    R"("operation_id":null,"sku_id":"mac-m2-8","region":"eu-west","last_backup_at_ms":null,)"
    R"("retention_expired_at_ms":null})";
// Starts with `state` on purpose of order: the page form below puts `id` first, which shows that
// the reply is written anew and not passed through.
const std::string k_operation =
    R"({"state":"queued","id":"op-1","machine_id":"m-1","kind":"stop","generation":1,"created_at_ms":3,"updated_at_ms":4})";
const std::string k_operation_page =
    R"({"id":"op-1","machine_id":"m-1","kind":"stop","state":"queued","generation":1,"error":null,)"
    R"("created_at_ms":3,"updated_at_ms":4})";
const std::string k_catalog =
    R"({"protocol_version":2,"sku":{"id":"mac-m2-8","name":"Mac","image":"macos","cpus":8,"memory_gb":16,)"
    R"("disk_gb":256,"region":"eu-west"},"can_create":true,"can_checkout":true,"limit":3,"used":0,)"
    R"("terms":{"os_version":"o","allocation":"a","backup":"b","retention":"r","support":"s"}})";
// `refusal` and `price` are missing from the site's catalog and must reach the page as null.
const std::string k_catalog_page =
    R"({"protocol_version":2,"sku":{"id":"mac-m2-8","name":"Mac","image":"macos","cpus":8,"memory_gb":16,)"
    R"("disk_gb":256,"region":"eu-west"},"can_create":true,"can_checkout":true,"refusal":null,"limit":3,"used":0,)"
    R"("price":null,"terms":{"os_version":"o","allocation":"a","backup":"b","retention":"r","support":"s"}})";
const std::string k_fulfillment =
    R"({"fulfillment":{"id":"ful-2024-x","state":"checkout","created_at_ms":5,"updated_at_ms":6}})";
const std::string k_fulfillment_page =
    R"({"fulfillment":{"id":"ful-2024-x","state":"checkout","machine_id":null,"operation_id":null,"error":null,)"
    R"("created_at_ms":5,"updated_at_ms":6}})";

// Fixture for the command tests; it adds replies that let each cloud route succeed, for tests
// whose subject is the request or the arguments.
class CloudCommands : public CloudTest {
protected:
    // Every cloud route answers with a valid reply of its record.
    void script_valid_replies() {
        site->script_always(Route::cloud_catalog, Response::json(k_catalog));
        // The list carries protocol version 3 while its nested catalog carries 2, so the two
        // numbers must be kept apart on the way to the page.
        site->script_always(Route::cloud_list,
                            Response::json(R"({"protocol_version":3,"machines":[)" + k_machine +
                                           R"(],"images":["macos"],"catalog":)" + k_catalog + "}"));
        // The extra `x` must not show up in the checkout reply the page gets.
        site->script_always(Route::cloud_checkout,
                            Response::json(R"({"url":"https://pay.example/c?s=1","fulfillment_id":"ful-1","x":1})"));
        site->script_always(Route::cloud_fulfillment, Response::json(k_fulfillment));
        // Create, action and remove all answer with this one body, operation first. The page gets
        // the machine first for create and action, and the operation alone for remove.
        const std::string mutation = R"({"operation":)" + k_operation + R"(,"machine":)" + k_machine + "}";
        site->script_always(Route::cloud_create, Response::json(mutation, 202));
        site->script_always(Route::cloud_action, Response::json(mutation, 202));
        site->script_always(Route::cloud_rename, Response::json(R"({"machine":)" + k_machine + "}"));
        site->script_always(Route::cloud_remove, Response::json(mutation, 202));
        site->script_always(Route::cloud_operation, Response::json(R"({"operation":)" + k_operation + "}"));
    }
};

// Compares the list of bodies with the registry: a name that is no known command, or a known
// command left without a body, fails here with its name.
TEST_F(CloudCommands, EveryCommandIsRegistered) {
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(cloud_machines::register_commands(registry).has_value());
    for (const auto& [name, body] : bodies()) {
        auto id = kestrafin::find_command(name);
        ASSERT_TRUE(id.has_value()) << name;
        EXPECT_TRUE(registry.has_body(*id)) << name;
    }
}

// Each row is one call with the exact request it must cause. The reply is compared where the row
// gives one.
TEST_F(CloudCommands, EachRequestAsSentAndItsReply) {
    sign_in();
    script_valid_replies();
    // Key order is the reverse of the scripted mutation body, where the operation comes first.
    const std::string mutation_page = R"({"machine":)" + k_machine_page + R"(,"operation":)" + k_operation_page + "}";
    const std::string operation_page = R"({"operation":)" + k_operation_page + "}";
    // An empty `reply` means only success is checked, for rows that are there for their request. A
    // null `body` expects an empty request body and no content-type header.
    struct Case {
        const char* command;
        json args;
        const char* method;
        const char* target;
        const char* body;  // nullptr: none
        std::string reply;
    };
    // Rows to note: a limit of 250 goes out as 100, and a null cursor is treated as absent while
    // an empty one is sent. A blank label is left out of create and checkout, but rename sends it
    // as an empty string, since there the label is the change itself. The smallest 64-bit version
    // is written as -9223372036854775807LL - 1 because 9223372036854775808 does not fit a long
    // long before the minus is applied.
    const Case cases[] = {
        {"cloud_catalog", json::object(), "GET", "/api/cloud/catalog", nullptr, k_catalog_page},
        {"cloud_machines", json::object(), "GET", "/api/cloud/machines", nullptr,
         R"({"protocol_version":3,"machines":[)" + k_machine_page + R"(],"images":["macos"],"catalog":)" +
             k_catalog_page + R"(,"next_cursor":null})"},
        {"cloud_machines", {{"cursor", "a b&c=d"}, {"limit", 250}}, "GET",
         "/api/cloud/machines?cursor=a+b%26c%3Dd&limit=100", nullptr, ""},
        {"cloud_machines", {{"cursor", nullptr}, {"limit", 0}}, "GET", "/api/cloud/machines?limit=0", nullptr, ""},
        {"cloud_machines", {{"cursor", ""}}, "GET", "/api/cloud/machines?cursor=", nullptr, ""},
        {"cloud_checkout", {{"skuId", "mac-m2-8"}, {"idempotencyKey", "k1"}, {"label", "  Build box  "}}, "POST",
         "/api/cloud/checkout", R"({"idempotency_key":"k1","label":"Build box","sku_id":"mac-m2-8"})",
         R"({"url":"https://pay.example/c?s=1","fulfillment_id":"ful-1"})"},
        {"cloud_machine_create", {{"skuId", "mac-m2-8"}, {"idempotencyKey", "k1"}, {"label", "  Build box  "}}, "POST",
         "/api/cloud/machines", R"({"idempotency_key":"k1","label":"Build box","sku_id":"mac-m2-8"})", mutation_page},
        {"cloud_machine_create", {{"skuId", ""}, {"idempotencyKey", ""}, {"label", " \t "}}, "POST",
         "/api/cloud/machines", R"({"idempotency_key":"","sku_id":""})", ""},
        {"cloud_checkout", {{"skuId", "s"}, {"idempotencyKey", "k"}, {"label", nullptr}}, "POST", "/api/cloud/checkout",
         R"({"idempotency_key":"k","sku_id":"s"})", ""},
        {"cloud_checkout", {{"skuId", "s"}, {"idempotencyKey", "k"}, {"label", " \xC2\xA0\t "}}, "POST",
         "/api/cloud/checkout", R"({"idempotency_key":"k","sku_id":"s"})", ""},
        {"cloud_fulfillment", {{"id", "ful-2024-x"}}, "GET", "/api/cloud/fulfillments/ful-2024-x", nullptr,
         k_fulfillment_page},
        {"cloud_machine_rename", {{"id", "m-1"}, {"label", " \xE3\x80\x80 "}, {"expectedVersion", -3}}, "PATCH",
         "/api/cloud/machines/m-1", R"({"expected_version":-3,"label":""})", R"({"machine":)" + k_machine_page + "}"},
        {"cloud_machine_action",
         {{"id", "m-1"}, {"action", "stop"}, {"idempotencyKey", "k1"}, {"expectedVersion", 7}}, "POST",
         "/api/cloud/machines/m-1/actions", R"({"action":"stop","expected_version":7,"idempotency_key":"k1"})",
         mutation_page},
        {"cloud_machine_action",
         {{"id", "m-1"}, {"action", "retry"}, {"idempotencyKey", ""}, {"expectedVersion", -9223372036854775807LL - 1}},
         "POST", "/api/cloud/machines/m-1/actions",
         R"({"action":"retry","expected_version":-9223372036854775808,"idempotency_key":""})", ""},
        {"cloud_machine_remove", {{"id", "m-1"}, {"cancelSeat", false}}, "DELETE", "/api/cloud/machines/m-1",
         R"({"cancel_seat":false})", operation_page},
        {"cloud_machine_remove", {{"id", "m-1"}, {"cancelSeat", true}}, "DELETE", "/api/cloud/machines/m-1",
         R"({"cancel_seat":true})", operation_page},
        {"cloud_operation", {{"id", "op-1"}}, "GET", "/api/cloud/operations/op-1", nullptr, operation_page},
    };
    for (const Case& c : cases) {
        // The site's record grows over the loop, so each row is measured against the count just
        // before its own call; exactly one more request is allowed, which also rules out a silent
        // second try.
        const std::size_t before = site->requests().size();
        auto reply = cloud(c.command, c.args);
        ASSERT_TRUE(ok(reply)) << c.command << " " << value_of(reply);
        if (!c.reply.empty()) EXPECT_EQ(*json_body(reply), c.reply) << c.command;
        // Held in a local so that the reference `sent` below stays valid for the rest of the pass.
        auto requests = site->requests();
        ASSERT_EQ(requests.size(), before + 1) << c.command;
        const fake_http::Request& sent = requests.back();
        EXPECT_EQ(sent.method, c.method) << c.command;
        EXPECT_EQ(sent.target, c.target) << c.command;
        EXPECT_EQ(sent.body, c.body ? c.body : "") << c.command;
        EXPECT_EQ(sent.header("authorization"), "Bearer " + token) << c.command;
        // This is the version sent in the header; it stays 2 even for the list, whose reply says
        // 3.
        EXPECT_EQ(sent.header("x-kestrafin-cloud-protocol"), "2") << c.command;
        EXPECT_EQ(sent.header("x-kestrafin-cloud-account"), "user-1") << c.command;
        // nullopt here means the header must be absent, not merely empty.
        EXPECT_EQ(sent.header("content-type"), c.body ? std::optional<std::string>("application/json") : std::nullopt)
            << c.command;
        // The expected version travels in the JSON body as expected_version and not as a
        // precondition header.
        EXPECT_FALSE(sent.header("if-match").has_value()) << c.command;
    }
    // Nothing is cached: the same poll twice is two requests.
    const std::size_t polls = site->count(Route::cloud_fulfillment);
    (void)cloud("cloud_fulfillment", {{"id", "ful-2024-x"}});
    (void)cloud("cloud_fulfillment", {{"id", "ful-2024-x"}});
    EXPECT_EQ(site->count(Route::cloud_fulfillment), polls + 2);
}

// Valid replies are scripted, so a command that let a bad argument through would succeed and fail
// the comparison, and the request count at the end would show it too.
TEST_F(CloudCommands, ArgumentErrorsSendNothing) {
    sign_in();
    script_valid_replies();
    using kestrafin::args::invalid_args;
    using kestrafin::args::missing_key;
    struct Case {
        const char* command;
        json args;  // merged with the account arguments
        std::string text;
    };
    const std::string action = "cloud_machine_action";
    // Several rows hold more than one mistake, which pins the order of the checks: id, action,
    // idempotencyKey, expectedVersion. With action "" and idempotencyKey 5 the error names the
    // action; once the action is valid, the same 5 is reported ahead of the version 2.5. Range
    // rows sit one step outside the type: 9223372036854775808 is one above the largest i64 and
    // 4294967296 one above the largest u32. A wrong kind of value reads "invalid type", a whole
    // number out of range "invalid value".
    const Case cases[] = {
        {"cloud_machine_action", {{"action", "Stop"}}, invalid_args("id", action, missing_key(action, "id"))},
        {"cloud_machine_action", {{"id", "m-1"}, {"action", "Stop"}},
         invalid_args("action", action, "unknown variant `Stop`, expected one of `start`, `stop`, `restart`, `retry`")},
        {"cloud_machine_action", {{"id", "m-1"}, {"action", ""}, {"idempotencyKey", 5}},
         invalid_args("action", action, "unknown variant ``, expected one of `start`, `stop`, `restart`, `retry`")},
        {"cloud_machine_action", {{"id", "m-1"}, {"action", "stop"}, {"idempotencyKey", 5}, {"expectedVersion", 2.5}},
         invalid_args("idempotencyKey", action, "invalid type: integer `5`, expected a string")},
        {"cloud_machine_action", {{"id", "m-1"}, {"action", "stop"}, {"idempotencyKey", "k"}, {"expectedVersion", 2.5}},
         invalid_args("expectedVersion", action, "invalid type: floating point `2.5`, expected i64")},
        {"cloud_machine_action",
         {{"id", "m-1"}, {"action", "stop"}, {"idempotencyKey", "k"}, {"expectedVersion", 9223372036854775808ULL}},
         invalid_args("expectedVersion", action, "invalid value: integer `9223372036854775808`, expected i64")},
        {"cloud_machine_rename", {{"id", "m-1"}, {"label", "x"}, {"expectedVersion", 2.5}},
         invalid_args("expectedVersion", "cloud_machine_rename", "invalid type: floating point `2.5`, expected i64")},
        {"cloud_machine_rename", {{"id", "m-1"}, {"label", nullptr}, {"expectedVersion", 1}},
         invalid_args("label", "cloud_machine_rename", "invalid type: null, expected a string")},
        {"cloud_machine_remove", {{"id", "m-1"}},
         invalid_args("cancelSeat", "cloud_machine_remove", missing_key("cloud_machine_remove", "cancelSeat"))},
        {"cloud_machine_remove", {{"id", "m-1"}, {"cancelSeat", "true"}},
         invalid_args("cancelSeat", "cloud_machine_remove", "invalid type: string \"true\", expected a boolean")},
        {"cloud_machine_remove", {{"id", "m-1"}, {"cancelSeat", nullptr}},
         invalid_args("cancelSeat", "cloud_machine_remove", "invalid type: null, expected a boolean")},
        {"cloud_machine_remove", {{"id", "m-1"}, {"cancelSeat", 1}},
         invalid_args("cancelSeat", "cloud_machine_remove", "invalid type: integer `1`, expected a boolean")},
        {"cloud_machines", {{"limit", -1}},
         invalid_args("limit", "cloud_machines", "invalid value: integer `-1`, expected u32")},
        {"cloud_machines", {{"limit", 4294967296LL}},
         invalid_args("limit", "cloud_machines", "invalid value: integer `4294967296`, expected u32")},
        {"cloud_machines", {{"limit", 1.5}},
         invalid_args("limit", "cloud_machines", "invalid type: floating point `1.5`, expected u32")},
        {"cloud_machines", {{"cursor", 5}}, invalid_args("cursor", "cloud_machines", "invalid type: integer `5`, expected a string")},
        {"cloud_checkout", {{"skuId", "s"}}, invalid_args("idempotencyKey", "cloud_checkout", missing_key("cloud_checkout", "idempotencyKey"))},
        {"cloud_machine_create", {{"skuId", "s"}, {"idempotencyKey", "k"}, {"label", 1}},
         invalid_args("label", "cloud_machine_create", "invalid type: integer `1`, expected a string")},
        {"cloud_fulfillment", json::object(), invalid_args("id", "cloud_fulfillment", missing_key("cloud_fulfillment", "id"))},
        {"cloud_operation", {{"id", nullptr}}, invalid_args("id", "cloud_operation", "invalid type: null, expected a string")},
    };
    for (const Case& c : cases) {
        // The text is compared in full, so the command name and key inside the message count as
        // well as the reason.
        EXPECT_EQ(rejection_text(cloud(c.command, c.args)), c.text) << c.command << " " << c.args;
    }
    // The account arguments come first.
    EXPECT_EQ(rejection_text(call("cloud_catalog", {{"accountId", "user-1"}})),
              invalid_args("siteOrigin", "cloud_catalog", missing_key("cloud_catalog", "siteOrigin")));
    // The operation's own `id` is missing too, but the wrongly typed accountId is reported, as the
    // account arguments are read before the command's own.
    EXPECT_EQ(rejection_text(call("cloud_operation", {{"siteOrigin", site->origin()}, {"accountId", 1}})),
              invalid_args("accountId", "cloud_operation", "invalid type: integer `1`, expected a string"));
    EXPECT_EQ(cloud_requests(), 0u);
}

// Every command with arguments that would be sent.
std::vector<std::pair<std::string, json>> every_command(const std::string& id) {
    // The id goes into the commands that name one resource; the catalog, list, checkout and create
    // entries ignore it. Callers pass a bad id to see which check answers first.
    return {
        {"cloud_catalog", json::object()},
        {"cloud_machines", json::object()},
        {"cloud_checkout", {{"skuId", "s"}, {"idempotencyKey", "k"}}},
        {"cloud_fulfillment", {{"id", id}}},
        {"cloud_machine_create", {{"skuId", "s"}, {"idempotencyKey", "k"}}},
        {"cloud_machine_rename", {{"id", id}, {"label", "x"}, {"expectedVersion", 1}}},
        {"cloud_machine_action", {{"id", id}, {"action", "stop"}, {"idempotencyKey", "k"}, {"expectedVersion", 1}}},
        {"cloud_machine_remove", {{"id", id}, {"cancelSeat", false}}},
        {"cloud_operation", {{"id", id}}},
    };
}

TEST_F(CloudCommands, SignedOutSendsNothing) {
    // Builds the manager without signing in.
    make();
    // The id "a/b" is itself unusable, yet the expected error is signed_out: the account is
    // checked before the id.
    for (const auto& [command, args] : every_command("a/b")) {
        EXPECT_EQ(value_of(cloud(command, args)), error_object("signed_out", "Sign in to use cloud machines", false))
            << command;
    }
    EXPECT_EQ(cloud_requests(), 0u);
}

TEST_F(CloudCommands, AnotherAccountSendsNothing) {
    sign_in();
    // Shares the signed_out code with a missing session; only the message tells the page that the
    // account is a different one.
    const json changed = error_object("signed_out", "Your account changed. Refresh and try again.", false);
    // Same host in capitals. Origins are compared as plain bytes, so even this spelling is
    // refused.
    std::string upper = site->origin();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each pair has one part right and the other slightly off: a trailing slash, a leading or
    // trailing space, an empty id or another user.
    const std::pair<std::string, std::string> others[] = {
        {site->origin() + "/", "user-1"}, {upper, "user-1"}, {site->origin(), "user-2"},
        {site->origin(), "user-1 "},      {site->origin(), ""}, {" " + site->origin(), "user-1"},
    };
    for (const auto& [origin, account] : others) {
        // Taken by value because the account arguments are written into `args` below.
        for (auto [command, args] : every_command("a/b")) {
            args["siteOrigin"] = origin;
            args["accountId"] = account;
            // Uses `call`, which leaves the arguments alone, where `cloud` would add the signed-in
            // account's own.
            EXPECT_EQ(value_of(call(command, args)), changed) << command << " " << origin << " " << account;
        }
    }
    EXPECT_EQ(cloud_requests(), 0u);
}

TEST_F(CloudCommands, AnIdThatMayNotGoIntoAPathSendsNothing) {
    sign_in();
    const json invalid = error_object("other", "Invalid cloud resource", false);
    for (const std::string& id : std::vector<std::string>{"a/b", "op_1", "a.b", "", std::string(129, 'a'), "\xC3\xA9"}) {
        for (const auto& [command, args] : every_command(id)) {
            // Commands without an id have nothing to refuse here and would send a request,
            // breaking the count after the loop.
            if (!args.contains("id")) continue;
            EXPECT_EQ(value_of(cloud(command, args)), invalid) << command << " " << id;
        }
    }
    EXPECT_EQ(cloud_requests(), 0u);
    site->script_always(Route::cloud_operation, Response::json(R"({"operation":)" + k_operation + "}"));
    // 128 bytes is the longest id allowed, one less than the refused 129 above, and it must reach
    // the path uncut.
    EXPECT_TRUE(ok(cloud("cloud_operation", {{"id", std::string(128, 'a')}})));
    EXPECT_EQ(site->requests(Route::cloud_operation).back().target, "/api/cloud/operations/" + std::string(128, 'a'));
}

// Each row scripts one reply to the catalog call and gives the error object the page must receive,
// first for refused statuses and then for successful ones with an unusable body.
TEST_F(CloudCommands, RefusalsAndUnreadableRepliesAsTheirErrorObjects) {
    // Bodies over the cap take a while on a loaded machine; no case here is about time.
    timing.client_limit = 10s;
    sign_in();
    const json invalid = error_object("other", "The cloud service returned an invalid response", true);
    const std::string fallback = "The cloud service could not complete this request";
    // Takes the response by value, so a row gets its own copy with the header added.
    auto with_header = [](Response r, std::string name, std::string value) {
        r.headers.emplace_back(std::move(name), std::move(value));
        return r;
    };
    struct Case {
        Response response;
        json page;
    };
    // One byte over the cap by itself, so whatever it is appended to is too long as well.
    const std::string huge(cloud_machines::reply_body_cap + 1, ' ');
    // A retry-after value counts only as a whole number of seconds: "30" and "+7" give 30 and 7,
    // while a date and "-7" give none. Without a message the error code doubles as the text, so
    // "Quota" is shown although, being no known code, it is filed under other. An unreadable
    // refusal falls back on its status, which is how the empty 402 becomes plan. The flag is true
    // for 503, 429 and invalid replies, and false for the other refusals listed.
    const Case cases[] = {
        {Response::json("", 402), error_object("plan", fallback, false)},
        {with_header(Response::text("<html>busy</html>", 503), "Retry-After", "30"), error_object("other", fallback, true, nullptr, 30)},
        {with_header(Response::json(R"({"error":"no_capacity"})", 429), "retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"),
         error_object("no_capacity", "no_capacity", true)},
        {with_header(Response::json(R"({"error":"quota","message":"Limit reached","request_id":"req-9"})", 403),
                     "retry-after", "+7"),
         error_object("quota", "Limit reached", false, "req-9", 7)},
        {with_header(Response::json("{}", 400), "retry-after", "-7"), error_object("other", fallback, false)},
        {Response::json(R"({"error":"version_conflict"})", 409), error_object("version_conflict", "version_conflict", false)},
        {Response::json(R"({"error":"Quota"})", 400), error_object("other", "Quota", false)},
        // A refusal's body over the cap counts as none.
        {Response::json(R"({"error":"quota"})" + huge, 409), error_object("other", fallback, false)},
        {Response::text("not json"), invalid},
        {Response::json(k_catalog + " {}"), invalid},
        {Response::json(R"({"protocol_version":2})"), invalid},
        {Response::json(k_catalog + huge), invalid},
    };
    for (const Case& c : cases) {
        site->script(Route::cloud_catalog, c.response);
        // Only the first 80 bytes of the body go into a failure message, as some rows are larger
        // than the cap.
        EXPECT_EQ(value_of(cloud("cloud_catalog")), c.page) << c.response.status << " " << c.response.body.substr(0, 80);
    }
    // Any 2xx status is a success; blanks around the body are allowed.
    site->script(Route::cloud_catalog, Response::json(" \r\n\t" + k_catalog + "\n ", 203));
    auto catalog = cloud("cloud_catalog");
    ASSERT_TRUE(ok(catalog)) << value_of(catalog);
    EXPECT_EQ(*json_body(catalog), k_catalog_page);
    // No status used above is a 401, so none of them may start a session check.
    EXPECT_EQ(site->count(Route::get_session), 0u);
}

TEST_F(CloudCommands, A401ChecksTheSessionOnceWhileTheSameAccountIsSignedIn) {
    sign_in();
    // The body says quota, but the 401 status decides the code: signed_out. The message and
    // request id still come from the body.
    site->script(Route::cloud_operation,
                 Response::json(R"({"error":"quota","message":"Session expired","request_id":"r-1"})", 401));
    EXPECT_EQ(value_of(cloud("cloud_operation", {{"id", "op-1"}})),
              error_object("signed_out", "Session expired", false, "r-1"));
    // The check runs in the background after the command has replied, so the test has to wait for
    // it to reach the site.
    ASSERT_TRUE(site->wait_for(Route::get_session, 1));
    // Leaves time for a wrongly repeated check to arrive before the count is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(site->count(Route::get_session), 1u);
    // The site still knows the session: it stays.
    EXPECT_EQ(state_of(), "signed_in");

    // Revoked at the site: the next 401 ends the session here.
    site->revoke(token);
    // Nothing is scripted for this route, so the fake site itself answers the revoked token, with
    // its own message and request id.
    EXPECT_EQ(value_of(cloud("cloud_catalog")), error_object("signed_out", "Sign in again", false, "req-1"));
    // The reply comes back before the refresh has finished, so the state changes some time later
    // and must be polled for.
    ASSERT_TRUE(eventually([&] { return state_of() == "signed_out"; }));
    EXPECT_EQ(site->count(Route::get_session), 2u);
    // The text differs from the one above because this refusal is made locally, from the missing
    // bearer, and not by the site.
    EXPECT_EQ(value_of(cloud("cloud_catalog")), error_object("signed_out", "Sign in to use cloud machines", false));
}

// Signs out while a request is under way, so the 401 arrives when the second bearer check can no
// longer succeed.
TEST_F(CloudCommands, A401AfterSigningOutStartsNoSessionCheck) {
    sign_in();
    Response late = Response::json(R"({"error":"unauthorized"})", 401);
    // Long enough for the sign-out below to finish before the 401 is delivered.
    late.delay = 400ms;
    site->script(Route::cloud_catalog, late);
    auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
    // Started directly with a recording sink, since the `cloud` helper returns only with the reply
    // and would leave no moment to sign out in between.
    kestrafin::run_async_body(app(), kestrafin::testing::make_call("cloud_catalog", with_account(json::object()), sink),
                              bodies().at("cloud_catalog"));
    // The request must have reached the site before the sign-out; otherwise the command could be
    // refused locally and never see the 401.
    ASSERT_TRUE(site->wait_for(Route::cloud_catalog, 1));
    (void)run(manager->sign_out(app()));
    auto reply = sink->wait(10s);
    ASSERT_TRUE(reply.has_value());
    // "unauthorized" is the site's own word, which proves the reply came from the delayed 401 and
    // not from the local signed-out check.
    EXPECT_EQ(value_of(*reply), error_object("signed_out", "unauthorized", false));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(site->count(Route::get_session), 0u);
}

// Covers a failure before any reply as well as one in the middle of a successful body; both must
// give the same kind of network error, differing only in the reason at the end.
TEST_F(CloudCommands, TransportFailuresAreNetworkErrors) {
    sign_in();
    const std::string reach = "Couldn't reach " + host() + ": ";
    site->script(Route::cloud_catalog, Response::never_answered());
    EXPECT_EQ(value_of(cloud("cloud_catalog")), error_object("network", reach + "timed out", true));
    // A successful reply whose body stalls or breaks off never arrived whole.
    site->script(Route::cloud_catalog, Response::stalled(k_catalog));
    EXPECT_EQ(value_of(cloud("cloud_catalog")), error_object("network", reach + "timed out", true));
    site->script(Route::cloud_catalog, Response::cut_short(k_catalog));
    EXPECT_EQ(value_of(cloud("cloud_catalog")), error_object("network", reach + "the connection failed", true));
    // Closed without a reply (the client may try a reused connection's request once more).
    site->script(Route::cloud_catalog, Response::closed_unanswered());
    // Scripted twice so that a second try meets the same closed connection instead of a normal
    // answer.
    site->script(Route::cloud_catalog, Response::closed_unanswered());
    EXPECT_EQ(value_of(cloud("cloud_catalog")), error_object("network", reach + "the connection failed", true));
}

TEST_F(CloudCommands, AClosedPortCannotBeReached) {
    std::string closed;
    {
        // Started only to obtain an origin whose port was just in use; once the scope ends the
        // site is gone and nothing should be listening there.
        auto gone = fake_site::FakeSite::start();
        closed = gone->origin();
    }
    fake_site::User user;
    // The session is added to the running fixture site, while the saved account below points at
    // the closed origin.
    std::string session = site->add_session(user);
    account::AccountFile file{session, account::AccountUser{user.id, "Ada", user.email, true, std::nullopt}, k_now, closed};
    // Must be on disk before make() builds the manager, which is how the test comes to be signed
    // in without reaching any site.
    ASSERT_TRUE(account::save_file(dir / "account.json", file).has_value());
    ::setenv("KESTRAFIN_SITE_ORIGIN", closed.c_str(), 1);
    point_site_at(closed);
    make();
    ASSERT_EQ(state_of(), "signed_in");
    auto reply = call("cloud_catalog", {{"siteOrigin", closed}, {"accountId", user.id}});
    EXPECT_EQ(value_of(reply),
              error_object("network", "Couldn't reach " + closed.substr(7) + ": could not connect", true));
}

// The account id is sent as a header value, where a line break is not allowed. The client gives up
// on the request, and the page sees an ordinary network error.
TEST_F(CloudCommands, AControlByteInTheAccountIdIsNeverSent) {
    fake_site::User user;
    user.id = "user\n1";
    sign_in(user);
    EXPECT_EQ(value_of(cloud("cloud_catalog")),
              error_object("network", "Couldn't reach " + host() + ": the connection failed", true));
    // The count is what tells this apart from a real broken connection: the site never saw the
    // request.
    EXPECT_EQ(cloud_requests(), 0u);
}

TEST_F(CloudCommands, SequentialCallsShareOneConnection) {
    sign_in();
    script_valid_replies();
    // Taken after signing in, so connections opened until then do not count.
    const std::size_t before = site->connection_count();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ok(cloud("cloud_catalog")));
        EXPECT_TRUE(ok(cloud("cloud_operation", {{"id", "op-1"}})));
    }
    // Six calls over two routes may open at most one new connection; none is fine too, if an
    // earlier one is still usable.
    EXPECT_LE(site->connection_count(), before + 1);
}

} // namespace
