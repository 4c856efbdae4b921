// The GitHub client against a fake GitHub on loopback that answers for GitHub's real host
// names on port 443: request headers, capped reads, network failures, and downloads through
// redirects that never carry the token off the API host.
#include "plugin_github/client.hpp"

#include <fake_github/fake_github.hpp>

#include <core/runtime.hpp>

#include <gtest/gtest.h>

namespace {

using namespace plugin_github;
// Declared here: a neighbour in its unit may bring another `Result` in with its namespace.
using plugin_github::Result;
using namespace std::chrono_literals;

// 40 lowercase hex digits, as is_sha demands; otherwise the tarball route would be refused before
// any request.
const std::string sha = "0123456789abcdef0123456789abcdef01234567";

// Runs the real client code against the fake server. GoogleTest builds a new fixture for each
// test, so the recorded requests start empty, but within a test they add up over all fetches, and
// the indexes below depend on that.
class GithubClient : public ::testing::Test {
protected:
    fake_github::FakeGithub github;

    // Starts from the program's own builder settings, so the tests also cover what those add, and
    // then points the connections at the fake. The returned function holds a shared pointer, which
    // keeps the client alive for as long as the source exists.
    ClientSource source(std::chrono::milliseconds timeout = 60s) {
        gw_http::ClientBuilder builder = http::clients::builder_for(http::clients::plugin_github);
        builder.timeout(timeout);
        github.point(builder);
        auto client = builder.build();
        EXPECT_TRUE(client.has_value());
        auto shared = http::clients::Shared(std::make_shared<const gw_http::Client>(std::move(*client)));
        return [shared]() -> std::expected<http::clients::Shared, gw_http::Error> { return shared; };
    }

    // Joins get and read_capped without route or a status check, so it can ask for any path and
    // returns the body whatever the status.
    Result<std::string> fetch(const std::string& path, std::optional<std::string> token = std::nullopt,
                              std::optional<std::string> tag = std::nullopt, std::uint64_t cap = k_reply_cap,
                              std::chrono::milliseconds timeout = 60s) {
        ClientSource client = source(timeout);
        // The lambda captures by reference and is itself a temporary. That works because block_on
        // finishes the coroutine before this statement ends, while the lambda and the locals still
        // exist.
        return core::runtime::block_on([&]() -> asio::awaitable<Result<std::string>> {
            std::string url = std::string(k_api_base) + path;
            std::string accept(k_accept_json);
            auto response = co_await get(client, std::move(url), std::move(accept), token, tag);
            if (!response) co_return std::unexpected(response.error());
            co_return co_await read_capped(std::move(*response), cap);
        }());
    }

    // Sends a token by default, so that every download test would show it if it reached another
    // host.
    Result<std::string> fetch_download(const std::string& path, std::uint64_t limit,
                                       std::optional<std::string> token = "ghp_secret") {
        ClientSource client = source();
        return core::runtime::block_on(download(client, path, limit, std::move(token)));
    }

