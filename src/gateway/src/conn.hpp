// The state of one live connection to a daemon and its serving loop: the line reader
// over the stamped read half, the writer with its single slot, the requests waiting for
// answers, the connection's own writes, the health pings and the daemon's questions.
// Owned by one connection attempt on the actor's task; never shared, never locked.
#pragma once

#include "gateway/activity.hpp"
#include "gateway/actor.hpp"
#include "gateway/actor_command.hpp"
#include "gateway/clock.hpp"
#include "gateway/compat.hpp"
#include "gateway/event_sink.hpp"
#include "gateway/frame.hpp"
#include "gateway/target.hpp"
#include "gateway/timing.hpp"
#include "gateway/wire.hpp"

#include "core/bounded_queue.hpp"
#include "core/notify.hpp"
#include "core/watch.hpp"
#include "gw_protocol/bounded_lines.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace gateway {

// The frame in the writer slot: the whole line with its line feed, and how much of it
// is out.
struct OutgoingFrame {
    std::string line;
    std::optional<std::string> subscription;  // a page's "session.attach": the id it attaches
    std::size_t written = 0;
    std::uint64_t id = 0;  // 0 for a reply line
    bool is_ping = false;
    bool awaited = false;  // dropped unwritten when its caller gives up before any byte went
};

// A request whose caller waits for its answer.
struct Pending {
    std::uint64_t held_ms = 0;  // how long the daemon may hold it ("wait_ms")
    Clock::time_point sent_at;  // entered the slot; then when its frame was out
    core::OneshotSender<Answer> reply;
    std::optional<std::string> subscription;
    std::string method;
    bool sent = false;
};

// The connection's own writes, waiting in its queues.
namespace write {
struct Attach {
    std::string subscription;
    bool retry = false;
    std::uint32_t attempt = 0;
    std::uint64_t generation = 0;
    std::string_view why;
};
struct Detach {
    std::string subscription;
};
struct Request {
    std::string_view method;
    nlohmann::json params;
    std::uint32_t attempt = 0;
};
struct Line {
    std::string text;
};
struct Cancel {
    std::uint64_t request_id = 0;
};
} // namespace write
using InternalWrite = std::variant<write::Attach, write::Detach, write::Request, write::Line, write::Cancel>;

// What the connection remembers of its own frames on the wire, so that it handles their
// answers itself.
namespace sent {
using Attach = write::Attach;
struct Request {
    std::uint32_t attempt = 0;
    std::string_view method;
    nlohmann::json params;
};
struct Plain {
    std::string method;
};
} // namespace sent
using InternalSent = std::variant<sent::Attach, sent::Request, sent::Plain>;

struct RetrySchedule {
    std::uint64_t backoff_ms = 500;
    Clock::time_point due;
};

// How the serving loop ended.
struct ServeEnd {
    bool queue_closed = false;
    std::string message;  // lost: why
};

// What the actor lends every connection and keeps across them.
struct ConnLent {
    std::string host_id;
    std::shared_ptr<EventSink> sink;
    std::shared_ptr<core::WatchSender<CompatInfo>> compat;
    AttachTable* subscriptions = nullptr;
    std::uint64_t* next_id = nullptr;
    std::shared_ptr<ConnActivity> activity;
    std::shared_ptr<Clock> clock;
    Timing timing;
    std::shared_ptr<ReleaseSlot> releases;
};

class Conn {
public:
    using Lines = gw_protocol::BoundedLines<ActivityReader>;
    using Backlog = std::deque<ActorCommand>;

    // Puts the 256 KiB buffer and the 64 MiB line reader over the stamped read half and
    // asks the sink once for its browser agent.
    Conn(ConnLent lent, ActivityReader reader, gw_net::BoxedWriter write);

    // Takes what already waits in the queue: page releases and "session.detach" update
    // the subscription table at once; requests keep their order in the backlog. A release
    // left in the machine's slot is applied last.
    Backlog drain_backlog(core::QueueReceiver<ActorCommand>& commands);

    asio::awaitable<ServeEnd> serve(core::QueueReceiver<ActorCommand>& commands, Backlog backlog,
                                    std::shared_ptr<core::Notify> wake);

    // The handshake: "auth" when the stream is peer to peer (`p2p`), then "hello" and the
    // version rating; nothing when the connection may be served, else how it ended.
    asio::awaitable<std::optional<ActorLoopExit>> handshake(const P2pTarget* p2p,
                                                            const std::optional<std::string>& admin_token);

    // Every request still waiting fails with transport "connection lost".
    void fail_pending();

    // "gateway.compat" (when rated) and "gateway.connected" with the hello answer.
    void announce();

    // Queues the re-attach of every subscription not attached or queued yet.
    void resubscribe_all(std::string_view why);

    // Offers the daemon this client's browser agent when its hello names the feature.
    void serve_browser();

    // One received line: parsed, then handed to handle_frame.
    asio::awaitable<void> on_frame(std::string_view line);
    // One parsed frame (`raw` its line, for the log): classified and delivered.
    asio::awaitable<void> handle_frame(const Frame& frame, std::string_view raw);

