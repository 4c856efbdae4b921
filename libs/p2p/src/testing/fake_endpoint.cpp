// The in-memory datagram hub and the scripted endpoint for tests.
#include "p2p/testing/fake_endpoint.hpp"

#include <core/bounded_queue.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace p2p::testing {

// --- DatagramHub ---

struct DatagramHub::Member final : Datagrams {
    Member(std::shared_ptr<DatagramHub> hub, gw_protocol::EndpointKey id,
           std::pair<core::QueueSender<Datagram>, core::QueueReceiver<Datagram>> queue)
        : hub(std::move(hub)), key(id), tx(std::move(queue.first)), rx(std::move(queue.second)) {}

    // The member owns the hub, while the hub's list holds members weakly, so there is no ownership
    // cycle and dropping a member detaches it.
    std::shared_ptr<DatagramHub> hub;
    gw_protocol::EndpointKey key;
    core::QueueSender<Datagram> tx;
    core::QueueReceiver<Datagram> rx;
    // Goes out with each datagram this member sends; sharing one Url means a send copies a
    // pointer, not the URL.
    std::shared_ptr<const url::Url> relay = std::make_shared<const url::Url>(*url::Url::parse("http://hub.invalid"));

    const gw_protocol::EndpointKey& id() const override { return key; }
    void insert_relay(const RelayNode&) override {}
    void network_change() override {}
    bool is_online() const override { return true; }
    std::expected<void, Error> send(const PeerAddress& to, std::span<const std::uint8_t> payload) override {
        // A payload of 1452 bytes passes and one of 1453 is refused, before the peer is even
        // looked up.
        if (payload.size() > 1452) return std::unexpected(Error::too_large(payload.size()));
        std::shared_ptr<Member> target;
        {
            std::lock_guard lock(hub->m_mutex);
            // While cut, datagrams vanish as on a dead network: the sender still gets success and
            // the delivered count stays put.
            if (hub->m_cut) return {};
            for (const auto& weak : hub->m_members) {
                auto m = weak.lock();
                // The loop runs to the end, so if two live members share a key, the one attached
                // last receives. Without a match the send still succeeds.
                if (m && m->key == to.key) target = std::move(m);
            }
            // Counts datagrams that found a member, whether or not its queue then takes them.
            if (target) ++hub->m_delivered;
        }
        // Queued after the hub's lock is released. The result is ignored, so a datagram the queue
        // refuses is lost without an error, as datagrams may be.
        if (target) (void)target->tx.try_send(Datagram{key, relay, {payload.begin(), payload.end()}});
        return {};
    }
    asio::awaitable<std::expected<Datagram, Error>> receive() override {
        auto got = co_await rx.receive();
        if (!got) co_return std::unexpected(Error::closed());
        co_return std::move(*got);
    }
    std::optional<Datagram> try_receive() override {
        auto got = rx.try_receive();
        if (!got) return std::nullopt;
        return std::move(*got);
    }
    void close() override { rx.close(); }
};

std::shared_ptr<DatagramHub> DatagramHub::create() { return std::shared_ptr<DatagramHub>(new DatagramHub()); }

// Needs the hub to be owned by a shared_ptr, for shared_from_this. Each member gets its own queue
// of 8192 datagrams, so a slow reader loses only its own traffic.
std::shared_ptr<Datagrams> DatagramHub::attach(const gw_protocol::EndpointKey& id) {
    auto member = std::make_shared<Member>(shared_from_this(), id, core::bounded_queue<Datagram>(8192));
    std::lock_guard lock(m_mutex);
    m_members.push_back(member);
    return member;
}

void DatagramHub::set_cut(bool cut) {
    std::lock_guard lock(m_mutex);
    m_cut = cut;
}

std::size_t DatagramHub::delivered() const {
    std::lock_guard lock(m_mutex);
    return m_delivered;
}

// --- FarEnd ---

struct FarEnd::State {
    std::shared_ptr<detail::StreamCore> core;
    // Guards the record below, while the core's own mutex guards the stream. take() holds them one
    // after the other, never both, so there is no lock order to keep.
    mutable std::mutex mutex;
    std::string written;
    bool finished = false;
    std::optional<std::uint64_t> reset;
    std::optional<std::uint64_t> stop;
    core::Notify changed;