    // Every request that carried the token went to the API host.
    void expect_token_only_to_api() {
        // Checks only that the header is absent on other hosts. That the API host does receive the
        // token is asserted separately in the tests.
        for (const auto& seen : github.requests()) {
            if (seen.host != "api.github.com")
                EXPECT_EQ(seen.request.header("authorization"), std::nullopt) << seen.host << seen.request.target;
        }
    }
};

TEST_F(GithubClient, GetSendsGithubsHeadersAndTheCacheTag) {
    auto body = fetch("/repos/o/r", "ghp_secret", "\"old\"");
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(*body, R"({"full_name":"o/r"})");
    auto seen = github.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, "api.github.com");
    EXPECT_EQ(seen[0].request.header("host"), "api.github.com");
    EXPECT_EQ(seen[0].request.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(seen[0].request.header("x-github-api-version"), "2022-11-28");
    EXPECT_EQ(seen[0].request.header("authorization"), "Bearer ghp_secret");
    EXPECT_EQ(seen[0].request.header("if-none-match"), "\"old\"");
    // get does not set this header itself; it comes from the client's settings, so this shows that
    // the program's builder was used.
    EXPECT_TRUE(seen[0].request.header("user-agent").value_or("").starts_with("Kestrafin/"));
    // The second request, at index 1, shows that the optional headers are left out entirely when
    // there is no value.
    auto without = fetch("/repos/o/r");
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(github.requests()[1].request.header("authorization"), std::nullopt);
    EXPECT_EQ(github.requests()[1].request.header("if-none-match"), std::nullopt);
}

TEST_F(GithubClient, BodiesAtTheCapPassAndOneByteMoreIsTooLarge) {
    // The cap is inclusive: a body of exactly k_reply_cap bytes is returned whole.
    auto at_cap = fetch("/repos/o/r/contents/at-cap");
    ASSERT_TRUE(at_cap.has_value());
    EXPECT_EQ(at_cap->size(), k_reply_cap);
    // Both replies must fail the same way. The message gives the cap in bytes, 2 * 1024 * 1024 =
    // 2097152.
    for (std::string name : {"over-cap", "over-cap-chunked"}) {
        auto over = fetch("/repos/o/r/contents/" + name);
        ASSERT_FALSE(over.has_value()) << name;
        EXPECT_EQ(over.error(), (GithubError{Code::too_large, "The download is larger than 2097152 bytes", {}, {}}));
    }
}

TEST_F(GithubClient, NetworkFailuresNameTheirReason) {
    // The short timeout replaces the 60-second default so that the stalled reply ends the test
    // quickly.
    auto stalled = fetch("/repos/o/r/contents/stall", std::nullopt, std::nullopt, k_reply_cap, 800ms);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error(), (GithubError{Code::network, "GitHub timed out", {}, {}}));

    // Nothing listens where this client connects.
    gw_http::ClientBuilder builder = http::clients::builder_for(http::clients::plugin_github);
    // Sends the API host to port 1 on loopback, where the connection is refused at once, so the
    // error is a failed connect and not a timeout.
    builder.connect_to("api.github.com", 443, "127.0.0.1", 1);
    auto client = std::make_shared<const gw_http::Client>(*builder.build());
    ClientSource refused = [client]() -> std::expected<http::clients::Shared, gw_http::Error> { return client; };
    // The path and limit are both valid, so the failure can only come from the connection.
    auto nothing = core::runtime::block_on(download(refused, "/repos/o/r/releases/assets/1", 100, std::nullopt));
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), (GithubError{Code::network, "GitHub could not connect", {}, {}}));

    // Any other failure, a refused certificate included.
    EXPECT_EQ(network_error(gw_http::Error{gw_http::Error::Kind::tls, "x"}).message, "GitHub the connection failed");
    EXPECT_EQ(network_error(gw_http::Error{gw_http::Error::Kind::transport, "x"}).message, "GitHub the connection failed");
}

TEST_F(GithubClient, DownloadsFollowRedirectsWithTheTokenOnlyOnTheApiHost) {
    auto tarball = fetch_download("/repos/o/r/tarball/" + sha, 1000);
    ASSERT_TRUE(tarball.has_value()) << tarball.error().message;
    EXPECT_EQ(*tarball, "tarball " + sha);
    auto seen = github.requests();
    // One request to the API, which redirects, and one to the host that serves the archive.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].host, "api.github.com");
    EXPECT_EQ(seen[0].request.header("authorization"), "Bearer ghp_secret");
    EXPECT_EQ(seen[1].host, "codeload.github.com");
    // A tarball asks for JSON on every hop, an asset for octets.
    EXPECT_EQ(seen[0].request.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(seen[1].request.header("accept"), "application/vnd.github+json");

    auto asset = fetch_download("/repos/o/r/releases/assets/2", 1000);
    ASSERT_TRUE(asset.has_value()) << asset.error().message;
    EXPECT_EQ(*asset, "asset one");
    seen = github.requests();
    // Two requests from the tarball plus three for this asset: the API at index 2, the API again
    // at 3 and the storage host at 4.
    ASSERT_EQ(seen.size(), 5u);
    // The relative redirect stays on the API host and keeps the token there.
    EXPECT_EQ(seen[3].host, "api.github.com");
    EXPECT_EQ(seen[3].request.target, "/repos/o/r/releases/assets/1");
    EXPECT_EQ(seen[3].request.header("authorization"), "Bearer ghp_secret");
    EXPECT_EQ(seen[4].host, "objects.githubusercontent.com");
    EXPECT_EQ(seen[4].request.header("accept"), "application/octet-stream");

    auto chain = fetch_download("/repos/o/r/releases/assets/104", 1000);  // 5 redirects, then 200
    ASSERT_TRUE(chain.has_value()) << chain.error().message;
    EXPECT_EQ(*chain, "end of the chain");
    // The count so far is subtracted below, because the earlier downloads in this test are
    // recorded too.
    const std::size_t before = github.request_count();
    auto too_many = fetch_download("/repos/o/r/releases/assets/105", 1000);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(), (GithubError{Code::http, "Too many redirects", {}, {}}));
    // All six allowed requests were answered with redirects, and no seventh was sent.
    EXPECT_EQ(github.request_count() - before, 6u);
    // Looks back over everything this test recorded, including the codeload and storage hops whose
    // missing token was not checked above.
    expect_token_only_to_api();
}

