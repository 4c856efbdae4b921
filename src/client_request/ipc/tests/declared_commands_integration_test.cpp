// `declared_connection_request` and `declared_connection_begin` through their command
// bodies (the dispatcher's asynchronous road, a RecordingSink), in a temporary
// GW_CLIENT_DATA_DIR, against a local HTTPS fake that is the declared host
// "localhost:<port>" and the token endpoint (a test CA trusted through the client's build
// step): the request argument read strictly at its top only, masking, a redirect and a
// long reply as results, an abandoned request's refresh used by the next one, a failing
// endpoint leaving the record usable, begin's refusals leaving nothing behind, and the
// whole sign-in with the test as the browser, through the code exchange to "connected".
#include "client_request/commands.hpp"

#include <at_rest/testing/memory_key_store.hpp>
#include <core/runtime.hpp>
#include <dispatch/testing/fakes.hpp>
#include <fake_http/fake_http.hpp>
#include <test_support/temp_dir.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using declared::ConnectionSpec;
using declared::TokenRecord;

// Starting value of the test clock, in epoch milliseconds. Expected times are worked out from it:
// a sign-in begun at this instant with the 600 s limit expires at 1'700'000'600'000.
constexpr std::uint64_t k_epoch_now = 1'700'000'000'000;

// Gives every test its own directory, stores, server, client and flow tables. Member order
// matters: the stores are built from dir and protector, and the server is built from ca. Members
// are destroyed in reverse, so the server goes before the handlers and the mutex that its callback
// uses.
class DeclaredCommands : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::shared_ptr<at_rest::testing::MemoryKeyStore> keys = std::make_shared<at_rest::testing::MemoryKeyStore>();
    at_rest::Protector protector{keys, at_rest::Timing{std::chrono::milliseconds(2000)}};
    // Both stores share one directory and one protector. Tests read this store directly to see
    // what a command wrote, without going through another command.
    declared::Store store{dir.path(), protector};
    secrets::SecretStore secret_store{dir.path(), protector};
    fake_http::TestCa ca;

    // Guards api and token. The test thread swaps them through on_api and on_token, while the
    // server reads them as requests come in.
    std::mutex handlers_mutex;
    fake_http::Handler api = [](const fake_http::Request&) { return fake_http::Response::text("ok"); };
    fake_http::Handler token = [](const fake_http::Request&) {
        return fake_http::Response::json(R"({"access_token":"fresh-access-token","expires_in":3600})");
    };
    std::unique_ptr<fake_http::Server> server = fake_http::Server::https(
        [this](const fake_http::Request& request) {
            fake_http::Handler h;
            {
                // The lock covers only the choice and copy of the handler; the copy runs after it
                // is released. A handler that sleeps, as the 400 ms token reply does, therefore
                // blocks neither on_api nor other requests.
                std::lock_guard guard(handlers_mutex);
                // Routing goes by prefix: a target that starts with "/token" reaches the token
                // handler and everything else reaches api. Test paths for the API must not begin
                // that way.
                h = request.target.starts_with("/token") ? token : api;
            }
            return h(request);
        },
        ca);
    // Adds the test CA to the roots, without which the HTTPS handshake with the fake server would
    // fail, and turns proxies off so that a proxy set in the environment can't divert the
    // localhost traffic.
    http::clients::LazyClient lazy{http::clients::declared_connections, [this] {
                                       return http::clients::builder_for(http::clients::declared_connections)
                                           .proxies(gw_http::Proxies::none)
                                           .builtin_roots_only()
                                           .add_root_der(ca.ca_der())
                                           .build();
                                   }};
    declared::Flows flow_tables;
    gw_oauth::SingleFlight table;
    // Atomic because commands read it through the clock function in services(), possibly on
    // another thread, while a test moves it forward.
    std::atomic<std::uint64_t> now{k_epoch_now};

    // The final 1 overwrites an existing value, so the directory of an earlier test in the same
    // process is not reused.
    void SetUp() override { ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1); }

    // Applies to requests that arrive from now on. A request that has already copied its handler
    // finishes with the old one.
    void on_api(fake_http::Handler h) {
        std::lock_guard guard(handlers_mutex);
        api = std::move(h);
    }
    void on_token(fake_http::Handler h) {
        std::lock_guard guard(handlers_mutex);
        token = std::move(h);
    }

    // Every call builds a new Services, but they all point at the same flow_tables and table. That
    // lets poll see a flow that begin started, and lets one request wait for a refresh that
    // another one set off.
    declared::Services services() {
        return declared::Services{store, secret_store, [this] { return lazy.get(); }, &flow_tables, &table, {},
                                  declared::Timing{}, [this] { return now.load(); }};
    }
    declared::ServicesSource source() {
        return [this] { return services(); };
    }

    std::string host() const { return "localhost:" + std::to_string(server->port()); }

    // A valid OAuth spec that tests copy and then alter in one place. The token URL and the one
    // host lead to the fake server, whose port is known only at run time. The authorize URL is
    // only compared as text; no test opens it.
    Json oauth_spec_json() const {
        return Json{{"pluginId", "acme.tool"}, {"id", "acme.tool.oauth"},  {"title", "Acme"},
                    {"hosts", {host()}},      {"kind", "oauth2"},         {"authorizeUrl", "https://id.example/authorize"},
                    {"tokenUrl", server->base_url() + "/token"}, {"clientId", "cid"}, {"scopes", {"read"}},
                    {"pkce", true},           {"exchange", "direct"}};
    }
    // Goes through text because the reader is given a plain nlohmann::json, while the spec is
    // built as ordered_json. value() throws if the spec can't be read.
    ConnectionSpec oauth_spec() const { return core::json::read<ConnectionSpec>(nlohmann::json::parse(oauth_spec_json().dump())).value(); }

    // Stores a token whose expiry is relative to the test clock. With 1h left a request sends it
    // as it is; with 30s left a request refreshes it first. The binding is taken from
    // oauth_spec(), so the record belongs to the same connection that the requests name. A failed
    // ASSERT here leaves only this helper, not the calling test.
    void store_oauth(std::chrono::milliseconds expires_in) {
        TokenRecord record;
        record.kind = gw_oauth::TokenKind::oauth2;
        record.access_token = "old-access-token";
        record.refresh_token = "the-refresh-token";
        record.expires_at_ms = now.load() + static_cast<std::uint64_t>(expires_in.count());
        record.binding = oauth_spec().binding();
        ASSERT_TRUE(store.put("acme.tool", "acme.tool.oauth", record).has_value());
    }

    // Runs a command body on `text`, the arguments exactly as the page wrote them.
    kestrafin::Reply run(const std::string& command, const std::string& text, const kestrafin::AsyncBody& body) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        kestrafin::Call call = kestrafin::testing::make_call(command, nlohmann::json::parse(text), sink);
        // The raw text must be kept beside the parsed value. Parsing reduces
        // {"method":"GET","method":"POST"} to a single method, so only the text still shows the
        // duplicate that the reader has to reject.
        call.text = text;
        kestrafin::run_async_body(std::make_shared<kestrafin::AppServices>(), std::move(call), body);
        // Longer than the 30 s request limit, so a request that runs into its own limit can still
        // deliver its reply.
        auto reply = sink->wait(std::chrono::seconds(40));
        EXPECT_TRUE(reply.has_value()) << command;
        // EXPECT does not stop the test, so a missing reply is replaced by a rejection, and the
        // caller's comparison fails instead of dereferencing an empty optional.
        return reply ? *reply : kestrafin::Reply{kestrafin::Rejection{nlohmann::json("no reply")}};
    }
    // The reply's JSON text, the {"code","message"} object of a failure, or the argument
    // reader's text prefixed with "rejected: ".
    std::string reply_text(const kestrafin::Reply& reply) {
        // The order separates three outcomes: a JSON body on success, plain text from the argument
        // reader, and last the error object of a command that ran and refused.
        if (auto body = kestrafin::testing::json_body(reply)) return *body;
        if (auto text = kestrafin::testing::rejection_text(reply)) return "rejected: " + *text;
        if (const auto* r = std::get_if<kestrafin::Rejection>(&reply)) return r->value.dump();
        return "(no reply)";
    }
    std::string request(const std::string& request_text, const std::string& plugin = "acme.tool") {
        // Joined as text on purpose: building the request as a Json value would drop repeated
        // names before the reader could see them. The plugin name is inserted unescaped, so it
        // must not contain quotes or backslashes.
        const std::string text = R"({"plugin":")" + plugin + R"(","spec":)" + oauth_spec_json().dump() +
                                 R"(,"request":)" + request_text + "}";
        return reply_text(run("declared_connection_request", text, declared::request_command(source())));
    }
    std::string begin(const Json& spec, const std::string& plugin = "acme.tool") {
        const std::string text = R"({"plugin":")" + plugin + R"(","spec":)" + spec.dump() + "}";
        return reply_text(run("declared_connection_begin", text, declared::begin_command(source())));
    }
    // Calls the poll function directly, without the dispatcher, on the tables that begin fills.
    std::string poll(const std::string& state) { return declared::declared_connection_poll(flow_tables, state).dump(); }

    // Counts by prefix over all requests the server has recorded: "/items" also matches
    // "/items?a=1", and "/" matches every path, token calls included.
    std::size_t count(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& r : server->requests()) n += r.target.starts_with(prefix) ? 1 : 0;
        return n;
    }
    // Sums both tables under their own mutex. The sum is not a number of flows, so compare it only
    // with zero.
    std::size_t flow_entries() {
        std::lock_guard guard(flow_tables.mutex);
        return flow_tables.pending.size() + flow_tables.statuses.size();
    }
};

