// The sign-in completion, token refresh and request proxy against a local HTTPS fake
// (a test CA trusted through the client's build step; the declared host and the token URL
// are the fake's "localhost:<port>"): the browser's redirect on the loopback port and the
// exact code exchange, the flow states, token replies cut at 64 KiB, redirects not
// followed, the proxy's refusals in step order with nothing sent, both credential kinds,
// masking, truncation, statuses as results, the refresh margin, one refresh for two
// requests, refusals flagging the record, transport failures leaving it, and time limits.
#include "client_request/declared_proxy.hpp"

#include <at_rest/testing/memory_key_store.hpp>
#include <core/runtime.hpp>
#include <fake_http/fake_http.hpp>
#include <test_support/temp_dir.hpp>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace declared;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using gw_oauth::ApiKeySpec;
using gw_oauth::OAuth2Spec;

// The fixed clock, in milliseconds, that the fixture hands to the code under test. Expiry times
// can then be compared exactly, for example k_now + 3'600'000 for a token that lasts 3600 seconds.
constexpr std::uint64_t k_now = 1'700'000'000'000;

// Puts real stores, a real client and one local HTTPS server around the code under test. The
// server plays both the token endpoint and the declared host, and its request log is what the
// tests use to prove that something was sent or not. Member order matters: the CA, the mutex and
// the handlers come before the server, so they exist when it starts and outlive it.
class DeclaredProxy : public ::testing::Test {
protected:
    std::shared_ptr<at_rest::testing::MemoryKeyStore> keys = std::make_shared<at_rest::testing::MemoryKeyStore>();
    at_rest::Protector protector{keys, at_rest::Timing{std::chrono::milliseconds(2000)}};
    test_support::TempDir dir;
    Store store{dir.path(), protector};
    secrets::SecretStore secret_store{dir.path(), protector};
    fake_http::TestCa ca;

    // The server calls the handlers while a test may be replacing them, so both sides take this
    // mutex.
    std::mutex handlers_mutex;
    fake_http::Handler api = [](const fake_http::Request&) { return fake_http::Response::text("ok"); };
    fake_http::Handler token = [](const fake_http::Request&) {
        return fake_http::Response::json(R"({"access_token":"fresh-access-token","expires_in":3600})");
    };
    std::unique_ptr<fake_http::Server> server = fake_http::Server::https(
        [this](const fake_http::Request& request) {
            std::lock_guard guard(handlers_mutex);
            // Routes on the prefix alone, so "/elsewhere" counts as an API request. That is how
            // api_requests() being zero shows that a redirect from the token endpoint was not
            // followed. The mutex is held while a handler runs, so a slow reply is described by
            // the Response and not produced by sleeping in the handler.
            return request.target.starts_with("/token") ? token(request) : api(request);
        },
        ca);

    // Trusts the test CA in addition to the built-in roots, without which the server's certificate
    // would be refused, and uses no proxy, so the machine's own settings cannot divert the
    // requests.
    http::clients::LazyClient lazy{http::clients::declared_connections, [this] {
                                       return http::clients::builder_for(http::clients::declared_connections)
                                           .proxies(gw_http::Proxies::none)
                                           .builtin_roots_only()
                                           .add_root_der(ca.ca_der())
                                           .build();
                                   }};
    Flows flow_tables;
    gw_oauth::SingleFlight table;
    Timing timing;
    // Atomic because the clock lambda in services() can be called from the runtime's threads.
    std::atomic<std::uint64_t> now{k_now};

    void on_api(fake_http::Handler h) {
        std::lock_guard guard(handlers_mutex);
        api = std::move(h);
    }
    void on_token(fake_http::Handler h) {
        std::lock_guard guard(handlers_mutex);
        token = std::move(h);
    }

    // Built anew for each call but pointing at the fixture's stores, flow tables and refresh
    // table, so separate calls share their state as they would in the program. Tests that shorten
    // `timing` do so before the call whose limit they check.
    Services services() {
        return Services{store, secret_store, [this] { return lazy.get(); }, &flow_tables, &table, {}, timing,
                        [this] { return now.load(); }};
    }
    // The port is part of the declared host, so a request is matched against "localhost:<port>"
    // and not the bare name.
    std::string host() const { return "localhost:" + std::to_string(server->port()); }
    std::string token_url() const { return server->base_url() + "/token"; }

    ConnectionSpec oauth_spec() {
        return ConnectionSpec{"acme.tool", "acme.tool.oauth", "Acme", {host()},
                              {OAuth2Spec{"https://id.example/authorize", token_url(), std::nullopt, "cid", {"read"},
                                          true, gw_oauth::Exchange::direct}}};
    }
    // With `bearer` set the key goes out as "Bearer <key>", still in the X-Api-Key header rather
    // than in Authorization.
    ConnectionSpec key_spec(bool bearer) {
        return ConnectionSpec{"acme.tool", "acme.tool.key", "Acme Key", {host()}, {ApiKeySpec{"X-Api-Key", bearer}}};
    }