    // Takes what the near end did: every written byte is delivered and acknowledged.
    void take() {
        // Runs as the core's wake callback and locks the core's mutex itself, so it must be called
        // with that mutex free.
        std::string bytes;
        bool fin = false;
        std::optional<std::uint64_t> reset_code;
        std::optional<std::uint64_t> stop_code;
        {
            std::lock_guard lock(core->mutex);
            std::array<std::span<const std::uint8_t>, 64> spans;
            // pending_spans starts from tx_sent, so advancing tx_sent is what ends this loop. With
            // 70 spans waiting, the first pass takes 64, the second 6, and the third finds none.
            for (;;) {
                auto n = core->pending_spans(spans.data(), spans.size());
                if (n == 0) break;
                for (std::size_t i = 0; i < n; ++i) {
                    bytes.append(reinterpret_cast<const char*>(spans[i].data()), spans[i].size());
                    core->tx_sent += spans[i].size();
                }
            }
            // Everything written now counts as acknowledged, which gives the writer its whole send
            // capacity back and lets full chunks be reused.
            core->acknowledge(core->tx_sent);
            // Comes after the bytes are drained, so a finish is recorded together with all the
            // data before it. A reset wins over a finish; once fin_sent is set, a later
            // SendStream::reset does nothing.
            if (core->fin_requested && !core->reset_code) {
                core->fin_sent = true;
                fin = true;
            }
            reset_code = core->reset_code;
            // Taken out of the core, so a stop is handed over once; the reset code stays there and
            // is read again at each wake.
            if (core->stop_code) stop_code = std::exchange(core->stop_code, std::nullopt);
            // FarEnd::send pushes without looking at any window, so the credit a reader gives back
            // has no use here.
            core->credit = 0;
        }
        core->tx_notify.notify_one();
        {
            std::lock_guard lock(mutex);
            written += bytes;
            if (fin) finished = true;
            // Codes are only ever set here, so a later wake that brings none keeps the one
            // recorded earlier.
            if (reset_code) reset = reset_code;
            if (stop_code) stop = stop_code;
        }
        changed.notify_waiters();
    }
};

FarEnd::FarEnd(std::shared_ptr<detail::StreamCore> core) : m_state(std::make_shared<State>()) {
    m_state->core = std::move(core);
    // The state owns the core and the core owns this callback; a strong capture would close the
    // circle and neither would be freed. Once the state is gone, a wake does nothing and written
    // bytes stay in the core.
    std::weak_ptr<State> weak = m_state;
    m_state->core->wake = [weak] {
        if (auto state = weak.lock()) state->take();
    };
}

std::string FarEnd::written() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->written;
}

bool FarEnd::finished() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

std::optional<std::uint64_t> FarEnd::reset_code() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->reset;
}

std::optional<std::uint64_t> FarEnd::stop_code() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->stop;
}

asio::awaitable<void> FarEnd::wait_written(std::size_t size) {
    // Keeps the state alive across the wait even if the FarEnd is destroyed meanwhile.
    auto state = m_state;
    for (;;) {
        // Read before the check, so a change that lands between the check and the wait is not
        // missed. The other waiting loops below follow the same order.
        auto generation = state->changed.generation();
        {
            std::lock_guard lock(state->mutex);
            // A finish or a reset also ends the wait, as does a cancelled one, so returning does
            // not prove that `size` bytes arrived; callers should look at written().
            if (state->written.size() >= size || state->finished || state->reset) co_return;
        }
        auto woken = co_await state->changed.notified_since(generation);
        if (!woken) co_return;
    }
}

