// The datagram layer over relays: the table of relay links, the choice of link for each
// datagram (the relay the peer's connection last proved, else the first of its relays
// that admits us), and the receive queue that every link feeds.
#include "p2p/relay_datagrams.hpp"

#include "p2p/relay_protocol.hpp"
#include "relay_link.hpp"

#include <core/bounded_queue.hpp>
#include <core/log.hpp>
#include <core/notify.hpp>
#include <core/runtime.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gw_http/builder.hpp>

#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

namespace p2p {
namespace {

namespace rp = relay_protocol;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view k_log = "p2p";

bool add_root(X509_STORE* store, const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return false;
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    return true;
}

std::shared_ptr<asio::ssl::context> client_tls(const std::vector<std::string>& test_roots) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // The built-in roots are the whole trust store; the system's own is never loaded.
    X509_STORE* store = X509_STORE_new();
    for (const auto& der : gw_http::builder_roots::ROOTS()) add_root(store, der);
    for (const auto& der : test_roots) add_root(store, der);
    SSL_CTX_set_cert_store(ctx->native_handle(), store);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

// Payload buffers kept for reuse: about one burst of a read's datagrams.
constexpr std::size_t k_spare_payloads = 512;

// Where datagrams from the links go: the receive queue.
struct Inbound {
    explicit Inbound(core::QueueSender<Datagram> tx) : sender(std::move(tx)) {}
    core::QueueSender<Datagram> sender;
    std::atomic<std::uint64_t> dropped{0};

    // Payload memory the receiver gave back: a datagram's 1,452 bytes are over what the
    // allocator keeps per thread, and each one cost a trip through its bins.
    std::mutex spare_mutex;
    std::vector<std::vector<std::uint8_t>> spare;

    std::vector<std::uint8_t> payload_buffer() {
        {
            std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                auto out = std::move(spare.back());
                spare.pop_back();
                return out;
            }
        }
        std::vector<std::uint8_t> out;
        out.reserve(rp::k_max_datagram);
        return out;
    }
};

// The relay each peer's connection last proved (`confirm_route`), at most `max` peers:
// the one confirmed longest ago goes first. Only the QUIC layer's word fills it; what a
// relay says of a datagram's sender is never taken for a route.
struct Routes {
    struct Route {
        std::weak_ptr<detail::RelayLink> link;
        std::list<gw_protocol::EndpointKey>::iterator place;  // in `order`
    };
    std::mutex mutex;
    std::unordered_map<gw_protocol::EndpointKey, Route, gw_protocol::EndpointKeyHash> table;
    std::list<gw_protocol::EndpointKey> order;  // oldest confirmation first
    std::size_t max = 1;
    // Goes up (under `mutex`) whenever an entry is added, changed or forgotten: a caller
    // whose note still holds has nothing to change, and takes no lock.
    std::atomic<std::uint64_t> generation{1};

    std::shared_ptr<detail::RelayLink> find(const gw_protocol::EndpointKey& peer) {
        std::lock_guard lock(mutex);
        auto it = table.find(peer);
        return it == table.end() ? nullptr : it->second.link.lock();
    }
};

// Which link is the home relay (set once) and whether it has admitted us; shared with
// the links' callbacks, which may run after the layer is gone.
struct Home {
    std::atomic<const detail::RelayLink*> link{nullptr};
    std::atomic<bool> online{false};
    core::Notify admissions;  // every link's admission, loss of it or failed attempt
};

} // namespace

struct RelayDatagrams::Impl {
    Impl(std::pair<core::QueueSender<Datagram>, core::QueueReceiver<Datagram>> queue)
        : inbound(std::make_shared<Inbound>(std::move(queue.first))), receiver(std::move(queue.second)) {}

    std::shared_ptr<const detail::LinkContext> context;
    gw_protocol::EndpointKey id{};
    bool accept = false;
    std::shared_ptr<Inbound> inbound;
    core::QueueReceiver<Datagram> receiver;
    std::shared_ptr<Home> home_state = std::make_shared<Home>();
    Routes routes;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<detail::RelayLink>> links;
    std::shared_ptr<detail::RelayLink> home;
    bool closed = false;

    // The link of a relay URL, made when it is new. Call with `mutex` held.
    std::shared_ptr<detail::RelayLink> link_for(const url::Url& url, bool* made = nullptr) {
        const std::string href = url.href();
        for (const auto& link : links) {
            if (link->url()->href() == href) return link;
        }
        auto link = std::make_shared<detail::RelayLink>(context, url);
        links.push_back(link);
        if (!home) {
            home = link;
            home_state->link.store(link.get());
        }
        if (made) *made = true;
        return link;
    }
};

