// The program's HTTP clients against loopback fakes: the user agent on the wire, proxies
// from the environment (the upper-case HTTP_PROXY included) or none, the redirect limit,
// HTTPS only for requests and redirects, time limits, chunked bodies, `read_capped` at
// and over its cap, and the once-only building of the area clients.
#include "http/http.hpp"

#include <core/runtime.hpp>
#include <fake_http/fake_http.hpp>
#include <gw_http/builder.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

using fake_http::Framing;
using gw_http::Error;
using http::CappedError;

// Runs real clients against loopback servers and checks both sides: what the client returned, and
// which requests reached the server. Tests based on this fixture start with no proxy variables
// set; those that need a proxy set one before building their client. Most requests go through
// fetch_sync(), which drives the fetch() coroutine to its end on the calling thread, while tests
// that care about chunks or single requests write their own coroutine. The LazyClient tests
// replace the build step to count builds, and the last test compares the built clients with the
// area table.
class Http : public ::testing::Test {
protected:
    // Both spellings are cleared, so a proxy configured on the machine running the tests cannot
    // catch the loopback requests.
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"}) {
            ::unsetenv(v);
        }
    }
    // The same clearing afterwards keeps a proxy set by one test from reaching the next.
    void TearDown() override { SetUp(); }
};

struct Fetched {
    int status = 0;
    std::string body;
    std::vector<gw_http::Header> headers;
};

// Collects the whole body without a limit. A failure in the middle of the body returns the error
// alone, and the part read so far is dropped.
asio::awaitable<std::expected<Fetched, Error>> fetch(const gw_http::Client& client, std::string url) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::unexpected(response.error());
    Fetched out;
    out.status = response->status();
    out.headers = response->headers();
    for (;;) {
        auto chunk = co_await response->chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        // A chunk result has two layers: the outer one reports a failure, and an empty inner one
        // marks the end of the body.
        if (!*chunk) break;
        out.body += **chunk;
    }
    co_return out;
}

std::expected<Fetched, Error> fetch_sync(const gw_http::Client& client, std::string url) {
    return core::runtime::block_on(fetch(client, std::move(url)));
}

TEST_F(Http, UserAgentIsSent) {
    EXPECT_EQ(http::user_agent(), "Kestrafin/" KF_TEST_VERSION " (linux)");
    auto server = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("hi"); });
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    auto got = fetch_sync(*client, server->base_url() + "/ua");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "hi");
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(server->requests()[0].header("user-agent"), http::user_agent());
}

TEST_F(Http, UpperCaseHttpProxyIsHonoured) {
    auto proxy = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("via proxy"); });
    ::setenv("HTTP_PROXY", proxy->base_url().c_str(), 1);
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    // Names under .invalid are reserved and never resolve, so this answer can only have come
    // through the proxy.
    auto got = fetch_sync(*client, "http://proxied.invalid/path?q=1");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "via proxy");
    ASSERT_EQ(proxy->request_count(), 1u);
    // A proxy is sent the full URL as the request target, where an origin server would see just
    // "/path?q=1".
    EXPECT_EQ(proxy->requests()[0].target, "http://proxied.invalid/path?q=1");
}

// Neither HTTP_PROXY nor http_proxy is set here, so the general variable has to supply the proxy
// for an http URL.
TEST_F(Http, AllProxyServesWhenNoSchemeVariableIsSet) {
    auto proxy = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("all"); });
    ::setenv("ALL_PROXY", proxy->base_url().c_str(), 1);
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    auto got = fetch_sync(*client, "http://proxied.invalid/");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(proxy->requests().at(0).target, "http://proxied.invalid/");
}

TEST_F(Http, NoProxyListBypassesTheProxy) {
    auto proxy = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("proxy"); });
    auto server = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("direct"); });
    ::setenv("HTTP_PROXY", proxy->base_url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    // The server's address is the loopback host listed in NO_PROXY, so the request must go
    // straight to it even though HTTP_PROXY is set.
    auto got = fetch_sync(*client, server->base_url() + "/");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "direct");
    EXPECT_EQ(proxy->request_count(), 0u);
}

