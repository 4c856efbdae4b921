// QUIC over the datagram layer: the endpoint, its connections and their streams, on
// ngtcp2 with TLS 1.3 from gnutls. Every ngtcp2 call of the program is in this file (the
// library's interface is not stable yet).
//
// Each endpoint runs on one strand, on a thread of its own: the receive loop, the
// connections' timers, every ngtcp2 call and callback. Stream halves and connection
// handles are used from any task; they talk to the strand through the streams' shared
// state and posted work.
//
// Identities: each side presents its Ed25519 key as a raw public key; the client accepts
// only the id it dialled and the server only a key that matches the datagrams' sender.
// Sessions are never resumed and 0-RTT is never used (a resumed session shows no key).
// Paths: a connection starts on the relay, a path whose remote address is a reserved label
// (100::/64 is never a peer's); a direct path's remote is the peer's UDP address. The
// dialling side migrates (ngtcp2's path validation) once `DirectPaths` has found a direct
// path the peer's key answers on, and back to the relay when that path stops answering;
// the accepting side follows its packets. ngtcp2 migrates only to a new local address, so
// each migration gets a fresh local label (the socket is the same). Packets start at
// 1,200 bytes and grow by path MTU discovery to what the path carries, at most the relay's
// datagram size (a probe that is lost only costs the probe). Packets reach their
// connection by destination connection id, so two connections between the same endpoints
// are normal.
#include "p2p/endpoint.hpp"

#include "direct_paths.hpp"
#include "udp_io.hpp"
#include "p2p/address_probe.hpp"
#include "p2p/path_message.hpp"
#include "p2p/relay_protocol.hpp"

#include <core/bounded_queue.hpp>
#include <core/log.hpp>
#include <core/oneshot.hpp>
#include <core/runtime.hpp>
#include <core/runtime_dedicated.hpp>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace p2p {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view k_log = "p2p";
constexpr std::size_t k_cid_len = 16;
constexpr std::size_t k_max_packet = relay_protocol::k_max_datagram;
constexpr std::size_t k_packets_per_turn = 256;
constexpr int k_udp_buffer = 4 * 1024 * 1024;
// Datagrams sent in one call at most; with GSO a run of them is one message.
constexpr std::size_t k_udp_batch = 128;
constexpr const char* k_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-RAWPK";

ngtcp2_tstamp ts_of(Clock::time_point t) {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

ngtcp2_tstamp now_ts() { return ts_of(Clock::now()); }

ngtcp2_duration ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

std::string id_text(const gw_protocol::EndpointKey& key) { return gw_protocol::endpoint_key_text(key); }

using detail::UdpEndpoint;

// The labels of paths (see the top of the file): 100::/64 is the discard-only prefix.
sockaddr_in6 label(std::uint16_t host, std::uint16_t port) {
    sockaddr_in6 out{};
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
    out.sin6_addr.s6_addr[0] = 0x01;
    out.sin6_addr.s6_addr[14] = static_cast<std::uint8_t>(host >> 8);
    out.sin6_addr.s6_addr[15] = static_cast<std::uint8_t>(host & 0xff);
    return out;
}
const sockaddr_in6 k_relay_remote = label(0xffff, 1);
const sockaddr_in6 k_first_local = label(1, 1);

bool same(const sockaddr_in6& a, const sockaddr_in6& b) {
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// A peer's UDP address as ngtcp2 sees it (IPv4 as IPv4-mapped IPv6, one form for both).
sockaddr_in6 to_sockaddr(const UdpEndpoint& ep) {
    sockaddr_in6 out{};
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(ep.port());
    asio::ip::address_v6 v6 = ep.address().is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4())
                                                   : ep.address().to_v6();
    const auto b = v6.to_bytes();
    std::memcpy(out.sin6_addr.s6_addr, b.data(), 16);
    return out;
}

std::optional<UdpEndpoint> from_sockaddr(const ngtcp2_addr& addr) {
    if (addr.addrlen != sizeof(sockaddr_in6) || !addr.addr) return std::nullopt;
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr.addr, sizeof in6);
    if (same(in6, k_relay_remote)) return std::nullopt;
    asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), in6.sin6_addr.s6_addr, 16);
    return address_probe::canonical(UdpEndpoint(asio::ip::address_v6(b), ntohs(in6.sin6_port)));
}

std::string path_text(const std::optional<UdpEndpoint>& direct) {
    if (!direct) return "relay";
    const auto& a = direct->address();
    if (a.is_v6()) return fmt::format("direct [{}]:{}", a.to_string(), direct->port());
    return fmt::format("direct {}:{}", a.to_string(), direct->port());
}

ngtcp2_path make_path(const sockaddr_in6& local, const sockaddr_in6& remote) {
    ngtcp2_path p{};
    p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local));
    p.local.addrlen = sizeof local;
    p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&remote));
    p.remote.addrlen = sizeof remote;
    return p;
}

// A connection id as the routing table's key. Lookups use the view, without an
// allocation per packet (a 16-byte id is one byte too long for the string's own buffer).
std::string_view cid_view(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }
std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(cid_view(data, len)); }

struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

void random_bytes(std::uint8_t* dest, std::size_t len) { randombytes_buf(dest, len); }

CloseReason local_reason(std::uint64_t code, std::string_view reason) {
    std::string text = reason.empty() ? fmt::format("closed here with code {}", code)
                                      : fmt::format("closed here with code {}: {}", code, reason);
    return {CloseReason::Kind::local, code, std::string(reason), std::move(text)};
}

CloseReason remote_reason(std::uint64_t code, std::string_view reason) {
    std::string text = reason.empty() ? fmt::format("closed by the peer with code {}", code)
                                      : fmt::format("closed by the peer with code {}: {}", code, reason);
    return {CloseReason::Kind::remote, code, std::string(reason), std::move(text)};
}

CloseReason idle_reason(std::chrono::milliseconds idle) {
    return {CloseReason::Kind::idle_timeout, 0, {}, fmt::format("timed out after {} without an answer", seconds_text(idle))};
}

CloseReason transport_reason(std::string detail) {
    std::string text = "connection failed: " + detail;
    return {CloseReason::Kind::transport, 0, std::move(detail), std::move(text)};
}

// The endpoint's TLS identity: its Ed25519 key as a raw public key.
struct Credentials {
    gnutls_certificate_credentials_t cred = nullptr;
    ~Credentials() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

std::expected<std::shared_ptr<Credentials>, std::string> make_credentials(const SecretKey& key) {
    auto out = std::make_shared<Credentials>();
    if (int rv = gnutls_certificate_allocate_credentials(&out->cred); rv != 0) return std::unexpected(gnutls_strerror(rv));
    const auto& pub = key.public_key();
    gnutls_datum_t x{const_cast<unsigned char*>(pub.data()), static_cast<unsigned>(pub.size())};
    gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), static_cast<unsigned>(key.seed().size())};

    gnutls_privkey_t priv = nullptr;
    gnutls_privkey_init(&priv);
    if (int rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv != 0) {
        gnutls_privkey_deinit(priv);
        return std::unexpected(std::string("importing the endpoint key: ") + gnutls_strerror(rv));
    }
    gnutls_pubkey_t pubkey = nullptr;
    gnutls_pubkey_init(&pubkey);
    if (int rv = gnutls_pubkey_import_ecc_raw(pubkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr); rv != 0) {
        gnutls_pubkey_deinit(pubkey);
        gnutls_privkey_deinit(priv);
        return std::unexpected(std::string("importing the endpoint id: ") + gnutls_strerror(rv));
    }
    // gnutls copies the certificate list itself and takes over what its entries hold (the
    // public key) and the private key; the list can live on the stack.
    gnutls_pcert_st pcert{};
    if (int rv = gnutls_pcert_import_rawpk(&pcert, pubkey, 0); rv != 0) {
        gnutls_pubkey_deinit(pubkey);
        gnutls_privkey_deinit(priv);
        return std::unexpected(std::string("making the raw public key: ") + gnutls_strerror(rv));
    }
    if (int rv = gnutls_certificate_set_key(out->cred, nullptr, 0, &pcert, 1, priv); rv != 0) {
        gnutls_pcert_deinit(&pcert);
        gnutls_privkey_deinit(priv);
        return std::unexpected(std::string("setting the endpoint key: ") + gnutls_strerror(rv));
    }
    return out;
}

// The Ed25519 key a peer presented, when it presented one.
std::optional<gw_protocol::EndpointKey> peer_key(gnutls_session_t session) {
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    if (!peers || count == 0) return std::nullopt;
    gnutls_pubkey_t pub = nullptr;
    gnutls_pubkey_init(&pub);
    std::optional<gw_protocol::EndpointKey> out;
    if (gnutls_pubkey_import(pub, &peers[0], GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{};
        if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) == 0) {
            if (x.size == 32) {
                gw_protocol::EndpointKey key{};
                std::memcpy(key.data(), x.data, 32);
                out = key;
            }
            gnutls_free(x.data);
        }
    }
    gnutls_pubkey_deinit(pub);
    return out;
}