    // A stored OAuth record for the connection spec, expiring `expires_in` from now.
    TokenRecord store_oauth(std::chrono::milliseconds expires_in, std::string access = "old-access-token") {
        TokenRecord record;
        record.kind = gw_oauth::TokenKind::oauth2;
        record.access_token = std::move(access);
        record.refresh_token = "the-refresh-token";
        // A negative duration works through unsigned wrap-around: -1s becomes 2^64 - 1000, and
        // adding that to 1'700'000'000'000 gives 1'699'999'999'000, one second in the past.
        record.expires_at_ms = now.load() + static_cast<std::uint64_t>(expires_in.count());
        record.scopes = {"read"};
        record.account = "me@acme";
        // The record must carry the binding of the spec it is used with; the widened spec in
        // RefusesInStepOrderBeforeSendingAnything shows what a difference leads to.
        record.binding = oauth_spec().binding();
        auto saved = store.put("acme.tool", "acme.tool.oauth", record);
        EXPECT_TRUE(saved.has_value());
        return *saved;
    }

    // Leaves the host unset, which the proxy accepts for a connection that declares a single host,
    // and names the OAuth connection; tests for another connection overwrite that field.
    RequestParams get(std::string path = "/items") {
        RequestParams params;
        params.connection = "acme.tool.oauth";
        params.method = "GET";
        params.path = std::move(path);
        return params;
    }

    // Runs the request to its end on the calling thread, so two concurrent requests need two
    // threads, as in TwoRequestsShareOneRefresh.
    Result<Json> send(const ConnectionSpec& spec, RequestParams params) {
        return core::runtime::block_on(request(services(), spec, std::move(params)));
    }

    std::size_t api_requests() const {
        std::size_t n = 0;
        for (const auto& r : server->requests()) n += r.target.starts_with("/token") ? 0 : 1;
        return n;
    }
    std::vector<fake_http::Request> token_requests() const {
        std::vector<fake_http::Request> out;
        for (const auto& r : server->requests())
            if (r.target.starts_with("/token")) out.push_back(r);
        return out;
    }

    // A pending sign-in as its start leaves it: both tables written.
    std::string add_flow(std::uint16_t port, std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now()) {
        // The id doubles as the `state` value that the browser brings back in its redirect.
        const std::string id = gw_oauth::random_token(32);
        std::lock_guard guard(flow_tables.mutex);
        flow_tables.pending[id] =
            Flow{oauth_spec(), gw_oauth::Pkce::make(), "http://127.0.0.1:" + std::to_string(port) + "/cb", started};
        // The status is stamped with the present time even when `started` lies in the past, so
        // only the flow itself is old and its status can still be polled.
        flow_tables.statuses[id] = {Json{{"state", "pending"}}, std::chrono::steady_clock::now()};
        return id;
    }
    // Throws for an id that is no longer pending, so it has to be called before the sign-in
    // completes.
    std::string verifier_of(const std::string& id) {
        std::lock_guard guard(flow_tables.mutex);
        return flow_tables.pending.at(id).pkce.verifier;
    }
    Json poll(const std::string& id) { return declared_connection_poll(flow_tables, id); }
};

// The browser: one request on the loopback port, the whole answer back (empty when
// nothing listens).
std::string browse(std::uint16_t port, const std::string& target) {
    // Uses its own context and blocking calls, so it plays an outside program and does not depend
    // on the runtime that serves the answer.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return {};
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request), ec);
    std::string answer;
    // Reads until the other side closes. The end of the stream is reported through `ec`, which is
    // expected here and ignored, so this relies on the receiver closing the connection after its
    // answer.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
}