TEST_F(Http, ClientWithoutProxiesIgnoresTheEnvironment) {
    auto proxy = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("proxy"); });
    auto server = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("direct"); });
    ::setenv("HTTP_PROXY", proxy->base_url().c_str(), 1);
    ::setenv("http_proxy", proxy->base_url().c_str(), 1);
    // Works on a copy, since the table row is constexpr; the setting under test, Proxies::none, is
    // kept as the row has it.
    auto spec = http::clients::plugin_github;
    spec.https_only = false;  // so the plain loopback server can answer
    auto client = http::clients::builder_for(spec).build();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->proxies(), gw_http::Proxies::none);
    auto got = fetch_sync(*client, server->base_url() + "/");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "direct");
    // A body of "direct" shows who answered; the zero count also rules out that the proxy was
    // contacted along the way.
    EXPECT_EQ(proxy->request_count(), 0u);
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
fake_http::Handler hops(const std::string& base) {
    return [base](const fake_http::Request& r) {
        // The number is whatever follows the five characters of "/hop/": "/hop/3" gives 3 and
        // redirects to "/hop/2". A target without that prefix and a number would make substr or
        // stoi throw.
        int n = std::stoi(r.target.substr(std::string("/hop/").size()));
        if (n == 0) return fake_http::Response::text("arrived");
        return fake_http::Response::redirect("/hop/" + std::to_string(n - 1));
    };
}

TEST_F(Http, FollowsTenRedirectsButNotEleven) {
    auto server = fake_http::Server::http(hops(""));
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->max_redirects(), 10u);
    // Starting at 10 takes exactly ten redirects, 10 to 9 down to 1 to 0, and the eleventh request
    // gets the text. Starting at 11 needs one redirect more than the limit.
    auto ten = fetch_sync(*client, server->base_url() + "/hop/10");
    ASSERT_TRUE(ten.has_value()) << ten.error().message;
    EXPECT_EQ(ten->body, "arrived");
    auto eleven = fetch_sync(*client, server->base_url() + "/hop/11");
    ASSERT_FALSE(eleven.has_value());
    // Passing the limit is an error of its own kind; the last redirect is not handed back as a
    // response.
    EXPECT_EQ(eleven.error().kind, Error::Kind::redirect);
}

TEST_F(Http, ClientWithoutRedirectsReturnsTheRedirect) {
    auto server = fake_http::Server::http(hops(""));
    // This row has follow_redirects off and https_only off, so the plain server can be used
    // without changing the row.
    auto spec = http::clients::declared_connections;
    auto client = http::clients::builder_for(spec).build();
    ASSERT_TRUE(client.has_value());
    auto got = fetch_sync(*client, server->base_url() + "/hop/1");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // With redirects off, a 302 counts as a successful fetch and it is up to the caller to look at
    // the status. The single request shows that "/hop/0" was never asked for.
    EXPECT_EQ(got->status, 302);
    EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(Http, WebUpdateClientFollowsRedirects) {
    auto server = fake_http::Server::http(hops(""));
    auto client = http::clients::builder_for(http::clients::web_update).build();
    ASSERT_TRUE(client.has_value());
    // Three redirects stay well inside the limit of ten that builder_for() leaves in place for a
    // row that follows redirects.
    auto got = fetch_sync(*client, server->base_url() + "/hop/3");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "arrived");
}

TEST_F(Http, HttpsOnlyRefusesPlainAddresses) {
    auto server = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("x"); });
    auto client = http::clients::builder_for(http::clients::provision_download).build();
    ASSERT_TRUE(client.has_value());
    auto got = fetch_sync(*client, server->base_url() + "/");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Error::Kind::scheme);
    // The refusal comes before anything is sent, so the server must not have seen a request.
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(Http, HttpsOnlyRefusesARedirectToPlainHttp) {
    fake_http::TestCa ca;
    auto plain = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("plain"); });
    std::string target = plain->base_url() + "/";
    // The first hop is proper HTTPS and succeeds, so the only thing left to refuse is the redirect
    // to the plain address.
    auto secure = fake_http::Server::https(
        [target](const fake_http::Request&) { return fake_http::Response::redirect(target); }, ca);
    std::vector<std::string> roots{ca.ca_der()};
    // http::builder() trusts the system roots and would fail on the test certificate before any
    // redirect arrived, so this client is built with the test roots, and the two settings under
    // test are applied by hand.
    auto client = gw_http::testing::builder_with_test_roots(roots).https_only(true).redirects(10).build();
    ASSERT_TRUE(client.has_value());
    auto got = fetch_sync(*client, secure->base_url() + "/");
    ASSERT_FALSE(got.has_value());
    // A scheme error, not a tls or redirect one, shows that the handshake worked and that the
    // target's scheme was the reason.
    EXPECT_EQ(got.error().kind, Error::Kind::scheme) << got.error().message;
    EXPECT_EQ(plain->request_count(), 0u);
}