// A TLS alert from the peer, as the user reads it.
std::string alert_text(std::uint8_t alert, const std::vector<std::string>& offered) {
    switch (alert) {
    case 120: {
        std::string list;
        for (const auto& a : offered) list += (list.empty() ? "" : ", ") + a;
        return fmt::format("the peer speaks none of the protocols offered ({})", list);
    }
    case 42: case 43: case 44: case 45: case 46: case 48: case 49: case 116:
        return "the peer refused this device's identity";
    default:
        return fmt::format("TLS alert {} from the peer", alert);
    }
}

struct EndpointCore;
class QuicConnection;

// One connection's driver state, owned by the endpoint's strand.
struct ConnCore : std::enable_shared_from_this<ConnCore> {
    struct StreamEntry {
        std::shared_ptr<detail::StreamCore> core;
        bool local = true;
        bool queued = false;
        bool blocked = false;
        // Whether the peer has shown that it knows the stream (it opened it, sent on it,
        // or acknowledged some of it). See `stream_changed` for why a reset waits for it.
        bool peer_knows = false;
        std::optional<std::uint64_t> held_reset;  // a reset waiting for `peer_knows`
    };
    // A stream the peer opened, waiting for `accept_bi`. `closed`: the library has ended it
    // with every byte through the end in place; its credit goes back once it is taken.
    struct Incoming {
        std::int64_t sid = 0;
        std::shared_ptr<detail::StreamCore> core;
        bool closed = false;
    };

    ConnCore(std::shared_ptr<EndpointCore> endpoint, bool server, PeerAddress peer);
    ~ConnCore();

    std::shared_ptr<EndpointCore> ep;
    asio::steady_timer timer;
    bool server;
    PeerAddress peer;
    gw_protocol::EndpointKey remote_id{};
    std::vector<std::string> offered;  // the client's protocols, in order
    std::string alpn;

    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_in6 local_addr{};
    sockaddr_in6 remote_addr{};
    ngtcp2_path path{};
    // The dialling side's local label for each remote it migrated to (newest last).
    std::vector<std::pair<sockaddr_in6, sockaddr_in6>> labels;
    std::uint16_t next_label = 2;
    bool confirmed = false;
    bool peer_added = false;
    bool retry_pending = false;
    std::optional<UdpEndpoint> current_direct;

    std::vector<std::string> cids;  // routes of this connection
    std::unordered_map<std::int64_t, StreamEntry> streams;
    std::deque<std::int64_t> sendable;
    std::vector<std::int64_t> blocked;
    std::vector<std::int64_t> peer_knows_now;  // streams whose held reset may go now
    bool refusal_logged = false;
    // What this connection last confirmed as its peer's relay route.
    Datagrams::RouteNote route_note;
    bool flush_posted = false;
    bool touched = false;  // read packets in the current burst
    std::vector<std::shared_ptr<detail::StreamCore>> rx_woken;
    std::vector<std::shared_ptr<detail::StreamCore>> tx_woken;
    bool done = false;
    std::optional<std::string> verify_failure;
    Clock::time_point armed{};
    bool timer_waiting = false;
    // The latest time given to the library; what it is given never goes back.
    ngtcp2_tstamp last_ts = 0;
    ngtcp2_tstamp stamp(ngtcp2_tstamp t) { return last_ts = std::max(last_ts, t); }
    ngtcp2_tstamp stamp_now() { return stamp(now_ts()); }
    std::optional<std::string> last_send_error;

    // Shared with other threads.
    mutable std::mutex state_mutex;
    std::optional<CloseReason> reason;
    // Streams the peer opens are queued only where something takes them: on a connection
    // this endpoint accepted, and on one it dialled once `accept_bi` has been called.
    // Elsewhere they are refused at once. Each queued stream holds the peer's stream
    // credit until it is taken, so the queue never holds more than `max_streams`.
    bool accepting = false;
    std::deque<Incoming> incoming;
    bool incoming_closed = false;
    core::Notify incoming_notify;
    core::Notify streams_notify;  // stream credit or the end
    std::optional<core::OneshotSender<std::optional<Error>>> connected;
    std::weak_ptr<QuicConnection> handle;
    std::string path_now = "relay";

    std::expected<void, std::string> init_client(const std::vector<std::string>& alpns);
    std::expected<void, std::string> init_server(const ngtcp2_pkt_hd& hd);
    std::expected<void, std::string> init_tls();
    void common_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
    void set_path();
    void add_route(const std::uint8_t* data, std::size_t len);

    // `received`: when the packet reached us (the socket's stamp, or when the relay link read
    // it), so that the time it then waited here counts as the ACK's delay and not as the
    // path's round trip. True when the library took the packet (it decrypted and belongs
    // to this connection).
    bool on_packet(std::span<const std::uint8_t> packet, const std::optional<UdpEndpoint>& from,
                   ngtcp2_tstamp received);
    // A relayed packet from the peer was taken: its relay becomes the peer's route once the
    // handshake has proven the peer's key (a dialled connection: only a relay its target
    // names).
    void relayed_packet_taken(const std::shared_ptr<const url::Url>& relay);
    void migrate(const std::optional<UdpEndpoint>& direct);
    void retry_migration();
    void refresh_path();
    void after_reads();
    void flush();
    void schedule_flush();
    std::size_t direct_burst() const;
    void arm_timer();
    void on_timer();
    void send_packet(const ngtcp2_path& on, std::span<const std::uint8_t> packet);
    void stream_changed(std::int64_t sid);
    void queue_stream(std::int64_t sid, StreamEntry& entry);
    std::shared_ptr<detail::StreamCore> new_stream(std::int64_t sid, bool local);
    void refuse_stream(const std::shared_ptr<detail::StreamCore>& core);
    void peer_knows_stream(std::int64_t sid, StreamEntry& entry);
    void send_held_resets();
    void close_with(const ngtcp2_connection_close_error& ccerr);
    void fail_liberr(int rv, std::string detail);
    void terminate(CloseReason why);
    void post_close(std::uint64_t code, std::string reason);
    void handshake_completed();
    void handshake_confirmed();

    // Sets the close reason once; true when this call set it.
    bool set_reason(const CloseReason& why) {
        std::lock_guard lock(state_mutex);
        if (reason) return false;
        reason = why;
        return true;
    }
    std::optional<CloseReason> get_reason() const {
        std::lock_guard lock(state_mutex);
        return reason;
    }
};

// What users hold: dropping the last handle (and every stream half) closes the connection.
class QuicConnection final : public Connection, public std::enable_shared_from_this<QuicConnection> {
public:
    explicit QuicConnection(std::shared_ptr<ConnCore> core) : m_core(std::move(core)) {}
    ~QuicConnection() override { m_core->post_close(0, ""); }

    const gw_protocol::EndpointKey& remote_id() const override { return m_core->remote_id; }
    const std::string& alpn() const override { return m_core->alpn; }
    std::optional<CloseReason> close_reason() const override { return m_core->get_reason(); }
    std::string path() const override {
        std::lock_guard lock(m_core->state_mutex);
        return m_core->path_now;
    }
    void close(std::uint64_t code, std::string_view reason) override {
        m_core->set_reason(local_reason(code, reason));
        m_core->post_close(code, std::string(reason));
    }
    asio::awaitable<std::expected<BiStream, Error>> open_bi() override;
    asio::awaitable<std::expected<BiStream, Error>> accept_bi() override;

private:
    std::shared_ptr<ConnCore> m_core;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
    EndpointCore(const SecretKey& k, std::shared_ptr<Datagrams> d, EndpointOptions o,
                 std::pair<core::QueueSender<ConnectionHandle>, core::QueueReceiver<ConnectionHandle>> queue,
                 std::shared_ptr<asio::io_context> own)
        : context(own ? std::move(own) : o.relay.executor ? nullptr : core::runtime::dedicated_context()),
          key(k),
          datagrams(std::move(d)),
          options(std::move(o)),
          strand(asio::make_strand(context ? asio::any_io_executor(context->get_executor()) : options.relay.executor)),
          incoming_tx(std::move(queue.first)),
          incoming_rx(std::move(queue.second)) {}

    // The endpoint's own thread (unless the caller gave an executor): the socket's
    // readiness, the connections' timers and the strand's work never wait for a worker to
    // take them over, and neither do the relay links of a layer bound with the endpoint.
    // First, so that it outlives everything here that is bound to it.
    std::shared_ptr<asio::io_context> context;
    SecretKey key;
    std::shared_ptr<Datagrams> datagrams;
    EndpointOptions options;
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<Credentials> creds;
    core::QueueSender<ConnectionHandle> incoming_tx;
    core::QueueReceiver<ConnectionHandle> incoming_rx;

    // Strand only.
    std::unordered_map<std::string, std::weak_ptr<ConnCore>, CidHash, std::equal_to<>> routes;
    std::unordered_set<std::shared_ptr<ConnCore>> conns;
    std::vector<std::shared_ptr<ConnCore>> touched;  // connections that read in this burst
    bool shut = false;

    // Direct paths: the UDP socket (none over a caller's datagram layer) and what finds them.
    std::optional<asio::ip::udp::socket> udp;
    bool udp_v6 = false;
    // Datagrams leave from this strand, a batch at the end of each connection's flush
    // (and of a turn that sent outside one): a hand-off to another thread per batch cost
    // more in wake-ups than the send itself.
    std::unique_ptr<detail::UdpBatch> udp_batch;
    bool udp_gso = false;
    bool udp_flush_posted = false;
    int flushing = 0;  // connections' flushes running; their datagrams go when the last ends
    std::uint64_t udp_packets = 0;  // QUIC packets for direct paths (tests' losses count them)
    std::shared_ptr<detail::DirectPaths> direct;
    std::vector<url::Url> relay_urls;