void FarEnd::send(std::string_view bytes) {
    auto& core = *m_state->core;
    {
        std::lock_guard lock(core.mutex);
        // If the near end has stopped reading or the stream has failed, push_received discards
        // these bytes.
        core.push_received({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, false);
    }
    core.rx_notify.notify_one();
}

void FarEnd::finish() {
    auto& core = *m_state->core;
    {
        std::lock_guard lock(core.mutex);
        // No bytes, only the end mark. read_some looks at buffered bytes first, so a reader gets
        // all that was sent before it sees eof.
        core.push_received({}, true);
    }
    core.rx_notify.notify_one();
}

void FarEnd::reset(std::uint64_t code) {
    auto& core = *m_state->core;
    {
        std::lock_guard lock(core.mutex);
        // The first error stays, so a second reset does not change the code a reader is told.
        if (!core.rx_error) core.rx_error = fmt::format("the peer reset the stream with code {}", code);
        // read_some tests rx_fin before rx_error, so a finish left in place would show the reader
        // a clean eof instead of the reset. Bytes already buffered are still read first.
        core.rx_fin = false;
    }
    core.rx_notify.notify_one();
}

// --- FakeConnection ---

FakeConnection::FakeConnection(gw_protocol::EndpointKey remote, std::string alpn)
    : m_remote(remote), m_alpn(std::move(alpn)) {}

std::optional<CloseReason> FakeConnection::close_reason() const {
    std::lock_guard lock(m_mutex);
    return m_reason;
}

void FakeConnection::close(std::uint64_t code, std::string_view reason) {
    // The text is what failed streams and later calls report: code 7 with reason `bye` gives
    // `closed here with code 7: bye`. The code and the bare reason are kept beside it.
    std::string text = reason.empty() ? fmt::format("closed here with code {}", code)
                                      : fmt::format("closed here with code {}: {}", code, reason);
    close_by({CloseReason::Kind::local, code, std::string(reason), std::move(text)});
}

void FakeConnection::close_by_peer(std::uint64_t code, std::string_view reason) {
    std::string text = reason.empty() ? fmt::format("closed by the peer with code {}", code)
                                      : fmt::format("closed by the peer with code {}: {}", code, reason);
    close_by({CloseReason::Kind::remote, code, std::string(reason), std::move(text)});
}

void FakeConnection::close_by(CloseReason reason) {
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        // The first close wins, whichever side it came from; later ones neither replace the reason
        // nor end the streams again.
        if (m_reason) return;
        m_reason = std::move(reason);
        // Copied out because end_streams locks m_mutex itself and so has to run after this lock is
        // released.
        text = m_reason->text;
    }
    end_streams(text);
    m_changed.notify_waiters();
}

void FakeConnection::end_streams(const std::string& text) {
    std::vector<std::shared_ptr<detail::StreamCore>> cores;
    {
        std::lock_guard lock(m_mutex);
        // A copy of the list lets each core be locked and woken without holding the connection's
        // mutex.
        cores = m_cores;
    }
    for (auto& core : cores) {
        {
            std::lock_guard lock(core->mutex);
            // Fails both directions, but fail() leaves an earlier error alone and spares a receive
            // side that already has its fin, which still ends in eof.
            core->fail(text, true, true);
        }
        core->rx_notify.notify_waiters();
        core->rx_notify.notify_one();
        core->tx_notify.notify_waiters();
        core->tx_notify.notify_one();
    }
}

void FakeConnection::script_open(Open behaviour, std::string failure) {
    std::lock_guard lock(m_mutex);
    // Steps are used in order, one per open_bi; with none left, opening succeeds.
    m_script.push_back({behaviour, std::move(failure)});
}

asio::awaitable<std::expected<BiStream, Error>> FakeConnection::open_bi() {
    auto self = shared_from_this();
    Pending step{Open::succeed, {}};
    {
        std::lock_guard lock(m_mutex);
        // Tested before the script, so an open on a closed connection uses up no step.
        if (m_reason) co_return std::unexpected(Error::connection(m_reason->text));
        if (!m_script.empty()) {
            step = std::move(m_script.front());
            m_script.pop_front();
        }
    }
    if (step.behaviour == Open::fail) co_return std::unexpected(Error::connection(step.failure));
    if (step.behaviour == Open::hang) {
        // m_changed also fires when streams are opened, so each wake checks again for a close, the
        // one event besides cancellation that ends the hang.
        for (;;) {
            auto generation = m_changed.generation();
            if (auto reason = close_reason()) co_return std::unexpected(Error::connection(reason->text));
            auto woken = co_await m_changed.notified_since(generation);
            if (!woken) co_return std::unexpected(Error::connection("opening a stream was cancelled"));
        }
    }
    auto core = std::make_shared<detail::StreamCore>(1024 * 1024);
    // Built before the halves are handed out, since its constructor installs the wake callback
    // that takes their writes.
    auto far = std::make_shared<FarEnd>(core);
    {
        std::lock_guard lock(m_mutex);
        // Holding the FarEnd here keeps that callback working even if the test never asks for the
        // stream.
        m_streams.push_back(far);
        m_cores.push_back(core);
    }
    m_changed.notify_waiters();
    // Both halves also hold the connection, so it lives at least as long as either of them.
    co_return BiStream{SendStream(core, self), RecvStream(core, self)};
}

