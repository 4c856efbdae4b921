// Loopback HTTP and HTTPS peers for tests: a certificate authority made fresh in the test
// (OpenSSL), and a small HTTP/1.1 server on 127.0.0.1 (port 0) that answers each request
// through a handler and records what it received. Pointed at as a forward proxy it sees
// the absolute-form request target, so proxy use can be checked without leaving loopback.
// A reply can be delayed, withheld or replaced by a close, each on its own connection only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_http {

// A throwaway certificate authority and a server certificate it issued.
class TestCa {
public:
    // A CA named `common_name`, and a leaf for "localhost", 127.0.0.1, ::1 and each of
    // `extra_names` (DNS names).
    explicit TestCa(std::string common_name = "Kestrafin Test CA", std::vector<std::string> extra_names = {});
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& ca_pem() const { return m_ca_pem; }
    const std::string& ca_der() const { return m_ca_der; }
    const std::string& leaf_pem() const { return m_leaf_pem; }
    const std::string& leaf_key_pem() const { return m_leaf_key_pem; }

private:
    std::string m_ca_pem;
    std::string m_ca_der;
    std::string m_leaf_pem;
    std::string m_leaf_key_pem;
};

struct Request {
    std::string method;
    std::string target;  // as sent: "/path?q" or, to a proxy, "http://host/path"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When the whole request had been read.
    std::chrono::steady_clock::time_point received;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class Framing : std::uint8_t {
    content_length,  // "Content-Length" announced
    chunked,         // "Transfer-Encoding: chunked", length not announced
    close,           // no length; the body ends when the connection closes
};

// How the server treats the request it has read.
enum class Delivery : std::uint8_t {
    send,          // answers (after `delay`)
    never,         // keeps the connection open and never answers
    close_unsent,  // closes the connection without a reply (after `delay`); a client may
                   // retry such a request once on a fresh connection when it reused one
    cut_short,     // sends the head and half the announced body, then closes
    stall,         // sends the head and half the announced body, then holds the
                   // connection open without sending more
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::content_length;
    Delivery delivery = Delivery::send;
    // Waited on the connection's own timer before the reply (or the close), so other
    // connections are served meanwhile.
    std::chrono::milliseconds delay{0};

    static Response text(std::string body, int status = 200);
    static Response redirect(std::string location, int status = 302);
    // A JSON body with "Content-Type: application/json".
    static Response json(std::string body, int status = 200);
    static Response never_answered();
    static Response closed_unanswered();
    // A 200 whose body breaks off: the reply a client cannot read to its end.
    static Response cut_short(std::string body);
    // A 200 whose body stops part-way while the connection stays open.
    static Response stalled(std::string body);
};

// The standard reason phrase of a status code ("Status" for one without).
std::string_view reason_phrase(int status);

using Handler = std::function<Response(const Request&)>;

struct TlsIdentity {
    std::string cert_chain_pem;
    std::string key_pem;
};

class Server {
public:
    // Plain HTTP on 127.0.0.1, an ephemeral port.
    static std::unique_ptr<Server> http(Handler handler);
    // Plain HTTP on another local address (such as 127.0.0.2), an ephemeral port.
    static std::unique_ptr<Server> http(Handler handler, std::string bind_address);
    // HTTPS with the given identity (e.g. a TestCa's leaf).
    static std::unique_ptr<Server> https(Handler handler, TlsIdentity identity);
    static std::unique_ptr<Server> https(Handler handler, const TestCa& ca);

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // "http://<bind address>:<port>" or "https://localhost:<port>".
    std::string base_url() const;

    std::vector<Request> requests() const;
    std::size_t request_count() const;
    // Connections accepted so far.
    std::size_t connection_count() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace fake_http