    void dispatch(Datagram& datagram);
    void dispatch_udp(const UdpEndpoint& from, std::span<const std::uint8_t> bytes, ngtcp2_tstamp received);
    void send_udp(const UdpEndpoint& to, std::span<const std::uint8_t> bytes);
    // Where a connection writes its next packet: the free end of the UDP batch, so that a
    // packet for a direct path is not copied again on its way out (empty without a
    // socket). Stays the same until something is sent.
    std::span<std::uint8_t> udp_room();
    void flush_udp();
    bool dropping() const { return options.direct.test_drop && options.direct.test_drop->load(); }
    void path_changed(const gw_protocol::EndpointKey& peer, const std::optional<UdpEndpoint>& to);
    // How to reach a peer this endpoint has a connection with: that connection's address
    // (the relays its target names, or the relay its first packet came by).
    PeerAddress peer_address(const gw_protocol::EndpointKey& peer) const;
    void gather();
    void shutdown();
};

// --- ngtcp2 callbacks: cheap, on the strand, inside the library's calls ---

ConnCore* from(void* user_data) { return static_cast<ConnCore*>(user_data); }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    from(user_data)->add_route(cid->data, cid->datalen);
    return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = from(user_data);
    auto key = cid_key(cid->data, cid->datalen);
    c->ep->routes.erase(key);
    std::erase(c->cids, key);
    return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
    from(user_data)->handshake_completed();
    return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) {
    from(user_data)->handshake_confirmed();
    return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
    auto* c = from(user_data);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    c->peer_knows_stream(sid, it->second);
    auto& core = *it->second.core;
    bool credit = false;
    {
        std::lock_guard lock(core.mutex);
        core.push_received({data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        credit = core.credit > 0 && core.rx_stopped;
    }
    if (c->rx_woken.empty() || c->rx_woken.back() != it->second.core) c->rx_woken.push_back(it->second.core);
    if (credit) c->queue_stream(sid, it->second);
    return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len,
                                void* user_data, void*) {
    auto* c = from(user_data);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    c->peer_knows_stream(sid, it->second);
    auto& core = *it->second.core;
    {
        std::lock_guard lock(core.mutex);
        core.acknowledge(offset + len);
    }
    if (c->tx_woken.empty() || c->tx_woken.back() != it->second.core) c->tx_woken.push_back(it->second.core);
    return 0;
}

int cb_stream_open(ngtcp2_conn* conn, std::int64_t sid, void* user_data) {
    if (!ngtcp2_is_bidi_stream(sid) || ngtcp2_conn_is_local_stream(conn, sid)) return 0;
    auto* c = from(user_data);
    auto core = c->new_stream(sid, false);
    bool taken = false;
    {
        std::lock_guard lock(c->state_mutex);
        if (c->accepting) {
            c->incoming.push_back({sid, core});
            taken = true;
        }
    }
    if (taken) {
        c->incoming_notify.notify_one();
    } else {
        c->refuse_stream(core);
    }
    return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t sid, std::uint64_t, void* user_data, void*) {
    auto* c = from(user_data);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    auto core = it->second.core;
    const bool local = it->second.local;
    c->streams.erase(it);
    bool readable = false;
    {
        std::lock_guard lock(core->mutex);
        core->fail("the stream is closed", true, true);
        readable = core->rx_fin && !core->rx_error;
    }
    core->rx_notify.notify_waiters();
    core->rx_notify.notify_one();
    core->tx_notify.notify_waiters();
    core->tx_notify.notify_one();
    // A stream nobody has taken yet: with nothing left to read it goes (a reset one, a
    // flood of them); with its bytes through the end in place it stays for `accept_bi`
    // and keeps its credit until then.
    bool held = false;
    if (!local) {
        std::lock_guard lock(c->state_mutex);
        auto queued = std::find_if(c->incoming.begin(), c->incoming.end(), [sid](const auto& in) { return in.sid == sid; });
        if (queued != c->incoming.end()) {
            if (readable) {
                queued->closed = true;
                held = true;
            } else {
                c->incoming.erase(queued);
            }
        }
    }
    // The peer may open another in its place.
    if (!local && !held) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* user_data, void*) {
    auto* c = from(user_data);
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return 0;
    c->peer_knows_stream(sid, it->second);
    auto& core = *it->second.core;
    {
        std::lock_guard lock(core.mutex);
        if (!core.rx_error) core.rx_error = fmt::format("the peer reset the stream with code {}", code);
        core.rx_fin = false;
    }
    core.rx_notify.notify_one();
    return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    from(user_data)->streams_notify.notify_waiters();
    return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* user_data, void*) {
    auto* c = from(user_data);
    auto it = c->streams.find(sid);
    if (it != c->streams.end() && it->second.blocked) {
        it->second.blocked = false;
        c->queue_stream(sid, it->second);
    }
    return 0;
}

int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                       void* user_data) {
    auto* c = from(user_data);
    const char* outcome = res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS   ? "validated"
                          : res == NGTCP2_PATH_VALIDATION_RESULT_FAILURE ? "failed"
                                                                         : "aborted";
    const auto remote = from_sockaddr(path->remote);
    core::log::debug(k_log, "path validation", {{"peer", id_text(c->peer.key)}, {"path", path_text(remote)},
                                                {"result", outcome}});
    if (res == NGTCP2_PATH_VALIDATION_RESULT_FAILURE && remote && !c->server) c->retry_migration();
    return 0;
}

ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

int cb_verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<ConnCore*>(ref->user_data);
    auto key = peer_key(session);
    if (!key) {
        c->verify_failure = "the peer presented no Ed25519 key";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Constant time: the pinned id is not secret, but nothing is lost by it.
    if (sodium_memcmp(key->data(), c->peer.key.data(), key->size()) != 0) {
        c->verify_failure = c->server ? fmt::format("the client's key {} is not its sender's", id_text(*key))
                                      : fmt::format("the peer is not {}: it presented {}", id_text(c->peer.key), id_text(*key));
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    c->remote_id = *key;
    return 0;
}

ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_get_new_cid;
    cb.remove_connection_id = cb_remove_cid;
    cb.handshake_completed = cb_handshake_completed;
    cb.handshake_confirmed = cb_handshake_confirmed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked_stream_data_offset;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
    cb.extend_max_stream_data = cb_extend_max_stream_data;
    cb.path_validation = cb_path_validation;
    return cb;
}

// --- ConnCore ---

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server, PeerAddress to)
    : ep(std::move(endpoint)), timer(ep->strand), server(is_server), peer(std::move(to)) {
    ref.get_conn = cb_get_conn;
    ref.user_data = this;
}

ConnCore::~ConnCore() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

void ConnCore::set_path() {
    local_addr = k_first_local;
    remote_addr = k_relay_remote;
    path = make_path(local_addr, remote_addr);
    labels.emplace_back(k_relay_remote, k_first_local);
}

void ConnCore::add_route(const std::uint8_t* data, std::size_t len) {
    auto key = cid_key(data, len);
    ep->routes[key] = weak_from_this();
    cids.push_back(std::move(key));
}

void ConnCore::common_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
    const auto& o = ep->options;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.initial_rtt = ns(o.timing.initial_rtt);
    settings.max_tx_udp_payload_size = k_max_packet;
    // Without discovery every packet stays at 1,200 bytes: a fifth more packets, and each
    // costs the same to seal, send, receive and acknowledge whatever it carries.
    settings.no_pmtud = 0;
    settings.max_stream_window = o.stream_window * 4;
    settings.max_window = o.connection_window * 2;
    settings.handshake_timeout = ns(o.timing.idle_timeout);
    // The first BBR. Not CUBIC: this library's CUBIC stops growing its window at 2.89 times
    // the best delivery rate times the smallest RTT sample. Where that sample is far below
    // the usual round trip (on one machine: 30-80 us against 0.3-1.5 ms once a thread has
    // to be woken), the window stays near 50 KB and the connection runs at window / RTT.
    // BBR's window follows the measured bandwidth, and random loss does not shrink it.
    //
    // Not BBR v2 either, which takes more than 2% loss in a round as congestion: on a 40 ms
    // link with 5% random loss (the namespace lab) its window either stayed near 1.3 MB all
    // along or, in two runs of five, was cut round after round from 500 KB to a few
    // packets (5-14 KB), and the echo took 3-4 times as long as TCP with the kernel's BBR
    // beside it; the first BBR took 1.0-1.1 times TCP's time in each of five runs, at 1%
    // too (1.02 against v2's 1.2-1.3). What that costs: through the relay, whose TCP hop
    // turns loss into delay, its window (two bandwidth-delay products at the smallest RTT)
    // holds it at 0.95 MiB/s at 5% against v2's 1.7 (2.3 at 1%, like v2), and on loopback
    // direct echoes ran at 79-80 MiB/s against v2's 101-115 (tests/README.md, "Today's
    // figures"). The library fixes the controller per connection, and a connection may
    // live on either path.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR;

    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = o.stream_window;
    params.initial_max_stream_data_bidi_remote = o.stream_window;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = o.connection_window;
    params.initial_max_streams_bidi = o.max_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = ns(o.timing.idle_timeout);
    params.max_udp_payload_size = k_max_packet;
    params.active_connection_id_limit = 8;
}