// Finds the first header with this name, ignoring the case of the received name only, so the name
// passed in must be lower case. A missing header and an empty one both give an empty string. The
// cast to unsigned char is needed because tolower is undefined for negative values.
std::string request_header(const fake_http::Request& request, std::string_view name) {
    for (const auto& [n, v] : request.headers) {
        if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return v;
    }
    return {};
}

// The fixture uses these defaults, so other tests lean on them: the expected expiresAtMs is the
// start time plus these 600 s.
TEST(DeclaredTiming, HoldsTheSignInAndHeadLimits) {
    EXPECT_EQ(declared::Timing{}.sign_in, 600s);
    EXPECT_EQ(declared::Timing{}.request_head, 5s);
    EXPECT_EQ(declared::Timing{}.request, 30s);
    EXPECT_EQ(gw_oauth::loopback::Timing{}.head, 5s);
}

TEST_F(DeclaredCommands, RequestReadsItsArgumentStrictlyAtTheTopOnly) {
    // An hour is left, so no refresh happens and the token endpoint stays out of the request
    // counts below.
    store_oauth(1h);
    on_api([](const fake_http::Request& r) {
        return fake_http::Response::text(r.target + "|" + request_header(r, "authorization") + "|" + request_header(r, "x-echo") +
                                         "|" + r.body);
    });
    // Repeated names inside the maps keep their last value; "json": null is absent;
    // unlisted keys are ignored; the credential is masked where the reply echoes it.
    const std::string ok = request(R"({"connection":"acme.tool.oauth","method":"post","path":"/items","extra":{"a":1},)"
                                   R"("query":{"b":"1","a":"x","a":"y & z"},"headers":{"x-echo":"one","x-echo":"two"},)"
                                   R"("json":null,"body":"raw"})");
    // The query comes out sorted by name, with the last "a" kept and encoded: "y & z" becomes
    // "y+%26+z". The server did receive the real token; the mask is applied to the reply, where
    // the handler's echo would have exposed it.
    EXPECT_EQ(ok, R"({"body":"/items?a=y+%26+z&b=1|Bearer <redacted>|two|raw","headers":{"content-type":"text/plain"},)"
                  R"("status":200,"truncated":false})");
    ASSERT_EQ(count("/items"), 1u);

    // Expected texts are prefixes. "rejected: " marks a refusal by the argument reader, while an
    // object with a code comes from the checks on a request that was read successfully. The
    // lower-case "head" shows that the method is put in upper case before it is judged.
    struct Case {
        const char* request;
        const char* expected;  // the start of the reply
    } cases[] = {
        {R"({"connection":"acme.tool.oauth","method":"GET","method":"POST","path":"/x"})", "rejected: "},
        {R"({"connection":"acme.tool.oauth","method":"GET"})", "rejected: "},
        {R"({"connection":"acme.tool.oauth","method":"GET","path":"/x","query":5})", "rejected: "},
        {R"({"connection":"acme.tool.oauth","method":"GET","path":"/x","json":{"a":1},"body":"b"})",
         R"({"code":"invalid_request","message":"send one of json, form or body"})"},
        {R"({"connection":"acme.tool.other","method":"GET","path":"/x"})",
         R"({"code":"unknown_connection","message":"the request names another connection"})"},
        {R"({"connection":"acme.tool.oauth","method":"head","path":"/x"})",
         R"({"code":"invalid_request","message":"HEAD is not an allowed method"})"},
    };
    // The second request() call runs only if the check fails, because gtest evaluates the streamed
    // message only then.
    for (const auto& c : cases) EXPECT_TRUE(request(c.request).starts_with(c.expected)) << c.request << " → " << request(c.request);
    EXPECT_NE(request(cases[0].request).find("duplicate field `method`"), std::string::npos);
    EXPECT_NE(request(cases[1].request).find("missing field `path`"), std::string::npos);
    // Another plugin's spec: denied before the request is looked at.
    EXPECT_EQ(request(R"({"connection":"acme.tool.oauth","method":"GET","path":"/x"})", "other.tool"),
              R"({"code":"denied","message":"the connection isn't this plugin's"})");
    // The one request is the "/items" call above. All refused cases, the other plugin's included,
    // ended before anything went out.
    EXPECT_EQ(count("/"), 1u);  // nothing else was sent
}