    void handle_request(ActorCommand command);
    void prepare_internal_write();
    void discard_cancelled_requests();
    // The message that ends the connection, or nothing.
    asio::awaitable<std::optional<std::string>> health_tick();
    void on_internal_reply(std::uint64_t id, InternalSent record, const nlohmann::json* error);
    void release_due_resends();
    void retry_due_attaches();
    bool attach_in_flight(const std::string& subscription) const;

    Lines lines;
    gw_net::BoxedWriter writer;
    nlohmann::json hello;  // the hello answer's result
    bool blocked = false;  // held back by version skew
    std::shared_ptr<BrowserProvider> browser;
    const ConnLent& lent() const { return m_lent; }
    AttachTable& subscriptions() { return *m_lent.subscriptions; }

    // The serving loop's state and its sources, in conn.cpp.
    struct Loop;
    struct LoopSource;

    // Inspection for tests of the loop's bookkeeping.
    std::size_t pending_count() const { return m_pending.size(); }
    double attach_window() const { return m_attach_window; }

private:
    struct Event;
    struct HandshakeTimedOut {};
    using HandshakeRead = std::variant<nlohmann::json, std::string, HandshakeTimedOut>;
    // The answer with `id` within `limit`; lines with a method reach the page meanwhile.
    asio::awaitable<HandshakeRead> read_reply(std::uint64_t id, std::chrono::milliseconds limit);
    // The "auth" of a peer-to-peer stream; nothing when the daemon admitted it.
    asio::awaitable<std::optional<ActorLoopExit>> p2p_auth(const P2pTarget& target);
    // "hello", the protocol check and the rating; nothing when the connection may be served.
    asio::awaitable<std::optional<ActorLoopExit>> hello_handshake(const std::optional<std::string>& admin_token);
    // The version rating of the daemon that answered "hello" (too old without one),
    // published to the machine's compat channel and the page; a rating that blocks traffic
    // marks the connection blocked.
    asio::awaitable<void> rate_compat(bool hello_less);
    std::uint64_t take_id() { return (*m_lent.next_id)++; }
    void emit(std::string method, const nlohmann::json& params);
    void deliver(std::uint64_t id, const Frame& frame);
    asio::awaitable<void> on_ping_answer(const Frame& frame);
    asio::awaitable<void> maybe_recompute_compat(std::optional<std::string> version,
                                                 std::optional<std::string> platform);
    void on_daemon_request(nlohmann::json id, std::string method, nlohmann::json params, std::string raw_params);
    void release_other_pages(const ReleaseOtherPages& release);
    // What a command not yet served changes in the subscription table: a page release
    // drops the other pages' subscriptions, a "session.detach" its own.
    void apply_to_table(const ActorCommand& command);
    // A command the ending loop did not serve: applied to the table, and a request
    // answered with transport "connection lost".
    void drop_unserved(ActorCommand& command);
    void forget_queued_attaches(const std::string& subscription);
    std::set<std::string> queued_attaches() const;
    bool gate_blocked() const { return blocked_refusal(*m_lent.compat).has_value(); }
    void put_outgoing(OutgoingFrame frame);
    void after_write();
    asio::awaitable<std::optional<Event>> flush_outgoing();
    std::optional<Clock::time_point> earliest_retry() const;
    std::optional<Clock::time_point> earliest_resend() const;
    // The loop's sources (see conn.cpp): stop one's step and wait until it is back at
    // its start; set a timer source's due time (nothing: disarmed).
    asio::awaitable<void> pause(LoopSource& source);
    asio::awaitable<void> arm_timer(LoopSource& source, std::optional<Clock::time_point> when);
    // The slot's frame written without waiting: its `written` event, or nothing when the
    // writer would have to wait.
    std::optional<Event> write_at_once();
    void update_subscription_cursor(std::string_view method, const Peek& peek);

    ConnLent m_lent;
    std::optional<OutgoingFrame> m_outgoing;
    std::deque<InternalWrite> m_priority_writes;
    std::deque<InternalWrite> m_attach_queue;
    std::vector<std::pair<Clock::time_point, InternalWrite>> m_resends;
    std::map<std::uint64_t, Pending> m_pending;
    std::map<std::uint64_t, InternalSent> m_internal_sent;
    std::map<std::string, std::uint64_t> m_attaching;
    std::set<std::string> m_attached;
    std::map<std::string, RetrySchedule> m_retries;
    // Answer lines from the tasks that answer the daemon's questions; the kept sender
    // means the channel stays open while the connection lives.
    std::optional<core::QueueSender<std::string>> m_reply_tx;
    std::optional<core::QueueReceiver<std::string>> m_reply_rx;
    std::optional<std::uint64_t> m_ping_id;
    std::optional<Clock::time_point> m_ping_sent_at;
    bool m_ping_queued = false;
    bool m_commands_waiting = false;
    bool m_last_write_internal = false;
    double m_attach_window = 16.0;
    std::optional<Clock::time_point> m_attach_window_cut_at;
};


// The health ping's verdict text for a machine.
[[nodiscard]] std::string health_timeout_text(std::string_view host_id, std::uint64_t ms);

} // namespace gateway