std::expected<void, std::string> ConnCore::init_tls() {
    const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;
    if (int rv = gnutls_init(&tls, flags); rv != 0) return std::unexpected(std::string("TLS: ") + gnutls_strerror(rv));
    if (int rv = gnutls_priority_set_direct(tls, k_priority, nullptr); rv != 0) {
        return std::unexpected(std::string("TLS priority: ") + gnutls_strerror(rv));
    }
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (rv != 0) return std::unexpected(std::string("TLS for QUIC could not be set up"));
    gnutls_session_set_ptr(tls, &ref);
    if (int r = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->creds->cred); r != 0) {
        return std::unexpected(std::string("TLS credentials: ") + gnutls_strerror(r));
    }
    gnutls_session_set_verify_function(tls, cb_verify);
    std::vector<gnutls_datum_t> protos;
    const auto& list = server ? ep->options.incoming_alpns : offered;
    for (const auto& a : list) {
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    if (server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    if (int r = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()),
                                          server ? GNUTLS_ALPN_MANDATORY : 0);
        r != 0) {
        return std::unexpected(std::string("TLS protocols: ") + gnutls_strerror(r));
    }
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return {};
}

std::expected<void, std::string> ConnCore::init_client(const std::vector<std::string>& alpns) {
    offered = alpns;
    set_path();
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = k_cid_len;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    common_settings(settings, params);
    auto cb = callbacks(false);
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                        this);
        rv != 0) {
        return std::unexpected(std::string("QUIC: ") + ngtcp2_strerror(rv));
    }
    ngtcp2_conn_set_keep_alive_timeout(conn, ns(ep->options.timing.keep_alive));
    add_route(scid.data, scid.datalen);
    return init_tls();
}

std::expected<void, std::string> ConnCore::init_server(const ngtcp2_pkt_hd& hd) {
    set_path();
    ngtcp2_cid scid{};
    scid.datalen = k_cid_len;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    common_settings(settings, params);
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto cb = callbacks(true);
    if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
        rv != 0) {
        return std::unexpected(std::string("QUIC: ") + ngtcp2_strerror(rv));
    }
    ngtcp2_conn_set_keep_alive_timeout(conn, ns(ep->options.timing.keep_alive));
    add_route(scid.data, scid.datalen);
    add_route(hd.dcid.data, hd.dcid.datalen);
    return init_tls();
}

std::shared_ptr<detail::StreamCore> ConnCore::new_stream(std::int64_t sid, bool local) {
    auto core = std::make_shared<detail::StreamCore>(ep->options.stream_send_buffer);
    std::weak_ptr<ConnCore> weak = weak_from_this();
    // Posts only while the endpoint exists: its strand, and the thread that runs it, end
    // with it.
    std::weak_ptr<EndpointCore> weak_ep = ep;
    // One wake-up on its way at a time: a reader or writer that goes faster than the strand
    // adds nothing more to its queue. The strand takes the flag down before it looks at
    // the stream, so a change after that posts again.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    core->wake = [weak, weak_ep, sid, posted] {
        if (posted->exchange(true, std::memory_order_acq_rel)) return;
        auto endpoint = weak_ep.lock();
        if (!endpoint) {
            posted->store(false, std::memory_order_release);
            return;
        }
        asio::post(endpoint->strand, [weak, sid, posted] {
            (void)posted->exchange(false, std::memory_order_acq_rel);
            if (auto self = weak.lock()) self->stream_changed(sid);
        });
    };
    StreamEntry entry;
    entry.core = core;
    entry.local = local;
    entry.peer_knows = !local;
    streams[sid] = std::move(entry);
    return core;
}

// A stream the peer opened where nothing takes it: stopped and reset at once, as if it
// had been accepted and both halves dropped; the library frees it once both sides have
// ended it, and the peer's credit comes back then.
void ConnCore::refuse_stream(const std::shared_ptr<detail::StreamCore>& core) {
    {
        std::lock_guard lock(core->mutex);
        core->send_open = false;
        core->recv_open = false;
        core->rx_stopped = true;
        core->stop_code = 0;
        core->reset_code = 0;
    }
    if (!refusal_logged) {
        refusal_logged = true;
        core::log::debug(k_log, "streams the peer opens are refused: nothing accepts them on this connection",
                         {{"peer", id_text(peer.key)}});
    }
    core->wake_transport();
}

void ConnCore::peer_knows_stream(std::int64_t sid, StreamEntry& entry) {
    if (entry.peer_knows) return;
    entry.peer_knows = true;
    // Inside the library's call: the reset goes once it has returned.
    if (entry.held_reset) peer_knows_now.push_back(sid);
}

void ConnCore::send_held_resets() {
    for (auto sid : std::exchange(peer_knows_now, {})) {
        auto it = streams.find(sid);
        if (it == streams.end() || !it->second.held_reset) continue;
        const auto code = *std::exchange(it->second.held_reset, std::nullopt);
        ngtcp2_conn_shutdown_stream_write(conn, sid, code);
    }
}

void ConnCore::queue_stream(std::int64_t sid, StreamEntry& entry) {
    if (entry.queued) return;
    entry.queued = true;
    sendable.push_back(sid);
    schedule_flush();
}

void ConnCore::stream_changed(std::int64_t sid) {
    if (done) return;
    auto it = streams.find(sid);
    if (it == streams.end()) return;
    auto& core = *it->second.core;
    std::uint64_t credit = 0;
    std::optional<std::uint64_t> stop;
    std::optional<std::uint64_t> reset;
    {
        std::lock_guard lock(core.mutex);
        credit = std::exchange(core.credit, 0);
        stop = std::exchange(core.stop_code, std::nullopt);
        if (core.reset_code && !core.reset_sent) {
            core.reset_sent = true;
            reset = core.reset_code;
        }
    }
    if (credit) {
        ngtcp2_conn_extend_max_stream_offset(conn, sid, credit);
        ngtcp2_conn_extend_max_offset(conn, credit);
    }
    if (stop) ngtcp2_conn_shutdown_stream_read(conn, sid, *stop);
    if (reset) {
        it = streams.find(sid);
        if (it != streams.end() && !it->second.peer_knows) {
            // A reset that reaches the peer before anything else of a stream ends the whole
            // stream there: the library on the other side never opens it and never sends on
            // its other half, so this side's half would wait for the connection's end (and
            // the stream stay here until then). Asked to stop first, the peer opens the
            // stream and answers with a reset of its own; this side's reset follows once
            // the peer has shown that it knows the stream, whatever order packets take.
            ngtcp2_conn_shutdown_stream_read(conn, sid, *reset);
            it->second.held_reset = reset;
        } else {
            ngtcp2_conn_shutdown_stream_write(conn, sid, *reset);
        }
    }
    // The calls above may have closed the stream.
    it = streams.find(sid);
    if (it == streams.end()) {
        schedule_flush();
        return;
    }
    auto& entry = it->second;
    if (!entry.blocked && !entry.queued) {
        entry.queued = true;
        sendable.push_back(sid);
    }
    // At once: this is the strand's turn for the stream already, and a flush posted for
    // later would be one more hand-off per write or read.
    flush();
}

void ConnCore::schedule_flush() {
    if (flush_posted || done) return;
    flush_posted = true;
    asio::post(ep->strand, [self = shared_from_this()] {
        self->flush_posted = false;
        self->flush();
    });
}

void ConnCore::send_packet(const ngtcp2_path& on, std::span<const std::uint8_t> packet) {
    if (auto to = from_sockaddr(on.remote)) {
        if (const unsigned n = ep->options.direct.test_lose_one_in; n != 0 && ++ep->udp_packets % n == 0) return;
        ep->send_udp(*to, packet);
        return;
    }
    // Until the handshake has proven the peer, the peer's proven route (another
    // connection's) is not this connection's: a dial goes to the relays its target names,
    // an incoming connection answers the way its first packet came.
    auto sent = ngtcp2_conn_get_handshake_completed(conn) ? ep->datagrams->send(peer, packet)
                                                          : ep->datagrams->send_by_address(peer, packet);
    if (!sent) last_send_error = sent.error().text();
}

void ConnCore::refresh_path() {
    if (!conn) return;
    const auto* now = ngtcp2_conn_get_path(conn);
    auto direct = from_sockaddr(now->remote);
    if (direct == current_direct) return;
    const auto was = path_text(current_direct);
    current_direct = direct;
    auto text = path_text(direct);
    {
        std::lock_guard lock(state_mutex);
        path_now = text;
    }
    core::log::info(k_log, "connection path changed", {{"peer", id_text(peer.key)}, {"path", text}, {"was", was}});
}

// QUIC could not validate a direct path our probes found: try again after as long as the
// probes take to give a path up, with whatever path they hold then.
void ConnCore::retry_migration() {
    if (retry_pending) return;
    retry_pending = true;
    const auto& t = ep->options.direct.timing;
    auto timer = std::make_shared<asio::steady_timer>(ep->strand, t.check_interval * t.max_missed);
    timer->async_wait([timer, weak = weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->retry_pending = false;
        if (self->done || !self->ep->direct) return;
        self->migrate(self->ep->direct->direct(self->remote_id));
    });
}

