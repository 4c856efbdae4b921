// The provider icon fetch against a loopback HTTPS fake with a test CA: every refusal in
// its order, the pinned resolution, redirects not followed, proxies ignored, the media
// types, the size cap announced and streamed, the time limit and the data URL.
#include "deep_link/provider_icon.hpp"

#include "core/runtime.hpp"
#include "fake_http/fake_http.hpp"
#include "gw_protocol/deep_link.hpp"
#include "test_support/expected.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

namespace core {
// GoogleTest finds this printer through the namespace of Error, so a failed expectation shows the
// message. The tests below run the real fetch against an HTTPS server on loopback, replacing the
// resolver, the address policy, the trusted root and the timing through the test seam. A test sets
// up the next response and the host table, fetches while blocking, and then checks both the result
// and the number of requests that arrived. The count shows whether a refusal came before or after
// the network was used.
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.message << '"'; }
} // namespace core

namespace deep_link {
namespace {

using namespace std::chrono_literals;
using test_support::HasError;
using test_support::HasValue;

// An unknown host is an error, while a host mapped to an empty list is a successful lookup without
// addresses. fetch reports the two differently, so both must be possible here.
class MapResolver final : public IconResolver {
public:
    std::expected<std::vector<asio::ip::address>, std::string> resolve(const std::string& host, std::uint16_t) override {
        auto it = hosts.find(host);
        if (it == hosts.end()) return std::unexpected(std::string("no such host"));
        std::vector<asio::ip::address> out;
        for (auto& a : it->second) out.push_back(asio::ip::make_address(a));
        return out;
    }
    std::map<std::string, std::vector<std::string>> hosts;
};

// Widens the real policy by loopback alone, so that the local server can be reached; private
// ranges are judged as before.
bool public_or_loopback(const asio::ip::address& a) {
    return a.is_loopback() || gw_protocol::deep_link::public_icon_ip(a);
}

fake_http::Response image(std::string body, std::string type = "image/png",
                          fake_http::Framing framing = fake_http::Framing::content_length) {
    fake_http::Response r;
    r.body = std::move(body);
    // An empty type leaves the header out altogether instead of sending it with an empty value.
    if (!type.empty()) r.headers.emplace_back("Content-Type", std::move(type));
    r.framing = framing;
    return r;
}

class ProviderIconTest : public ::testing::Test {
protected:
    fake_http::TestCa ca;
    std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
    // The handler reads this at the time of each request, so a test must set it before it fetches.
    fake_http::Response next = image("PNG");
    std::chrono::milliseconds handler_delay{0};
    // Declared last, so it is built after the CA and the response it uses and destroyed before
    // them.
    std::unique_ptr<fake_http::Server> server = fake_http::Server::https(
        [this](const fake_http::Request&) {
            if (handler_delay.count()) std::this_thread::sleep_for(handler_delay);
            // Returns a copy, so the same response can answer several requests.
            return next;
        },
        ca);

    void SetUp() override { resolver->hosts["localhost"] = {"127.0.0.1"}; }