asio::awaitable<std::expected<BiStream, Error>> FakeConnection::accept_bi() {
    auto self = shared_from_this();
    for (;;) {
        auto generation = m_changed.generation();
        {
            std::lock_guard lock(m_mutex);
            // Looked at before the close reason: a stream the peer opened before the close is
            // still handed out, already failed by end_streams.
            if (!m_incoming.empty()) {
                auto core = std::move(m_incoming.front());
                m_incoming.pop_front();
                co_return BiStream{SendStream(core, self), RecvStream(core, self)};
            }
            if (m_reason) co_return std::unexpected(Error::connection(m_reason->text));
        }
        auto woken = co_await m_changed.notified_since(generation);
        if (!woken) co_return std::unexpected(Error::connection("accepting a stream was cancelled"));
    }
}

std::shared_ptr<FarEnd> FakeConnection::open_from_peer() {
    auto core = std::make_shared<detail::StreamCore>(1024 * 1024);
    auto far = std::make_shared<FarEnd>(core);
    {
        std::lock_guard lock(m_mutex);
        m_cores.push_back(core);
        // Not added to m_streams, so streams() and stream() count only those opened by open_bi.
        // The caller must keep the returned FarEnd, because the core refers to it only weakly.
        m_incoming.push_back(core);
    }
    m_changed.notify_waiters();
    return far;
}

std::vector<std::shared_ptr<FarEnd>> FakeConnection::streams() const {
    std::lock_guard lock(m_mutex);
    return m_streams;
}

asio::awaitable<std::shared_ptr<FarEnd>> FakeConnection::stream(std::size_t index) {
    for (;;) {
        auto generation = m_changed.generation();
        {
            std::lock_guard lock(m_mutex);
            // Comes before the close check, so a stream that was opened stays reachable after the
            // close. Null means the connection closed, or the wait was cancelled, before that many
            // streams existed.
            if (index < m_streams.size()) co_return m_streams[index];
            if (m_reason) co_return nullptr;
        }
        auto woken = co_await m_changed.notified_since(generation);
        if (!woken) co_return nullptr;
    }
}

// --- FakeEndpoint ---

std::shared_ptr<FakeEndpoint> FakeEndpoint::create() { return std::shared_ptr<FakeEndpoint>(new FakeEndpoint()); }

BindFn FakeEndpoint::bind_fn() {
    // The returned function does not keep the endpoint alive; called after the endpoint is gone,
    // it reports closed.
    std::weak_ptr<FakeEndpoint> weak = shared_from_this();
    return [weak](const SecretKey& key, const RelayMap& relays,
                  const std::vector<std::string>& alpns) -> std::expected<EndpointHandle, Error> {
        auto self = weak.lock();
        if (!self) return std::unexpected(Error::closed());
        BindRecord record{key.id_text(), {}, alpns};
        for (const auto& r : relays) record.relays.push_back(r.url.href());
        std::lock_guard lock(self->m_mutex);
        // Recorded before the scripted failure is looked at, so binds() lists failed attempts too.
        self->m_binds.push_back(std::move(record));
        if (!self->m_bind_failures.empty()) {
            auto text = std::move(self->m_bind_failures.front());
            self->m_bind_failures.pop_front();
            return std::unexpected(Error::connection(std::move(text)));
        }
        // Only a successful bind changes the id. Each one returns a handle to this same endpoint,
        // so a second bind replaces the id of the first.
        self->m_id = key.public_key();
        return EndpointHandle(self);
    };
}