void ConnCore::migrate(const std::optional<UdpEndpoint>& direct) {
    if (done || server || !confirmed) return;
    const auto* now = ngtcp2_conn_get_path(conn);
    if (from_sockaddr(now->remote) == direct) return;
    const sockaddr_in6 remote = direct ? to_sockaddr(*direct) : k_relay_remote;
    const sockaddr_in6 local = label(1, next_label);
    next_label = next_label == 0xffff ? 2 : static_cast<std::uint16_t>(next_label + 1);
    std::erase_if(labels, [&](const auto& l) { return same(l.first, remote); });
    labels.emplace_back(remote, local);
    if (labels.size() > 8) labels.erase(labels.begin());
    const auto p = make_path(local, remote);
    // To a direct path only once QUIC has validated it; back to the relay at once (the
    // direct path has stopped answering, the relay is known to work).
    const int rv = direct ? ngtcp2_conn_initiate_migration(conn, &p, stamp_now())
                          : ngtcp2_conn_initiate_immediate_migration(conn, &p, stamp_now());
    if (rv != 0) {
        core::log::debug(k_log, "migration not started",
                         {{"peer", id_text(peer.key)}, {"path", path_text(direct)}, {"err", ngtcp2_strerror(rv)}});
        return;
    }
    flush();
}

void ConnCore::flush() {
    if (done || !conn) return;
    // The datagrams this flush writes leave together when it ends (the outermost, when a
    // flush runs inside another's callbacks).
    struct Sending {
        std::shared_ptr<EndpointCore> ep;  // a copy: the flush may end this connection
        explicit Sending(std::shared_ptr<EndpointCore> e) : ep(std::move(e)) { ++ep->flushing; }
        ~Sending() {
            if (--ep->flushing == 0) ep->flush_udp();
        }
    } sending(ep);
    std::array<std::uint8_t, k_max_packet> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_tstamp ts = stamp_now();
    bool filling = false;
    std::size_t packets = 0;
    bool full_burst = false;
    // Paced: a burst of at most the send quantum, then the next turn of the strand (or
    // ngtcp2's pacing timer) brings the next one, so a relay's bounded queues see a steady
    // flow instead of whole windows at once.
    std::size_t quantum = std::max<std::size_t>(
        1, std::min(k_packets_per_turn, ngtcp2_conn_get_send_quantum(conn) / ngtcp2_conn_get_max_tx_udp_payload_size(conn)));
    if (current_direct && ep->udp_gso) quantum = std::max(quantum, direct_burst());
    for (;;) {
        std::int64_t sid = -1;
        StreamEntry* entry = nullptr;
        std::array<std::span<const std::uint8_t>, 8> spans;
        std::array<ngtcp2_vec, 8> vec{};
        std::size_t nvec = 0;
        bool fin = false;
        std::uint64_t offered_bytes = 0;
        while (!sendable.empty()) {
            sid = sendable.front();
            auto it = streams.find(sid);
            if (it != streams.end() && !it->second.blocked) {
                auto& core = *it->second.core;
                std::lock_guard lock(core.mutex);
                if (!core.reset_code) {
                    nvec = core.pending_spans(spans.data(), spans.size());
                    for (std::size_t i = 0; i < nvec; ++i) offered_bytes += spans[i].size();
                    fin = core.fin_requested && !core.fin_sent && !core.tx_filling &&
                          core.tx_sent + offered_bytes == core.tx_written;
                    if (nvec > 0 || fin) {
                        entry = &it->second;
                        break;
                    }
                }
            }
            if (it != streams.end()) it->second.queued = false;
            sendable.pop_front();
            sid = -1;
        }
        for (std::size_t i = 0; i < nvec; ++i) {
            vec[i].base = const_cast<std::uint8_t*>(spans[i].data());
            vec[i].len = spans[i].size();
        }
        std::uint32_t flags = entry ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize accepted = -1;
        // Each packet is stamped as it is started: the batch leaves right after the burst,
        // and a stamp from the burst's start would add the burst's own time to every RTT.
        // A packet being filled further (after NGTCP2_ERR_WRITE_MORE) keeps its stamp.
        if (!filling) ts = stamp_now();
        filling = false;
        // Into the UDP batch's free end where there is one: a packet for a direct path then
        // leaves from where it was sealed (a packet for the relay is copied into its frame
        // from there as from `buf`). Nothing is sent while a packet is being filled, so a
        // packet continued after NGTCP2_ERR_WRITE_MORE gets the same memory.
        std::span<std::uint8_t> out = ep->udp_room();
        if (out.size() < buf.size()) out = buf;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out.data(), buf.size(), &accepted, flags,
                                                         entry ? sid : -1, entry ? vec.data() : nullptr, nvec, ts);
        auto account = [&] {
            if (!entry || accepted < 0) return;
            auto& core = *entry->core;
            std::lock_guard lock(core.mutex);
            core.tx_sent += static_cast<std::uint64_t>(accepted);
            if (fin && core.tx_sent == core.tx_written) core.fin_sent = true;
        };
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && entry) {
                entry->blocked = true;
                entry->queued = false;
                blocked.push_back(sid);
                sendable.pop_front();
                continue;
            }
            if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && entry) {
                // The library answers the peer's STOP_SENDING with a reset of its own and
                // (in this version) does not tell: the writer learns it here.
                auto core = entry->core;
                {
                    std::lock_guard lock(core->mutex);
                    if (!core->reset_code && !core->tx_error) core->tx_error = "the peer stopped the stream";
                }
                core->tx_notify.notify_waiters();
                core->tx_notify.notify_one();
                entry->queued = false;
                sendable.pop_front();
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                account();
                filling = true;
                // The packet has room for another stream. This one either gave all it had,
                // or flow control took only part of it: then it waits for credit like a
                // blocked stream (no callback would put it back in line otherwise). With
                // all it offered taken and more behind it, it fills the packet further.
                if (entry) {
                    bool more = false;
                    {
                        std::lock_guard lock(entry->core->mutex);
                        more = entry->core->tx_sent < entry->core->tx_written ||
                               (entry->core->fin_requested && !entry->core->fin_sent);
                    }
                    if (!more) {
                        entry->queued = false;
                        sendable.pop_front();
                    } else if (accepted < 0 || static_cast<std::uint64_t>(accepted) < offered_bytes) {
                        entry->blocked = true;
                        entry->queued = false;
                        blocked.push_back(sid);
                        sendable.pop_front();
                    }
                }
                continue;
            }
            fail_liberr(static_cast<int>(n), ngtcp2_strerror(static_cast<int>(n)));
            return;
        }
        account();
        if (n == 0) break;
        send_packet(ps.path, {out.data(), static_cast<std::size_t>(n)});
        // Round robin: a stream with more to send goes behind the others.
        if (entry && sendable.size() > 1) {
            sendable.pop_front();
            sendable.push_back(sid);
        }
        if (++packets >= quantum) {
            full_burst = true;
            break;
        }
    }
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    // A burst cut at the quantum goes on in the strand's next turn, after what came in
    // meanwhile: the library lets a paced packet leave up to a millisecond early, so a
    // timer would mostly wake at once, and on a path without pacing none would come.
    if (full_burst) schedule_flush();
    refresh_path();
    arm_timer();
}

// On a direct path with GSO a burst leaves as one message: a burst of BBR's quantum (here
// often ten packets at hundreds of MB/s) costs a send call and a turn of the strand each,
// a sixth of the endpoint thread in the profile. Up to one message's worth then, but never
// more than a millisecond of the rate the path has delivered, so a slow path still gets
// its packets spread out as the pacing wants.
std::size_t ConnCore::direct_burst() const {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    const std::size_t packet = std::max<std::size_t>(1, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
    const std::uint64_t per_ms = stat.delivery_rate_sec / 1000 / packet;
    return static_cast<std::size_t>(std::min<std::uint64_t>(per_ms, detail::k_udp_max_message / packet));
}

void ConnCore::arm_timer() {
    // A flush already posted runs in the strand's next turn and arms the timer after it:
    // arming now for the pacing's next packet (due within the millisecond the library
    // allows early) would only move the timer there and back.
    if (done || flush_posted) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == UINT64_MAX) return;
    const Clock::time_point at{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiry))};
    // A wait that ends no later than needed stays: it wakes early, finds nothing due and
    // waits again. Moving it later on every flush would cancel it each time, and each
    // cancelled wait is a completion posted to a worker for nothing.
    if (timer_waiting && armed <= at) return;
    armed = at;
    timer_waiting = true;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            self->timer_waiting = false;
            self->on_timer();
        }
    });
}

void ConnCore::on_timer() {
    if (done) return;
    const int rv = ngtcp2_conn_handle_expiry(conn, stamp_now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        terminate(idle_reason(ep->options.timing.idle_timeout));
        return;
    }
    if (rv != 0) {
        fail_liberr(rv, ngtcp2_strerror(rv));
        return;
    }
    flush();
}

