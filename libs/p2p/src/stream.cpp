// The stream halves over the shared stream state: waits, copies and the drop rules.
#include "p2p/stream.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace p2p {
namespace detail {

namespace {
// Chunks a stream keeps for reuse in each direction (a quarter of a mebibyte each).
constexpr std::size_t k_spare_chunks = 16;
std::atomic<std::size_t> g_live_streams{0};
} // namespace

StreamCore::StreamCore(std::size_t send_capacity) : send_capacity(send_capacity) {
    g_live_streams.fetch_add(1, std::memory_order_relaxed);
}

StreamCore::~StreamCore() { g_live_streams.fetch_sub(1, std::memory_order_relaxed); }

std::size_t StreamCore::live() { return g_live_streams.load(std::memory_order_relaxed); }

void StreamCore::push_received(std::span<const std::uint8_t> bytes, bool fin) {
    if (rx_stopped || rx_error) {
        credit += bytes.size();  // dropped, but the peer's credit comes back
        return;
    }
    if (!bytes.empty()) {
        // Packets' bytes go into chunks, not a buffer each: one allocation per chunk.
        if (rx.empty() || rx.back().capacity() - rx.back().size() < bytes.size()) {
            if (!rx_spare.empty() && rx_spare.back().capacity() >= bytes.size()) {
                rx.push_back(std::move(rx_spare.back()));
                rx_spare.pop_back();
            } else {
                rx.emplace_back().reserve(std::max(chunk_size, bytes.size()));
            }
        }
        rx.back().insert(rx.back().end(), bytes.begin(), bytes.end());
        rx_bytes += bytes.size();
    }
    if (fin) rx_fin = true;
}

void StreamCore::acknowledge(std::uint64_t offset) {
    if (offset <= tx_acked) return;
    tx_acked = std::min(offset, tx_written);
    while (!tx.empty()) {
        const std::uint64_t end = tx_base + chunk_size;
        // A chunk goes once every byte it can hold was written and acknowledged.
        if (end > tx_acked || tx.front().used < chunk_size) break;
        // The writer reuses the memory: no allocation and no fresh pages per chunk.
        if (tx_spare.size() < k_spare_chunks) tx_spare.push_back(std::move(tx.front().data));
        tx.pop_front();
        tx_base = end;
    }
}

void StreamCore::consume(std::size_t n) {
    if (rx_stopped) {
        // Stopped while the bytes were copied: the stop has given their credit back
        // already and left the chunks to be dropped here.
        rx.clear();
        rx_front = 0;
        return;
    }
    while (n > 0 && !rx.empty()) {
        const std::size_t k = std::min(n, rx.front().size() - rx_front);
        rx_front += k;
        n -= k;
        rx_bytes -= k;
        credit += k;
        if (rx_front == rx.front().size()) {
            pop_read_chunk();
            rx_front = 0;
        }
    }
}

void StreamCore::pop_read_chunk() {
    auto chunk = std::move(rx.front());
    rx.pop_front();
    if (rx_spare.size() < k_spare_chunks && chunk.capacity() == chunk_size) {
        chunk.clear();
        rx_spare.push_back(std::move(chunk));
    }
}

std::size_t StreamCore::reserve(std::size_t want, Fill* parts, std::size_t max_parts, std::size_t& taken) {
    taken = 0;
    const std::uint64_t held = tx_written - tx_acked;
    const std::size_t room = held >= send_capacity ? 0 : send_capacity - static_cast<std::size_t>(held);
    std::size_t count = 0;
    std::size_t last_used = tx.empty() ? chunk_size : tx.back().used;
    while (taken < want && taken < room && count < max_parts) {
        if (last_used == chunk_size) {
            tx.push_back({new_tx_chunk(), 0});
            last_used = 0;
        }
        const std::size_t n = std::min({want - taken, room - taken, chunk_size - last_used});
        parts[count++] = {&tx.back(), last_used, n};
        last_used += n;
        taken += n;
    }
    if (taken > 0) tx_filling = true;
    return count;
}

void StreamCore::publish(const Fill* parts, std::size_t count, std::size_t taken) {
    for (std::size_t i = 0; i < count; ++i) parts[i].chunk->used = parts[i].from + parts[i].len;
    tx_written += taken;
    tx_filling = false;
}

std::unique_ptr<std::uint8_t[]> StreamCore::new_tx_chunk() {
    if (tx_spare.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    auto out = std::move(tx_spare.back());
    tx_spare.pop_back();
    return out;
}

void StreamCore::fail(const std::string& text, bool rx_side, bool tx_side) {
    if (rx_side && !rx_error && !rx_fin) rx_error = text;
    if (rx_side && rx_fin && rx_bytes == 0 && !rx_error) {
        // Everything was read up to the end: nothing to report.
    }
    if (tx_side && !tx_error) tx_error = text;
}

std::size_t StreamCore::pending_spans(std::span<const std::uint8_t>* out, std::size_t max) const {
    std::size_t count = 0;
    std::uint64_t at = tx_sent;
    while (count < max && at < tx_written) {
        const std::size_t index = static_cast<std::size_t>((at - tx_base) / chunk_size);
        const std::size_t within = static_cast<std::size_t>((at - tx_base) % chunk_size);
        const Chunk& chunk = tx[index];
        const std::size_t n = chunk.used - within;
        if (n == 0) break;
        out[count++] = {chunk.data.get() + within, n};
        at += n;
    }
    return count;
}

} // namespace detail

namespace {

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

// --- SendStream ---

SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        release();
        m_core = std::move(other.m_core);
        m_owner = std::move(other.m_owner);
    }
    return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
    if (!m_core) return;
    {
        std::lock_guard lock(m_core->mutex);
        m_core->send_open = false;
        if (!m_core->fin_requested && !m_core->reset_code && !m_core->tx_error) m_core->fin_requested = true;
    }
    m_core->wake_transport();
    m_core.reset();
    m_owner.reset();
}