TEST_F(DeclaredProxy, TheBrowserSignInExchangesTheCodeAndConnects) {
    // Port 0 lets the system pick a free port. The listener is opened before the flow is added
    // because the flow's redirect address contains that port, and a browser that connects early
    // waits in the listen queue until serve accepts it.
    asio::ip::tcp::acceptor listener(core::runtime::executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    const std::string id = add_flow(port);
    // Taken now, since completing the sign-in removes the flow and its verifier, and the exchange
    // is checked against it below.
    const std::string verifier = verifier_of(id);
    EXPECT_EQ(poll(id), (Json{{"state", "pending"}}));
    on_token([](const fake_http::Request&) {
        return fake_http::Response::json(
            R"({"access_token":"new-access-token","token_type":"bearer","expires_in":3600,"refresh_token":"r1","scope":"read,write"})");
    });
    core::runtime::spawn(serve(services(), std::move(listener), id));

    // A stray path and a foreign state each get their own answer without using up the flow or
    // stopping the receiver; the third visit still succeeds.
    EXPECT_EQ(browse(port, "/favicon.ico"), gw_oauth::loopback::k_not_found);
    EXPECT_EQ(browse(port, "/cb?code=the-code&state=not-the-flow"),
              gw_oauth::loopback::page(false, gw_oauth::loopback::k_unknown_link));
    // The encoded slash shows that the code is decoded once and encoded once: "the%2Fcode" becomes
    // "the/code" and is posted as "the%2Fcode". Passing it on undecoded would post "the%252Fcode".
    EXPECT_EQ(browse(port, "/cb?code=the%2Fcode&state=" + id),
              gw_oauth::loopback::page(true, gw_oauth::loopback::k_connected));

    const auto exchanges = token_requests();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].method, "POST");
    EXPECT_EQ(exchanges[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(exchanges[0].header("accept"), "application/json");
    // Compared as one string, so a missing, additional or reordered field fails. The redirect
    // address must match the one stored in the flow, port included.
    EXPECT_EQ(exchanges[0].body, "grant_type=authorization_code&code=the%2Fcode&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                     std::to_string(port) + "%2Fcb&client_id=cid&code_verifier=" + verifier);

    // The comma-separated scope text arrives as two scopes, and the lifetime of 3600 seconds
    // becomes 3'600'000 milliseconds added to the fixed clock.
    const Json status = poll(id);
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["status"]["connected"], true);
    EXPECT_EQ(status["status"]["revision"], 1);
    EXPECT_EQ(status["status"]["scopes"], (Json{"read", "write"}));
    EXPECT_EQ(status["status"]["expiresAtMs"], k_now + 3'600'000);
    auto record = store.get("acme.tool", "acme.tool.oauth");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->access_token, "new-access-token");
    EXPECT_EQ(record->refresh_token, "r1");
    EXPECT_EQ(record->binding, oauth_spec().binding());
    {
        // The pending entry is gone while the status remains, so the code cannot be used twice and
        // the poller still learns the outcome.
        std::lock_guard guard(flow_tables.mutex);
        EXPECT_FALSE(flow_tables.pending.contains(id));
    }

    // A second redirect: the receiver has stopped; a late completion is refused and
    // leaves the connected status as it was.
    EXPECT_EQ(browse(port, "/cb?code=again&state=" + id), "");
    // Calls finish directly, because nothing listens on the port any more. The unchanged count of
    // token requests shows that the refusal came before a second exchange.
    auto late = core::runtime::block_on(finish(services(), id, {std::string("again"), id, std::nullopt}));
    EXPECT_EQ(late, std::unexpected(DeclaredError{"denied", "that sign-in is unknown or already used"}));
    EXPECT_EQ(poll(id), status);
    EXPECT_EQ(token_requests().size(), 1u);
}

