// Helpers shared by the forwarder's tests: valid pairing strings, loopback servers that
// echo, swallow or pour out bytes, a blocking loopback client that tells a reset from an
// end of file, and an in-process QUIC route whose "streams" are loopback TCP connections
// to the port, as the daemon would splice them.
#pragma once

#include "gw_net/forward_link.hpp"
#include "gw_net/forwarder.hpp"

#include "core/runtime.hpp"
#include "gw_protocol/pairing.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace forward_test {

using namespace std::chrono_literals;

inline const std::string k_key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline std::string pairing_text(std::vector<std::string> relays = {"https://relay.example/"},
                                std::optional<std::string> token = "tok", std::string key = k_key_hex) {
    gw_protocol::Pairing pairing;
    pairing.id = std::move(key);
    pairing.relays = std::move(relays);
    pairing.token = std::move(token);
    return gw_protocol::pairing::encode(pairing);
}

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Writes everything; false once the connection fails.
inline bool write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// How a read until the end went.
enum class End { eof, reset, timeout, other };

struct Drained {
    std::string bytes;
    End end = End::other;
};

// Reads until end of file, reset or `limit` without data.
inline Drained drain_fd(int fd, std::chrono::milliseconds limit = 5s, std::size_t stop_after = SIZE_MAX) {
    Drained out;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (ready == 0) {
            out.end = End::timeout;
            return out;
        }
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, stop_after - out.bytes.size()), 0);
        if (n == 0) {
            out.end = End::eof;
            return out;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            out.end = errno == ECONNRESET ? End::reset : End::other;
            return out;
        }
        out.bytes.append(buffer, static_cast<std::size_t>(n));
        if (out.bytes.size() >= stop_after) return out;
    }
}