std::expected<std::shared_ptr<RelayDatagrams>, Error> RelayDatagrams::bind(const SecretKey& key, const RelayMap& relays,
                                                                           RelayOptions options) {
    for (const auto& node : relays) {
        auto ok = rp::check_relay_url(node.url);
        if (!ok) return std::unexpected(Error::invalid_relay(node.url.href(), ok.error()));
    }
    auto impl = std::make_unique<Impl>(core::bounded_queue<Datagram>(std::max<std::size_t>(options.receive_queue, 1)));
    impl->id = key.public_key();
    impl->accept = options.accept_connections;
    impl->routes.max = std::max<std::size_t>(options.max_routes, 1);

    auto context = std::make_shared<detail::LinkContext>(key);
    context->timing = options.timing;
    context->send_buffer = options.send_buffer;
    context->tls = client_tls(options.test_roots_der);
    context->executor = options.executor ? options.executor : core::runtime::executor();
    context->executor_owner = options.executor_owner;
    std::weak_ptr<Inbound> weak_inbound = impl->inbound;
    context->on_datagram = [weak_inbound](detail::RelayLink& link, const gw_protocol::EndpointKey& source,
                                          std::span<const std::uint8_t> payload, std::chrono::steady_clock::time_point received) {
        auto inbound = weak_inbound.lock();
        if (!inbound) return;
        // The sender is the relay's word: the datagram goes up, and only a connection that
        // accepts it makes this link the peer's route (`confirm_route`).
        Datagram datagram;
        datagram.source = source;
        datagram.relay = link.url();
        datagram.received = received;
        datagram.payload = inbound->payload_buffer();
        datagram.payload.assign(payload.begin(), payload.end());
        auto sent = inbound->sender.try_send(std::move(datagram));
        if (!sent && sent.error().kind == core::WaitError::full) inbound->dropped.fetch_add(1, std::memory_order_relaxed);
    };
    context->on_admission = [home = impl->home_state](const detail::RelayLink& link, bool admitted) {
        if (home->link.load() == &link) home->online.store(admitted, std::memory_order_release);
        home->admissions.notify_waiters();
    };
    impl->context = context;

    std::vector<std::shared_ptr<detail::RelayLink>> start;
    {
        std::lock_guard lock(impl->mutex);
        for (const auto& node : relays) {
            bool made = false;
            auto link = impl->link_for(node.url, &made);
            if (made && (impl->accept || link == impl->home)) start.push_back(link);
        }
    }
    for (auto& link : start) link->want();
    return std::shared_ptr<RelayDatagrams>(new RelayDatagrams(std::move(impl)));
}

RelayDatagrams::RelayDatagrams(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

RelayDatagrams::~RelayDatagrams() { close(); }

const gw_protocol::EndpointKey& RelayDatagrams::id() const { return m_impl->id; }

void RelayDatagrams::insert_relay(const RelayNode& relay) {
    if (auto ok = rp::check_relay_url(relay.url); !ok) {
        core::log::warn(k_log, "relay not added", {{"relay", relay.url.href()}, {"err", ok.error()}});
        return;
    }
    std::shared_ptr<detail::RelayLink> link;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed) return;
        bool made = false;
        link = m_impl->link_for(relay.url, &made);
        if (!made || !(m_impl->accept || link == m_impl->home)) return;
    }
    link->want();
}

void RelayDatagrams::network_change() {
    std::vector<std::shared_ptr<detail::RelayLink>> links;
    {
        std::lock_guard lock(m_impl->mutex);
        links = m_impl->links;
    }
    core::log::debug(k_log, "network changed; replacing relay connections", {{"relays", links.size()}});
    for (auto& link : links) link->restart();
}

bool RelayDatagrams::is_online() const { return m_impl->home_state->online.load(std::memory_order_acquire); }

std::expected<void, Error> RelayDatagrams::send(const PeerAddress& to, std::span<const std::uint8_t> payload) {
    return send_via(to, payload, true);
}

std::expected<void, Error> RelayDatagrams::send_by_address(const PeerAddress& to, std::span<const std::uint8_t> payload) {
    return send_via(to, payload, false);
}

