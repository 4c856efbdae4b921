// The program's own peer-to-peer endpoint: one pool, created from the relay key on first use.
#include "relay/relay.hpp"

#include <gw_net/endpoint_pool.hpp>

namespace relay {

std::shared_ptr<gw_net::EndpointPool> PoolCell::get() const {
    std::lock_guard lock(m_mutex);
    return m_pool;
}

std::expected<std::shared_ptr<gw_net::EndpointPool>, std::string> PoolCell::get_or_create(KeyStore& keys,
                                                                                        p2p::BindFn bind) {
    if (auto pool = get()) return pool;
    // The key is had outside the cell's lock: it may block on the file.
    auto key = keys.get();
    if (!key) return std::unexpected(key.error());
    auto made = gw_net::EndpointPool::from_key(*key, std::move(bind));
    std::lock_guard lock(m_mutex);
    if (!m_pool) m_pool = std::move(made);
    return m_pool;
}

PoolCell& POOL() {
    static PoolCell cell;
    return cell;
}

namespace {

asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> from_pool(
    std::expected<std::shared_ptr<gw_net::EndpointPool>, std::string> pool, std::vector<url::Url> relays) {
    if (!pool) co_return std::unexpected(pool.error());
    auto shared = *pool;
    co_return co_await shared->endpoint(relays);
}

} // namespace

// Not a coroutine: the pool is had (the key read, at most once per run) before the wait,
// and no function object travels as a coroutine parameter (GCC 12 mishandles those).
asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> endpoint(std::span<const url::Url> relays,
                                                                          PoolCell& cell, KeyStore& keys,
                                                                          p2p::BindFn bind) {
    return from_pool(cell.get_or_create(keys, std::move(bind)), std::vector<url::Url>(relays.begin(), relays.end()));
}

asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> endpoint(std::span<const url::Url> relays) {
    return endpoint(relays, POOL(), KEY(), p2p::default_bind());
}

} // namespace relay
