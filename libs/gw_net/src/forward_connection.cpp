// Accept loops and forwarded connections: the listener kept alive through accept failures,
// the stream to the machine, and the byte pump between it and the client's socket.
#include "gw_net/forward_connection.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"
#include "forward_log_target.hpp"
#include "forward_common.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <tuple>
#include <variant>
#include <vector>

namespace gw_net::forward {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr std::size_t k_chunk = 128 * 1024;

std::string address_text(const tcp::endpoint& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

// Completes once `stop` is true, or its sender is gone; throws when cancelled, so that it
// never wins a race it did not finish.
asio::awaitable<void> stopped(core::WatchReceiver<bool> stop) {
    while (!stop.get_and_mark_seen()) {
        auto changed = co_await stop.changed();
        if (!changed) {
            if (changed.error() == core::WaitError::closed) co_return;
            throw asio::system_error(asio::error::operation_aborted);
        }
    }
}

// Waits `duration`; true when `stop` came first.
asio::awaitable<bool> stopped_within(core::WatchReceiver<bool> stop, std::chrono::milliseconds duration) {
    auto stop_wait = stopped(std::move(stop));
    auto timer = sleep_for(duration);
    auto race = std::move(stop_wait) || std::move(timer);
    auto won = co_await std::move(race);
    co_return won.index() == 0;
}

// SO_LINGER set on the descriptor itself: a linger time that Asio knows of is turned off
// again when the socket object is destroyed, and every way out of a connection but a clean
// end must reset the client, a task cut off by `stop` included.
void set_linger(tcp::socket& socket, bool on) {
    const ::linger value{on ? 1 : 0, 0};
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

struct Stopped {};
using Event = std::variant<std::expected<tcp::socket, std::error_code>, Stopped>;

asio::awaitable<std::optional<Event>> accept_branch(Listener* listener) {
    auto accepted = co_await listener->accept();
    if (!accepted && accepted.error() == asio::error::operation_aborted) {
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
    }
    co_return Event(std::move(accepted));
}

asio::awaitable<std::optional<Event>> stop_branch(core::WatchReceiver<bool> stop) {
    while (!stop.get_and_mark_seen()) {
        auto changed = co_await stop.changed();
        if (!changed) {
            if (changed.error() == core::WaitError::closed) break;
            co_return std::nullopt;
        }
    }
    co_return Event(Stopped{});
}

// The directions of the pump run as branches of a select, which do not throw when
// cancelled: a cancellation that came while a completed operation waited to resume is seen
// only by asking, so they ask before every operation.
constexpr std::string_view k_cancelled = "cancelled";

// How the pump moves bytes. Each step first tries the system call at once (the client's
// socket is non-blocking while pumped) and waits through the runtime only when the kernel
// says it would block: a bulk transfer then costs few turns of the io_context, each of
// which may hand the connection to another worker thread. A direction that never has to
// wait still lets the other direction and other tasks of its strand run every `k_turn`
// bytes.
constexpr std::size_t k_splice_max = 1 << 20;
constexpr std::size_t k_turn = 4 << 20;

bool would_block(const std::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

asio::awaitable<void> let_others_run() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

// Writes all of `bytes` to the socket; a write that takes nothing fails.
asio::awaitable<std::optional<std::string>> write_socket(tcp::socket& socket, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::string(k_cancelled);
        std::error_code ec;
        std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (would_block(ec)) {
            auto [wait_ec, wrote] = co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), k_tuple);
            ec = wait_ec;
            n = wrote;
        }
        if (ec) co_return core::io_error_text(ec);
        if (n == 0) co_return std::string("failed to write whole buffer");
        bytes = bytes.subspan(n);
    }
    co_return std::nullopt;
}

// Some bytes from the socket: at once when it has them, else after a wait; with `turn`
// counting what came without a wait since the last one.
asio::awaitable<std::tuple<std::error_code, std::size_t>> read_socket(tcp::socket& socket, std::span<std::byte> buffer,
                                                                      std::size_t& turn) {
    std::error_code ec;
    std::size_t n = 0;
    if (turn < k_turn) {
        n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (!would_block(ec)) {
            turn += n;
            co_return std::tuple{ec, n};
        }
    }
    turn = 0;
    auto [wait_ec, got] = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), k_tuple);
    co_return std::tuple{wait_ec, got};
}