TEST_F(DeclaredCommands, RequestRepliesWithARedirectAndALongBodyAsResults) {
    store_oauth(1h);
    on_api([](const fake_http::Request& r) {
        if (r.target == "/moved") {
            auto moved = fake_http::Response::text("", 302);
            moved.headers.emplace_back("Location", "https://elsewhere.example/x");
            moved.headers.emplace_back("Set-Cookie", "s=1");
            return moved;
        }
        // One byte over the limit: 4,194,305 bytes are sent, 4,194,304 come back and truncated is
        // true.
        return fake_http::Response::text(std::string(4 * 1024 * 1024 + 1, 'x'));
    });
    // The 302 is handed to the caller and not followed. Location is passed on, while Set-Cookie is
    // left out of the reply's headers.
    EXPECT_EQ(request(R"({"connection":"acme.tool.oauth","method":"GET","path":"/moved"})"),
              R"({"body":"","headers":{"content-type":"text/plain","location":"https://elsewhere.example/x"},)"
              R"("status":302,"truncated":false})");
    const Json long_reply = Json::parse(request(R"({"connection":"acme.tool.oauth","method":"GET","path":"/long"})"));
    EXPECT_EQ(long_reply["body"].get<std::string>().size(), 4u * 1024 * 1024);
    EXPECT_EQ(long_reply["truncated"], true);
}

