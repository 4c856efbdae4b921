// The registry's map work under its one plain mutex; nothing waits while holding it.
#include "gateway/cancellation.hpp"

#include <algorithm>

namespace gateway {

// Lets a page cancel a request by key, even when the cancel arrives first. Beginning a request
// registers a shared state under its key; a cancel flags that state, or is remembered as early
// when there is none, and the next begin with that key consumes it. Destroying the lease removes
// its entry.
Lease::Lease(RequestKey key, std::shared_ptr<CancellationRegistry> registry, std::shared_ptr<LeaseState> state)
    : m_key(std::move(key)), m_registry(std::move(registry)), m_state(std::move(state)) {}

Lease::~Lease() {
    if (m_registry) m_registry->release(m_key, m_state.get());
}

asio::awaitable<bool> Lease::cancelled() {
    auto state = m_state;
    for (;;) {
        // Read before the flag: in the opposite order a cancel landing between the two could be
        // slept through.
        std::uint64_t generation = state->wake.generation();
        if (state->cancelled.load()) co_return true;
        if (auto woken = co_await state->wake.notified_since(generation); !woken) co_return false;
    }
}

std::shared_ptr<CancellationRegistry> CancellationRegistry::create(std::shared_ptr<Clock> clock,
                                                                   Clock::duration early_ttl) {
    // Ownership by shared_ptr is required, because begin calls shared_from_this.
    return std::shared_ptr<CancellationRegistry>(new CancellationRegistry(std::move(clock), early_ttl));
}

Lease CancellationRegistry::begin(std::string host_id, std::string page, std::string request_id) {
    RequestKey key{std::move(host_id), std::move(page), std::move(request_id)};
    auto state = std::make_shared<LeaseState>();
    std::lock_guard lock(m_mutex);
    if (m_early.erase(key) > 0) {
        // No wake is needed, as nobody can be waiting on this new state yet.
        state->cancelled.store(true);
    } else if (m_current_page && *m_current_page != key.page) {
        state->cancelled.store(true);
    }
    m_leases[key] = state;
    return Lease(std::move(key), shared_from_this(), std::move(state));
}

void CancellationRegistry::cancel(RequestKey key) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_leases.find(key); it != m_leases.end()) {
        it->second->cancel();
        return;
    }
    const auto now = m_clock->now();
    // With a limit of 60000 ms, an entry 60000 ms old goes and one of 59999 stays.
    std::erase_if(m_early, [&](const auto& e) { return e.second <= now && now - e.second >= m_early_ttl; });
    m_early[std::move(key)] = now;
    // Each call adds at most one entry, so dropping one restores the limit.
    if (m_early.size() > k_max_early_cancels) {
        auto oldest = std::min_element(m_early.begin(), m_early.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        m_early.erase(oldest);
    }
}

void CancellationRegistry::release_other_pages(const std::string& page) {
    std::lock_guard lock(m_mutex);
    m_current_page = page;
    for (auto& [key, state] : m_leases) {
        if (key.page != page) state->cancel();
    }
}

void CancellationRegistry::release(const RequestKey& key, const LeaseState* state) {
    std::lock_guard lock(m_mutex);
    // The pointer check stops an older lease from erasing a newer one that reused its key.
    if (auto it = m_leases.find(key); it != m_leases.end() && it->second.get() == state) m_leases.erase(it);
}

std::size_t CancellationRegistry::early_count() const {
    std::lock_guard lock(m_mutex);
    return m_early.size();
}

std::size_t CancellationRegistry::lease_count() const {
    std::lock_guard lock(m_mutex);
    return m_leases.size();
}

std::optional<std::string> CancellationRegistry::current_page() const {
    std::lock_guard lock(m_mutex);
    return m_current_page;
}

} // namespace gateway
