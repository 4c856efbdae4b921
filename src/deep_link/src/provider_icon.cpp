// The provider icon fetch: the checks in their order, resolution on the blocking pool, the
// per-call client pinned to the vetted addresses, and the capped body as a data URL.
#include "deep_link/provider_icon.hpp"

#include "core/runtime.hpp"
#include "gw_protocol/deep_link.hpp"
#include "http/http.hpp"
#include "url/url.hpp"

#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace deep_link {
namespace {

// A fetch runs as a chain of gates, and the first one that fails ends it with a short fixed
// message. The URL text is checked first, then the name is resolved and each address is put to the
// policy, and only then is a client built and a request sent. The address list that passed the
// policy is the list handed to the client, so a second lookup cannot bring in a different answer.
// Status, announced length and media type are checked before the body is read.
constexpr std::array<std::string_view, 7> k_media_types = {
    "image/png",     "image/gif",     "image/jpeg", "image/webp", "image/x-icon",
    "image/svg+xml", "image/vnd.microsoft.icon",
};

// Every started group of three bytes becomes four characters, so 8 bytes need 4 * ((8 + 2) / 3) =
// 12. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
// returns the length without it. Its length argument is an int; fetch passes a body that
// read_capped has limited.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The header as text only when every byte is visible ASCII or a tab; otherwise empty.
std::string header_text(const std::optional<std::string>& value) {
    // A missing header and an unreadable one both come out empty, and the empty string matches no
    // accepted media type.
    if (!value) return {};
    bool visible = std::all_of(value->begin(), value->end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    // One byte outside the range blanks the whole value; nothing is trimmed or replaced.
    return visible ? *value : std::string{};
}

// Turns "[::1]" into "::1", the form that getaddrinfo and make_address read. The size test comes
// first because front and back need a non-empty string.
std::string bare_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::expected<gw_http::Client, core::Error> build_icon_client(const std::string& host, std::uint16_t port,
                                                              const std::vector<asio::ip::address>& addresses,
                                                              const IconTiming& timing, const std::string& root_der) {
    gw_http::ClientBuilder builder = http::builder();
    // A proxy would make the connection itself, past the pinned addresses, and a redirect could
    // name a host that never went through the address policy.
    builder.proxies(gw_http::Proxies::none).no_redirects().timeout(timing.request);
    std::vector<std::string> texts;
    for (auto& a : addresses) texts.push_back(a.to_string());
    // An IP-literal host is never looked up; its one address was vetted as it stands.
    asio::error_code not_an_ip;
    (void)asio::ip::make_address(bare_host(host), not_an_ip);
    // The error code is set when the host does not parse as an address, which here means it is a
    // name and needs its addresses pinned.
    if (not_an_ip) builder.resolve_to(host, port, std::move(texts));
    // An empty root_der leaves the builder's trust setting as it is.
    if (!root_der.empty()) builder.builtin_roots_only().add_root_der(root_der);
    auto client = builder.build();
    if (!client) return core::fail("Icon client failed");
    return std::move(*client);
}

} // namespace

std::expected<std::vector<asio::ip::address>, std::string> SystemIconResolver::resolve(const std::string& host,
                                                                                       std::uint16_t port) {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike, so the policy in fetch judges both.
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::vector<asio::ip::address> out;
    // Entries of other families are skipped, so the result can be empty even though the lookup
    // succeeded; fetch refuses that case.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            // Both sides hold the address in network byte order, so the bytes are copied without
            // swapping.
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (ai->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    freeaddrinfo(found);
    return out;
}

// The match is exact and case-sensitive: "IMAGE/PNG" and "image/png " with a trailing space are
// both refused.
bool accepted_icon_type(std::string_view media_type) {
    return std::find(k_media_types.begin(), k_media_types.end(), media_type) != k_media_types.end();
}

std::expected<gw_http::Client, core::Error> icon_client(const std::string& host, std::uint16_t port,
                                                        const std::vector<asio::ip::address>& addresses,
                                                        const IconTiming& timing) {
    return build_icon_client(host, port, addresses, timing, {});
}

IconFetcher::IconFetcher()
    : m_policy(gw_protocol::deep_link::public_icon_ip), m_resolver(std::make_shared<SystemIconResolver>()) {}

#ifdef KF_BUILD_TESTS
// An unset policy or resolver falls back to the normal one, so a test can replace just the parts
// it needs.
IconFetcher::IconFetcher(IconTestSeam seam)
    : m_policy(seam.address_policy ? std::move(seam.address_policy) : gw_protocol::deep_link::public_icon_ip),
      m_resolver(seam.resolver ? std::move(seam.resolver) : std::make_shared<SystemIconResolver>()),
      m_root_der(std::move(seam.root_der)),
      m_timing(seam.timing) {}
#endif

// The URL is taken by value so that it lives in the coroutine frame across the suspensions. The
// fetcher itself must outlive the awaitable, since members are read after the lookup resumes.
asio::awaitable<std::expected<std::string, core::Error>> IconFetcher::fetch(std::string raw) const {
    if (!raw.starts_with("https://")) co_return core::fail("Invalid icon URL");
    auto parsed = url::Url::parse(raw);
    if (!parsed) co_return core::fail("Invalid icon URL");
    auto host = parsed->host();
    if (!host || host->empty()) co_return core::fail("No icon host");
    // A bare "#" counts too: the test is whether a fragment is present, not whether it has text.
    if (parsed->scheme() != "https" || !parsed->username().empty() || !parsed->password().empty() ||
        parsed->fragment())
        co_return core::fail("Invalid icon URL");
    std::uint16_t port = parsed->port().value_or(k_icon_default_port);

    // Name resolution blocks; it runs on the blocking pool.
    // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
    auto lookup = [resolver = m_resolver, name = bare_host(*host), port] { return resolver->resolve(name, port); };
    auto addresses = co_await core::runtime::spawn_blocking(std::move(lookup));
    if (!addresses) co_return core::fail("Icon host lookup failed");
    if (addresses->empty() || !std::all_of(addresses->begin(), addresses->end(), m_policy))
        co_return core::fail("Icon host is not public");

    auto client = build_icon_client(*host, port, *addresses, m_timing, m_root_der);
    if (!client) co_return std::unexpected(client.error());

    auto response = co_await client->get(raw);
    if (!response) co_return core::fail("Icon download failed");
    // Redirects are not followed, so a 301 or 302 ends here as well.
    if (response->status() < 200 || response->status() > 299) co_return core::fail("Icon refused or too large");
    // Refuses by the announced length before any body is read. A response without a length passes
    // on to the capped read below.
    if (auto length = response->content_length(); length && *length > k_icon_max_bytes)
        co_return core::fail("Icon refused or too large");

    std::string content_type = header_text(response->header("content-type"));
    // "image/png; charset=binary" is cut to "image/png"; with no semicolon, find returns npos and
    // the whole value stays.
    std::string media_type = content_type.substr(0, content_type.find(';'));
    if (!accepted_icon_type(media_type)) co_return core::fail("Unsupported icon image");

    auto body = co_await http::read_capped(std::move(*response), k_icon_max_bytes);
    if (!body) {
        if (body.error().kind == http::CappedError::Kind::too_large) co_return core::fail("Icon too large");
        co_return core::fail("Icon download failed");
    }
    // The media type has matched the fixed list by now, so no other header text can reach the data
    // URL.
    co_return "data:" + media_type + ";base64," + base64(*body);
}

asio::awaitable<std::expected<std::string, core::Error>> provider_icon_fetch(std::string raw) {
    // The fetcher sits in this coroutine's frame and so lives until the awaited fetch has
    // finished.
    IconFetcher fetcher;
    co_return co_await fetcher.fetch(std::move(raw));
}

} // namespace deep_link
