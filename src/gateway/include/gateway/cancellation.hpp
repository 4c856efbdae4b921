// CancellationRegistry: lets the page cancel one of its cancellable reads by the id it
// gave it (also before the request began), and a page registration cancel every such
// request of earlier pages. A request holds a Lease while it runs and races it.
#pragma once

#include "gateway/clock.hpp"

#include "core/notify.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace gateway {

// (machine id, page id, request id), compared byte for byte.
struct RequestKey {
    std::string host_id;
    std::string page;
    std::string request_id;
    auto operator<=>(const RequestKey&) const = default;
};

// Early cancels kept at most.
inline constexpr std::size_t k_max_early_cancels = 1024;

class CancellationRegistry;

struct LeaseState {
    core::Notify wake;
    std::atomic<bool> cancelled{false};
    void cancel() {
        cancelled.store(true);
        wake.notify_waiters();
    }
};

// What a request holds; dropping it removes its entry when that is still its own.
class Lease {
public:
    Lease(RequestKey key, std::shared_ptr<CancellationRegistry> registry, std::shared_ptr<LeaseState> state);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    // Waits until the lease is cancelled; returns at once if it already is. Fails only
    // when the wait itself is cancelled.
    [[nodiscard]] asio::awaitable<bool> cancelled();
    bool is_cancelled() const { return m_state->cancelled.load(); }

private:
    RequestKey m_key;
    std::shared_ptr<CancellationRegistry> m_registry;
    std::shared_ptr<LeaseState> m_state;
};

class CancellationRegistry : public std::enable_shared_from_this<CancellationRegistry> {
public:
    static std::shared_ptr<CancellationRegistry> create(std::shared_ptr<Clock> clock, Clock::duration early_ttl);

    // Registers a request; the lease starts cancelled when its cancel came first or the
    // page is not the current page. A key already registered is taken over.
    [[nodiscard]] Lease begin(std::string host_id, std::string page, std::string request_id);

    // The page's cancel (`gw_cancel_request`): cancels the running request with that key,
    // or remembers the cancel for a request that has not begun (dropping remembered
    // cancels 60 s old or older, then the oldest beyond 1024).
    void cancel(RequestKey key);

    // Makes `page` the current page and cancels every running request of another page.
    void release_other_pages(const std::string& page);

    // For tests and diagnostics.
    std::size_t early_count() const;
    std::size_t lease_count() const;
    std::optional<std::string> current_page() const;

private:
    friend class Lease;
    CancellationRegistry(std::shared_ptr<Clock> clock, Clock::duration early_ttl)
        : m_clock(std::move(clock)), m_early_ttl(early_ttl) {}
    void release(const RequestKey& key, const LeaseState* state);

    std::shared_ptr<Clock> m_clock;
    Clock::duration m_early_ttl;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_current_page;
    std::map<RequestKey, std::shared_ptr<LeaseState>> m_leases;
    std::map<RequestKey, Clock::time_point> m_early;
};

} // namespace gateway