// Which end a splice that would have blocked waits for.
enum class SpliceWait : std::uint8_t { source, destination, neither };

SpliceWait splice_wait(int from, int to) {
    ::pollfd ends[2] = {{from, POLLIN, 0}, {to, POLLOUT, 0}};
    if (::poll(ends, 2, 0) < 0) return SpliceWait::source;
    if ((ends[0].revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) == 0) return SpliceWait::source;
    if ((ends[1].revents & (POLLOUT | POLLHUP | POLLERR)) == 0) return SpliceWait::destination;
    return SpliceWait::neither;
}

// Moves bytes from `from` to `to` inside the kernel (one of them is a pipe of the `ssh`
// child) until `from` ends: its byte count, or the error's text. `wait_source` and
// `wait_destination` wait through the runtime until that end is ready.
template <class WaitSource, class WaitDestination>
asio::awaitable<std::expected<std::uint64_t, std::string>> splice_all(int from, int to, std::atomic<std::uint64_t>& counter,
                                                                      WaitSource wait_source,
                                                                      WaitDestination wait_destination) {
    std::uint64_t moved = 0;
    std::size_t turn = 0;
    bool retried = false;
    for (;;) {
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::unexpected(std::string(k_cancelled));
        const ssize_t n = ::splice(from, nullptr, to, nullptr, k_splice_max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            counter.fetch_add(static_cast<std::uint64_t>(n));
            moved += static_cast<std::uint64_t>(n);
            retried = false;
            turn += static_cast<std::size_t>(n);
            if (turn >= k_turn) {
                turn = 0;
                co_await let_others_run();
            }
            continue;
        }
        if (n == 0) co_return moved;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return std::unexpected(core::io_error_text(last_error()));
        turn = 0;
        SpliceWait wait = splice_wait(from, to);
        // Both ends ready once the splice gave up: something changed in between, so it is
        // tried again once; should it give up again, the destination is waited for.
        if (wait == SpliceWait::neither && !retried) {
            retried = true;
            continue;
        }
        retried = false;
        std::error_code ec;
        if (wait == SpliceWait::source) {
            auto waiting = wait_source();
            ec = co_await std::move(waiting);
        } else {
            auto waiting = wait_destination();
            ec = co_await std::move(waiting);
        }
        if (ec) {
            if (auto cancelled = co_await core::was_cancelled(); cancelled)
                co_return std::unexpected(std::string(k_cancelled));
            co_return std::unexpected(core::io_error_text(ec));
        }
    }
}

template <class Waitable, class WaitType>
asio::awaitable<std::error_code> wait_for(Waitable& end, WaitType what) {
    auto [ec] = co_await end.async_wait(what, k_tuple);
    co_return ec;
}

// Client to the `ssh` child's input, spliced. Nothing on a clean end, else the error's text.
asio::awaitable<std::optional<std::string>> splice_up(tcp::socket& socket, ChildStdin& pipe, SendHalf& send,
                                                      Stats& stats) {
    auto moving = splice_all(
        socket.native_handle(), pipe.native_handle(), stats.bytes_up,
        [&socket] { return wait_for(socket, tcp::socket::wait_read); },
        [&pipe] { return wait_for(pipe, asio::posix::stream_descriptor::wait_write); });
    auto moved = co_await std::move(moving);
    if (!moved) co_return std::move(moved.error());
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::string(k_cancelled);
    auto finished = co_await send.finish();
    if (!finished) co_return finished.error();
    co_return std::nullopt;
}