bool ConnCore::on_packet(std::span<const std::uint8_t> packet, const std::optional<UdpEndpoint>& from,
                         ngtcp2_tstamp received) {
    if (done) return false;
    ngtcp2_pkt_info pi{};
    // The path the packet came by: the accepting side has one local label; the dialling
    // side uses the label it migrated to that remote with.
    const sockaddr_in6 remote = from ? to_sockaddr(*from) : k_relay_remote;
    sockaddr_in6 local = k_first_local;
    if (!server) {
        const auto* current = ngtcp2_conn_get_path(conn);
        std::memcpy(&local, current->local.addr, std::min<std::size_t>(sizeof local, current->local.addrlen));
        for (const auto& [r, l] : labels) {
            if (same(r, remote)) local = l;
        }
    }
    const auto on = make_path(local, remote);
    const int rv = ngtcp2_conn_read_pkt(conn, &on, &pi, packet.data(), packet.size(), stamp(received));
    if (rv != 0) {
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn, &ccerr);
            std::string_view why(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
            if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
                terminate(remote_reason(ccerr.error_code, why));
            } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
                       (ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
                terminate(transport_reason(alert_text(static_cast<std::uint8_t>(ccerr.error_code & 0xff), offered)));
            } else if (ccerr.error_code == NGTCP2_NO_ERROR) {
                terminate(remote_reason(0, why));
            } else {
                terminate(transport_reason(why.empty() ? fmt::format("the peer closed with QUIC error {:#x}", ccerr.error_code)
                                                       : fmt::format("the peer closed with QUIC error {:#x}: {}",
                                                                     ccerr.error_code, why)));
            }
            return false;
        }
        if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
            terminate(transport_reason("the connection was dropped"));
            return false;
        }
        if (rv == NGTCP2_ERR_CRYPTO) {
            fail_liberr(rv, verify_failure.value_or(
                                fmt::format("TLS handshake failed (alert {})", ngtcp2_conn_get_tls_alert(conn))));
            return false;
        }
        fail_liberr(rv, ngtcp2_strerror(rv));
        return false;
    }
    if (!touched) {
        touched = true;
        ep->touched.push_back(shared_from_this());
    }
    send_held_resets();
    return !done;
}

void ConnCore::relayed_packet_taken(const std::shared_ptr<const url::Url>& relay) {
    // Before the handshake has verified the peer's key anyone can make a packet that is
    // taken (an Initial, a Handshake packet with keys of its own choosing).
    if (!relay || done || !ngtcp2_conn_get_handshake_completed(conn)) return;
    if (!server && relay.get() != route_note.relay) {
        const auto& named = peer.relays;
        if (std::find(named.begin(), named.end(), *relay) == named.end()) return;
    }
    ep->datagrams->confirm_route(peer.key, relay, route_note);
}

void ConnCore::after_reads() {
    touched = false;
    if (done) return;
    refresh_path();
    // Readers and writers are woken once per burst of packets, not once per packet.
    for (auto& core : std::exchange(rx_woken, {})) core->rx_notify.notify_one();
    for (auto& core : std::exchange(tx_woken, {})) core->tx_notify.notify_one();
    // 0.12 says nothing when the peer raises the connection's credit: look again.
    for (auto sid : std::exchange(blocked, {})) {
        auto it = streams.find(sid);
        if (it == streams.end() || !it->second.blocked) continue;
        it->second.blocked = false;
        queue_stream(sid, it->second);
    }
    flush();
}

void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr) {
    if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::array<std::uint8_t, k_max_packet> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, stamp_now());
    if (n > 0) send_packet(ps.path, {buf.data(), static_cast<std::size_t>(n)});
}

void ConnCore::fail_liberr(int rv, std::string detail) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    close_with(ccerr);
    terminate(transport_reason(std::move(detail)));
}

void ConnCore::post_close(std::uint64_t code, std::string why) {
    asio::post(ep->strand, [self = shared_from_this(), code, why = std::move(why)] {
        if (self->done) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, code, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
        self->close_with(ccerr);
        self->terminate(local_reason(code, why));
    });
}

void ConnCore::terminate(CloseReason why) {
    if (done) return;
    done = true;
    set_reason(why);
    const std::string text = get_reason()->text;
    timer.cancel();
    for (auto& [sid, entry] : streams) {
        auto& core = *entry.core;
        {
            std::lock_guard lock(core.mutex);
            core.fail(text, true, true);
        }
        core.rx_notify.notify_waiters();
        core.rx_notify.notify_one();
        core.tx_notify.notify_waiters();
        core.tx_notify.notify_one();
    }
    streams.clear();
    sendable.clear();
    blocked.clear();
    {
        std::lock_guard lock(state_mutex);
        incoming.clear();
        incoming_closed = true;
    }
    incoming_notify.notify_waiters();
    incoming_notify.notify_one();
    streams_notify.notify_waiters();
    if (connected) {
        std::string failure = text;
        if (why.kind == CloseReason::Kind::idle_timeout && last_send_error) failure += " (" + *last_send_error + ")";
        (void)std::move(*connected).send(Error::connection(std::move(failure)));
        connected.reset();
    }
    for (const auto& cid : cids) {
        auto it = ep->routes.find(cid);
        if (it != ep->routes.end() && it->second.lock().get() == this) ep->routes.erase(it);
    }
    cids.clear();
    if (peer_added && ep->direct) ep->direct->remove_peer(remote_id);
    peer_added = false;
    core::log::debug(k_log, "connection ended", {{"peer", id_text(peer.key)}, {"reason", text}});
    auto self = shared_from_this();
    ep->conns.erase(self);
}

void ConnCore::handshake_completed() {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(tls, &selected) == 0) {
        alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    // TLS has proven the peer's key: look for a direct path to it.
    if (ep->direct && !peer_added) {
        peer_added = true;
        ep->direct->add_peer(remote_id);
    }
    if (!server) return;
    auto handle = std::make_shared<QuicConnection>(shared_from_this());
    this->handle = handle;
    core::log::debug(k_log, "connection accepted", {{"peer", id_text(remote_id)}, {"alpn", alpn}});
    auto sent = ep->incoming_tx.try_send(std::move(handle));
    (void)sent;  // a full queue drops it: the handle's end closes the connection
}

void ConnCore::handshake_confirmed() {
    confirmed = true;
    if (!server && ep->direct) {
        if (auto to = ep->direct->direct(remote_id)) {
            // Another connection found the path already; migrating waits for this call to end.
            asio::post(ep->strand, [self = shared_from_this(), to] { self->migrate(to); });
        }
    }
    if (server || !connected) return;
    if (alpn.empty()) {
        // TLS fails first when nothing is in common; a server that picks nothing is no better.
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        close_with(ccerr);
        terminate(transport_reason(alert_text(120, offered)));
        return;
    }
    (void)std::move(*connected).send(std::nullopt);
    connected.reset();
}

// --- EndpointCore ---

void EndpointCore::dispatch(Datagram& datagram) {
    if (shut) return;
    const auto& bytes = datagram.payload;
    // A layer that does not say when it got the datagram: now.
    const ngtcp2_tstamp received = datagram.received == Clock::time_point{} ? now_ts() : ts_of(datagram.received);
    if (path_message::has_magic(bytes)) {
        if (direct) direct->on_relay(datagram.source, bytes);
        return;
    }
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, bytes.data(), bytes.size(), k_cid_len);
    if (rv != 0) return;
    auto it = routes.find(cid_view(vc.dcid, vc.dcidlen));
    if (it != routes.end()) {
        auto conn = it->second.lock();
        // A connection hears only from the endpoint it is with.
        if (conn && conn->peer.key == datagram.source && conn->on_packet(bytes, std::nullopt, received)) {
            conn->relayed_packet_taken(datagram.relay);
        }
        return;
    }
    if (vc.version == 0 || options.incoming_alpns.empty()) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, bytes.data(), bytes.size()) != 0) return;
    // The handshake is answered the way its first packet came: until the peer's key is
    // proven, that relay is all this connection goes by (the peer's route, which another
    // connection may have proven, is not touched by anyone's Initial).
    PeerAddress from{datagram.source, {}};
    if (datagram.relay) from.relays.push_back(*datagram.relay);
    auto conn = std::make_shared<ConnCore>(shared_from_this(), true, std::move(from));
    conn->accepting = true;
    if (auto ok = conn->init_server(hd); !ok) {
        core::log::warn(k_log, "incoming connection not set up", {{"peer", id_text(datagram.source)}, {"err", ok.error()}});
        for (const auto& cid : conn->cids) routes.erase(cid);
        return;
    }
    conns.insert(conn);
    conn->on_packet(bytes, std::nullopt, received);
}

void EndpointCore::dispatch_udp(const UdpEndpoint& from_raw, std::span<const std::uint8_t> bytes,
                                ngtcp2_tstamp received) {
    if (shut) return;
    const auto from = address_probe::canonical(from_raw);
    if (path_message::has_magic(bytes) || address_probe::has_magic(bytes)) {
        if (direct) direct->on_udp(from, bytes);
        return;
    }
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, bytes.data(), bytes.size(), k_cid_len) != 0) return;
    // Connections start through the relay, which names the sender; a direct path only
    // carries connections that exist.
    auto it = routes.find(cid_view(vc.dcid, vc.dcidlen));
    if (it == routes.end()) return;
    auto conn = it->second.lock();
    // Only from an address that has answered a probe with the peer's key: nobody else can
    // make the connection move (or even look) elsewhere.
    if (!conn || !direct || !direct->trusted(conn->remote_id, from)) return;
    conn->on_packet(bytes, from, received);
}