// The server's certificate comes from a CA made for this test, which is not among the system's
// roots, so the handshake itself must fail.
TEST_F(Http, SystemRootsRefuseTheTestCa) {
    fake_http::TestCa ca;
    auto secure = fake_http::Server::https([](const fake_http::Request&) { return fake_http::Response::text("x"); }, ca);
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    auto got = fetch_sync(*client, secure->base_url() + "/");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Error::Kind::tls);
}

TEST_F(Http, TimeLimitEndsASlowRequest) {
    auto server = fake_http::Server::http([](const fake_http::Request&) {
        // The handler waits 400 ms against a client limit of 150 ms, which leaves 250 ms of slack
        // for a busy machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return fake_http::Response::text("late");
    });
    auto client = http::builder().timeout(std::chrono::milliseconds(150)).build();
    ASSERT_TRUE(client.has_value());
    auto got = fetch_sync(*client, server->base_url() + "/");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Error::Kind::timeout);
}

// A request's own limit replaces the client's; a reply held back on one connection does
// not hold up another.
TEST_F(Http, PerRequestLimitEndsOnlyThatRequest) {
    auto server = fake_http::Server::http([](const fake_http::Request& r) {
        // "/slow" gets no reply at all, so only the request's own limit can end it; other targets
        // are answered after 300 ms.
        if (r.target == "/slow") return fake_http::Response::never_answered();
        auto late = fake_http::Response::text("late");
        late.delay = std::chrono::milliseconds(300);
        return late;
    });
    auto client = http::builder().timeout(std::chrono::seconds(15)).build();
    ASSERT_TRUE(client.has_value());
    // Carries the slow request's outcome and finishing time from the spawned coroutine to the
    // test's thread. An empty error would mean that the request had succeeded.
    std::promise<std::pair<std::optional<Error>, std::chrono::steady_clock::time_point>> slow_done;
    core::runtime::spawn([&]() -> asio::awaitable<void> {
        gw_http::Request slow;
        slow.url = server->base_url() + "/slow";
        // Much shorter than the client's 15 seconds, so a timeout that arrives soon after 1.5
        // seconds comes from this value.
        slow.timeout = std::chrono::milliseconds(1500);
        auto got = co_await client->send(std::move(slow));
        std::optional<Error> error;
        if (!got) error = got.error();
        slow_done.set_value({error, std::chrono::steady_clock::now()});
    });
    // Answered after its own delay while the first request is still held.
    auto late = fetch_sync(*client, server->base_url() + "/late");
    auto late_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->body, "late");
    // Waits until the spawned request has reported, after the late reply has already been timed.
    auto [slow_error, slow_at] = slow_done.get_future().get();
    ASSERT_TRUE(slow_error.has_value());
    EXPECT_EQ(slow_error->kind, Error::Kind::timeout);
    // The late reply is due after about 300 ms and the slow request ends after about 1500 ms; the
    // reverse order would mean that one had waited for the other.
    EXPECT_LT(late_at, slow_at);
    // The second request could not reuse the connection still held by the first, so a second one
    // was opened.
    EXPECT_EQ(server->connection_count(), 2u);
}

// The server takes the request and closes without a status line; that must be told apart from a
// timeout or a TLS failure.
TEST_F(Http, AConnectionClosedWithoutAReplyIsATransportFailure) {
    auto server = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::closed_unanswered(); });
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    auto got = fetch_sync(*client, server->base_url() + "/");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Error::Kind::transport);
}

