// Accept loops and forwarded connections: the listener kept alive through accept failures,
// the stream to the machine, and the byte pump between it and the client's socket.
#include "gw_net/forward_connection.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "forward_log_target.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <sstream>
#include <variant>
#include <vector>

namespace gw_net::forward {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t k_chunk = 32 * 1024;

std::string address_text(const tcp::endpoint& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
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
    if (!accepted && accepted.error() == asio::error::operation_aborted && co_await cancelled()) co_return std::nullopt;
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

// Writes all of `bytes` to the socket; a write that takes nothing fails.
asio::awaitable<std::optional<std::string>> write_socket(tcp::socket& socket, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        if (co_await cancelled()) co_return std::string(k_cancelled);
        auto [ec, n] = co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), k_tuple);
        if (ec) co_return core::io_error_text(ec);
        if (n == 0) co_return std::string("failed to write whole buffer");
        bytes = bytes.subspan(n);
    }
    co_return std::nullopt;
}

// Client to machine. Nothing on a clean end, else the error's text.
asio::awaitable<std::optional<std::string>> upward(tcp::socket& socket, SendHalf& send, Stats& stats) {
    std::vector<std::byte> buffer(k_chunk);
    for (;;) {
        if (co_await cancelled()) co_return std::string(k_cancelled);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), k_tuple);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            if (co_await cancelled()) co_return std::string(k_cancelled);
            auto finished = co_await send.finish();
            if (!finished) co_return finished.error();
            co_return std::nullopt;
        }
        if (ec) co_return core::io_error_text(ec);
        if (co_await cancelled()) co_return std::string(k_cancelled);
        auto wrote = co_await send.write_all(std::span(buffer).first(n));
        if (!wrote) co_return wrote.error();
        stats.bytes_up.fetch_add(n);
    }
}

// Machine to client: the bytes that came behind the daemon's answer first.
asio::awaitable<std::optional<std::string>> downward(tcp::socket& socket, Upgraded& link, Stats& stats) {
    if (!link.buffered.empty()) {
        if (auto failed = co_await write_socket(socket, link.buffered)) co_return failed;
        stats.bytes_down.fetch_add(link.buffered.size());
    }
    std::vector<std::byte> buffer(k_chunk);
    for (;;) {
        if (co_await cancelled()) co_return std::string(k_cancelled);
        auto n = co_await link.recv.read(buffer);
        if (!n) co_return n.error();
        if (*n == 0) {
            std::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            if (ec) co_return core::io_error_text(ec);
            co_return std::nullopt;
        }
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
    if (co_await cancelled()) co_return;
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
    if (won.index() == 1 || co_await cancelled()) co_return;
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
                if (co_await std::move(waiting)) co_return;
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