// A blocking client connection to 127.0.0.1 (or ::1) on a port.
class Client {
public:
    explicit Client(std::uint16_t port, bool v6 = false) {
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    void send(std::string_view bytes) const { write_fd(m_fd, bytes); }
    void shutdown_send() const { ::shutdown(m_fd, SHUT_WR); }
    Drained drain(std::chrono::milliseconds limit = 5s) const { return drain_fd(m_fd, limit); }
    // Reads exactly `n` bytes (fewer at the end or on a failure).
    std::string read_n(std::size_t n, std::chrono::milliseconds limit = 5s) const {
        return drain_fd(m_fd, limit, n).bytes;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// `size` bytes in which every 8-byte word holds its own position (the last word cut
// short): a chunk that is lost, repeated or out of place shows as a wrong word.
inline std::string numbered_bytes(std::size_t size, std::uint64_t first_word = 1) {
    std::string out(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = first_word + at / 8;
        std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return out;
}

// Where `got` first differs from `want` (a short `got` differs at its end); nothing when
// they are equal.
inline std::optional<std::size_t> first_difference(std::string_view got, std::string_view want) {
    auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end()) return std::nullopt;
    return static_cast<std::size_t>(g - got.begin());
}

// Sends `bytes` on a thread of its own while reading as many back here: what came back
// (less on a failure or a pause of `limit` without data).
inline std::string send_and_read_back(int fd, const std::string& bytes, std::chrono::milliseconds limit = 10s) {
    std::thread sender([fd, &bytes] { write_fd(fd, bytes); });
    std::string got = drain_fd(fd, limit, bytes.size()).bytes;
    sender.join();
    return got;
}

// A loopback TCP server on 127.0.0.1 with a port of its own; each accepted connection is
// handed to `handler` on a thread of its own.
class Server {
public:
    using Handler = std::function<void(int fd)>;
    explicit Server(Handler handler) : m_handler(std::move(handler)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 64);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~Server() {
        m_stopping = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_conns) ::shutdown(fd, SHUT_RDWR);
            threads = std::move(m_threads);
        }
        for (auto& t : threads) t.join();
    }
    std::uint16_t port() const { return m_port; }
    std::size_t accepted() const { return m_accepted.load(); }

    // Echoes everything; at end of input shuts its own sending side and ends.
    static Handler echo() {
        return [](int fd) {
            char buffer[65536];
            for (;;) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                write_fd(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            ::shutdown(fd, SHUT_WR);
        };
    }

private:
    void run() {
        for (;;) {
            int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (m_stopping) return;
                if (errno == EINTR) continue;
                return;
            }
            ++m_accepted;
            std::lock_guard lock(m_mutex);
            m_conns.push_back(fd);
            m_threads.emplace_back([this, fd] {
                m_handler(fd);
                std::lock_guard inner(m_mutex);
                ::close(fd);
                std::erase(m_conns, fd);
            });
        }
    }

    Handler m_handler;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_accepted{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_conns;
    std::vector<std::thread> m_threads;
};

// A server for a slow reader beside a busy connection: a connection that begins with
// "pour" gets numbered bytes (numbered_bytes, one long run) until writing fails, and what
// it sends after that word is kept in `heard`; any other connection is echoed, its first
// bytes included. Held by a shared pointer, which the handler keeps.
class PourOrEcho : public std::enable_shared_from_this<PourOrEcho> {
public:
    Server::Handler handler() {
        return [self = shared_from_this()](int fd) {
            std::string head = drain_fd(fd, 10s, 4).bytes;
            if (head != "pour") {
                write_fd(fd, head);
                Server::echo()(fd);
                return;
            }
            std::thread listener([self, fd] {
                char buffer[4096];
                for (;;) {
                    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) return;
                    std::lock_guard lock(self->m_mutex);
                    self->m_heard.append(buffer, static_cast<std::size_t>(n));
                }
            });
            constexpr std::size_t k_step = 256 * 1024;
            for (std::uint64_t word = 1; write_fd(fd, numbered_bytes(k_step, word)); word += k_step / 8) {
            }
            ::shutdown(fd, SHUT_RDWR);
            listener.join();
        };
    }
    std::string heard() const {
        std::lock_guard lock(m_mutex);
        return m_heard;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_heard;
};

// Sends `burst` on `fd` and expects it back whole and in its order.
inline void expect_echoed_whole(int fd, const std::string& burst) {
    const std::string got = send_and_read_back(fd, burst);
    EXPECT_EQ(got.size(), burst.size());
    EXPECT_EQ(first_difference(got, burst), std::nullopt);
}

// On a forward at `local` whose server is `server`: a client that does not read fills the
// buffers of its own connection only. Another connection of the same forward carries a
// burst meanwhile, the stalled one still carries what its client sends, and its download
// goes on whole once the client reads. `bytes_down` reads the forward's counter.
inline void expect_a_slow_reader_stalls_only_itself(std::uint16_t local, const PourOrEcho& server,
                                                    const std::function<std::uint64_t()>& bytes_down) {
    Client slow(local);
    slow.send("pour");
    ASSERT_TRUE(eventually([&] { return bytes_down() >= (1u << 20); }, 10s));

    Client busy(local);
    const std::string burst = "echo" + numbered_bytes(8 << 20);
    EXPECT_EQ(first_difference(send_and_read_back(busy.fd(), burst), burst), std::nullopt);

    slow.send("still sending");
    EXPECT_TRUE(eventually([&] { return server.heard() == "still sending"; }, 10s)) << server.heard();
    const std::string first = slow.read_n(4 << 20, 10s);
    EXPECT_EQ(first_difference(first, numbered_bytes(4 << 20)), std::nullopt);
}

// A QUIC stream stand-in: one loopback TCP connection to the port, as the daemon splices a
// stream to it. Finishing shuts the sending side; reset and stop are recorded (a reset also
// resets the connection).
struct StreamLog {
    std::mutex mutex;
    std::vector<std::string> events;  // "finish", "reset <code>", "stop <code>"
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class TcpSendStream final : public gw_net::forward::QuicSendStream {
public:
    TcpSendStream(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<StreamLog> log)
        : m_socket(std::move(s)), m_log(std::move(log)) {}
    asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::byte> bytes) override {
        auto [ec, n] = co_await asio::async_write(*m_socket, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return std::unexpected("stream write failed: " + ec.message());
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> finish() override {
        m_log->add("finish");
        std::error_code ec;
        m_socket->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return std::expected<void, std::string>{};
    }
    void reset(std::uint64_t code) override {
        m_log->add("reset " + std::to_string(code));
        std::error_code ec;
        m_socket->set_option(asio::socket_base::linger(true, 0), ec);
        m_socket->close(ec);
    }

private:
    std::shared_ptr<asio::ip::tcp::socket> m_socket;
    std::shared_ptr<StreamLog> m_log;
};

class TcpRecvStream final : public gw_net::forward::QuicRecvStream {
public:
    TcpRecvStream(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<StreamLog> log)
        : m_socket(std::move(s)), m_log(std::move(log)) {}
    asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<std::byte> buffer) override {
        auto [ec, n] = co_await m_socket->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return std::unexpected("stream read failed: " + ec.message());
        co_return n;
    }
    void stop(std::uint64_t code) override { m_log->add("stop " + std::to_string(code)); }

private:
    std::shared_ptr<asio::ip::tcp::socket> m_socket;
    std::shared_ptr<StreamLog> m_log;
};

// The in-process QUIC route: each open connects to 127.0.0.1 at the port (the daemon's
// splice), unless the test has set a failure; with `hold` an open never finishes (only the
// machine's removal ends it).
class FakeQuicRoute final : public gw_net::forward::QuicRoute {
public:
    std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
    std::atomic<int> opens{0};

    void fail_with(std::optional<gw_net::forward::LinkError> error) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(error);
    }
    void hold(bool on) { m_hold = on; }

    asio::awaitable<std::expected<gw_net::forward::Upgraded, gw_net::forward::LinkError>> open(
        std::shared_ptr<gw_net::forward::Gateway>, std::uint16_t port) override {
        ++opens;
        if (m_hold) {
            // An open still under way when the machine goes: it never finishes by itself.
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer forever(executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
        }
        std::optional<gw_net::forward::LinkError> failure;
        {
            std::lock_guard lock(m_mutex);
            failure = m_failure;
        }
        if (failure) co_return std::unexpected(*failure);
        auto ex = co_await asio::this_coro::executor;
        auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
        asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
        auto [ec] = co_await socket->async_connect(to, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(gw_net::forward::LinkError::of("net.connect refused"));
        co_return gw_net::forward::Upgraded{
            gw_net::forward::SendHalf(std::make_unique<TcpSendStream>(socket, log)),
            gw_net::forward::RecvHalf(std::make_unique<TcpRecvStream>(socket, log)), {}};
    }

private:
    std::mutex m_mutex;
    std::optional<gw_net::forward::LinkError> m_failure;
    std::atomic<bool> m_hold{false};
};

// A connection record for the table's removal handling.
class FakeConnection final : public gw_net::forward::QuicConnection {
public:
    void close(std::uint64_t code, std::string_view reason) override {
        std::lock_guard lock(m_mutex);
        m_closes.push_back(std::to_string(code) + " " + std::string(reason));
    }
    std::vector<std::string> closes() {
        std::lock_guard lock(m_mutex);
        return m_closes;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_closes;
};

// A port on 127.0.0.1 that is free at the moment (the system's choice, released at once).
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A socket of another program listening on `address`:`port` (IPv6 with V6ONLY as asked).
class Holder {
public:
    Holder(const char* address, std::uint16_t port, bool v6only = true, bool listen = true) {
        sockaddr_storage s{};
        socklen_t len;
        if (std::strchr(address, ':')) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
            len = sizeof *a;
            m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = v6only ? 1 : 0;
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address, &a->sin_addr);
            len = sizeof *a;
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&s), len) == 0 && (!listen || ::listen(m_fd, 4) == 0);
    }
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool ok() const { return m_ok; }
    void release() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// Whether ::1 can be bound here.
inline bool has_ipv6_loopback() {
    Holder probe("::1", 0, true, false);
    return probe.ok();
}

} // namespace forward_test
