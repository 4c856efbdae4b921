// A fake GitHub for the plugin installer's client: one loopback HTTPS server whose
// certificate (from its own TestCa) names GitHub's API host and four download hosts, so a
// client that trusts that CA and connects those hosts' port 443 to the server keeps the
// real URLs. It answers by the Host header and records every request.
//
// API host:
//   /user                         the account, as `user_reply` says
//   /repos/o/r                    repository JSON with an etag and rate headers; 304 when
//                                 if-none-match is that etag
//   /repos/o/r/contents/<name>    "missing" 404 with GitHub's error body, "at-cap" and
//                                 "over-cap" bodies of 2 MiB and one byte more (with a
//                                 length), "over-cap-chunked", "stall", "not-utf8";
//                                 anything else echoes the accept header
//   /repos/o/r/tarball/<sha>      302 to the source-archive host
//   /repos/o/r/releases/assets/N  1 (object storage), 2 (a relative redirect to asset 1),
//                                 3 (http), 4 (port 8443), 5 (user info), 6 (a foreign
//                                 host), 7 (no location), 8 (500), 9 (1,000 bytes here),
//                                 100+K (a chain of K further redirects over the hosts)
// Download hosts: the archive ("tarball <sha>"), "/asset/1", "/hop/K".
#pragma once

#include <fake_http/fake_http.hpp>

#include <gw_http/client.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fake_github {

inline constexpr std::array<std::string_view, 5> k_hosts = {
    "api.github.com",
    "codeload.github.com",
    "objects.githubusercontent.com",
    "github-releases.githubusercontent.com",
    "release-assets.githubusercontent.com",
};
inline constexpr std::string_view k_etag = "\"fake-etag-1\"";
inline constexpr std::size_t k_cap = 2'097'152;

enum class UserReply { login, array, numeric_login, unauthorized, forbidden, server_error };

struct Seen {
    std::string host;  // the Host header
    fake_http::Request request;
};

class FakeGithub {
public:
    FakeGithub();
    ~FakeGithub();

    // Trust of the fake's CA and connect-to settings for the five hosts.
    gw_http::ClientBuilder& point(gw_http::ClientBuilder& builder) const;

    std::vector<Seen> requests() const;
    std::size_t request_count() const { return m_server->request_count(); }

    std::atomic<UserReply> user_reply{UserReply::login};

private:
    fake_http::Response answer(const fake_http::Request& request);

    fake_http::TestCa m_ca;
    std::unique_ptr<fake_http::Server> m_server;
};

} // namespace fake_github
