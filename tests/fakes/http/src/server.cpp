// The loopback HTTP/1.1 server of the fake: one io_context thread, one coroutine per
// connection, requests answered in turn until the peer closes or a response is framed
// by closing the connection.
#include "fake_http/fake_http.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <asio/experimental/as_tuple.hpp>

#include <cctype>
#include <cstdio>
#include <thread>

namespace fake_http {

using asio::ip::tcp;

namespace {

// Turns a test's handler into a real server on a port the system picks. The factory functions fill
// an Impl and pass it to the constructor, which binds, listens and starts the thread that runs the
// event loop. There accept_loop hands sockets to connection, which adds TLS when a context is set
// and runs serve: parse a request, record it, call the handler, then deliver the response with the
// delay or failure it asks for. The request log and the connection counter are shared with the
// test's threads under one mutex.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The result is a view into the argument's characters, so it must not outlive them; serve copies
// it into a std::string at once.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Writes the status line, the handler's own headers in their order, then the header that tells the
// reader where the body ends. That framing header is added here, so a handler that also sets it
// would send it twice.
std::string serialize(const Response& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason_phrase(r.status)) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    switch (r.framing) {
    case Framing::content_length: out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body; break;
    case Framing::chunked: {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // Several chunks, so readers see the body in pieces.
        constexpr std::size_t piece = 7;
        // A 16-byte body goes out as chunks of 7, 7 and 2 bytes. An empty body skips the loop and
        // leaves just the terminating zero chunk.
        for (std::size_t i = 0; i < r.body.size(); i += piece) {
            auto part = r.body.substr(i, piece);
            char size[32];
            // Chunk sizes are hexadecimal in HTTP/1.1 and count the data without its trailing
            // CRLF.
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        out += "0\r\n\r\n";
        break;
    }
    // With no length given, the end of the connection marks the end of the body, so serve must
    // return after sending this.
    case Framing::close: out += "Connection: close\r\n\r\n" + r.body; break;
    }
    return out;
}

} // namespace

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A status not listed still needs some phrase for the status line: 418 gives "HTTP/1.1 418
    // Status".
    default: return "Status";
    }
}

// Names compare without regard to case, as HTTP requires, and the first match wins when a header
// is repeated. The value is returned as a copy.
std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

Response Response::text(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/plain");
    return r;
}

Response Response::redirect(std::string location, int status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Response Response::json(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

Response Response::never_answered() {
    Response r;
    r.delivery = Delivery::never;
    return r;
}

// Built as a normal JSON response with its full body; serve drops the tail once the head has been
// written for the whole length.
Response Response::cut_short(std::string body) {
    Response r = json(std::move(body));
    r.delivery = Delivery::cut_short;
    return r;
}

Response Response::stalled(std::string body) {
    Response r;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.delivery = Delivery::stall;
    return r;
}

Response Response::closed_unanswered() {
    Response r;
    r.delivery = Delivery::close_unsent;
    return r;
}

// Member order matters on destruction: the acceptor goes before the io_context it uses, and the
// TLS context outlives the coroutine frames that the io_context destroys.
struct Server::Impl {
    Handler handler;
    std::string bind_address = "127.0.0.1";
    // Being set is what makes this an HTTPS server: connection() and base_url() both test it.
    std::optional<asio::ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Guards seen and connections, which the loop thread writes while test threads read them.
    mutable std::mutex lock;
    std::vector<Request> seen;
    std::size_t connections = 0;

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        // Lives across requests on the connection, because a read may bring in bytes of the body
        // or of the next request along with the head.
        asio::streambuf buffer;
        for (;;) {
            // Returns the length up to and including the blank line, though the buffer may hold
            // more. A peer that closes between requests makes this throw, which ends the coroutine
            // through the catch in connection().
            std::size_t head_len = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", asio::use_awaitable);
            // Copied out before consume(), since the string_views used for parsing need storage
            // that stays put.
            std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_len));
            buffer.consume(head_len);
            Request request;
            std::string_view rest(head);
            auto line_end = rest.find("\r\n");
            std::string_view first = rest.substr(0, line_end);
            rest.remove_prefix(line_end + 2);
            auto sp1 = first.find(' ');
            auto sp2 = first.find(' ', sp1 + 1);
            request.method = std::string(first.substr(0, sp1));
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters
            // from position 4, "/a".
            request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
            while (!rest.empty()) {
                auto end = rest.find("\r\n");
                std::string_view line = rest.substr(0, end);
                rest.remove_prefix(end + 2);
                // The head ends with an empty line, so the loop leaves here and find() above has a
                // CRLF to find on each pass.
                if (line.empty()) break;
                auto colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
            }
            if (auto length = request.header("content-length")) {
                std::size_t want = std::stoul(*length);
                if (buffer.size() < want) {
                    // Reads just what is still lacking: with 10 bytes announced and 4 already
                    // buffered, it waits for 6. Asking for all 10 would hang on a client that
                    // waits for its answer.
                    co_await asio::async_read(stream, buffer, asio::transfer_exactly(want - buffer.size()),
                                              asio::use_awaitable);
                }
                request.body.assign(asio::buffers_begin(buffer.data()),
                                    asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(want));
                // Removes this body alone, so a following request already in the buffer is parsed
                // on the next pass.
                buffer.consume(want);
            }
            request.received = std::chrono::steady_clock::now();
            {
                // Recorded before the handler runs, so a request that is never answered still
                // shows in requests(). The lock is released first, which lets a handler call
                // request_count() without deadlock.
                std::lock_guard g(lock);
                seen.push_back(request);
            }
            // Runs on the single loop thread: a handler that blocks holds up the other connections
            // too. A std::exception from it ends the connection with no response.
            Response response = handler(request);
            auto hold = [this]() -> asio::awaitable<void> {
                // Held until the server stops; the client's own limit ends its side.
                asio::steady_timer forever(io, asio::steady_timer::time_point::max());
                co_await forever.async_wait(asio::use_awaitable);
            };
            // Checked before the delay, which therefore has no effect on this delivery.
            if (response.delivery == Delivery::never) {
                co_await hold();
                co_return;
            }
            if (response.delay.count() > 0) {
                // Waiting on a timer instead of sleeping keeps the thread free for other
                // connections.
                asio::steady_timer timer(io, response.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // Returning lets connection() shut the socket down, so the client sees the connection
            // end without a byte of response.
            if (response.delivery == Delivery::close_unsent) co_return;
            std::string wire = serialize(response);
            if (response.delivery == Delivery::cut_short || response.delivery == Delivery::stall) {
                // Drops half the body, rounded up, from the end of the finished message: a 5-byte
                // body loses 3 bytes, and a 1-byte body loses its only one. The head is untouched,
                // so a Content-Length still states the full size.
                wire.resize(wire.size() - (response.body.size() + 1) / 2);
                co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
                // A stalled response keeps the socket open after the partial write, while a cut
                // one returns and closes it.
                if (response.delivery == Delivery::stall) co_await hold();
                co_return;
            }
            co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
            if (response.framing == Framing::close) co_return;
        }
    }

    // Owns the socket for the life of the connection. Both branches run the same serve() template,
    // over the TLS stream or over the bare socket.
    asio::awaitable<void> connection(tcp::socket socket) {
        try {
            if (tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                co_await serve(stream);
                asio::error_code ignored;
                stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            } else {
                co_await serve(socket);
                // The error_code overload keeps shutdown from throwing when the peer has already
                // gone.
                asio::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
            }
        } catch (const std::exception&) {
            // The client went away or refused the handshake: nothing to answer.
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            // as_tuple delivers a failure as a value instead of an exception, so an accept error
            // ends the loop quietly.
            auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard g(lock);
                // Counted at accept, before the TLS handshake, so a client that rejects the
                // certificate is counted as well.
                ++connections;
            }
            // Spawned rather than awaited, so the loop can accept the next client while this one
            // is served.
            asio::co_spawn(io, connection(std::move(socket)), asio::detached);
        }
    }
};

