// The common start of every HTTP client of the program, the bounded body reader, and the
// table of per-area clients that are built once, on first use, and shared by every
// request of their area.
#pragma once

#include <gw_http/client.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Kestrafin/<version> (linux)".
const std::string& user_agent();

// A builder with the program's user agent, TLS 1.2 at least, the operating system's
// trusted roots, proxies from the environment and at most 10 redirects; the caller adds
// its own settings and builds.
[[nodiscard]] gw_http::ClientBuilder builder();

struct CappedError {
    enum class Kind : std::uint8_t { too_large, transport };
    Kind kind;
    gw_http::Error error;  // for transport only
};

// Reads the whole body if it is at most `cap` bytes. A response that announces more is
// refused unread; one that runs over is dropped at the chunk that would pass the cap. No
// partial body is ever returned.
asio::awaitable<std::expected<std::string, CappedError>> read_capped(gw_http::Response response, std::uint64_t cap);

namespace clients {

// What happens when an area's client cannot be built.
enum class OnBuildFailure : std::uint8_t {
    retry,  // the use that needed it fails; the next use builds again
    store,  // the failure is kept: every use fails with it for the rest of the process
};

struct ClientSpec {
    std::string_view area;
    std::optional<std::chrono::milliseconds> timeout;
    bool follow_redirects;
    gw_http::Proxies proxies;
    bool https_only;
    OnBuildFailure on_failure;
};

using namespace std::chrono_literals;
inline constexpr ClientSpec plugin_github{"GitHub plugin sources", 60s, false, gw_http::Proxies::none, true,
                                          OnBuildFailure::retry};
inline constexpr ClientSpec declared_connections{"declared plugin connections", 30s, false,
                                                 gw_http::Proxies::environment, false, OnBuildFailure::retry};
inline constexpr ClientSpec web_update{"web-bundle updates", 60s, true, gw_http::Proxies::environment, false,
                                       OnBuildFailure::store};
inline constexpr ClientSpec push_grant{"push grant requests", 15s, true, gw_http::Proxies::environment, false,
                                       OnBuildFailure::store};
inline constexpr ClientSpec gw_latest_release{"gateway latest release", 10s, true, gw_http::Proxies::environment,
                                              false, OnBuildFailure::store};
inline constexpr ClientSpec provision_download{"gateway archive downloads", 300s, true,
                                               gw_http::Proxies::environment, true, OnBuildFailure::store};

// `http::builder` with the row's settings.
[[nodiscard]] gw_http::ClientBuilder builder_for(const ClientSpec& spec);

using Shared = std::shared_ptr<const gw_http::Client>;

// One client built on first use under a once-only guard; concurrent first users wait for
// that one build and then share its client.
class LazyClient {
public:
    using Build = std::function<std::expected<gw_http::Client, gw_http::Error>()>;

    explicit LazyClient(ClientSpec spec);
    // For tests: a replacement for the build step.
    LazyClient(ClientSpec spec, Build build);

    [[nodiscard]] std::expected<Shared, gw_http::Error> get();
    const ClientSpec& spec() const { return m_spec; }

private:
    ClientSpec m_spec;
    Build m_build;
    std::mutex m_lock;
    std::optional<std::expected<Shared, gw_http::Error>> m_value;
};

// The process-wide client of each area (the area's `CLIENT`).
[[nodiscard]] std::expected<Shared, gw_http::Error> plugin_github_client();
[[nodiscard]] std::expected<Shared, gw_http::Error> declared_connections_client();
[[nodiscard]] std::expected<Shared, gw_http::Error> web_update_client();
[[nodiscard]] std::expected<Shared, gw_http::Error> push_grant_client();
[[nodiscard]] std::expected<Shared, gw_http::Error> gw_latest_release_client();
[[nodiscard]] std::expected<Shared, gw_http::Error> provision_download_client();

} // namespace clients
} // namespace http