std::expected<void, Error> RelayDatagrams::send_via(const PeerAddress& to, std::span<const std::uint8_t> payload,
                                                    bool proven_first) {
    if (payload.size() > rp::k_max_datagram) return std::unexpected(Error::too_large(payload.size()));
    std::shared_ptr<detail::RelayLink> latest = proven_first ? m_impl->routes.find(to.key) : nullptr;
    if (latest && latest->admitted()) {
        latest->send(to.key, payload);
        return {};
    }

    std::vector<std::shared_ptr<detail::RelayLink>> links;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed) return std::unexpected(Error::closed());
        links.reserve(to.relays.size());
        for (const auto& relay : to.relays) {
            if (!rp::check_relay_url(relay)) continue;
            links.push_back(m_impl->link_for(relay));
        }
    }
    for (const auto& link : links) {
        if (link->admitted()) {
            link->send(to.key, payload);
            return {};
        }
    }
    if (links.empty() && !latest) return std::unexpected(Error::no_route(gw_protocol::endpoint_key_text(to.key)));
    // None admits us yet: connect them (a first use) and drop this datagram. When every
    // one of them has failed, say why the first did.
    std::optional<Error> first_failure;
    bool all_failed = true;
    for (const auto& link : links) {
        link->want();
        auto failure = link->failure();
        if (!failure) {
            all_failed = false;
        } else if (!first_failure) {
            first_failure = std::move(failure);
        }
    }
    if (!links.empty() && all_failed && first_failure) return std::unexpected(*first_failure);
    return {};
}

void RelayDatagrams::confirm_route(const gw_protocol::EndpointKey& peer, const std::shared_ptr<const url::Url>& relay,
                                   RouteNote& note) {
    if (!relay) return;
    auto& routes = m_impl->routes;
    if (note.relay == relay.get() && note.generation == routes.generation.load(std::memory_order_acquire)) return;
    // The link whose datagram it was: the datagram's relay is that link's own URL.
    std::shared_ptr<detail::RelayLink> link;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed) return;
        for (const auto& candidate : m_impl->links) {
            if (candidate->url() == relay) {
                link = candidate;
                break;
            }
        }
    }
    if (!link) return;
    std::lock_guard lock(routes.mutex);
    auto it = routes.table.find(peer);
    if (it == routes.table.end()) {
        if (routes.table.size() >= routes.max) {
            routes.table.erase(routes.order.front());
            routes.order.pop_front();
        }
        routes.order.push_back(peer);
        routes.table.emplace(peer, Routes::Route{link, std::prev(routes.order.end())});
        routes.generation.fetch_add(1, std::memory_order_acq_rel);
    } else if (it->second.link.lock() != link) {
        it->second.link = link;
        routes.order.splice(routes.order.end(), routes.order, it->second.place);
        routes.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    note = {relay.get(), routes.generation.load(std::memory_order_acquire)};
}

std::size_t RelayDatagrams::route_count() const {
    std::lock_guard lock(m_impl->routes.mutex);
    return m_impl->routes.table.size();
}

bool RelayDatagrams::route_settled(const PeerAddress& to) {
    if (auto latest = m_impl->routes.find(to.key); latest && latest->admitted()) return true;
    std::vector<std::shared_ptr<detail::RelayLink>> links;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed) return true;
        for (const auto& relay : to.relays) {
            if (rp::check_relay_url(relay)) links.push_back(m_impl->link_for(relay));
        }
    }
    if (links.empty()) return true;
    bool all_failed = true;
    for (const auto& link : links) {
        if (link->admitted()) return true;
        link->want();
        if (!link->failure()) all_failed = false;
    }
    return all_failed;
}

asio::awaitable<void> RelayDatagrams::wait_route(PeerAddress to, std::chrono::milliseconds limit) {
    // The caller keeps the layer alive while it waits: each turn looks at its links again.
    auto home = m_impl->home_state;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        // Taken before looking, so that an admission in between ends the wait.
        const std::uint64_t generation = home->admissions.generation();
        if (route_settled(to) || std::chrono::steady_clock::now() >= deadline) co_return;
        timer.expires_at(deadline);
        auto woken = co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                               home->admissions.notified_since(generation));
        if (woken.index() == 0) co_return;
    }
}

std::optional<Datagram> RelayDatagrams::try_receive() {
    auto got = m_impl->receiver.try_receive();
    if (!got) return std::nullopt;
    return std::move(*got);
}

void RelayDatagrams::recycle(std::vector<std::uint8_t> payload) {
    if (payload.capacity() < rp::k_max_datagram) return;
    payload.clear();
    auto& inbound = *m_impl->inbound;
    std::lock_guard lock(inbound.spare_mutex);
    if (inbound.spare.size() < k_spare_payloads) inbound.spare.push_back(std::move(payload));
}

asio::awaitable<std::expected<Datagram, Error>> RelayDatagrams::receive() {
    auto got = co_await m_impl->receiver.receive();
    if (!got) co_return std::unexpected(Error::closed());
    co_return std::move(*got);
}

void RelayDatagrams::close() {
    std::vector<std::shared_ptr<detail::RelayLink>> links;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed) return;
        m_impl->closed = true;
        links = m_impl->links;
    }
    for (auto& link : links) link->close();
    m_impl->home_state->online.store(false);
    m_impl->receiver.close();
}

} // namespace p2p
