// `http::builder`, `http::read_capped` and the per-area lazily built clients.
#include "http/http.hpp"

#include <algorithm>

#ifndef KF_VERSION
#error "KF_VERSION must be set by the build"
#endif

namespace http {

// Builds the program's HTTP clients in layers: builder() sets the common defaults, builder_for()
// lays one ClientSpec over them, and LazyClient builds from that on the first get() and keeps the
// result. The per-area functions at the end each reach their own static LazyClient through lazy().
// read_capped() stands apart from the clients and works on a response that has already been
// received.
const std::string& user_agent() {
    static const std::string value = "Kestrafin/" KF_VERSION " (linux)";
    return value;
}

gw_http::ClientBuilder builder() {
    gw_http::ClientBuilder b;
    b.user_agent(user_agent()).min_tls_version(2).proxies(gw_http::Proxies::environment).redirects(10);
    return b;
}

asio::awaitable<std::expected<std::string, CappedError>> read_capped(gw_http::Response response, std::uint64_t cap) {
    constexpr std::uint64_t reserve_limit = 16u << 20;
    auto announced = response.content_length();
    if (announced && *announced > cap) co_return std::unexpected(CappedError{CappedError::Kind::too_large, {}});
    std::string body;
    // The announced length is only the server's word, so at most 16 MiB is set aside up front; a 1
    // GiB announcement under a 2 GiB cap still reserves 16 MiB, and the string grows as chunks
    // arrive.
    if (announced) body.reserve(static_cast<std::size_t>(std::min({cap, *announced, reserve_limit})));
    for (;;) {
        auto chunk = co_await response.chunk();
        if (!chunk) co_return std::unexpected(CappedError{CappedError::Kind::transport, chunk.error()});
        if (!*chunk) break;
        // Tested before appending: with a cap of 64 and 60 bytes held, a chunk of 5 is refused and
        // a chunk of 4 is taken.
        if (body.size() + (*chunk)->size() > cap) {
            co_return std::unexpected(CappedError{CappedError::Kind::too_large, {}});
        }
        body += **chunk;
    }
    co_return body;
}

namespace clients {

gw_http::ClientBuilder builder_for(const ClientSpec& spec) {
    gw_http::ClientBuilder b = http::builder();
    if (spec.timeout) b.timeout(*spec.timeout);
    if (!spec.follow_redirects) b.no_redirects();
    // Replaces the environment proxies that builder() has already set.
    b.proxies(spec.proxies);
    b.https_only(spec.https_only);
    return b;
}

LazyClient::LazyClient(ClientSpec spec)
    : LazyClient(spec, [spec] { return builder_for(spec).build(); }) {}

LazyClient::LazyClient(ClientSpec spec, Build build) : m_spec(spec), m_build(std::move(build)) {}

std::expected<Shared, gw_http::Error> LazyClient::get() {
    // Held during the build as well, so m_build never runs twice at once for the same object.
    std::lock_guard lock(m_lock);
    if (m_value) return *m_value;
    auto built = m_build();
    if (built) {
        m_value = Shared(std::make_shared<const gw_http::Client>(std::move(*built)));
        return *m_value;
    }
    // In retry mode m_value stays empty, which is what makes the next get() build again.
    if (m_spec.on_failure == OnBuildFailure::store) m_value = std::unexpected(built.error());
    return std::unexpected(built.error());
}

namespace {
// Each spec passed as the template argument gives a separate instantiation, and with it a separate
// static client.
template <const ClientSpec& spec>
std::expected<Shared, gw_http::Error> lazy() {
    static LazyClient client(spec);
    return client.get();
}
} // namespace

std::expected<Shared, gw_http::Error> plugin_github_client() { return lazy<plugin_github>(); }
std::expected<Shared, gw_http::Error> declared_connections_client() { return lazy<declared_connections>(); }
std::expected<Shared, gw_http::Error> web_update_client() { return lazy<web_update>(); }
std::expected<Shared, gw_http::Error> push_grant_client() { return lazy<push_grant>(); }
std::expected<Shared, gw_http::Error> gw_latest_release_client() { return lazy<gw_latest_release>(); }
std::expected<Shared, gw_http::Error> provision_download_client() { return lazy<provision_download>(); }

} // namespace clients
} // namespace http
