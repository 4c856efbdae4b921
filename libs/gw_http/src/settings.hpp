// The settings of one HTTP client, shared by the builder, the client and its transfers.
#pragma once

#include "gw_http/client.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gw_http::detail {

// The proxy variables as the environment held them when the client was built.
struct ProxyEnvironment {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> all;
    std::optional<std::string> no_proxy;
};

struct Settings {
    std::string user_agent;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::uint32_t> max_redirects = 10;
    Proxies proxies = Proxies::environment;
    ProxyEnvironment proxy_env;  // filled by build()
    bool https_only = false;
    int min_tls_minor = 2;
    Trust trust = Trust::system;
    std::vector<std::string> roots_der;
    std::string roots_pem;  // filled by build()
    std::vector<Header> default_headers;
    std::vector<std::string> resolve;  // pinned "host:port:addr,addr" entries
    std::vector<std::string> connect_to;  // "host:port:to_host:to_port" entries
};

// Starts the process-wide TLS and transfer machinery once (thread-safe).
void global_init();

} // namespace gw_http::detail