TEST_F(DeclaredCommands, AnAbandonedRequestsRefreshServesTheNextAndAFailingEndpointLeavesTheRecord) {
    // With 30 s left the token still counts as due for a refresh, which is what makes the first
    // request call the token endpoint.
    store_oauth(30s);
    std::atomic<int> posts{0};
    on_token([&posts](const fake_http::Request&) {
        ++posts;
        std::this_thread::sleep_for(400ms);
        return fake_http::Response::json(R"({"access_token":"fresh-access-token","expires_in":3600})");
    });
    on_api([](const fake_http::Request& r) { return fake_http::Response::text(request_header(r, "authorization")); });
    declared::RequestParams params;
    params.connection = "acme.tool.oauth";
    params.method = "GET";
    params.path = "/items";
    // The first request gives up while its refresh is under way.
    const bool gave_up = core::runtime::block_on([](declared::Services s, ConnectionSpec spec,
                                                    declared::RequestParams p) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        // Must stay well under the 400 ms the token handler sleeps, so that the timer fires in the
        // middle of the refresh.
        asio::steady_timer timer(executor, 100ms);
        auto sending = declared::request(s, std::move(spec), std::move(p));
        // The || operator completes with whichever side finishes first and cancels the other.
        // Index 0 would be the request's result; index 1 means that the timer won.
        auto result = co_await (std::move(sending) || timer.async_wait(asio::use_awaitable));
        co_return result.index() == 1;
    }(services(), oauth_spec(), params));
    EXPECT_TRUE(gave_up);
    // The next one waits for that refresh and uses what it stored.
    EXPECT_EQ(request(R"({"connection":"acme.tool.oauth","method":"GET","path":"/items"})"),
              R"({"body":"Bearer <redacted>","headers":{"content-type":"text/plain"},"status":200,"truncated":false})");
    // One call served both requests. A refresh that died with the first request, or a second one
    // started by the next, would make this 2.
    EXPECT_EQ(posts.load(), 1);
    // The reply shows only "Bearer <redacted>", which fits either token, so the store is checked
    // to prove that the new one was saved.
    EXPECT_EQ(store.get("acme.tool", "acme.tool.oauth")->access_token, "fresh-access-token");

    // An endpoint that fails (503) is no refusal: the record is not flagged and stays.
    now += 3'600'000;
    // The clock has just moved by 3'600'000 ms, the whole 3600 s life of the token stored at the
    // starting time, so the next request has to refresh.
    const auto before = store.get("acme.tool", "acme.tool.oauth").value();
    on_token([](const fake_http::Request&) { return fake_http::Response::text("down", 503); });
    EXPECT_EQ(request(R"({"connection":"acme.tool.oauth","method":"GET","path":"/items"})"),
              R"j({"code":"network","message":"Acme: refreshing the sign-in failed (the token endpoint answered HTTP 503)"})j");
    const auto after = store.get("acme.tool", "acme.tool.oauth").value();
    EXPECT_FALSE(after.needs_reconnect);
    // An unchanged revision shows that the failed refresh wrote nothing to the record.
    EXPECT_EQ(after.revision, before.revision);
    // With the endpoint working again, the same record refreshes without a new sign-in.
    on_token([](const fake_http::Request&) {
        return fake_http::Response::json(R"({"access_token":"third-access-token","expires_in":3600})");
    });
    EXPECT_TRUE(request(R"({"connection":"acme.tool.oauth","method":"GET","path":"/items"})").find(R"("status":200)") !=
                std::string::npos);
}