// A header value that could end its line early is refused before anything is sent, and
// the failure does not quote the value (it may be a credential).
TEST_F(Http, HeaderValuesWithLineBreaksAreRefusedUnsent) {
    auto server = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("ok"); });
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    struct Case {
        gw_http::Header header;
        std::string error;
    };
    // The NUL case passes an explicit length of 3, because a string built from the bare literal
    // would stop after "a" and be valid. The last two cases have a bad or empty name, and their
    // message leaves the name out.
    const std::vector<Case> cases = {
        {gw_http::sensitive_header("Authorization", "Bearer secret\r\nX-Injected: 1"),
         "builder error: invalid value for header Authorization"},
        {gw_http::Header{"X-Test", std::string("a\0b", 3)}, "builder error: invalid value for header X-Test"},
        {gw_http::Header{"Bad Name", "v"}, "builder error: invalid header name"},
        {gw_http::Header{"", "v"}, "builder error: invalid header name"},
    };
    for (const auto& c : cases) {
        auto run = [&]() -> asio::awaitable<std::optional<Error>> {
            gw_http::Request request;
            request.url = server->base_url() + "/";
            request.headers.push_back(c.header);
            auto response = co_await client->send(std::move(request));
            // An empty result means that the header was accepted, which the ASSERT after block_on
            // reports as a failure.
            if (response) co_return std::nullopt;
            co_return response.error();
        };
        auto got = core::runtime::block_on(run());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->kind, Error::Kind::builder);
        EXPECT_EQ(got->message, c.error);
        // The first case carries "secret" in its value, so this catches a message that quotes the
        // credential.
        EXPECT_EQ(got->message.find("secret"), std::string::npos);
    }
    // Counted before the valid request below, whose own count of 1 relies on nothing having been
    // sent up to here.
    EXPECT_EQ(server->request_count(), 0u);

    // Tabs and bytes from 0x80 up are allowed.
    auto run = [&]() -> asio::awaitable<int> {
        gw_http::Request request;
        request.url = server->base_url() + "/";
        // The last two bytes are the UTF-8 form of an accented e; the server must receive them
        // unchanged.
        request.headers.push_back({"X-Test", "a\tb \xc3\xa9"});
        auto response = co_await client->send(std::move(request));
        // Zero is no HTTP status, so a failed request cannot pass for the expected 200.
        co_return response ? response->status() : 0;
    };
    EXPECT_EQ(core::runtime::block_on(run()), 200);
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(server->requests()[0].header("x-test"), "a\tb \xc3\xa9");
}

TEST_F(Http, HeadIsReadableBeforeTheBodyAndTheBodyComesInChunks) {
    std::string big(3 << 20, 'x');
    // Marks the start of each 4096-byte block with a letter that moves from a to z and starts
    // over: offset 0 gets 'a', 4096 gets 'b', 106496 gets 'a' again. With plain 'x' throughout,
    // swapped blocks would go unnoticed.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    auto server = fake_http::Server::http([&big](const fake_http::Request&) {
        auto r = fake_http::Response::text(big);
        r.headers.emplace_back("X-Test", "yes");
        return r;
    });
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    auto run = [&]() -> asio::awaitable<void> {
        auto response = co_await client->get(server->base_url() + "/big");
        // EXPECT with a separate check is used inside the coroutine because the ASSERT macros
        // contain a plain return, which a coroutine may not have.
        EXPECT_TRUE(response.has_value());
        if (!response) co_return;
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->header("x-test"), "yes");
        EXPECT_EQ(response->content_length(), big.size());
        // Let the transfer fill its buffer and pause before reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string body;
        int chunks = 0;
        for (;;) {
            auto chunk = co_await response->chunk();
            EXPECT_TRUE(chunk.has_value());
            // A failed chunk and the end of the body both leave the loop; the EXPECT above has
            // already recorded the failure.
            if (!chunk || !*chunk) break;
            body += **chunk;
            ++chunks;
        }
        EXPECT_GT(chunks, 1);
        // Compared as a bool, so a mismatch does not print two strings of 3 MiB each.
        EXPECT_TRUE(body == big);
    };
    core::runtime::block_on(run());
}