void FakeEndpoint::script_bind_failure(std::string text) {
    std::lock_guard lock(m_mutex);
    m_bind_failures.push_back(std::move(text));
}

// What `text` means depends on the behaviour: the error for a failure, the negotiated ALPN for a
// success, and nothing for a hang.
void FakeEndpoint::script_connect(Connect behaviour, std::string text) {
    std::lock_guard lock(m_mutex);
    m_script.push_back({behaviour, std::move(text)});
}

void FakeEndpoint::set_online(bool online) {
    std::lock_guard lock(m_mutex);
    m_online = online;
}

std::vector<FakeEndpoint::BindRecord> FakeEndpoint::binds() const {
    std::lock_guard lock(m_mutex);
    return m_binds;
}

std::vector<std::string> FakeEndpoint::inserted_relays() const {
    std::lock_guard lock(m_mutex);
    return m_relays;
}

std::size_t FakeEndpoint::network_changes() const {
    std::lock_guard lock(m_mutex);
    return m_network_changes;
}

std::vector<FakeEndpoint::ConnectRecord> FakeEndpoint::connects() const {
    std::lock_guard lock(m_mutex);
    return m_connects;
}

std::vector<std::shared_ptr<FakeConnection>> FakeEndpoint::connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}

asio::awaitable<void> FakeEndpoint::wait_connects(std::size_t count) {
    for (;;) {
        auto generation = m_changed.generation();
        {
            std::lock_guard lock(m_mutex);
            // Counts attempts, not connections: failed and hanging ones are included.
            if (m_connects.size() >= count) co_return;
        }
        auto woken = co_await m_changed.notified_since(generation);
        if (!woken) co_return;
    }
}

const gw_protocol::EndpointKey& FakeEndpoint::id() const { return m_id; }

void FakeEndpoint::insert_relay(const RelayNode& relay) {
    std::lock_guard lock(m_mutex);
    m_relays.push_back(relay.url.href());
}

void FakeEndpoint::network_change() {
    std::lock_guard lock(m_mutex);
    ++m_network_changes;
}

bool FakeEndpoint::is_online() const {
    std::lock_guard lock(m_mutex);
    return m_online;
}

asio::awaitable<std::expected<ConnectionHandle, Error>> FakeEndpoint::connect(PeerAddress peer, std::string primary_alpn,
                                                                             std::vector<std::string> additional) {
    // The primary ALPN is recorded first, followed by the additional ones in the order given.
    ConnectRecord record{peer, {primary_alpn}};
    record.alpns.insert(record.alpns.end(), additional.begin(), additional.end());
    Pending step{Connect::succeed, {}};
    {
        std::lock_guard lock(m_mutex);
        m_connects.push_back(std::move(record));
        if (!m_script.empty()) {
            step = std::move(m_script.front());
            m_script.pop_front();
        }
    }
    // Notified before the outcome is acted on, so wait_connects returns even for an attempt that
    // then hangs.
    m_changed.notify_waiters();
    if (step.behaviour == Connect::fail) co_return std::unexpected(Error::connection(step.text));
    // Nothing here notifies m_never, so the attempt stays pending until the wait itself is ended,
    // as by cancellation.
    if (step.behaviour == Connect::hang) {
        (void)co_await m_never.notified();
        co_return std::unexpected(Error::connection("the connection attempt was abandoned"));
    }
    // A scripted text plays the peer's choice of ALPN and is not checked against those offered;
    // when it is empty, the primary one is used.
    auto conn = std::make_shared<FakeConnection>(peer.key, step.text.empty() ? primary_alpn : step.text);
    {
        std::lock_guard lock(m_mutex);
        // The endpoint keeps the connection, so a test can still inspect it after the code under
        // test drops its handle.
        m_connections.push_back(conn);
    }
    m_changed.notify_waiters();
    co_return ConnectionHandle(conn);
}

// Never yields a connection: it waits like a hanging connect and reports closed if the wait ends.
asio::awaitable<std::expected<ConnectionHandle, Error>> FakeEndpoint::accept() {
    (void)co_await m_never.notified();
    co_return std::unexpected(Error::closed());
}

} // namespace p2p::testing