TEST_F(DeclaredCommands, BeginRefusesBeforeBindingAndLeavesNothingBehind) {
    const std::string https_text = R"({"code":"invalid_connection","message":"this connection's sign-in URLs must use https"})";
    struct Case {
        std::string name;
        std::string plugin;
        Json spec;
        std::string expected;
    };
    // Each spec below is the valid one with a single aspect changed, so the reply can be traced to
    // that change. The authorize and token URLs get separate cases because either one alone must
    // cause the https refusal.
    Json key = oauth_spec_json();
    key["kind"] = "apiKey";
    key["header"] = "X-Key";
    Json through_service = oauth_spec_json();
    through_service["exchange"] = "vantorel";
    Json no_host = oauth_spec_json();
    no_host["hosts"] = Json::array();
    Json plain_authorize = oauth_spec_json();
    plain_authorize["authorizeUrl"] = "http://id.example/authorize";
    Json plain_token = oauth_spec_json();
    plain_token["tokenUrl"] = "http://id.example/token";
    Json no_url = oauth_spec_json();
    no_url["authorizeUrl"] = "not a url";
    const Case cases[] = {
        {"other plugin", "other.tool", oauth_spec_json(), R"({"code":"denied","message":"the connection isn't this plugin's"})"},
        {"no host", "acme.tool", no_host, R"({"code":"invalid_connection","message":"the connection declares no host"})"},
        {"api key", "acme.tool", key, R"({"code":"invalid_connection","message":"this connection takes an API key"})"},
        {"exchange through the service", "acme.tool", through_service,
         R"({"code":"unavailable","message":"this connection signs in through Kestrafin's exchange, which needs a gateway"})"},
        {"plain authorize URL", "acme.tool", plain_authorize, https_text},
        {"plain token URL", "acme.tool", plain_token, https_text},
        {"no URL", "acme.tool", no_url, R"({"code":"invalid_connection","message":"the authorize URL is not a URL"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(begin(c.spec, c.plugin), c.expected) << c.name;
        // Checked after every case because the tables are shared by the whole loop; an entry left
        // by one refusal would otherwise be blamed on a later one.
        EXPECT_EQ(flow_entries(), 0u) << c.name;
    }
    // http to this computer is allowed.
    Json local = oauth_spec_json();
    // Nothing needs to listen on this port, since begin only puts the URL in its reply. This comes
    // after the loop because a successful begin leaves a flow that flow_entries would count.
    local["authorizeUrl"] = "http://127.0.0.1:9/authorize";
    EXPECT_TRUE(begin(local).starts_with(R"({"authorizeUrl":"http://127.0.0.1:9/authorize?)"));
}

// Sends one request to the loopback port as a browser would and reads the whole answer.
std::string visit_loopback(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // An empty result means that nothing accepted the connection, which the sign-in test uses to
    // see that the port was closed.
    if (ec) return {};
    asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), ec);
    std::string answer;
    // Reads until the other side closes, so it returns only once the listener ends the connection.
    // The end-of-file error this leaves in ec is expected and ignored.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
}

TEST_F(DeclaredCommands, TheWholeSignInWithTheTestAsTheBrowser) {
    const std::string started = begin(oauth_spec_json());
    ASSERT_TRUE(started.starts_with(R"({"authorizeUrl":")")) << started;
    const Json reply = Json::parse(started);
    // Json keeps the order of the text it parsed, so this checks the order of the reply's keys as
    // well as their names.
    ASSERT_EQ(std::vector<std::string>({"authorizeUrl", "expiresAtMs", "state"}),
              (std::vector<std::string>{reply.begin().key(), std::next(reply.begin()).key(), std::next(reply.begin(), 2).key()}));
    const std::string state = reply["state"];
    EXPECT_EQ(state.size(), 43u);
    EXPECT_EQ(reply["expiresAtMs"], k_epoch_now + 600'000);
    const std::string url = reply["authorizeUrl"];
    // The prefix stops at the encoded colon because the listener's port differs from run to run.
    EXPECT_TRUE(url.starts_with("https://id.example/authorize?response_type=code&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
    EXPECT_NE(url.find("&scope=read&state=" + state + "&code_challenge="), std::string::npos);
    EXPECT_TRUE(url.ends_with("&code_challenge_method=S256"));
    const std::size_t port_at = url.find("127.0.0.1%3A") + 12;
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(port_at, url.find("%2Fcb") - port_at)));
    EXPECT_EQ(poll(state), R"({"state":"pending"})");

    // The browser: an icon request, a wrong state (listening on), then the redirect.
    EXPECT_EQ(visit_loopback(port, "/favicon.ico"), gw_oauth::loopback::k_not_found);
    EXPECT_EQ(visit_loopback(port, "/cb?code=c&state=wrong"), gw_oauth::loopback::page(false, gw_oauth::loopback::k_unknown_link));
    // A wrong state must not use up the flow, or a stray request to the port could end the user's
    // sign-in.
    EXPECT_EQ(poll(state), R"({"state":"pending"})");
    // The checks that follow do not wait, so they rely on this page being sent only after the code
    // exchange has finished.
    EXPECT_EQ(visit_loopback(port, "/cb?code=the-code&state=" + state), gw_oauth::loopback::page(true, gw_oauth::loopback::k_connected));

    // The exchange: the code, the redirect URI and the verifier went to the token endpoint.
    ASSERT_EQ(count("/token"), 1u);
    std::string form;
    for (const auto& r : server->requests())
        if (r.target.starts_with("/token")) form = r.body;
    // The redirect URI must repeat the one in the authorize URL, port included. The verifier is
    // different each time, so the comparison ends at its name.
    EXPECT_TRUE(form.starts_with("grant_type=authorization_code&code=the-code&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                 std::to_string(port) + "%2Fcb&client_id=cid&code_verifier="))
        << form;
    const Json polled = Json::parse(poll(state));
    EXPECT_EQ(polled["state"], "connected");
    // Revision 1 is the first write to a store that held no record for this connection.
    EXPECT_EQ(store.get("acme.tool", "acme.tool.oauth")->revision, 1u);
    // The port is closed, and the stored token is what the next request sends.
    EXPECT_EQ(visit_loopback(port, "/cb?code=again&state=" + state), "");
    // The handler compares the token itself and answers yes or no, because an echoed token would
    // come back masked and prove nothing.
    on_api([](const fake_http::Request& r) {
        return fake_http::Response::text(request_header(r, "authorization") == "Bearer fresh-access-token" ? "yes" : "no");
    });
    EXPECT_TRUE(request(R"({"connection":"acme.tool.oauth","method":"GET","path":"/me"})").starts_with(R"({"body":"yes")"));
}

} // namespace