// Client to machine. Nothing on a clean end, else the error's text.
asio::awaitable<std::optional<std::string>> upward(tcp::socket& socket, SendHalf& send, Stats& stats) {
    if (ChildStdin* pipe = send.ssh_pipe()) {
        auto spliced = splice_up(socket, *pipe, send, stats);
        co_return co_await std::move(spliced);
    }
    std::vector<std::byte> buffer(k_chunk);
    std::size_t turn = 0;
    for (;;) {
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::string(k_cancelled);
        auto reading = read_socket(socket, buffer, turn);
        auto [ec, n] = co_await std::move(reading);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::string(k_cancelled);
            auto finished = co_await send.finish();
            if (!finished) co_return finished.error();
            co_return std::nullopt;
        }
        if (ec) co_return core::io_error_text(ec);
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::string(k_cancelled);
        auto wrote = co_await send.write_all(std::span(buffer).first(n));
        if (!wrote) co_return wrote.error();
        stats.bytes_up.fetch_add(n);
    }
}

// The end of what comes from the machine: the client's socket stops sending.
std::optional<std::string> end_downward(tcp::socket& socket) {
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return core::io_error_text(ec);
    return std::nullopt;
}

// Machine to client: the bytes that came behind the daemon's answer first.
asio::awaitable<std::optional<std::string>> downward(tcp::socket& socket, Upgraded& link, Stats& stats) {
    if (!link.buffered.empty()) {
        if (auto failed = co_await write_socket(socket, link.buffered)) co_return failed;
        stats.bytes_down.fetch_add(link.buffered.size());
    }
    if (ChildPipe* pipe = link.recv.ssh_pipe()) {
        auto moving = splice_all(
            pipe->native_handle(), socket.native_handle(), stats.bytes_down,
            [pipe] { return wait_for(*pipe, asio::posix::stream_descriptor::wait_read); },
            [&socket] { return wait_for(socket, tcp::socket::wait_write); });
        auto moved = co_await std::move(moving);
        if (!moved) co_return std::move(moved.error());
        co_return end_downward(socket);
    }
    std::vector<std::byte> buffer(k_chunk);
    for (;;) {
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::string(k_cancelled);
        auto n = co_await link.recv.read(buffer);
        if (!n) co_return n.error();
        if (*n == 0) co_return end_downward(socket);
        if (auto failed = co_await write_socket(socket, std::span(buffer).first(*n))) co_return failed;
        stats.bytes_down.fetch_add(*n);
    }
}

asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<Shared> shared, std::string host_id,
                                 std::shared_ptr<Stats> stats, std::uint16_t remote) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    set_linger(socket, true);

    std::shared_ptr<Gateway> gateway = shared->gateway(host_id);
    if (!gateway) {
        stats->set_error("the machine is no longer paired");
        reset(socket);
        co_return;
    }
    auto opening = Gateway::open(gateway, shared->quic, remote, shared->link_timing);
    auto opened = co_await std::move(opening);
    // Cut by the forward's close: whatever is held goes without a word.
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return;
    if (!opened) {
        const std::string text = opened.error().full();
        core::log::debug(k_target, fmt::format("forward refused: {}", text),
                         {{"machine", gateway->name()}, {"remote", remote}});
        stats->set_error(text);
        reset(socket);
        co_return;
    }
    stats->set_error(std::nullopt);
    Upgraded link = std::move(*opened);

    auto pumping = pump(socket, link, *stats);
    auto gone = gateway->gone();
    auto race = std::move(pumping) || std::move(gone);
    auto won = co_await std::move(race);
    // Removed, or the forward closed: the client is reset as the socket goes.
    if (won.index() == 1) co_return;
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return;
    const auto& pumped = std::get<0>(won);
    if (pumped) {
        set_linger(socket, false);
        socket.close(ignored);
        co_return;
    }
    core::log::debug(k_target, fmt::format("forwarded connection reset: {}", pumped.error()));
    if (link.send.is_quic()) link.send.reset(0);
    if (link.recv.is_quic()) link.recv.stop(0);
    reset(socket);
}

} // namespace