// Port 0 asks the system for a free port, which port() reads back. The socket is listening before
// the constructor returns, so a client may connect at once.
Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {
    auto& i = *m_impl;
    tcp::endpoint endpoint(asio::ip::make_address(i.bind_address), 0);
    i.acceptor.open(endpoint.protocol());
    i.acceptor.set_option(tcp::acceptor::reuse_address(true));
    i.acceptor.bind(endpoint);
    i.acceptor.listen();
    // Queued before the thread starts: run() returns immediately when the io_context has no work,
    // and the pending accept then keeps it running.
    asio::co_spawn(i.io, i.accept_loop(), asio::detached);
    i.thread = std::thread([&i] { i.io.run(); });
}

// stop() makes run() return with coroutines still suspended, including those holding a connection
// open. The join must come before Impl is destroyed, because the thread uses it; a handler still
// running is waited for.
Server::~Server() {
    m_impl->io.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::unique_ptr<Server> Server::http(Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// The address must be a numeric IP: make_address in the constructor does not resolve names and
// throws on other text.
std::unique_ptr<Server> Server::http(Handler handler, std::string bind_address) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->bind_address = std::move(bind_address);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// The PEM data is loaded here, so a bad certificate or key throws before a socket is opened.
std::unique_ptr<Server> Server::https(Handler handler, TlsIdentity identity) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(identity.cert_chain_pem));
    impl->tls->use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::unique_ptr<Server> Server::https(Handler handler, const TestCa& ca) {
    return https(std::move(handler), TlsIdentity{ca.leaf_pem(), ca.leaf_key_pem()});
}

std::uint16_t Server::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::string Server::base_url() const {
    // Uses the name rather than the address because TestCa issues its server certificate to
    // localhost.
    if (m_impl->tls) return "https://localhost:" + std::to_string(port());
    return "http://" + m_impl->bind_address + ":" + std::to_string(port());
}

// Returns a copy taken under the lock, so the caller can walk it while new requests arrive.
std::vector<Request> Server::requests() const {
    std::lock_guard g(m_impl->lock);
    return m_impl->seen;
}

std::size_t Server::request_count() const {
    std::lock_guard g(m_impl->lock);
    return m_impl->seen.size();
}

// Comparing this with request_count() shows reuse: three requests over one kept-open connection
// give 1 here and 3 there.
std::size_t Server::connection_count() const {
    std::lock_guard g(m_impl->lock);
    return m_impl->connections;
}

} // namespace fake_http