    // The resolver is shared, not copied, so host entries changed after this call still reach the
    // fetcher.
    IconFetcher fetcher(std::function<bool(const asio::ip::address&)> policy = public_or_loopback,
                        IconTiming timing = {}) {
        return IconFetcher(IconTestSeam{std::move(policy), resolver, ca.ca_der(), timing});
    }
    // Blocks until the coroutine is done, so holding the fetcher by reference, even a temporary
    // one, is enough.
    std::expected<std::string, core::Error> fetch(const IconFetcher& f, std::string url) {
        return core::runtime::block_on(f.fetch(std::move(url)));
    }
    std::expected<std::string, core::Error> fetch(std::string path = "/icon.png") {
        return fetch(fetcher(), url(path));
    }
    std::string url(std::string path = "/icon.png") const { return server->base_url() + path; }
};

TEST_F(ProviderIconTest, RefusesBeforeTouchingTheNetwork) {
    resolver->hosts["private.example"] = {"10.1.2.3"};
    resolver->hosts["home.example"] = {"192.168.1.5"};
    resolver->hosts["mixed.example"] = {"8.8.8.8", "10.0.0.1"};
    resolver->hosts["empty.example"] = {};
    resolver->hosts["loop.example"] = {"127.0.0.1"};
    // Uses the real policy, so loop.example, which the default test policy would let through, is
    // refused.
    IconFetcher strict = fetcher(gw_protocol::deep_link::public_icon_ip);
    for (auto [raw, text] : std::vector<std::pair<std::string, std::string>>{
             {"http://icons.example/i.png", "Invalid icon URL"},
             {"HTTPS://icons.example/i.png", "Invalid icon URL"},
             {" https://icons.example/i.png", "Invalid icon URL"},
             {"https://", "Invalid icon URL"},
             {"https://user@icons.example/i.png", "Invalid icon URL"},
             {"https://user:pw@icons.example/i.png", "Invalid icon URL"},
             {"https://icons.example/i.png#", "Invalid icon URL"},
             {"https://icons.example/i.png#top", "Invalid icon URL"},
             {"https://unknown.example/i.png", "Icon host lookup failed"},
             {"https://loop.example/i.png", "Icon host is not public"},
             {"https://private.example/i.png", "Icon host is not public"},
             {"https://home.example/i.png", "Icon host is not public"},
             {"https://mixed.example/i.png", "Icon host is not public"},
             {"https://empty.example/i.png", "Icon host is not public"},
         }) {
        // The exact text shows which check refused. icons.example is not in the table, so a URL
        // that slipped past the text checks would report a failed lookup instead.
        EXPECT_THAT(fetch(strict, raw), HasError(core::Error{text})) << raw;
    }
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(ProviderIconTest, LoopbackServerIsRefusedWithTheRealPolicy) {
    // Apart from the policy, this is the fetch that succeeds in the other tests, so the refusal
    // comes from the policy alone.
    EXPECT_THAT(fetch(fetcher(gw_protocol::deep_link::public_icon_ip), url()),
                HasError(core::Error{"Icon host is not public"}));
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(ProviderIconTest, FetchesTheIconAsADataUrl) {
    next = image(std::string("\x89PNG\r\n\x1a\n", 8), "image/png; charset=binary");
    // Eight bytes encode to twelve characters, the last one padding, and the charset parameter is
    // gone from the media type.
    EXPECT_THAT(fetch(), HasValue(std::string("data:image/png;base64,iVBORw0KGgo=")));
    ASSERT_EQ(server->request_count(), 1u);
    auto request = server->requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/icon.png");
    EXPECT_TRUE(request.header("user-agent").value_or("").starts_with("Kestrafin/"));
}

TEST_F(ProviderIconTest, AcceptsEveryListedMediaType) {
    for (std::string type : {"image/png", "image/gif", "image/jpeg", "image/webp", "image/x-icon", "image/svg+xml",
                             "image/vnd.microsoft.icon"}) {
        next = image("abc", type);
        // Three bytes fill one base64 group exactly, so "abc" becomes "YWJj" without padding.
        EXPECT_THAT(fetch(), HasValue("data:" + type + ";base64,YWJj")) << type;
    }
}

TEST_F(ProviderIconTest, RefusesOtherMediaTypes) {
    // Cutting "image/png ;q=1" at the semicolon leaves a trailing space, which no longer matches.
    // The empty entry sends no Content-Type at all.
    for (std::string type : {"IMAGE/PNG", "image/bmp", "image/png ;q=1", "text/html", ""}) {
        next = image("abc", type);
        EXPECT_THAT(fetch(), HasError(core::Error{"Unsupported icon image"})) << type;
    }
}

TEST_F(ProviderIconTest, RedirectIsNotFollowed) {
    for (int status : {301, 302}) {
        next = fake_http::Response::redirect(url("/elsewhere.png"), status);
        EXPECT_THAT(fetch(), HasError(core::Error{"Icon refused or too large"})) << status;
    }
    // The redirect points back at this same server, so a followed one would show up here as
    // /elsewhere.png.
    for (auto& r : server->requests()) EXPECT_EQ(r.target, "/icon.png");
}

TEST_F(ProviderIconTest, StatusOutsideSuccessIsRefused) {
    next = image("nope");
    // The media type stays acceptable, so the status is the sole reason for the refusal.
    next.status = 404;
    EXPECT_THAT(fetch(), HasError(core::Error{"Icon refused or too large"}));
}

TEST_F(ProviderIconTest, BodyOfExactlyOneMebibyteIsAcceptedAndOneByteMoreRefused) {
    std::string exact(k_icon_max_bytes, 'x');
    for (auto framing : {fake_http::Framing::content_length, fake_http::Framing::chunked}) {
        next = image(exact, "image/png", framing);
        auto ok = fetch();
        ASSERT_THAT(ok, HasValue());
        // For a body of 1,048,576 bytes the encoded part is 4 * 349,526 = 1,398,104 characters.
        EXPECT_EQ(ok->size(), std::string("data:image/png;base64,").size() + 4 * ((k_icon_max_bytes + 2) / 3));
    }
    next = image(exact + "x", "image/png", fake_http::Framing::content_length);
    // The announced length gives this one away before the body is read, hence the other message.
    // The chunked and close framings announce no length, so there the capped read has to notice
    // the extra byte.
    EXPECT_THAT(fetch(), HasError(core::Error{"Icon refused or too large"}));
    next = image(exact + "x", "image/png", fake_http::Framing::chunked);
    EXPECT_THAT(fetch(), HasError(core::Error{"Icon too large"}));
    next = image(exact + "x", "image/png", fake_http::Framing::close);
    EXPECT_THAT(fetch(), HasError(core::Error{"Icon too large"}));
}

TEST_F(ProviderIconTest, ConnectionGoesOnlyToTheVettedAddresses) {
    // The system would find the server at localhost; the vetted address is elsewhere.
    resolver->hosts["localhost"] = {"127.0.0.2"};
    EXPECT_THAT(fetch(), HasError(core::Error{"Icon download failed"}));
    EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(ProviderIconTest, EnvironmentProxyHasNoEffect) {
    auto proxy = fake_http::Server::http([](const fake_http::Request&) { return fake_http::Response::text("proxy", 502); });
    // Both spellings are set because HTTP clients differ in which one they read.
    std::vector<std::string> names = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"};
    for (auto& n : names) setenv(n.c_str(), proxy->base_url().c_str(), 1);
    // An exemption for localhost in the environment would bypass the proxy and let the test pass
    // without proving anything.
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    auto result = fetch();
    // The variables are cleared before the expectations, so later tests in the process do not
    // inherit them.
    for (auto& n : names) unsetenv(n.c_str());
    EXPECT_THAT(result, HasValue(std::string("data:image/png;base64,UE5H")));
    EXPECT_EQ(proxy->request_count(), 0u);
    EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(ProviderIconTest, UntrustedCertificateFails) {
    // The server's certificate comes from the fixture's CA, while this fetcher is given the root
    // of a different one, so the handshake cannot succeed.
    IconFetcher untrusted(IconTestSeam{public_or_loopback, resolver, fake_http::TestCa("Other CA").ca_der(), {}});
    EXPECT_THAT(fetch(untrusted, url()), HasError(core::Error{"Icon download failed"}));
}

TEST_F(ProviderIconTest, SlowServerRunsIntoTheTimeLimit) {
    handler_delay = 1500ms;
    IconTiming timing;
    // The limit is far below the 1500 ms the handler sleeps, so the client has to give up first.
    timing.request = 300ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(fetch(fetcher(public_or_loopback, timing), url()), HasError(core::Error{"Icon download failed"}));
    // The bound lies under the server's delay, which proves that the fetch did not wait for the
    // answer, yet leaves over a second of slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
}

TEST(ProviderIconClient, IsPinnedWithoutProxyOrRedirects) {
    // Sends nothing: the client is built and its settings are read back. With no timing passed,
    // the default applies, checked below as ten seconds.
    auto client = icon_client("icons.example", 443, {asio::ip::make_address("8.8.8.8")});
    ASSERT_THAT(client, HasValue());
    EXPECT_EQ(client->proxies(), gw_http::Proxies::none);
    EXPECT_EQ(client->max_redirects(), std::nullopt);
    EXPECT_EQ(client->timeout(), std::chrono::milliseconds(10'000));
    // icon_client passes no extra root, so the system trust stays in force, unlike in the
    // fixture's fetchers.
    EXPECT_EQ(client->trust(), gw_http::Trust::system);
}

} // namespace
} // namespace deep_link