TEST_F(Http, DroppingAResponseMidBodyEndsTheTransfer) {
    // At 4 MiB the body is far larger than one chunk is expected to be, so most of it is still
    // outstanding when the response is dropped.
    std::string big(4 << 20, 'y');
    auto server = fake_http::Server::http([&big](const fake_http::Request&) { return fake_http::Response::text(big); });
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    auto run = [&]() -> asio::awaitable<bool> {
        {
            // The inner scope destroys the response after its first chunk, with the rest of the
            // body unread.
            auto response = co_await client->get(server->base_url() + "/big");
            if (!response) co_return false;
            auto first = co_await response->chunk();
            if (!first || !*first) co_return false;
        }
        // The client is still usable afterwards.
        auto again = co_await client->get(server->base_url() + "/again");
        // A false result can also come from the early exits above, so the test passes only if the
        // first chunk really arrived and the second request succeeded.
        co_return again.has_value() && again->status() == 200;
    };
    EXPECT_TRUE(core::runtime::block_on(run()));
}

// One row of the read_capped table: a body of body_size bytes is sent with the given framing and
// read under cap, and accepted says whether the whole body must come back.
struct CapCase {
    const char* name;
    std::size_t body_size;
    Framing framing;
    std::uint64_t cap;
    bool accepted;
};

// Deriving from Http brings in the clearing of the proxy variables for each row.
class ReadCapped : public Http, public ::testing::WithParamInterface<CapCase> {};

TEST_P(ReadCapped, AtTheCapAndOneByteOver) {
    const auto& c = GetParam();
    std::string body(c.body_size, 'z');
    auto server = fake_http::Server::http([&](const fake_http::Request&) {
        auto r = fake_http::Response::text(body);
        // The framing decides which check in read_capped has to act: a content length can be
        // refused before reading, while a chunked or close-delimited body has to be counted as it
        // arrives.
        r.framing = c.framing;
        return r;
    });
    auto client = http::builder().build();
    ASSERT_TRUE(client.has_value());
    auto run = [&]() -> asio::awaitable<std::expected<std::string, CappedError>> {
        auto response = co_await client->get(server->base_url() + "/");
        // A request that fails outright is reported as transport, so it cannot satisfy the
        // too_large check of the refused rows.
        if (!response) co_return std::unexpected(CappedError{CappedError::Kind::transport, response.error()});
        co_return co_await http::read_capped(std::move(*response), c.cap);
    };
    auto got = core::runtime::block_on(run());
    if (c.accepted) {
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, body);
    } else {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind, CappedError::Kind::too_large) << c.name;
    }
}

// "announced over" is refused on its length, 10 against 5. The 65-byte rows have no announced
// length and fail once the running total would pass 64. The empty row shows that a cap of 0 still
// accepts a body of 0 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCapped,
    ::testing::Values(CapCase{"announced over", 10, Framing::content_length, 5, false},
                      CapCase{"announced exactly", 5, Framing::content_length, 5, true},
                      CapCase{"chunked exactly", 64, Framing::chunked, 64, true},
                      CapCase{"chunked one over", 65, Framing::chunked, 64, false},
                      CapCase{"close exactly", 64, Framing::close, 64, true},
                      CapCase{"close one over", 65, Framing::close, 64, false},
                      CapCase{"empty", 0, Framing::chunked, 0, true}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "announced
        // over" becomes "announced_over".
        std::string n = info.param.name;
        for (auto& ch : n) {
            if (ch == ' ') ch = '_';
        }
        return n;
    });