void EndpointCore::send_udp(const UdpEndpoint& to, std::span<const std::uint8_t> bytes) {
    if (!udp || dropping()) return;
    auto target = address_probe::canonical(to);
    if (udp_v6 && target.address().is_v4()) {
        target = UdpEndpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()), target.port());
    } else if (!udp_v6 && target.address().is_v6()) {
        return;
    }
    if (!udp_batch) udp_batch = std::make_unique<detail::UdpBatch>(k_udp_batch, k_max_packet);
    const auto room = udp_batch->room();
    if (!room.empty() && bytes.data() == room.data()) {
        // Written in place by the connection.
        udp_batch->commit(target.data(), static_cast<socklen_t>(target.size()), bytes.size());
    } else if (!udp_batch->push(target.data(), static_cast<socklen_t>(target.size()), bytes)) {
        flush_udp();
        (void)udp_batch->push(target.data(), static_cast<socklen_t>(target.size()), bytes);
    }
    // Room for the next packet at once: a connection writes it into the batch.
    if (udp_batch->full()) flush_udp();
    if (!udp_flush_posted && flushing == 0) {
        // Outside a connection's flush (probes), what this turn sends goes in one batch
        // after it.
        udp_flush_posted = true;
        asio::post(strand, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->udp_flush_posted = false;
                self->flush_udp();
            }
        });
    }
}

std::span<std::uint8_t> EndpointCore::udp_room() {
    if (!udp || shut) return {};
    if (!udp_batch) udp_batch = std::make_unique<detail::UdpBatch>(k_udp_batch, k_max_packet);
    return udp_batch->room();
}

// The batch leaves at once, without waiting (what the socket cannot take is dropped, as
// UDP may); its memory is reused for the next.
void EndpointCore::flush_udp() {
    if (!udp_batch || udp_batch->empty()) return;
    if (udp && !shut) (void)detail::send_batch(udp->native_handle(), *udp_batch, udp_gso);
    udp_batch->clear();
}

PeerAddress EndpointCore::peer_address(const gw_protocol::EndpointKey& peer) const {
    for (const auto& conn : conns) {
        if (!conn->done && conn->peer.key == peer) return conn->peer;
    }
    return {peer, {}};
}

void EndpointCore::path_changed(const gw_protocol::EndpointKey& peer, const std::optional<UdpEndpoint>& to) {
    for (const auto& conn : conns) {
        if (!conn->server && conn->remote_id == peer) conn->migrate(to);
    }
}

// This endpoint's candidates: its interface addresses and what each relay observes.
void EndpointCore::gather() {
    if (!udp || !direct) return;
    std::error_code ec;
    const auto port = udp->local_endpoint(ec).port();
    if (ec) return;
    direct->set_interface_candidates(detail::interface_candidates(port, udp_v6));
    for (const auto& u : relay_urls) {
        auto host = u.host();
        auto relay_port = u.port_or_known_default();
        if (!host || !relay_port) continue;
        std::string name = *host;
        if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
        auto resolver = std::make_shared<asio::ip::udp::resolver>(strand);
        std::weak_ptr<EndpointCore> weak = weak_from_this();
        resolver->async_resolve(name, std::to_string(*relay_port),
                                [weak, resolver](std::error_code rec, asio::ip::udp::resolver::results_type results) {
                                    auto self = weak.lock();
                                    if (!self || rec || self->shut) return;
                                    for (const auto& r : results) {
                                        const auto ep = address_probe::canonical(r.endpoint());
                                        if (!self->udp_v6 && ep.address().is_v6()) continue;
                                        self->direct->probe_relay(ep);
                                    }
                                });
    }
}

void EndpointCore::shutdown() {
    shut = true;
    if (direct) direct->close();
    if (udp) {
        std::error_code ec;
        udp->close(ec);
    }
    udp_batch.reset();
    auto all = conns;
    for (const auto& conn : all) {
        if (conn->done) continue;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        conn->close_with(ccerr);
        conn->terminate(local_reason(0, "the endpoint closed"));
    }
    conns.clear();
    routes.clear();
    incoming_rx.close();
}

// Runs `f` on the endpoint's strand and resumes the caller with its result. Not itself a
// coroutine: GCC 12 mishandles a function object held as a coroutine's parameter.
template <class T, class F>
asio::awaitable<T> on_strand(const asio::strand<asio::any_io_executor>& strand, F f) {
    return asio::co_spawn(
        strand, [f = std::move(f)]() mutable -> asio::awaitable<T> { co_return f(); }, asio::use_awaitable);
}

struct OpenStep {
    std::shared_ptr<detail::StreamCore> stream;
    std::optional<std::string> closed;
    std::uint64_t generation = 0;
};

asio::awaitable<std::expected<BiStream, Error>> QuicConnection::open_bi() {
    auto core = m_core;
    auto self = shared_from_this();
    for (;;) {
        auto attempt = [core] {
            OpenStep out;
            out.generation = core->streams_notify.generation();
            if (core->done) {
                out.closed = core->get_reason().value_or(transport_reason("closed")).text;
                return out;
            }
            std::int64_t sid = -1;
            const int rv = ngtcp2_conn_open_bidi_stream(core->conn, &sid, nullptr);
            if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return out;
            if (rv != 0) {
                out.closed = std::string("opening a stream: ") + ngtcp2_strerror(rv);
                return out;
            }
            out.stream = core->new_stream(sid, true);
            return out;
        };
        // Named first: GCC 12 destroys a temporary function object of a co_await twice.
        auto pending = on_strand<OpenStep>(core->ep->strand, std::move(attempt));
        auto step = co_await std::move(pending);
        if (step.stream) co_return BiStream{SendStream(step.stream, self), RecvStream(step.stream, self)};
        if (step.closed) co_return std::unexpected(Error::connection(*step.closed));
        auto woken = co_await core->streams_notify.notified_since(step.generation);
        if (!woken) co_return std::unexpected(Error::connection("opening a stream was cancelled"));
    }
}

asio::awaitable<std::expected<BiStream, Error>> QuicConnection::accept_bi() {
    auto core = m_core;
    auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard lock(core->state_mutex);
            // From now on the peer's streams wait here for a taker.
            core->accepting = true;
            if (!core->incoming.empty()) {
                auto taken = std::move(core->incoming.front());
                core->incoming.pop_front();
                if (taken.closed) {
                    // Its credit was held while it waited: the peer may open another now.
                    asio::post(core->ep->strand, [core] {
                        if (core->done) return;
                        ngtcp2_conn_extend_max_streams_bidi(core->conn, 1);
                        core->schedule_flush();
                    });
                }
                co_return BiStream{SendStream(taken.core, self), RecvStream(taken.core, self)};
            }
            if (core->incoming_closed) {
                co_return std::unexpected(Error::connection(core->reason ? core->reason->text : std::string("closed")));
            }
        }
        auto woken = co_await core->incoming_notify.notified();
        if (!woken) co_return std::unexpected(Error::connection("accepting a stream was cancelled"));
    }
}

// --- the endpoint ---

class QuicEndpoint final : public Endpoint {
public:
    explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : m_core(std::move(core)) {}
    ~QuicEndpoint() override {
        auto core = m_core;
        asio::post(core->strand, [core] { core->shutdown(); });
        core->datagrams->close();
    }

    const gw_protocol::EndpointKey& id() const override { return m_core->key.public_key(); }
    void insert_relay(const RelayNode& relay) override {
        m_core->datagrams->insert_relay(relay);
        asio::post(m_core->strand, [core = m_core, url = relay.url] {
            if (std::find(core->relay_urls.begin(), core->relay_urls.end(), url) != core->relay_urls.end()) return;
            core->relay_urls.push_back(url);
            core->gather();
        });
    }
    void network_change() override {
        m_core->datagrams->network_change();
        asio::post(m_core->strand, [core = m_core] {
            if (!core->direct || core->shut) return;
            core->direct->network_change();
            core->gather();
        });
    }
    bool is_online() const override { return m_core->datagrams->is_online(); }

