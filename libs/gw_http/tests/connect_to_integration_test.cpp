// connect_to: a URL keeps its host and port 443 (Host header and certificate name check
// included) while the connection goes to a loopback server; and a header with an empty
// value is sent, not dropped.
#include "gw_http/client.hpp"

#include <core/runtime.hpp>
#include <fake_http/fake_http.hpp>

#include <gtest/gtest.h>

namespace {

asio::awaitable<std::expected<int, gw_http::Error>> status_of(const gw_http::Client& client, gw_http::Request request) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    co_return response->status();
}

TEST(ClientBuilder, ConnectToKeepsTheUrlsHostAndSendsEmptyHeaders) {
    fake_http::TestCa ca("Connect-to CA", {"api.example.test"});
    auto server = fake_http::Server::https([](const fake_http::Request&) { return fake_http::Response::text("ok"); }, ca);
    gw_http::ClientBuilder builder;
    builder.builtin_roots_only().add_root_der(ca.ca_der()).proxies(gw_http::Proxies::none);
    builder.connect_to("api.example.test", 443, "127.0.0.1", server->port());
    auto client = builder.build();
    ASSERT_TRUE(client.has_value());
    gw_http::Request request;
    request.url = "https://api.example.test/x";
    request.headers.push_back({"if-none-match", ""});
    auto status = core::runtime::block_on(status_of(*client, request));
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, 200);
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("host"), "api.example.test");
    EXPECT_EQ(seen[0].header("if-none-match"), "");

    // Another host's name is not on the certificate: refused as TLS.
    gw_http::ClientBuilder other;
    other.builtin_roots_only().add_root_der(ca.ca_der()).proxies(gw_http::Proxies::none);
    other.connect_to("other.example.test", 443, "127.0.0.1", server->port());
    gw_http::Request elsewhere;
    elsewhere.url = "https://other.example.test/x";
    auto other_client = other.build();
    ASSERT_TRUE(other_client.has_value());
    auto refused = core::runtime::block_on(status_of(*other_client, elsewhere));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, gw_http::Error::Kind::tls) << refused.error().message;
}

} // namespace
