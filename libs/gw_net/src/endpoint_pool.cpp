// The endpoint pool and the gateway dial.
#include "gw_net/endpoint_pool.hpp"

#include <core/log.hpp>

#include <algorithm>

namespace gw_net {

// Hands out one shared peer-to-peer endpoint and dials gateways through it. A pool starts either
// full, around an endpoint bound elsewhere, or empty with a key, in which case the first
// successful `endpoint` call binds one. Later calls return that same endpoint after adding the
// relays it lacks. `m_lock` guards this state across suspensions, so two first callers cannot both
// bind.
std::shared_ptr<EndpointPool> EndpointPool::around(p2p::EndpointHandle endpoint) {
    auto pool = std::shared_ptr<EndpointPool>(new EndpointPool());
    pool->m_current = Current{std::move(endpoint), {}};
    return pool;
}

std::shared_ptr<EndpointPool> EndpointPool::from_key(const p2p::SecretKey& key, p2p::BindFn bind) {
    auto pool = std::shared_ptr<EndpointPool>(new EndpointPool());
    pool->m_key = key;
    pool->m_bind = std::move(bind);
    return pool;
}

asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> EndpointPool::endpoint(std::span<const url::Url> relays) {
    auto guard = co_await m_lock.lock();
    if (!guard) co_return std::unexpected(std::string("waiting for the peer-to-peer endpoint was cancelled"));
    if (m_current) {
        for (const auto& relay : relays) {
            std::string text = relay.href();
            // Relays are matched by their href text; one added for an earlier machine stays in the
            // list and is not inserted again.
            if (std::ranges::find(m_current->relays, text) != m_current->relays.end()) continue;
            m_current->endpoint->insert_relay({relay, k_relay_discovery_port});
            m_current->relays.push_back(std::move(text));
        }
        co_return m_current->endpoint;
    }
    // Only a pool made from a key is ever empty.
    p2p::RelayMap map;
    std::vector<std::string> texts;
    for (const auto& relay : relays) {
        std::string text = relay.href();
        if (std::ranges::find(texts, text) != texts.end()) continue;
        map.push_back({relay, k_relay_discovery_port});
        texts.push_back(std::move(text));
    }
    // The program only dials: no incoming protocols.
    const std::vector<std::string> incoming;
    auto bound = m_bind(*m_key, map, incoming);
    // A failed bind leaves `m_current` empty, so the next call tries again with its own relays.
    if (!bound) co_return std::unexpected("binding the peer-to-peer endpoint: " + bound.error().text());
    m_current = Current{*bound, std::move(texts)};
    co_return m_current->endpoint;
}

asio::awaitable<void> EndpointPool::network_change() {
    p2p::EndpointHandle endpoint;
    {
        auto guard = co_await m_lock.lock();
        if (!guard) co_return;
        if (m_current) endpoint = m_current->endpoint;
    }
    // Called after the guard is released, on a copied handle; a pool with nothing bound yet has
    // nothing to notify.
    if (endpoint) endpoint->network_change();
}

asio::awaitable<std::vector<std::string>> EndpointPool::relays() {
    auto guard = co_await m_lock.lock();
    // A cancelled wait gives the same empty list as an unbound pool.
    if (!guard || !m_current) co_return std::vector<std::string>{};
    co_return m_current->relays;
}

asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> connect_gateway(const p2p::EndpointHandle& endpoint,
                                                                                 p2p::PeerAddress peer) {
    std::vector<std::string> additional;
    additional.emplace_back(k_gateway_alpn_extra);
    std::string primary(k_gateway_alpn);
    // The parameter is only a reference, so the coroutine keeps its own handle for the length of
    // the dial.
    auto handle = endpoint;
    // Named arguments: GCC 12 mishandles temporaries inside a co_await.
    auto dial = handle->connect(std::move(peer), std::move(primary), std::move(additional));
    co_return co_await std::move(dial);
}

} // namespace gw_net
