// The provider icon fetch: downloads the icon a provider-add link names and hands it to
// the page as a data URL, under fixed rules: https only, no credentials or fragment, a host
// that resolves only to public addresses with the connection pinned to exactly those, no
// proxy, no redirects, a 10-second limit, a 1 MiB cap and a fixed list of image types.
#pragma once

#include "core/result.hpp"

#include <gw_http/client.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace deep_link {

inline constexpr std::uint64_t k_icon_max_bytes = 1'048'576;
inline constexpr std::uint16_t k_icon_default_port = 443;

struct IconTiming {
    std::chrono::milliseconds request{10'000};  // the whole request
};

// Name resolution for the icon host.
class IconResolver {
public:
    virtual ~IconResolver() = default;
    // Every address of (host, port), or the resolver's error. Blocks.
    [[nodiscard]] virtual std::expected<std::vector<asio::ip::address>, std::string> resolve(const std::string& host,
                                                                                             std::uint16_t port) = 0;
};

// The system resolver (getaddrinfo).
class SystemIconResolver final : public IconResolver {
public:
    [[nodiscard]] std::expected<std::vector<asio::ip::address>, std::string> resolve(const std::string& host,
                                                                                     std::uint16_t port) override;
};

#ifdef KF_BUILD_TESTS
// Test builds only: what a loopback test needs to stand in for a public icon host.
struct IconTestSeam {
    std::function<bool(const asio::ip::address&)> address_policy;  // in place of public_icon_ip
    std::shared_ptr<IconResolver> resolver;                        // in place of the system resolver
    std::string root_der;                                          // the only trusted root, when set
    IconTiming timing = {};
};
#endif

// `deep_link::icon_client`: the client of one icon fetch, pinned to `addresses` for
// (host, port). Fails with "Icon client failed".
[[nodiscard]] std::expected<gw_http::Client, core::Error> icon_client(const std::string& host, std::uint16_t port,
                                                                      const std::vector<asio::ip::address>& addresses,
                                                                      const IconTiming& timing = {});

class IconFetcher {
public:
    IconFetcher();
#ifdef KF_BUILD_TESTS
    explicit IconFetcher(IconTestSeam seam);
#endif

    // The icon as "data:<media type>;base64,<body>", or one of the command's failure texts.
    asio::awaitable<std::expected<std::string, core::Error>> fetch(std::string raw) const;

private:
    std::function<bool(const asio::ip::address&)> m_policy;
    std::shared_ptr<IconResolver> m_resolver;
    std::string m_root_der;
    IconTiming m_timing;
};

// The `provider_icon_fetch` command body (argument "raw").
asio::awaitable<std::expected<std::string, core::Error>> provider_icon_fetch(std::string raw);

// Whether a declared media type is one of the accepted image types.
bool accepted_icon_type(std::string_view media_type);

} // namespace deep_link