asio::awaitable<IoResult> SendStream::write_some(std::span<const std::uint8_t> bytes) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!m_core) co_return IoResult{asio::error::bad_descriptor, 0};
    auto& core = *m_core;
    for (;;) {
        // The room is taken with the lock held and filled without it: a copy of up to the
        // whole send buffer under the lock kept the endpoint's thread, which takes it for
        // every packet, asleep on a futex for as long as the copy took.
        std::array<detail::StreamCore::Fill, detail::StreamCore::max_fill_parts> parts;
        std::size_t nparts = 0;
        std::size_t taken = 0;
        std::optional<std::uint64_t> behind;  // another write is filling: wait for it
        {
            std::lock_guard lock(core.mutex);
            if (core.tx_error || core.reset_code || core.fin_requested) co_return IoResult{asio::error::broken_pipe, 0};
            if (bytes.empty()) co_return IoResult{std::error_code{}, 0};
            if (core.tx_filling) {
                core.tx_fill_waiting = true;
                behind = core.tx_notify.generation();
            } else {
                nparts = core.reserve(bytes.size(), parts.data(), parts.size(), taken);
            }
        }
        if (taken > 0) {
            // The transport reads a chunk only below its `used`, and frees it only once it
            // is full and acknowledged; the deque's elements stay put while chunks come and
            // go at its ends. These bytes are the writer's alone until they are published.
            std::size_t at = 0;
            for (std::size_t i = 0; i < nparts; ++i) {
                std::memcpy(parts[i].chunk->data.get() + parts[i].from, bytes.data() + at, parts[i].len);
                at += parts[i].len;
            }
            bool others = false;
            {
                std::lock_guard lock(core.mutex);
                core.publish(parts.data(), nparts, taken);
                others = std::exchange(core.tx_fill_waiting, false);
            }
            if (others) core.tx_notify.notify_waiters();
            core.wake_transport();
            co_return IoResult{std::error_code{}, taken};
        }
        if (auto stopped = co_await cancelled(); stopped) co_return IoResult{asio::error::operation_aborted, 0};
        // One awaited call, its value named: GCC 12 destroys a value awaited inside a
        // conditional twice.
        const std::uint64_t since = behind ? *behind : core.tx_notify.generation();
        auto woken = co_await core.tx_notify.notified_since(since);
        if (!woken) co_return IoResult{asio::error::operation_aborted, 0};
    }
}

asio::awaitable<std::expected<void, std::string>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
    if (!m_core) co_return std::unexpected(std::string("the stream is gone"));
    while (!bytes.empty()) {
        auto [ec, n] = co_await write_some(bytes);
        if (ec) {
            std::lock_guard lock(m_core->mutex);
            if (m_core->tx_error) co_return std::unexpected(*m_core->tx_error);
            if (m_core->reset_code) co_return std::unexpected(std::string("the stream was reset"));
            if (m_core->fin_requested) co_return std::unexpected(std::string("the stream was finished"));
            co_return std::unexpected(ec.message());
        }
        bytes = bytes.subspan(n);
    }
    co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> SendStream::finish() {
    if (!m_core) return std::unexpected(std::string("the stream is gone"));
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->tx_error) return std::unexpected(*m_core->tx_error);
        if (m_core->reset_code) return std::unexpected(std::string("the stream was reset"));
        if (m_core->fin_requested) return std::unexpected(std::string("the stream was finished"));
        m_core->fin_requested = true;
    }
    m_core->wake_transport();
    return {};
}