    asio::awaitable<std::expected<ConnectionHandle, Error>> connect(PeerAddress peer, std::string primary_alpn,
                                                                   std::vector<std::string> additional) override {
        std::vector<std::string> alpns;
        alpns.push_back(std::move(primary_alpn));
        for (auto& a : additional) alpns.push_back(std::move(a));
        auto ep = m_core;
        // The first flight waits for a relay that carries it: a packet the datagram layer
        // drops for want of an admitted relay would count as congestion, and a loss in the
        // handshake ends slow start for the connection's whole life (and costs a probe
        // time-out before the handshake goes on).
        co_await ep->datagrams->wait_route(peer, ep->options.relay.timing.connect_timeout);
        struct Started {
            std::shared_ptr<ConnCore> conn;
            std::optional<core::OneshotReceiver<std::optional<Error>>> done;
            std::optional<std::string> error;
        };
        auto start = [ep, peer = std::move(peer), alpns]() mutable {
            Started out;
            if (ep->shut) {
                out.error = Error::closed().text();
                return out;
            }
            auto conn = std::make_shared<ConnCore>(ep, false, peer);
            conn->remote_id = peer.key;
            if (auto ok = conn->init_client(alpns); !ok) {
                for (const auto& cid : conn->cids) ep->routes.erase(cid);
                out.error = ok.error();
                return out;
            }
            auto [tx, rx] = core::oneshot<std::optional<Error>>();
            conn->connected.emplace(std::move(tx));
            out.done.emplace(std::move(rx));
            ep->conns.insert(conn);
            conn->flush();
            out.conn = std::move(conn);
            return out;
        };
        auto pending = on_strand<Started>(ep->strand, std::move(start));
        auto started = co_await std::move(pending);
        if (started.error) co_return std::unexpected(Error::connection(*started.error));
        auto outcome = co_await started.done->receive();
        if (!outcome) {
            // Cancelled (the caller's deadline) or gone: the attempt ends here.
            started.conn->post_close(0, "");
            co_return std::unexpected(Error::connection("the connection attempt was abandoned"));
        }
        if (*outcome) co_return std::unexpected(**outcome);
        auto handle = std::make_shared<QuicConnection>(started.conn);
        started.conn->handle = handle;
        core::log::debug(k_log, "connected", {{"peer", id_text(started.conn->remote_id)}, {"alpn", started.conn->alpn}});
        co_return ConnectionHandle(std::move(handle));
    }

    // Not a coroutine itself: the wait holds the endpoint's state, so the endpoint may go
    // while it waits (the wait then ends with `closed`).
    asio::awaitable<std::expected<ConnectionHandle, Error>> accept() override { return next_incoming(m_core); }

    static asio::awaitable<std::expected<ConnectionHandle, Error>> next_incoming(std::shared_ptr<EndpointCore> core) {
        auto got = co_await core->incoming_rx.receive();
        if (!got) co_return std::unexpected(Error::closed());
        co_return std::move(*got);
    }

private:
    std::shared_ptr<EndpointCore> m_core;
};

// The direct paths' socket: one dual-stack IPv6 socket where the machine has IPv6, else
// IPv4 only. Nothing when neither can be bound (the relay still carries everything).
std::optional<asio::ip::udp::socket> open_udp(const asio::strand<asio::any_io_executor>& strand, bool& v6) {
    asio::ip::udp::socket socket(strand);
    std::error_code ec;
    socket.open(asio::ip::udp::v6(), ec);
    if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind({asio::ip::address_v6::any(), 0}, ec);
    if (!ec) {
        v6 = true;
    } else {
        std::error_code ignored;
        socket.close(ignored);
        ec.clear();
        socket.open(asio::ip::udp::v4(), ec);
        if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
        v6 = false;
    }
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) {
        // Room for a window's burst: what the default buffers cannot hold is lost, and
        // QUIC reads loss as congestion. The system may grant less; that only costs speed.
        std::error_code ignored;
        socket.set_option(asio::socket_base::receive_buffer_size(k_udp_buffer), ignored);
        socket.set_option(asio::socket_base::send_buffer_size(k_udp_buffer), ignored);
    }
    if (ec) {
        core::log::warn(k_log, "no UDP socket for direct paths; the relay carries everything", {{"err", ec.message()}});
        return std::nullopt;
    }
    return socket;
}

asio::awaitable<void> udp_receive_loop(std::shared_ptr<EndpointCore> core) {
    // With GRO a message holds many datagrams of one sender: fewer, larger buffers.
    const int fd = core->udp->native_handle();
    const bool gro = detail::enable_gro(fd);
    (void)detail::UdpReceiver::enable_timestamps(fd);
    detail::UdpReceiver receiver(gro ? 16 : 64, gro ? 65'536 : 2'048);
    for (;;) {
        auto [ec] = co_await core->udp->async_wait(asio::ip::udp::socket::wait_read,
                                                   asio::experimental::as_tuple(asio::use_awaitable));
        if (core->shut || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        if (ec) continue;
        // What is already here goes in the same turn, a batch per call.
        for (int round = 0; round < 8 && !core->shut; ++round) {
            const std::size_t n = receiver.receive(fd);
            if (n == 0) break;  // nothing more now, or an ICMP error for an earlier send
            if (core->dropping()) continue;
            for (std::size_t i = 0; i < n; ++i) {
                UdpEndpoint source;
                if (receiver.source_len(i) > source.capacity()) continue;
                std::memcpy(source.data(), &receiver.source(i), receiver.source_len(i));
                source.resize(receiver.source_len(i));
                const ngtcp2_tstamp received = ts_of(receiver.received(i));
                detail::for_each_segment(receiver.bytes(i), receiver.segment_size(i),
                                         [&](std::span<const std::uint8_t> datagram) {
                                             if (!core->shut) core->dispatch_udp(source, datagram, received);
                                         });
            }
            if (n < receiver.capacity()) break;
        }
        for (auto& conn : std::exchange(core->touched, {})) conn->after_reads();
    }
}

EndpointHandle start_endpoint(const SecretKey& key, std::shared_ptr<Datagrams> datagrams, EndpointOptions options,
                              std::shared_ptr<Credentials> creds, const RelayMap* relays = nullptr,
                              std::shared_ptr<asio::io_context> context = nullptr) {
    auto core = std::make_shared<EndpointCore>(key, std::move(datagrams), std::move(options),
                                               core::bounded_queue<ConnectionHandle>(64), std::move(context));
    core->creds = std::move(creds);
    if (relays && core->options.direct.enabled) {
        core->udp = open_udp(core->strand, core->udp_v6);
        if (core->udp) core->udp_gso = detail::gso_available(core->udp->native_handle());
        for (const auto& r : *relays) core->relay_urls.push_back(r.url);
    }
    if (core->udp) {
        std::weak_ptr<EndpointCore> weak = core;
        detail::DirectIo io;
        io.send_udp = [weak](const UdpEndpoint& to, std::span<const std::uint8_t> bytes) {
            if (auto self = weak.lock()) self->send_udp(to, bytes);
        };
        io.send_relay = [weak](const gw_protocol::EndpointKey& to, std::span<const std::uint8_t> bytes) {
            if (auto self = weak.lock()) (void)self->datagrams->send(self->peer_address(to), bytes);
        };
        io.changed = [weak](const gw_protocol::EndpointKey& peer, const std::optional<UdpEndpoint>& to) {
            if (auto self = weak.lock()) self->path_changed(peer, to);
        };
        core->direct = std::make_shared<detail::DirectPaths>(key, core->options.direct.timing, core->strand, std::move(io));
        asio::post(core->strand, [core] { core->gather(); });
        asio::co_spawn(core->strand, udp_receive_loop(core), [](std::exception_ptr e) {
            if (e) core::runtime::report_escaped(e);
        });
    }
    auto receive_loop = [core]() -> asio::awaitable<void> {
        for (;;) {
            auto d = co_await core->datagrams->receive();
            if (!d) break;
            core->dispatch(*d);
            core->datagrams->recycle(std::move(d->payload));
            for (int burst = 0; burst < 512; ++burst) {
                auto more = core->datagrams->try_receive();
                if (!more) break;
                core->dispatch(*more);
                core->datagrams->recycle(std::move(more->payload));
            }
            for (auto& conn : std::exchange(core->touched, {})) conn->after_reads();
        }
        core->shutdown();
    };
    asio::co_spawn(core->strand, std::move(receive_loop), [](std::exception_ptr e) {
        if (e) core::runtime::report_escaped(e);
    });
    return std::make_shared<QuicEndpoint>(std::move(core));
}

} // namespace

std::expected<EndpointHandle, Error> bind_endpoint(const SecretKey& key, const RelayMap& relays,
                                                   EndpointOptions options) {
    auto creds = make_credentials(key);
    if (!creds) return std::unexpected(Error::connection(creds.error()));
    RelayOptions relay_options = options.relay;
    relay_options.accept_connections = !options.incoming_alpns.empty();
    // The relay links share the endpoint's thread: a relayed datagram then reaches its
    // connection without a hand-off between threads.
    std::shared_ptr<asio::io_context> context;
    if (!relay_options.executor) {
        context = core::runtime::dedicated_context();
        relay_options.executor = context->get_executor();
        relay_options.executor_owner = context;
    }
    auto layer = RelayDatagrams::bind(key, relays, relay_options);
    if (!layer) return std::unexpected(layer.error());
    return start_endpoint(key, std::move(*layer), std::move(options), std::move(*creds), &relays, std::move(context));
}

EndpointHandle endpoint_over(const SecretKey& key, std::shared_ptr<Datagrams> datagrams, EndpointOptions options) {
    auto creds = make_credentials(key);
    if (!creds) {
        core::log::error(k_log, "endpoint identity not usable", {{"err", creds.error()}});
        std::abort();
    }
    return start_endpoint(key, std::move(datagrams), std::move(options), std::move(*creds));
}

BindFn default_bind() {
    return [](const SecretKey& key, const RelayMap& relays, const std::vector<std::string>& alpns) {
        EndpointOptions options;
        options.incoming_alpns = alpns;
        return bind_endpoint(key, relays, std::move(options));
    };
}

} // namespace p2p
