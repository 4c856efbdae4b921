// Probing and binding the forwarder's loopback ports with the system's socket calls, so
// that every option is set before the bind, in the order the forwarder relies on.
#include "gw_net/forward_ports.hpp"

#include "forward_common.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "forward_log_target.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gw_net::forward {
namespace {

constexpr int k_backlog = 1024;

// A socket descriptor that closes itself unless released.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    // The source is left with -1, so only one of the two objects closes the descriptor.
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A socket of the address's family with close-on-exec, IPV6_V6ONLY on IPv6, SO_REUSEADDR,
// bound to the address.
std::expected<Fd, std::error_code> bound_socket(const asio::ip::tcp::endpoint& address) {
    const bool v6 = address.address().is_v6();
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(last_error());
    const int one = 1;
    // Without this option a socket on [::] could also claim the IPv4 side of the port and clash
    // with IPv4 sockets there. It has to be set before the bind to have this effect.
    if (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        return std::unexpected(last_error());
    // On Linux this allows binding a port whose old connections are still in TIME_WAIT, while a
    // port with an active listener still fails with EADDRINUSE.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(last_error());
    if (::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) != 0)
        return std::unexpected(last_error());
    return fd;
}

// The category is compared too, since the same number can mean something else in another one.
bool is(const std::error_code& error, int value) {
    return error.category() == std::system_category() && error.value() == value;
}

class TcpListener final : public Listener {
public:
    explicit TcpListener(asio::ip::tcp::acceptor acceptor) : m_acceptor(std::move(acceptor)) {}

    std::expected<asio::ip::tcp::endpoint, std::error_code> local_address() const override {
        std::error_code ec;
        auto address = m_acceptor.local_endpoint(ec);
        if (ec) return std::unexpected(ec);
        return address;
    }

    asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> accept() override {
        // as_tuple delivers a failed accept as a code instead of an exception, which keeps the
        // error in the returned value.
        auto [ec, socket] = co_await m_acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ec);
        co_return std::move(socket);
    }

private:
    asio::ip::tcp::acceptor m_acceptor;
};

} // namespace

// Binds without listening and closes the socket on return, so the port is free again for the real
// bind. The answer holds only for that moment; listen binds anew and reports its own failure.
std::expected<void, std::error_code> probe(const asio::ip::tcp::endpoint& address) {
    auto fd = bound_socket(address);
    if (!fd) return std::unexpected(fd.error());
    return {};
}

std::expected<asio::ip::tcp::acceptor, std::error_code> listen(const asio::ip::tcp::endpoint& address,
                                                              const asio::any_io_executor& executor) {
    auto fd = bound_socket(address);
    if (!fd) return std::unexpected(fd.error());
    if (::listen(fd->get(), k_backlog) != 0) return std::unexpected(last_error());
    // The flags are read first so that adding O_NONBLOCK keeps those already set.
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
    asio::ip::tcp::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.assign(address.protocol(), fd->get(), ec);
    if (ec) return std::unexpected(ec);
    // Given up only after assign has succeeded. Releasing earlier would leak the descriptor when
    // assign fails; not releasing would close it under the acceptor.
    fd->release();
    return acceptor;
}

std::expected<asio::ip::tcp::acceptor, std::error_code> listen(const asio::ip::tcp::endpoint& address) {
    return listen(address, core::runtime::executor());
}

std::expected<std::vector<asio::ip::tcp::acceptor>, std::error_code> bind_loopback(std::uint16_t port) {
    using asio::ip::address_v4;
    using asio::ip::address_v6;
    using asio::ip::tcp;
    // Binding the wildcard address also finds a listener on another interface, which a bind to
    // loopback alone would miss. The probe's socket is closed before the loopback listeners are
    // bound.
    if (auto any4 = probe(tcp::endpoint(address_v4::any(), port)); !any4) return std::unexpected(any4.error());
    // Any other failure on [::] (no IPv6 here, say) does not make the port taken.
    if (auto any6 = probe(tcp::endpoint(address_v6::any(), port)); !any6 && is(any6.error(), EADDRINUSE))
        return std::unexpected(any6.error());
    auto v4 = listen(tcp::endpoint(address_v4::loopback(), port));
    if (!v4) return std::unexpected(v4.error());
    // Port 0 lets the system choose: ::1 then takes the port chosen for 127.0.0.1.
    std::error_code ec;
    // For port 0, if the system picked 40123 for IPv4, ::1 is asked for 40123 as well. A second 0
    // would give the two families different ports.
    const std::uint16_t v6_port = port != 0 ? port : v4->local_endpoint(ec).port();
    std::vector<tcp::acceptor> out;
    out.push_back(std::move(*v4));
    auto v6 = listen(tcp::endpoint(address_v6::loopback(), v6_port));
    if (v6) {
        out.push_back(std::move(*v6));
    } else if (is(v6.error(), EADDRNOTAVAIL)) {
        // Only a missing ::1 address is tolerated, and the result then holds one acceptor. A ::1
        // port that is already in use fails the whole call.
        core::log::debug(k_target, "no IPv6 loopback: forwarding IPv4 only", {{"port", port}});
    } else {
        return std::unexpected(v6.error());  // the IPv4 listener closes with `out`
    }
    return out;
}

std::unique_ptr<Listener> tcp_listener(asio::ip::tcp::acceptor acceptor) {
    return std::make_unique<TcpListener>(std::move(acceptor));
}

} // namespace gw_net::forward
