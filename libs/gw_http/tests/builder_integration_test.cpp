// The built-in-roots builder against a loopback HTTPS server whose CA exists only in the
// test: refused with the compiled-in roots alone, accepted once the test root is added,
// and still refused when the system's own store trusts that CA (a private mount
// namespace puts it there).
#include "gw_http/builder.hpp"

#include <core/runtime.hpp>
#include <fake_http/fake_http.hpp>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <test_support/temp_dir.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace {

using gw_http::Error;

// Both spellings of each variable go, so a proxy set on the developer's machine cannot come
// between a test and its loopback server. The change is process-wide and has to precede `build()`,
// which records the proxy variables into the client's settings.
void clear_proxy_env() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
        ::unsetenv(v);
    }
}

// `client` is held by reference and must outlive the coroutine, which holds here because callers
// wait in `block_on`. `url` is taken by value so that the coroutine owns the temporary string it
// is given.
asio::awaitable<std::expected<int, Error>> status_of(const gw_http::Client& client, std::string url) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::unexpected(response.error());
    co_return response->status();
}

TEST(BuiltinRoots, TableHoldsParsableCertificates) {
    const auto& roots = gw_http::builder_roots::ROOTS();
    ASSERT_GT(roots.size(), 100u);
    for (const auto& der : roots) {
        // `d2i_X509` moves the pointer it is given past the bytes it parsed, so it gets a local
        // copy and the table entry is left alone.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(cert, nullptr);
        X509_free(cert);
    }
}

TEST(BuiltinRoots, ConcurrentFirstCallsShareOneTableAndEveryBuilderCarriesAllRoots) {
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes only its own slot; no lock is needed, and the
    // results are read only after every join.
    std::vector<const void*> tables(8);
    std::vector<std::size_t> counts(8);
    for (std::size_t i = 0; i < 8; ++i) {
        // `i` is captured by value because the loop changes it while earlier threads may still be
        // running. A failed ASSERT leaves only this lambda, so that thread's count stays 0 and
        // fails the comparison after the joins.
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
    // The kind matters as much as the failure: a refused connection or a bad URL would also give
    // an error, but would say nothing about the roots.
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

// The system's CA bundle and directory, as the TLS library finds them by default.
constexpr const char* k_system_certs = "/etc/ssl/certs";
constexpr const char* k_inner_env = "KF_SYSTEM_STORE_INNER";

// Puts this process in a mount namespace of its own (a user namespace too when it is not
// root) in which the system's certificate directory holds only `bundle`. Nothing, or why
// it could not.
std::optional<std::string> system_store_of(const std::filesystem::path& dir, const std::string& bundle) {
    // Both ids are read before `unshare`, since inside a new user namespace with no mapping yet
    // they would come back as the overflow id.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the right to mount here, a user namespace of our own grants it.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
        // The kernel lets an unprivileged process write `gid_map` only after `setgroups` is
        // denied, so this comes first. Each temporary stream closes, and so flushes, at the end of
        // its statement, which keeps the writes in order.
        std::ofstream("/proc/self/setgroups") << "deny";
        // The fields are id inside, id outside and length: for uid 1000 the line is "1000 1000 1",
        // which keeps the same id in the new namespace.
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    // Without this, a mount made below could propagate back to the namespace this process came
    // from, if the mounts are shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + std::strerror(errno);
    std::ofstream(dir / "ca-certificates.crt") << bundle;
    if (::mount(dir.c_str(), k_system_certs, nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot bind the test bundle: ") + std::strerror(errno);
    return std::nullopt;
}

TEST(BuiltinRoots, RefusedEvenWhenTheSystemStoreTrustsTheServer) {
    // Runs again in a fresh process of its own (namespaces are per process), which does
    // the checks below and reports through its exit status.
    if (::getenv(k_inner_env)) {
        test_support::TempDir dir;
        clear_proxy_env();
        fake_http::TestCa ca;
        // Entering a user namespace requires a single-threaded process, so this runs before the
        // server and clients are created.
        if (auto failed = system_store_of(dir.path(), ca.ca_pem())) GTEST_SKIP() << *failed;
        auto server = fake_http::Server::https([](const fake_http::Request&) { return fake_http::Response::text("ok"); }, ca);
        // The system store now trusts the test CA ...
        auto system = gw_http::ClientBuilder().build();
        ASSERT_TRUE(system.has_value());
        auto accepted = core::runtime::block_on(status_of(*system, server->base_url() + "/"));
        ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
        EXPECT_EQ(*accepted, 200);
        // ... and the built-in roots still do not.
        auto builtin = gw_http::builder().build();
        ASSERT_TRUE(builtin.has_value());
        auto refused = core::runtime::block_on(status_of(*builtin, server->base_url() + "/"));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, Error::Kind::tls) << refused.error().message;
        return;
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=BuiltinRoots.RefusedEvenWhenTheSystemStoreTrustsTheServer";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child sends stdout and stderr into the pipe and sets the variable that selects the inner
    // branch; without it the new process would start yet another one. If `execl` fails,
    // `_exit(127)` ends the child without running the parent's exit handlers.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::setenv(k_inner_env, "1", 1);
        ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    // Draining comes before `waitpid`, because a child blocked on a full pipe would never exit.
    // The loop sees end of file only because the parent closed its own write end.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A skipped test also exits with 0, so the output is searched first; otherwise a machine that
    // forbids namespaces would count as a pass.
    if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

// `add_root_der` accepts the bad bytes and keeps the chain going; the error surfaces from
// `build()`.
TEST(ClientBuilder, RefusesARootThatIsNotACertificate) {
    auto built = gw_http::ClientBuilder().builtin_roots_only().add_root_der("not a certificate").build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, Error::Kind::builder);
}

// The answer is held back 600 ms against a 200 ms connection limit, so a limit that also covered
// the wait would end the request early instead of giving 200.
TEST(ClientBuilder, AConnectionLimitBoundsOnlyTheConnectionNotTheWaitForTheAnswer) {
    clear_proxy_env();
    auto server = fake_http::Server::http([](const fake_http::Request&) {
        auto r = fake_http::Response::text("late");
        r.delay = std::chrono::milliseconds(600);
        return r;
    });
    auto built = gw_http::ClientBuilder().connect_timeout(std::chrono::milliseconds(200)).build();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->connect_timeout(), std::chrono::milliseconds(200));
    EXPECT_EQ(built->timeout(), std::nullopt);
    EXPECT_EQ(core::runtime::block_on(status_of(*built, server->base_url() + "/")), 200);
    EXPECT_EQ(gw_http::ClientBuilder().build()->connect_timeout(), std::nullopt);
}

} // namespace