void reset(tcp::socket& socket) {
    std::error_code ignored;
    set_linger(socket, true);
    socket.close(ignored);
}

asio::awaitable<std::expected<void, std::string>> pump(tcp::socket& socket, Upgraded& link, Stats& stats) {
    // Every step tries the socket at once before it waits (see k_turn).
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return std::unexpected(core::io_error_text(ec));
    std::vector<asio::awaitable<std::optional<std::string>>> directions;
    directions.push_back(upward(socket, link.send, stats));
    directions.push_back(downward(socket, link, stats));
    auto failed = co_await core::select(std::move(directions));
    if (failed.empty()) co_return std::expected<void, std::string>{};
    co_return std::unexpected(std::move(failed.front().value));
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<Shared> shared, std::string host_id,
                                      std::shared_ptr<Stats> stats, core::WatchReceiver<bool> stop,
                                      std::uint16_t remote) {
    stats->active.fetch_add(1);
    stats->revision().raise();
    try {
        auto carried = connection(std::move(socket), shared, host_id, stats, remote);
        auto stop_wait = stopped(std::move(stop));
        auto race = std::move(carried) || std::move(stop_wait);
        co_await std::move(race);
    } catch (const std::exception& e) {
        core::log::error(k_target, fmt::format("forwarded connection failed: {}", e.what()));
    }
    stats->active.fetch_sub(1);
    stats->revision().raise();
}

asio::awaitable<void> accept_loop(std::unique_ptr<Listener> listener, std::string host_id, std::shared_ptr<Shared> shared,
                                  std::shared_ptr<Stats> stats, core::WatchReceiver<bool> stop, std::uint16_t remote) {
    const auto address = listener->local_address();
    if (!address) {
        core::log::warn(k_target, fmt::format("forward listener has no address: {}", core::io_error_text(address.error())),
                        {{"remote", remote}});
        co_return;
    }
    const Timing& timing = shared->timing;
    unsigned failures = 0;
    for (;;) {
        if (!listener) {
            auto executor = co_await asio::this_coro::executor;
            auto bound = listen(*address, executor);
            if (!bound) {
                stats->set_error(fmt::format("listening on localhost:{} again: {}", address->port(),
                                             core::io_error_text(bound.error())));
                auto waiting = stopped_within(stop, timing.rebind_retry);
                if (auto stopped = co_await std::move(waiting); stopped) co_return;
                continue;
            }
            listener = tcp_listener(std::move(*bound));
            core::log::info(k_target, "forward listening again", {{"remote", remote}, {"addr", address_text(*address)}});
            failures = 0;
        }

        std::vector<asio::awaitable<std::optional<Event>>> branches;
        branches.push_back(accept_branch(listener.get()));
        branches.push_back(stop_branch(stop));
        core::rotate_randomly(branches);
        auto ready = co_await core::select(std::move(branches));
        if (ready.empty()) continue;
        Event& event = ready.front().value;
        if (std::holds_alternative<Stopped>(event)) co_return;  // the listener closes as it goes

        auto& accepted = std::get<0>(event);
        if (accepted) {
            failures = 0;
            auto task = connection_task(std::move(*accepted), shared, host_id, stats, stop, remote);
            core::runtime::spawn(std::move(task));
            continue;
        }
        core::log::debug(k_target, fmt::format("accept failed: {}", core::io_error_text(accepted.error())),
                         {{"remote", remote}});
        if (++failures < timing.rebind_after_failures) {
            // This pause does not watch `stop`: a closed forward ends after it.
            co_await sleep_for(timing.accept_pause);
            continue;
        }
        listener.reset();
    }
}

} // namespace gw_net::forward
