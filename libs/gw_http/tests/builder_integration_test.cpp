// The built-in-roots builder against a loopback HTTPS server whose CA exists only in the
// test: refused with the compiled-in roots alone, accepted once the test root is added.
#include "gw_http/builder.hpp"

#include <core/runtime.hpp>
#include <fake_http/fake_http.hpp>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace {

using gw_http::Error;

void clear_proxy_env() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
        ::unsetenv(v);
    }
}

asio::awaitable<std::expected<int, Error>> status_of(const gw_http::Client& client, std::string url) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::unexpected(response.error());
    co_return response->status();
}

TEST(BuiltinRoots, TableHoldsParsableCertificates) {
    const auto& roots = gw_http::builder_roots::ROOTS();
    ASSERT_GT(roots.size(), 100u);
    for (const auto& der : roots) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(cert, nullptr);
        X509_free(cert);
    }
}

TEST(BuiltinRoots, ConcurrentFirstCallsShareOneTableAndEveryBuilderCarriesAllRoots) {
    std::vector<std::thread> threads;
    std::vector<const void*> tables(8);
    std::vector<std::size_t> counts(8);
    for (std::size_t i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto client = gw_http::builder().build();
            ASSERT_TRUE(client.has_value());
            counts[i] = client->root_count();
            tables[i] = &gw_http::builder_roots::ROOTS();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<const void*>(tables.begin(), tables.end()).size(), 1u);
    for (auto c : counts) EXPECT_EQ(c, gw_http::builder_roots::ROOTS().size());
}

TEST(BuiltinRoots, RefusesAServerOutsideTheTableAndAcceptsItWithTheTestRoot) {
    clear_proxy_env();
    fake_http::TestCa ca;
    auto server = fake_http::Server::https([](const fake_http::Request&) { return fake_http::Response::text("ok"); }, ca);

    auto plain = gw_http::builder().build();
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->trust(), gw_http::Trust::builtin);
    auto refused = core::runtime::block_on(status_of(*plain, server->base_url() + "/"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Error::Kind::tls) << refused.error().message;

    std::vector<std::string> extra{ca.ca_der()};
    auto with_root = gw_http::testing::builder_with_test_roots(extra).build();
    ASSERT_TRUE(with_root.has_value());
    EXPECT_EQ(with_root->root_count(), gw_http::builder_roots::ROOTS().size() + 1);
    auto accepted = core::runtime::block_on(status_of(*with_root, server->base_url() + "/"));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    EXPECT_EQ(*accepted, 200);
}

TEST(BuiltinRoots, SystemTrustDoesNotKnowTheTestRootEither) {
    clear_proxy_env();
    fake_http::TestCa ca;
    auto server = fake_http::Server::https([](const fake_http::Request&) { return fake_http::Response::text("ok"); }, ca);
    auto client = gw_http::ClientBuilder().build();
    ASSERT_TRUE(client.has_value());
    auto refused = core::runtime::block_on(status_of(*client, server->base_url() + "/"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Error::Kind::tls);
}

TEST(ClientBuilder, RefusesARootThatIsNotACertificate) {
    auto built = gw_http::ClientBuilder().builtin_roots_only().add_root_der("not a certificate").build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, Error::Kind::builder);
}

} // namespace