// Each case ends at its first answer, either because the redirect is refused or because the status
// is final.
TEST_F(GithubClient, RedirectsThatDownloadsDoNotFollow) {
    const GithubError elsewhere{Code::invalid, "GitHub redirected somewhere downloads don't go", {}, {}};
    struct Case {
        int asset;
        GithubError error;
    };
    // The last two fields are status and retry time. Only the 500 carries a status, since it comes
    // from http_error; errors about a redirect itself leave both empty.
    const Case cases[] = {
        {3, elsewhere},
        {4, elsewhere},
        {5, elsewhere},
        {6, elsewhere},
        {7, {Code::http, "GitHub redirected without a location", {}, {}}},
        {8, {Code::http, "GitHub answered 500", 500, {}}},
    };
    for (const auto& c : cases) {
        // Taken anew in each turn, so the difference counts this case's requests alone.
        const std::size_t before = github.request_count();
        auto got = fetch_download("/repos/o/r/releases/assets/" + std::to_string(c.asset), 1000);
        ASSERT_FALSE(got.has_value()) << c.asset;
        EXPECT_EQ(got.error(), c.error) << c.asset;
        // Only the API host was asked: nothing went to the refused target.
        EXPECT_EQ(github.request_count() - before, 1u) << c.asset;
    }
    // With no status and no retry time, the JSON holds just the code and the message.
    EXPECT_EQ(fetch_download("/repos/o/r/releases/assets/7", 1000).error().to_json().dump(),
              R"({"code":"http","message":"GitHub redirected without a location"})");
    // Covers the requests of all cases together, as the record is not cleared between them.
    for (const auto& seen : github.requests()) EXPECT_EQ(seen.host, "api.github.com");
}

TEST_F(GithubClient, DownloadLimitsAndRoutesAreCheckedBeforeAnyRequest) {
    // The same 1000-byte asset is fetched with a limit of 1000 and then of 999, which shows that
    // the limit itself is still allowed.
    auto exact = fetch_download("/repos/o/r/releases/assets/9", 1000);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), 1000u);
    auto over = fetch_download("/repos/o/r/releases/assets/9", 999);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), (GithubError{Code::too_large, "The download is larger than 999 bytes", {}, {}}));
    // Read after the two real downloads, so the final comparison covers only the calls that must
    // fail without a request.
    const std::size_t before = github.request_count();
    const GithubError bad_limit{Code::invalid, "Bad download limit", {}, {}};
    // The path is a valid download, so the limit is what gets refused: one below the smallest
    // allowed value here, one above the largest next.
    EXPECT_EQ(fetch_download("/repos/o/r/releases/assets/9", 0).error(), bad_limit);
    EXPECT_EQ(fetch_download("/repos/o/r/releases/assets/9", k_max_download + 1).error(), bad_limit);
    const GithubError not_download{Code::invalid, "Not a GitHub download the installer makes", {}, {}};
    // This is an accepted route, but of the api kind, so download refuses it with the same error
    // as a path that is not a route at all.
    EXPECT_EQ(fetch_download("/repos/o/r", 100).error(), not_download);
    // "main" is not a 40-digit hash, so route gives nullopt.
    EXPECT_EQ(fetch_download("/repos/o/r/tarball/main", 100).error(), not_download);
    EXPECT_EQ(github.request_count(), before);
}

} // namespace
