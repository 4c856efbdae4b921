// An asynchronous HTTP/1.1 and HTTP/2 client on libcurl. A `ClientBuilder` collects the
// settings of one client (trust roots, user agent, time limit, redirects, proxies,
// HTTPS only); the built `Client` is shared by every request of its area and reuses
// connections. Transfers run on one process-wide transfer thread, so runtime workers
// never block on the network: a coroutine awaits the response head, then reads the body
// chunk by chunk.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw_http {

struct Error {
    enum class Kind : std::uint8_t {
        builder,    // the client could not be built
        scheme,     // the URL's scheme is not allowed (HTTPS-only clients, non-HTTP URLs)
        timeout,    // the request's time limit passed
        redirect,   // more redirects than the client follows
        connect,    // no connection (name resolution, refused, proxy)
        tls,        // TLS handshake or certificate check failed
        transport,  // anything else on the way
        cancelled,  // the awaiting task was cancelled
    };
    Kind kind = Kind::transport;
    std::string message;

    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

enum class Proxies : std::uint8_t {
    environment,  // ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY, upper or lower case
    none,
};

// Which certificate authorities a client trusts.
enum class Trust : std::uint8_t {
    system,   // the operating system's trust store (the TLS library's default paths)
    builtin,  // only the DER roots given to the builder; no system store
};

struct Header {
    std::string name;
    std::string value;
    // A credential: its value is never written into a log line or an error text.
    bool sensitive = false;
    bool operator==(const Header&) const = default;
};

// A request header that carries a credential ("Authorization: Bearer …").
inline Header sensitive_header(std::string name, std::string value) {
    return Header{std::move(name), std::move(value), true};
}

struct Request {
    std::string method = "GET";
    std::string url;
    // Names must be HTTP tokens; values may hold visible ASCII, blanks, tabs and bytes
    // from 0x80 up, never line breaks or other control bytes. A request with another
    // header fails with kind builder before anything is sent.
    std::vector<Header> headers;
    std::string body;
    // This request's own total time limit (connection, head and body), in place of the
    // client's.
    std::optional<std::chrono::milliseconds> timeout;
};

namespace detail {
class Transfer;
struct Settings;
} // namespace detail

// A response whose status and headers are known; the body is read with `chunk`.
// Dropping it ends the transfer.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const { return m_status; }
    // Header lines of the final response, names as sent.
    const std::vector<Header>& headers() const { return m_headers; }
    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    // The announced body length, when the response has one.
    std::optional<std::uint64_t> content_length() const { return m_content_length; }
    // The address the final response came from (after redirects).
    const std::string& url() const { return m_url; }

    // The next piece of the body; nullopt at its end; the transfer's error on failure.
    asio::awaitable<std::expected<std::optional<std::string>, Error>> chunk();

private:
    friend class Client;
    explicit Response(std::shared_ptr<detail::Transfer> transfer);

    std::shared_ptr<detail::Transfer> m_transfer;
    int m_status = 0;
    std::vector<Header> m_headers;
    std::optional<std::uint64_t> m_content_length;
    std::string m_url;
};

class Client {
public:
    // Starts the request and returns once the final response's head has arrived.
    // Fails with the transport's error (kinds above).
    asio::awaitable<std::expected<Response, Error>> send(Request request) const;
    asio::awaitable<std::expected<Response, Error>> get(std::string url) const;

    // Settings, for tests and diagnostics.
    const std::string& user_agent() const;
    std::optional<std::chrono::milliseconds> timeout() const;
    std::optional<std::chrono::milliseconds> connect_timeout() const;
    std::optional<std::uint32_t> max_redirects() const;  // nullopt: redirects not followed
    Proxies proxies() const;
    bool https_only() const;
    Trust trust() const;
    std::size_t root_count() const;

private:
    friend class ClientBuilder;
    explicit Client(std::shared_ptr<const detail::Settings> settings) : m_settings(std::move(settings)) {}
    std::shared_ptr<const detail::Settings> m_settings;
};

class ClientBuilder {
public:
    ClientBuilder();
    ClientBuilder(const ClientBuilder&);
    ClientBuilder& operator=(const ClientBuilder&);
    ClientBuilder(ClientBuilder&&) noexcept;
    ClientBuilder& operator=(ClientBuilder&&) noexcept;
    ~ClientBuilder();

    ClientBuilder& user_agent(std::string value);
    // Total time limit per request (connection, head and body).
    ClientBuilder& timeout(std::chrono::milliseconds limit);
    // Time limit for setting up each connection (name resolution, TCP and TLS handshakes);
    // the request itself may then take as long as its own limit allows.
    ClientBuilder& connect_timeout(std::chrono::milliseconds limit);
    // Follow at most `limit` redirects.
    ClientBuilder& redirects(std::uint32_t limit);
    ClientBuilder& no_redirects();
    ClientBuilder& proxies(Proxies mode);
    // Refuse every non-HTTPS address, for the request and for its redirects.
    ClientBuilder& https_only(bool on);
    // Lowest TLS version: 1.2 or 1.3 (the highest is always the library's best).
    ClientBuilder& min_tls_version(int minor);
    // Trust only the given DER roots (added to any given before), never the system store.
    ClientBuilder& builtin_roots_only();
    ClientBuilder& add_root_der(std::string der);
    ClientBuilder& default_header(std::string name, std::string value);
    // Pins name resolution: requests to `host` on `port` connect only to `addresses`
    // (IP address texts) on fresh connections; TLS still checks the host name.
    ClientBuilder& resolve_to(std::string host, std::uint16_t port, std::vector<std::string> addresses);
    // Sends requests for `host` on `port` to `to_host` on `to_port` instead, on fresh
    // connections; the URL, the Host header and the TLS name check keep `host`.
    ClientBuilder& connect_to(std::string host, std::uint16_t port, std::string to_host, std::uint16_t to_port);

    // Fails with kind builder when the settings cannot be applied (e.g. a root that is not
    // a certificate).
    [[nodiscard]] std::expected<Client, Error> build() const;

private:
    std::unique_ptr<detail::Settings> m_settings;
};

} // namespace gw_http