TEST(LazyClient, ConcurrentFirstUsersGetOneClientBuiltOnce) {
    std::atomic<int> builds{0};
    http::clients::LazyClient lazy(http::clients::web_update, [&]() -> std::expected<gw_http::Client, Error> {
        ++builds;
        // Keeps the first build running for 20 ms, so the other threads have time to call get()
        // while it is still in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return http::clients::builder_for(http::clients::web_update).build();
    });
    std::vector<std::thread> threads;
    std::vector<const gw_http::Client*> got(8);
    for (std::size_t i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing i; each thread writes
        // its own slot of got, so the vector needs no lock.
        threads.emplace_back([&, i] {
            auto c = lazy.get();
            // The raw pointer stays valid after c is gone, since lazy keeps its own share of the
            // client until the test ends.
            got[i] = c ? c->get() : nullptr;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(std::set<const gw_http::Client*>(got.begin(), got.end()).size(), 1u);
    // Needed beside the set size, because eight failed calls would leave eight null pointers,
    // which also count as one distinct value.
    EXPECT_NE(got[0], nullptr);
}

TEST(LazyClient, RetryModeBuildsAgainAfterAFailure) {
    int builds = 0;
    http::clients::LazyClient lazy(http::clients::plugin_github, [&]() -> std::expected<gw_http::Client, Error> {
        // Only the first call fails, so a second get() can succeed only if it runs the build step
        // again.
        if (++builds == 1) return std::unexpected(Error{Error::Kind::builder, "first build fails"});
        return http::clients::builder_for(http::clients::plugin_github).build();
    });
    auto first = lazy.get();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "first build fails");
    auto second = lazy.get();
    ASSERT_TRUE(second.has_value());
    // A third get() returns the client kept by the second one, and the count of 2 below confirms
    // that it built nothing.
    EXPECT_EQ(lazy.get()->get(), second->get());
    EXPECT_EQ(builds, 2);
}

TEST(LazyClient, StoreModeKeepsTheFailure) {
    int builds = 0;
    // The build step would fail on every call, so only the count can show that the second and
    // third get() reused the stored error.
    http::clients::LazyClient lazy(http::clients::push_grant, [&]() -> std::expected<gw_http::Client, Error> {
        ++builds;
        return std::unexpected(Error{Error::Kind::builder, "no client"});
    });
    for (int i = 0; i < 3; ++i) {
        auto got = lazy.get();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "no client");
    }
    EXPECT_EQ(builds, 1);
}

TEST(ClientTable, EachAreaHasItsSettings) {
    struct Row {
        // Refers to the table row itself, so the client is built from the same settings that the
        // program uses.
        const http::clients::ClientSpec& spec;
        std::optional<std::chrono::milliseconds> timeout;
        // Empty means that redirects are not followed, which is how a client built with
        // no_redirects() reports its limit.
        std::optional<std::uint32_t> redirects;
        gw_http::Proxies proxies;
        bool https_only;
    };
    using namespace std::chrono_literals;
    using gw_http::Proxies;
    Row rows[] = {
        {http::clients::plugin_github, 60s, std::nullopt, Proxies::none, true},
        {http::clients::declared_connections, 30s, std::nullopt, Proxies::environment, false},
        {http::clients::web_update, 60s, 10u, Proxies::environment, false},
        {http::clients::push_grant, 15s, 10u, Proxies::environment, false},
        {http::clients::gw_latest_release, 10s, 10u, Proxies::environment, false},
        {http::clients::provision_download, 300s, 10u, Proxies::environment, true},
    };
    for (const auto& row : rows) {
        // Built through builder_for(), so the values shared by all areas, the user agent and the
        // system trust, are checked along with the row's own.
        auto client = http::clients::builder_for(row.spec).build();
        ASSERT_TRUE(client.has_value()) << row.spec.area;
        EXPECT_EQ(client->timeout(), row.timeout) << row.spec.area;
        EXPECT_EQ(client->max_redirects(), row.redirects) << row.spec.area;
        EXPECT_EQ(client->proxies(), row.proxies) << row.spec.area;
        EXPECT_EQ(client->https_only(), row.https_only) << row.spec.area;
        EXPECT_EQ(client->user_agent(), http::user_agent()) << row.spec.area;
        EXPECT_EQ(client->trust(), gw_http::Trust::system) << row.spec.area;
    }
    // The failure mode is used by LazyClient and never reaches the built client, so it is read
    // from the table rows.
    EXPECT_EQ(http::clients::plugin_github.on_failure, http::clients::OnBuildFailure::retry);
    EXPECT_EQ(http::clients::declared_connections.on_failure, http::clients::OnBuildFailure::retry);
    EXPECT_EQ(http::clients::web_update.on_failure, http::clients::OnBuildFailure::store);
    EXPECT_EQ(http::clients::provision_download.on_failure, http::clients::OnBuildFailure::store);
    auto a = http::clients::web_update_client();
    auto b = http::clients::web_update_client();
    ASSERT_TRUE(a.has_value());
    // The same address from two calls shows that the area's client is built once and then shared.
    EXPECT_EQ(a->get(), b->get());
}

} // namespace
