// What several of this library's tests share: a loopback listener, a task run on the
// runtime within a limit, a timer's wait, a relay of our own on loopback, started as a
// user starts it, and an echo of every stream an endpoint accepts.
#pragma once

#include "p2p/endpoint.hpp"

#include <core/runtime.hpp>
#include <test_support/asio.hpp>
#include <test_support/process.hpp>

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace p2p_test {

// A loopback TCP socket listening on a free port, which `port` is set to.
inline int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// The task's result, run on the program's runtime; a task still running after `limit`
// fails the case and ends the test program, whose streams and endpoints it may hold.
template <class T>
T run(asio::awaitable<T> task, std::chrono::seconds limit) {
    auto future = test_support::spawn_future(core::runtime::executor(), std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the task did not end in time";
        std::abort();
    }
    return future.get();
}

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// `kestrafin-relay` admitting anyone on a free loopback port; `url` is empty (and the case
// has failed) when it did not say where it listens within `wait`.
struct LocalRelay {
    std::unique_ptr<test_support::Process> process;
    std::string url;

    static LocalRelay start(const char* exe, std::chrono::milliseconds wait) {
        LocalRelay relay;
        relay.process = test_support::Process::start({exe, "--listen", "127.0.0.1:0", "--allow-all"}, {"NO_COLOR=1"});
        auto first = relay.process->next_line(wait);
        if (!first || !first->starts_with("listening ")) {
            ADD_FAILURE() << "relay did not start: " << relay.process->output();
            return relay;
        }
        relay.url = "http://" + first->substr(std::string_view("listening ").size());
        return relay;
    }
};

// Echoes every stream of a connection back to its sender.
inline asio::awaitable<void> echo_streams(p2p::ConnectionHandle conn) {
    for (;;) {
        auto stream = co_await conn->accept_bi();
        if (!stream) co_return;
        auto task = [s = std::move(*stream)]() mutable -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(32 * 1024);
            for (;;) {
                auto got = co_await s.recv.read(buf);
                if (!got || !*got) break;
                if (auto written = co_await s.send.write_all({buf.data(), **got}); !written) co_return;
            }
            (void)s.send.finish();
        };
        core::runtime::spawn(std::move(task));
    }
}

// Echoes every stream of every connection the endpoint accepts. Holds the endpoint only
// while asking for the next connection, so the test's own handle stays the last one:
// dropping it ends the endpoint, the waiting accept and this task.
inline asio::awaitable<void> echo_server(std::weak_ptr<p2p::Endpoint> weak) {
    for (;;) {
        auto ep = weak.lock();
        if (!ep) co_return;
        auto next = ep->accept();
        ep.reset();
        auto conn = co_await std::move(next);
        if (!conn) co_return;
        core::runtime::spawn(echo_streams(*conn));
    }
}

} // namespace p2p_test