TEST_F(DeclaredProxy, TheBrowserIsShownWhyASignInFailed) {
    asio::ip::tcp::acceptor listener(core::runtime::executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    const std::string id = add_flow(port);
    on_token([](const fake_http::Request&) { return fake_http::Response::json(R"({"error":"invalid_grant"})", 400); });
    core::runtime::spawn(serve(services(), std::move(listener), id));
    // The page puts "Sign-in failed: " before the same text that poll reports, so the browser and
    // the program give one reason.
    EXPECT_EQ(browse(port, "/cb?code=c&state=" + id),
              gw_oauth::loopback::page(false, "Sign-in failed: sign-in was refused: invalid_grant"));
    EXPECT_EQ(poll(id), (Json{{"error", "sign-in was refused: invalid_grant"}, {"state", "failed"}}));
    EXPECT_FALSE(store.get("acme.tool", "acme.tool.oauth"));
}

TEST_F(DeclaredProxy, AFlowPastItsLifetimeExpiresAndAStoppedReceiverLeavesItPending) {
    // The flow is older than its lifetime while the receiver still runs.
    asio::ip::tcp::acceptor listener(core::runtime::executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    // 601 seconds is past the flow's lifetime, yet the receiver has only just started and still
    // answers. The expiry is therefore found when the flow is finished, not by the receiver's own
    // limit.
    const std::string old = add_flow(port, std::chrono::steady_clock::now() - 601s);
    core::runtime::spawn(serve(services(), std::move(listener), old));
    EXPECT_EQ(browse(port, "/cb?code=c&state=" + old), gw_oauth::loopback::page(false, "Sign-in failed: the sign-in expired"));
    EXPECT_EQ(poll(old), (Json{{"error", "the sign-in expired"}, {"state", "failed"}}));

    // The receiver's own limit passes first: nothing answers and the status stays.
    timing.sign_in = 300ms;
    asio::ip::tcp::acceptor second(core::runtime::executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t second_port = second.local_endpoint().port();
    const std::string id = add_flow(second_port);
    core::runtime::spawn(serve(services(), std::move(second), id));
    // Waits 500 ms beyond the 300 ms limit to leave a slow machine time to close the listener. No
    // redirect was handled, so nothing moved the status on from pending.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(browse(second_port, "/cb?code=c&state=" + id), "");
    EXPECT_EQ(poll(id), (Json{{"state", "pending"}}));
    EXPECT_TRUE(token_requests().empty());
}

TEST_F(DeclaredProxy, FinishFailsInStepOrderAndRecordsTheFailure) {
    // Each case has its own flow and callback. The first two carry more than one problem, so the
    // error they return shows which check runs first; the rest have a single problem each.
    struct Case {
        const char* name;
        gw_oauth::loopback::Callback callback;
        bool expired;
        bool api_key_spec;
        DeclaredError error;
    };
    const Case cases[] = {
        {"expired before the provider's error", {std::nullopt, std::nullopt, std::string("access_denied")}, true, false,
         {"denied", "the sign-in expired"}},
        {"the provider's error before the code", {std::string("c"), std::nullopt, std::string("access\x01_denied")}, false,
         false, {"denied", "the provider refused: access_denied"}},
        {"no code", {std::nullopt, std::nullopt, std::nullopt}, false, false, {"invalid_request", "no code came back"}},
        {"empty code", {std::string(), std::nullopt, std::nullopt}, false, false, {"invalid_request", "no code came back"}},
        {"long code", {std::string(4097, 'c'), std::nullopt, std::nullopt}, false, false,
         {"invalid_request", "no code came back"}},
        {"not OAuth", {std::string("c"), std::nullopt, std::nullopt}, false, true, {"invalid_connection", "not OAuth"}},
    };
    for (const Case& c : cases) {
        // No listener is opened for these flows: port 9 only fills in the redirect address, and
        // the callback is handed straight to finish.
        const std::string id = add_flow(9, c.expired ? std::chrono::steady_clock::now() - 601s : std::chrono::steady_clock::now());
        if (c.api_key_spec) {
            std::lock_guard guard(flow_tables.mutex);
            // finish takes the spec from the pending flow, so this is where an API key connection
            // has to be put to reach the "not OAuth" refusal.
            flow_tables.pending[id].spec = key_spec(false);
        }
        auto got = core::runtime::block_on(finish(services(), id, c.callback));
        EXPECT_EQ(got, std::unexpected(c.error)) << c.name;
        EXPECT_EQ(poll(id), (Json{{"error", c.error.message}, {"state", "failed"}})) << c.name;
    }
    EXPECT_TRUE(token_requests().empty());
    // The longest code is exchanged.
    const std::string id = add_flow(9);
    // 4096 characters is accepted where the case above with 4097 was refused, which fixes the
    // limit from both sides. The count below is exactly one because none of the refused cases
    // reached the token endpoint.
    auto got = core::runtime::block_on(finish(services(), id, {std::string(4096, 'c'), id, std::nullopt}));
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(token_requests().size(), 1u);
}

TEST_F(DeclaredProxy, TheTokenEndpointPostIsBoundedAndFollowsNoRedirect) {
    // A reply of 70,000 bytes is read as its first 65,536, invalid UTF-8 replaced.
    on_token([](const fake_http::Request&) { return fake_http::Response::text("\xff" + std::string(69'999, 'x')); });
    auto cut = core::runtime::block_on(post_form(services(), token_url(), {{"a", "b"}}));
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->status, 200);
    // The cut is made on the raw bytes before the text is repaired: the bad first byte and 65,535
    // letters make 65,536. The replacement character takes three bytes, so the resulting body is
    // 65,538 bytes long.
    EXPECT_EQ(cut->body, "\xEF\xBF\xBD" + std::string(65'535, 'x'));

    const std::string elsewhere = server->base_url() + "/elsewhere";
    on_token([elsewhere](const fake_http::Request&) { return fake_http::Response::redirect(elsewhere); });
    auto redirected = core::runtime::block_on(post_form(services(), token_url(), {{"a", "b"}}));
    ASSERT_TRUE(redirected.has_value());
    // The 302 comes back as an ordinary reply, and parse_token_response is what turns it into an
    // error.
    EXPECT_EQ(redirected->status, 302);
    EXPECT_EQ(api_requests(), 0u);
    EXPECT_EQ(gw_oauth::parse_token_response(redirected->status, redirected->body).error().display(),
              "the token endpoint answered HTTP 302");

    // Codes and tokens never travel in plain text to another computer.
    const std::size_t before = server->request_count();
    // Three different reasons, a plain http address, another scheme and text that is no URL, give
    // the same refusal, and the request count shows that the server saw none of them.
    for (const char* url : {"http://id.example/token", "ftp://id.example/token", "not a url"}) {
        auto refused = core::runtime::block_on(post_form(services(), url, {{"code", "c"}}));
        EXPECT_EQ(refused, std::unexpected(DeclaredError{"invalid_connection", "this connection's sign-in URLs must use https"}))
            << url;
    }
    EXPECT_EQ(server->request_count(), before);
}

TEST_F(DeclaredProxy, TokenEndpointTransportFailures) {
    timing.request = 500ms;
    on_token([](const fake_http::Request&) { return fake_http::Response::never_answered(); });
    auto late = core::runtime::block_on(post_form(services(), token_url(), {}));
    EXPECT_EQ(late, std::unexpected(DeclaredError{"timeout", "the token endpoint timed out"}));

    std::uint16_t closed_port = 0;
    {
        // Borrows a free port and closes it at the end of the block, which leaves a port number on
        // which nothing listens.
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    auto unreachable =
        core::runtime::block_on(post_form(services(), "https://localhost:" + std::to_string(closed_port) + "/token", {}));
    EXPECT_EQ(unreachable, std::unexpected(DeclaredError{"network", "can't reach the token endpoint"}));

    // The reply starts and then ends early, so the failure is told apart from not reaching the
    // endpoint and from a time limit.
    on_token([](const fake_http::Request&) { return fake_http::Response::cut_short(std::string(1000, 'x')); });
    auto broke = core::runtime::block_on(post_form(services(), token_url(), {}));
    EXPECT_EQ(broke, std::unexpected(DeclaredError{"network", "the reply broke off"}));
}

TEST_F(DeclaredProxy, RefusesInStepOrderBeforeSendingAnything) {
    // A valid record with an hour left, so neither a missing connection nor a refresh can be the
    // cause of the refusals below.
    store_oauth(1h);
    // Each case spoils an otherwise good request. Those named "before" also break a later rule, so
    // the error returned shows which check came first; reordering the checks in the proxy would
    // change it.
    struct Case {
        const char* name;
        std::function<void(RequestParams&)> change;
        DeclaredError error;
    };
    const std::string h = host();
    const Case cases[] = {
        {"another connection, everything else wrong too",
         [](RequestParams& p) {
             p.connection = "acme.tool.other";
             p.host = "evil.example";
             p.path = "x";
             p.method = "HEAD";
         },
         {"unknown_connection", "the request names another connection"}},
        {"host before path",
         [](RequestParams& p) {
             // Written in mixed case while the expected message has lower case, so the host is
             // normalised before it is compared and reported.
             p.host = "Evil.Example";
             p.path = "x";
         },
         {"denied", "evil.example is not a host this connection declares"}},
        {"path before method",
         [](RequestParams& p) {
             p.path = "/a/../b";
             p.method = "HEAD";
         },
         {"invalid_request", "`/a/../b` is not an allowed request path"}},
        {"method before headers",
         [](RequestParams& p) {
             p.method = "options";
             p.headers = std::map<std::string, std::string>{{"Cookie", "x"}};
         },
         {"invalid_request", "OPTIONS is not an allowed method"}},
        {"empty method", [](RequestParams& p) { p.method = ""; }, {"invalid_request", " is not an allowed method"}},
        {"headers before the body choice",
         [](RequestParams& p) {
             p.headers = std::map<std::string, std::string>{{"Authorization", "Bearer mine"}};
             p.json = Json::object();
             p.body = "x";
         },
         {"denied", "the `authorization` header is set by the host, not the plugin"}},
        {"two bodies",
         [](RequestParams& p) {
             // A JSON null is still a chosen body, so together with `body` it makes two.
             p.json = nullptr;
             p.body = "x";
         },
         {"invalid_request", "send one of json, form or body"}},
        {"a missing secret",
         [](RequestParams& p) { p.secret = "secret:nothing"; },
         {"not_connected", "acme.tool holds no secret named \"nothing\" on this device"}},
        {"too many query pairs",
         [](RequestParams& p) {
             std::map<std::string, std::string> q;
             for (int i = 0; i < 65; ++i) q["k" + std::to_string(i)] = "v";
             p.query = q;
         },
         {"invalid_request", "at most 64 query parameters"}},
        {"a body over 1 MiB",
         [](RequestParams& p) {
             p.method = "post";
             // One byte over 1 MiB, 1'048'576 + 1. The exact size is accepted in
             // SendsBodiesAndReturnsRedirectsAndLongRepliesAsTheyAre.
             p.body = std::string(1'048'577, 'b');
         },
         {"too_large", "the request body is too large"}},
        {"a JSON body over 1 MiB",
         [](RequestParams& p) {
             p.method = "PUT";
             p.json = std::string(1'048'575, 'b');  // and its two quotes
         },
         {"too_large", "the request body is too large"}},
    };
    for (const Case& c : cases) {
        RequestParams params = get();
        c.change(params);
        EXPECT_EQ(send(oauth_spec(), params), std::unexpected(c.error)) << c.name;
    }
    // Counts requests of both sorts, so no refusal was preceded by a token refresh either.
    EXPECT_EQ(server->request_count(), 0u);

    // A host added to the manifest after the sign-in.
    ConnectionSpec widened = oauth_spec();
    // The spec now declares this host, so the request passes the host check, but the stored record
    // was bound to the narrower list and does not cover it.
    widened.hosts.push_back("api.acme.test");
    RequestParams params = get();
    params.host = "api.acme.test";
    EXPECT_EQ(send(widened, params), std::unexpected(DeclaredError{"denied", "Acme wasn't connected for api.acme.test"}));
    // No record at all.
    EXPECT_EQ(send(key_spec(false), [&] {
                  auto p = get();
                  p.connection = "acme.tool.key";
                  return p;
              }()),
              std::unexpected(DeclaredError{"not_connected", "Acme Key is not connected on this device"}));
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(DeclaredProxy, SendsTheCredentialOfEitherKindAndMasksItInTheReply) {
    on_api([](const fake_http::Request& r) {
        fake_http::Response response = fake_http::Response::text("echo " + r.header("authorization").value_or("-") + " " +
                                                                 r.header("x-api-key").value_or("-"));
        response.status = 401;
        // The reply repeats the credentials where a careless server might: the access token in the
        // ETag and the refresh token in Location, beside the echo in the body. Of the repeated
        // rate limit header the last value, 4, is kept, while Set-Cookie and the Link with
        // non-ASCII bytes do not appear in the result.
        response.headers = {{"ETag", "W/old-access-token"},
                            {"X-RateLimit-Remaining", "5"},
                            {"X-RateLimit-Remaining", "4"},
                            {"Set-Cookie", "s=1"},
                            {"Link", "<https://x/\xc3\xa9>"},
                            {"Location", "/the-refresh-token"}};
        return response;
    });
    store_oauth(1h);
    RequestParams params = get("/items/");
    params.method = "get";
    // The pairs are held in a sorted map, so "a" is sent before "b" whatever order they are listed
    // in, and the space goes out as a plus sign. The trailing slash of the path is kept.
    params.query = std::map<std::string, std::string>{{"b", "2 3"}, {"a", "1"}};
    params.headers = std::map<std::string, std::string>{{"X-Custom", "v"}};
    auto got = send(oauth_spec(), params);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Compared as text, which also fixes the order of the fields. The 401 is a result for the
    // plugin to read, not an error from the proxy.
    EXPECT_EQ(got->dump(), Json({{"body", "echo Bearer <redacted> -"},
                                 {"headers", {{"etag", "W/<redacted>"}, {"x-ratelimit-remaining", "4"}, {"location", "/<redacted>"}}},
                                 {"status", 401},
                                 {"truncated", false}})
                               .dump());
    auto sent = server->requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/items/?a=1&b=2+3");
    EXPECT_EQ(sent.header("authorization"), "Bearer old-access-token");
    EXPECT_EQ(sent.header("x-custom"), "v");
    EXPECT_FALSE(sent.header("content-type").has_value());
    // A 401 changes nothing in the store.
    EXPECT_FALSE(store.get("acme.tool", "acme.tool.oauth")->needs_reconnect);

    // API keys, plain and bearer, with their own header.
    for (bool bearer : {false, true}) {
        ASSERT_TRUE(store.put("acme.tool", "acme.tool.key", TokenRecord::api_key("the-api-key", key_spec(bearer), k_now, 0)));
        RequestParams p = get();
        p.connection = "acme.tool.key";
        // Spelled differently from the spec's "X-Api-Key" to show that the credential header is
        // recognised whatever its case. Without it, the same request goes through.
        p.headers = std::map<std::string, std::string>{{"x-API-key", "mine"}};
        EXPECT_EQ(send(key_spec(bearer), p),
                  std::unexpected(DeclaredError{"denied", "the `x-api-key` header is set by the host, not the plugin"}));
        p.headers.reset();
        auto keyed = send(key_spec(bearer), p);
        ASSERT_TRUE(keyed.has_value());
        EXPECT_EQ(server->requests().back().header("x-api-key"), bearer ? "Bearer the-api-key" : "the-api-key");
        // Only the key is masked and the word "Bearer" stays, so the replacement works on the
        // secret and not on the whole header value.
        EXPECT_EQ((*keyed)["body"], bearer ? "echo - Bearer <redacted>" : "echo - <redacted>");
    }

    // A named secret: no record needed, the secret is the credential and is masked.
    ASSERT_TRUE(secret_store.store("acme.tool", "pat", "secret-value-1"));
    ConnectionSpec unstored = oauth_spec();
    // No record exists under this id, so the request can succeed only through the named secret.
    unstored.id = "acme.tool.unstored";
    RequestParams p = get();
    p.connection = "acme.tool.unstored";
    p.secret = "secret:pat";
    auto named = send(unstored, p);
    ASSERT_TRUE(named.has_value()) << named.error().message;
    EXPECT_EQ(server->requests().back().header("authorization"), "Bearer secret-value-1");
    EXPECT_EQ((*named)["body"], "echo Bearer <redacted> -");
}

TEST_F(DeclaredProxy, SendsBodiesAndReturnsRedirectsAndLongRepliesAsTheyAre) {
    store_oauth(1h);
    const std::string elsewhere = server->base_url() + "/elsewhere";
    on_api([elsewhere](const fake_http::Request& r) {
        if (r.target == "/redirect") return fake_http::Response::redirect(elsewhere);
        // Exactly 4 MiB, which is returned whole; the next path sends one byte more, which is
        // dropped and reported through `truncated`.
        if (r.target == "/exact") return fake_http::Response::text(std::string(4'194'304, 'e'));
        if (r.target == "/over") return fake_http::Response::text(std::string(4'194'305, 'o'));
        // Echoes the content type, the size and the first 40 bytes, so a body of 1 MiB can be
        // checked without comparing all of it.
        return fake_http::Response::text(r.header("content-type").value_or("none") + "|" + std::to_string(r.body.size()) +
                                         "|" + r.body.substr(0, 40));
    });
    auto redirected = send(oauth_spec(), get("/redirect"));
    ASSERT_TRUE(redirected.has_value());
    EXPECT_EQ((*redirected)["status"], 302);
    EXPECT_EQ((*redirected)["headers"]["location"], elsewhere);
    for (const auto& r : server->requests()) EXPECT_NE(r.target, "/elsewhere");

    auto exact = send(oauth_spec(), get("/exact"));
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ((*exact)["body"].get<std::string>().size(), 4'194'304u);
    EXPECT_EQ((*exact)["truncated"], false);
    auto over = send(oauth_spec(), get("/over"));
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ((*over)["body"].get<std::string>(), std::string(4'194'304, 'o'));
    EXPECT_EQ((*over)["truncated"], true);

    RequestParams json = get("/echo");
    json.method = "POST";
    // Built with "b" first but sent with sorted keys: {"a":"x y","b":1} is the 17 bytes expected
    // below.
    json.json = Json{{"b", 1}, {"a", "x y"}};
    EXPECT_EQ((*send(oauth_spec(), json))["body"], R"(application/json; charset=utf-8|17|{"a":"x y","b":1})");
    RequestParams form = get("/echo");
    form.method = "PATCH";
    form.form = std::map<std::string, std::string>{{"z", "1"}, {"a", "b c"}};
    EXPECT_EQ((*send(oauth_spec(), form))["body"], "application/x-www-form-urlencoded|9|a=b+c&z=1");
    RequestParams raw = get("/echo");
    raw.method = "DELETE";
    // The largest accepted body. A raw body gets no content type from the proxy, hence "none".
    raw.body = std::string(1'048'576, 'r');
    EXPECT_EQ((*send(oauth_spec(), raw))["body"], "none|1048576|" + std::string(40, 'r'));
}

TEST_F(DeclaredProxy, RefreshesWithinTheMarginOnly) {
    // 61 seconds left sends the old token as it is, and 59 seconds below triggers a refresh, so
    // the margin is tested on both sides of one minute.
    store_oauth(61s);
    ASSERT_TRUE(send(oauth_spec(), get()).has_value());
    EXPECT_TRUE(token_requests().empty());
    EXPECT_EQ(server->requests().back().header("authorization"), "Bearer old-access-token");

    const TokenRecord old = store_oauth(59s);
    ASSERT_TRUE(send(oauth_spec(), get()).has_value());
    const auto refreshes = token_requests();
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=the-refresh-token&client_id=cid");
    EXPECT_EQ(server->requests().back().header("authorization"), "Bearer fresh-access-token");
    auto stored = store.get("acme.tool", "acme.tool.oauth");
    // The default token reply has neither a refresh token nor an account, so both must survive
    // from the old record. The revision rises by one from the record that store_oauth returned.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, "fresh-access-token");
    EXPECT_EQ(stored->refresh_token, "the-refresh-token");  // carried over
    EXPECT_EQ(stored->account, "me@acme");
    EXPECT_EQ(stored->revision, old.revision + 1);
    EXPECT_EQ(stored->expires_at_ms, k_now + 3'600'000);
}

TEST_F(DeclaredProxy, TwoRequestsShareOneRefresh) {
    store_oauth(10s);
    on_token([](const fake_http::Request&) {
        auto r = fake_http::Response::json(R"({"access_token":"fresh-access-token","expires_in":3600})");
        // Keeps the first refresh in flight long enough for the second request to meet it. Should
        // the second arrive later, it finds the fresh token in the store, so the count is one
        // either way.
        r.delay = 300ms;
        return r;
    });
    // The async policy is needed: a deferred call would run inside get(), one after the other, and
    // the requests would not overlap.
    auto one = std::async(std::launch::async, [&] { return send(oauth_spec(), get()); });
    auto two = std::async(std::launch::async, [&] { return send(oauth_spec(), get()); });
    ASSERT_TRUE(one.get().has_value());
    ASSERT_TRUE(two.get().has_value());
    EXPECT_EQ(token_requests().size(), 1u);
    for (const auto& r : server->requests()) {
        if (!r.target.starts_with("/token")) EXPECT_EQ(r.header("authorization"), "Bearer fresh-access-token");
    }
}

TEST_F(DeclaredProxy, ARefusedRefreshFlagsTheRecordAndATransportFailureDoesNot) {
    struct Case {
        const char* name;
        fake_http::Response reply;
        std::string message;
    };
    const Case refused[] = {
        {"invalid_grant", fake_http::Response::json(R"({"error":"invalid_grant"})", 400),
         "Acme: refreshing the sign-in failed (sign-in was refused: invalid_grant)"},
        {"HTTP 400 without an OAuth error", fake_http::Response::text("<html>oops</html>", 400),
         "Acme: refreshing the sign-in failed (the token endpoint answered HTTP 400)"},
    };
    for (const Case& c : refused) {
        // Stores a new record for each case, already expired, which also replaces the one flagged
        // by the previous case.
        store_oauth(-1s);
        on_token([reply = c.reply](const fake_http::Request&) { return reply; });
        const std::size_t before = token_requests().size();
        EXPECT_EQ(send(oauth_spec(), get()), std::unexpected(DeclaredError{"not_connected", c.message})) << c.name;
        EXPECT_TRUE(store.get("acme.tool", "acme.tool.oauth")->needs_reconnect) << c.name;
        // The second request is stopped by the flag alone; the token count rises by one for both
        // requests together, so a refused refresh token is not tried again.
        EXPECT_EQ(send(oauth_spec(), get()), std::unexpected(DeclaredError{"not_connected", "Acme needs to be connected again"}));
        EXPECT_EQ(token_requests().size(), before + 1) << c.name;
    }
    EXPECT_EQ(api_requests(), 0u);

    // An endpoint failing with HTTP 500 did not refuse: "network", the record unflagged.
    store_oauth(-1s);
    // The same page as in the HTTP 400 case, so the status alone decides between a refusal that
    // flags the record and a failure that may pass.
    on_token([](const fake_http::Request&) { return fake_http::Response::text("<html>oops</html>", 500); });
    EXPECT_EQ(send(oauth_spec(), get()),
              std::unexpected(DeclaredError{"network", "Acme: refreshing the sign-in failed (the token endpoint answered HTTP 500)"}));
    EXPECT_FALSE(store.get("acme.tool", "acme.tool.oauth")->needs_reconnect);

    // A token endpoint on a closed port: "network", the record unflagged, the next
    // request tries again.
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    ConnectionSpec spec = oauth_spec();
    std::get<OAuth2Spec>(spec.kind.value).token_url = "https://localhost:" + std::to_string(closed_port) + "/token";
    TokenRecord record = store_oauth(-1s);
    // The spec was changed above, so the record takes its binding to keep the two in agreement and
    // let the request get as far as the refresh.
    record.binding = spec.binding();
    ASSERT_TRUE(store.put("acme.tool", "acme.tool.oauth", record));
    EXPECT_EQ(send(spec, get()), std::unexpected(DeclaredError{"network", "can't reach the token endpoint"}));
    EXPECT_FALSE(store.get("acme.tool", "acme.tool.oauth")->needs_reconnect);
    // The same network error again, instead of "needs to be connected again", shows that the
    // refresh was attempted a second time.
    EXPECT_EQ(send(spec, get()), std::unexpected(DeclaredError{"network", "can't reach the token endpoint"}));
}

TEST_F(DeclaredProxy, TimeLimitsAndBrokenReplies) {
    timing.request = 700ms;
    // An hour left means no refresh happens, so the limits below apply to the API request itself.
    store_oauth(1h);
    on_api([](const fake_http::Request& r) {
        if (r.target == "/late") return fake_http::Response::never_answered();
        if (r.target == "/stall") return fake_http::Response::stalled(std::string(1000, 's'));
        return fake_http::Response::cut_short(std::string(1000, 'c'));
    });
    EXPECT_EQ(send(oauth_spec(), get("/late")), std::unexpected(DeclaredError{"timeout", host() + ": timed out"}));
    // A reply that begins and then stalls counts as broken off, although it is the time limit that
    // ends it; "timed out" is kept for a host that sends nothing.
    EXPECT_EQ(send(oauth_spec(), get("/stall")), std::unexpected(DeclaredError{"network", "the reply broke off"}));
    EXPECT_EQ(send(oauth_spec(), get("/cut")), std::unexpected(DeclaredError{"network", "the reply broke off"}));

    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    ConnectionSpec spec = key_spec(false);
    const std::string closed_host = "localhost:" + std::to_string(closed_port);
    // Set before the record is made, since api_key takes the spec and the record has to belong to
    // this host list.
    spec.hosts = {closed_host};
    ASSERT_TRUE(store.put("acme.tool", "acme.tool.key", TokenRecord::api_key("the-api-key", spec, k_now, 0)));
    RequestParams p = get();
    p.connection = "acme.tool.key";
    EXPECT_EQ(send(spec, p), std::unexpected(DeclaredError{"network", "can't reach " + closed_host}));
}

} // namespace