void SendStream::reset(std::uint64_t code) {
    if (!m_core) return;
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->reset_code || m_core->tx_error || m_core->fin_sent) return;
        m_core->reset_code = code;
    }
    m_core->tx_notify.notify_waiters();
    m_core->wake_transport();
}

// --- RecvStream ---

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        release();
        m_core = std::move(other.m_core);
        m_owner = std::move(other.m_owner);
    }
    return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
    if (!m_core) return;
    bool wake = false;
    {
        std::lock_guard lock(m_core->mutex);
        m_core->recv_open = false;
        const bool at_end = m_core->rx_fin && m_core->rx_bytes == 0;
        if (!at_end && !m_core->rx_error && !m_core->rx_stopped) {
            m_core->rx_stopped = true;
            m_core->stop_code = 0;
        }
        m_core->credit += m_core->rx_bytes;
        m_core->rx.clear();
        m_core->rx_bytes = 0;
        wake = true;
    }
    if (wake) m_core->wake_transport();
    m_core.reset();
    m_owner.reset();
}

void RecvStream::stop(std::uint64_t code) {
    if (!m_core) return;
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->rx_stopped) return;
        m_core->rx_stopped = true;
        if (!(m_core->rx_fin && m_core->rx_bytes == 0) && !m_core->rx_error) m_core->stop_code = code;
        m_core->credit += m_core->rx_bytes;
        // A read copying from them (on another thread) drops them when it is done.
        if (!m_core->rx_reading) m_core->rx.clear();
        m_core->rx_bytes = 0;
    }
    m_core->rx_notify.notify_waiters();
    m_core->wake_transport();
}

asio::awaitable<IoResult> RecvStream::read_some(std::span<std::uint8_t> into) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!m_core) co_return IoResult{asio::error::bad_descriptor, 0};
    auto& core = *m_core;
    for (;;) {
        // A read that lost a race takes nothing.
        if (auto stopped = co_await cancelled(); stopped) co_return IoResult{asio::error::operation_aborted, 0};
        // As for writes: the bytes are found with the lock held and copied without it, so
        // the endpoint's thread never waits for a reader's copy to hand it the next packet.
        std::array<std::span<const std::uint8_t>, detail::StreamCore::max_read_parts> parts;
        std::size_t nparts = 0;
        std::size_t n = 0;
        {
            std::lock_guard lock(core.mutex);
            if (core.rx_stopped) co_return IoResult{asio::error::connection_reset, 0};
            if (core.rx_bytes > 0) {
                if (into.empty()) co_return IoResult{std::error_code{}, 0};
                std::size_t front = core.rx_front;
                for (auto it = core.rx.begin(); it != core.rx.end() && n < into.size() && nparts < parts.size(); ++it) {
                    const std::size_t k = std::min(into.size() - n, it->size() - front);
                    parts[nparts++] = {it->data() + front, k};
                    n += k;
                    front = 0;
                }
                core.rx_reading = true;
            } else if (core.rx_fin) {
                co_return IoResult{asio::error::eof, 0};
            } else if (core.rx_error) {
                co_return IoResult{asio::error::connection_reset, 0};
            }
        }
        if (n > 0) {
            // The transport only appends (within a chunk's capacity, or a new chunk), and
            // only this half takes chunks away: the bytes found stay where they are.
            std::size_t at = 0;
            for (std::size_t i = 0; i < nparts; ++i) {
                std::memcpy(into.data() + at, parts[i].data(), parts[i].size());
                at += parts[i].size();
            }
            {
                std::lock_guard lock(core.mutex);
                core.rx_reading = false;
                core.consume(n);
            }
            core.wake_transport();
            co_return IoResult{std::error_code{}, n};
        }
        auto woken = co_await core.rx_notify.notified();
        if (!woken) co_return IoResult{asio::error::operation_aborted, 0};
    }
}

asio::awaitable<ReadResult> RecvStream::read(std::span<std::uint8_t> into) {
    if (!m_core) co_return std::unexpected(std::string("the stream is gone"));
    auto [ec, n] = co_await read_some(into);
    if (!ec) co_return std::optional<std::size_t>(n);
    if (ec == asio::error::eof) co_return std::optional<std::size_t>();
    std::lock_guard lock(m_core->mutex);
    if (m_core->rx_stopped && !m_core->rx_error) co_return std::unexpected(std::string("the stream was stopped"));
    if (m_core->rx_error) co_return std::unexpected(*m_core->rx_error);
    co_return std::unexpected(ec.message());
}

} // namespace p2p
