// The serving loop of one live connection and everything it does with what it meets:
// commands from the machine's queue, lines from the daemon, its own writes, health pings
// and the daemon's questions. Everything here runs on the actor's task.
#include "conn.hpp"

#include "gateway/page_requests.hpp"
#include "gateway/raw.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"
#include "gw_protocol/wire.hpp"
#include "log_target.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <span>

namespace gateway {
namespace {

// Drives one live connection as a loop that takes one event at a time. Source coroutines wait for
// commands, lines, timers and writes and queue events for serve(). Outgoing frames share one slot,
// filled by handle_request() for callers and by prepare_internal_write() for the connection
// itself. Incoming lines pass through on_frame() and handle_frame(), which match an answer to its
// request by id or hand a notification to the sink. Re-attaches are limited by a window that
// adapts to refusals, with resend and retry schedules. Once serve() has ended, fail_pending()
// answers what is still in flight.
constexpr std::uint64_t k_slow_answer_ms = 1'000;
constexpr std::uint64_t k_queue_wait_warn_ms = 1'000;
constexpr std::size_t k_logged_frame_bytes = 256;
// Counts resends after the first try: attempts 0 to 4 are sent again when refused, so a write goes
// out at most six times.
constexpr std::uint32_t k_refusal_attempts = 5;
// First wait of the slow attach schedule; retry_due_attaches() doubles it up to k_retry_max_ms.
constexpr std::uint64_t k_retry_first_ms = 500;
constexpr std::uint64_t k_retry_max_ms = 8'000;
// Several refusals from one burst must count as one signal, so the attach window is cut at most
// once in this span.
constexpr auto k_window_cut_spacing = std::chrono::milliseconds(500);
constexpr std::string_view k_browser_platform = "linux-x86_64";

using ms = std::chrono::milliseconds;

// Returns nothing when params is not an object or the id is missing or not a string; such an
// attach or detach is then handled as an ordinary request.
std::optional<std::string> subscription_of(const nlohmann::json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("subscription_id");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts integers from 0 up. A negative number, a fraction such as 2.5, or a number inside a
// string counts as absent.
std::optional<std::uint64_t> non_negative_member(const nlohmann::json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A parsed JSON value of 7 is stored unsigned, but one built in code from a signed int is
    // stored signed, so both forms are read.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// The newline ends the frame on the wire; without it the daemon would go on waiting for the rest
// of the line.
std::string line_of(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
    std::string line = request_text(id, method, params);
    line.push_back('\n');
    return line;
}

// At most `limit` bytes of a line for a log, cut before a UTF-8 sequence that would not fit.
std::string_view log_excerpt(std::string_view line, std::size_t limit) {
    if (line.size() <= limit) return line;
    // line[end] is the first byte left out. While it is a continuation byte, its character began
    // earlier, so the cut moves back to that character's first byte.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return line.substr(0, end);
}

// Both parts must match. The same code with another message is treated as a final refusal and is
// not sent again.
bool is_connection_cap(const GatewayError& error) {
    return error.code() == -32035 && error.message().find("in-flight") != std::string::npos;
}

// Attempts 0 to 4 wait 100, 200, 400, 800 and 1600 ms; the cap on the shift holds later ones at
// 1600.
ms refusal_delay(std::uint32_t attempt) { return ms(100LL << std::min<std::uint32_t>(attempt, 4)); }

// Waits for a question's outcome and hands its answer line to the connection.
asio::awaitable<void> answer_question(nlohmann::json id, PendingOutcome outcome, core::QueueSender<std::string> replies) {
    // This coroutine is detached, so it takes its arguments by value and touches nothing of the
    // connection but the reply queue's sender.
    QuestionOutcome got = co_await std::move(outcome);
    std::string line;
    if (got) {
        line = reply_result_text(id, *got);
    } else {
        std::optional<nlohmann::json> data;
        // A null data member is left out of the error instead of being sent as null.
        if (!got.error().data.is_null()) data = got.error().data;
        line = reply_error_text(id, got.error().code, got.error().message, data);
    }
    (void)replies.try_send(std::move(line));
}

} // namespace

std::string health_timeout_text(std::string_view host_id, std::uint64_t ms) {
    return fmt::format("health ping to `{}` timed out (no pong within {}ms)", host_id, ms);
}

// One thing that a source met. Just the members belonging to its kind are filled: write_error for
// written, command for command, line for line, text for reply_line.
struct Conn::Event {
    enum class Kind : std::uint8_t { activity, written, command, line, reply_line, tick, wake, retry, resend };
    Kind kind;
    std::error_code write_error;
    // The outer optional tells whether this is a command event at all; the inner error means that
    // the command queue will give no more.
    std::optional<std::expected<ActorCommand, core::WaitError>> command;
    std::optional<gw_protocol::LineResult> line;
    std::string text;

    static Event of(Kind k) { return Event{k, {}, std::nullopt, std::nullopt, {}}; }
};

Conn::Conn(ConnLent lent, ActivityReader reader, gw_net::BoxedWriter write)
    : lines(std::move(reader), k_read_buffer_bytes, k_max_line_bytes), writer(std::move(write)), m_lent(std::move(lent)) {
    // The capacity is the largest size there is, so an answer is not refused for lack of room;
    // try_send() can then be used without waiting.
    auto [tx, rx] = core::bounded_queue<std::string>(std::numeric_limits<std::size_t>::max());
    m_reply_tx.emplace(std::move(tx));
    m_reply_rx.emplace(std::move(rx));
    if (m_lent.sink) browser = m_lent.sink->browser();
}

void Conn::emit(std::string method, const nlohmann::json& params) {
    m_lent.sink->emit(GwEventPayload::make(m_lent.host_id, std::move(method), params));
}

// The rating goes out before the connected event, so a page that reacts to the connection already
// knows whether the gateway is usable. An unknown rating is not announced.
void Conn::announce() {
    CompatInfo info = m_lent.compat->get();
    if (info.rating != Rating::unknown) emit("gateway.compat", compat_event_params(info));
    emit("gateway.connected", hello);
}

// ---------------------------------------------------------------------------------------
// The backlog and the loop.

void Conn::apply_to_table(const ActorCommand& command) {
    // Changes the table alone and writes nothing to the daemon, so it also works while no
    // connection exists. An attach is not recorded here; handle_request() does that when it is
    // served.
    if (const auto* release = std::get_if<ReleaseOtherPages>(&command)) {
        keep_only_page(subscriptions(), release->page);
        return;
    }
    const auto& request = std::get<RequestCommand>(command);
    if (request.method == "session.detach") {
        if (auto sub = subscription_of(request.params)) subscriptions().erase(*sub);
    }
}

void Conn::drop_unserved(ActorCommand& command) {
    // The table change comes first, while the request's params are still untouched.
    apply_to_table(command);
    if (auto* request = std::get_if<RequestCommand>(&command)) {
        (void)std::move(request->reply).send(std::unexpected(GatewayError::transport("connection lost")));
    }
}

// Empties the command queue into a backlog for the next serve(). Releases are finished here, but a
// detach stays in the backlog because its caller still waits for an answer; erasing the
// subscription a second time there does nothing.
Conn::Backlog Conn::drain_backlog(core::QueueReceiver<ActorCommand>& commands) {
    Backlog backlog;
    for (;;) {
        auto next = commands.try_receive();
        if (!next) break;
        apply_to_table(*next);
        if (std::holds_alternative<ReleaseOtherPages>(*next)) continue;
        backlog.push_back(std::move(*next));
    }
    // A registration that found the queue full left its release here.
    if (m_lent.releases) {
        // Applied after the queued commands, since it belongs to a registration that came when the
        // queue was already full.
        if (auto release = m_lent.releases->take()) keep_only_page(subscriptions(), release->page);
    }
    return backlog;
}

// The slot must be empty. Callers check m_outgoing first, because overwriting a half-written frame
// would break the line on the wire.
void Conn::put_outgoing(OutgoingFrame frame) {
    assert(!m_outgoing && "one bounded writer slot");
    m_outgoing.emplace(std::move(frame));
}

void Conn::after_write() {
    // The frame is moved out and the slot freed before the bookkeeping.
    OutgoingFrame frame = std::move(*m_outgoing);
    m_outgoing.reset();
    const auto now = m_lent.clock->now();
    if (frame.is_ping) {
        m_ping_queued = false;
        // The health timeout counts from here, not from when the ping was put in the slot, so a
        // slow write is not charged to the daemon's answer.
        m_ping_sent_at = now;
    }
    // Id 0 marks a reply line, which has no request of its own. For a caller's request, `sent`
    // later decides whether giving up needs an rpc.cancel, and sent_at starts the round trip.
    if (auto it = m_pending.find(frame.id); frame.id != 0 && it != m_pending.end()) {
        it->second.sent_at = now;
        it->second.sent = true;
    }
}

asio::awaitable<std::optional<Conn::Event>> Conn::flush_outgoing() {
    // Valid while this step runs because the loop pauses the write source before it handles an
    // event that might change the slot.
    OutgoingFrame& frame = *m_outgoing;
    while (frame.written < frame.line.size()) {
        // A cancel that came while a write had just completed must stop the next one:
        // the daemon may never make room for it.
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
        asio::const_buffer rest(frame.line.data() + frame.written, frame.line.size() - frame.written);
        auto [ec, n] = co_await writer.async_write_some(std::array<asio::const_buffer, 1>{rest},
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        // Counted before the error is looked at: bytes that went out before a cancel must not be
        // sent again when the write resumes.
        frame.written += n;
        if (ec) {
            if (ec == asio::error::operation_aborted) {
                // An abort counts as a pause only if this coroutine was cancelled; otherwise it is
                // reported as a write error and ends the connection.
                if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
            }
            Event e = Event::of(Event::Kind::written);
            e.write_error = ec;
            co_return e;
        }
        // Zero bytes without an error would make the loop spin forever on the same rest, so it is
        // turned into a failure.
        if (n == 0) {
            Event e = Event::of(Event::Kind::written);
            e.write_error = write_zero_error();
            co_return e;
        }
    }
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
    auto ec = co_await writer.flush();
    if (ec == asio::error::operation_aborted) {
        if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
    }
    Event e = Event::of(Event::Kind::written);
    e.write_error = ec;
    co_return e;
}

// Nothing scheduled gives no time, which leaves the timer disarmed in arm_timer().
std::optional<Clock::time_point> Conn::earliest_retry() const {
    std::optional<Clock::time_point> at;
    for (const auto& [id, schedule] : m_retries) {
        if (!at || schedule.due < *at) at = schedule.due;
    }
    return at;
}

std::optional<Clock::time_point> Conn::earliest_resend() const {
    std::optional<Clock::time_point> at;
    for (const auto& [due, w] : m_resends) {
        if (!at || due < *at) at = due;
    }
    return at;
}

namespace {

// A wake-up between the coroutines of one strand: set() resumes the one waiter at once,
// inside the caller's turn on the strand (asio::dispatch), instead of posting it through
// the io_context's queue, which would wake another worker thread for every hand-off. A
// set() without a waiter is kept for the next wait. Not thread-safe: every call comes from
// the strand. A wait cancelled through its slot ends false and takes nothing; it does not
// look at the coroutine's cancellation state, so a loop that was cancelled can still wait
// for its sources to end.
class StrandWake {
public:
    StrandWake() = default;
    StrandWake(const StrandWake&) = delete;
    StrandWake& operator=(const StrandWake&) = delete;

    // True means a set() was consumed, false that the wait was cancelled. There is room for one
    // waiter, so two coroutines must not wait on the same object.
    asio::awaitable<bool> wait() {
        // A set() that came earlier ends the wait at once. Several of them collapse into one, so
        // callers recheck their condition after waking.
        if (m_set) {
            m_set = false;
            co_return true;
        }
        auto initiate = [this](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            m_waiter = [handler = std::move(handler), executor](bool ok) mutable {
                asio::dispatch(executor, [handler = std::move(handler), ok]() mutable { std::move(handler)(ok); });
            };
            m_slot = slot;
            if (slot.is_connected()) {
                slot.assign([this, executor](asio::cancellation_type type) {
                    // The waiter may already be gone, resumed by set(); the handler must not be
                    // called twice.
                    if (type == asio::cancellation_type::none || !m_waiter) return;
                    auto waiter = std::move(m_waiter);
                    m_waiter = nullptr;
                    m_slot = {};
                    // Resumed on a later turn: the signal's emitter is still running.
                    asio::post(executor, [waiter = std::move(waiter)]() mutable { waiter(false); });
                });
            }
        };
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate,
                                                                                           asio::use_awaitable);
    }

    void set() {
        if (!m_waiter) {
            m_set = true;
            return;
        }
        // Taken out before it is called, because the resumed coroutine runs inside this call and
        // may wait again, which fills m_waiter anew.
        auto waiter = std::move(m_waiter);
        m_waiter = nullptr;
        // Removes the cancel handler, so a later signal on this slot cannot reach a wait that is
        // over.
        if (m_slot.is_connected()) m_slot.clear();
        m_slot = {};
        waiter(true);
    }

private:
    bool m_set = false;
    std::move_only_function<void(bool)> m_waiter;
    asio::cancellation_slot m_slot;
};

} // namespace

// The serving loop's sources: each waits for one kind of thing (commands, lines, reply
// lines, wake-ups, activity, timers, the slow write) in a coroutine of its own that lives
// as long as the loop, on the actor's strand, and hands what it got to the loop directly.
// A source runs a step when the loop lets it (`go`); the ones that need no leave re-arm
// themselves. The loop pauses a source by cancelling its step (the primitives' waits take
// nothing when cancelled) and waits until it is back at `go`.
struct Conn::LoopSource {
    StrandWake go;
    StrandWake paused;
    asio::cancellation_signal signal;
    // Set around the step by run_source(). The loop reads it to see whether there is anything to
    // pause and whether a start is needed.
    bool running = false;  // inside its step
    // Set by pause() and cleared by the source itself once its cancellation state has been reset.
    bool pausing = false;
    bool again = false;    // re-arms itself after each step
    // Set when the coroutine has finished; the shutdown then sends it no signal.
    bool done = false;
    std::optional<Clock::time_point> when;  // a timer's due time while it is armed
};

// State shared by serve() and its sources, all on one strand, so it has no lock. It lives in
// serve()'s frame, which therefore must outlast each source.
struct Conn::Loop {
    using Source = LoopSource;

    // Handled from the front. A frame that was written at once is put at the front, ahead of what
    // the sources queued.
    std::deque<Event> events;
    StrandWake ready;
    StrandWake ended;
    // Number of source coroutines that have not finished. The last one to finish sets `ended`.
    std::size_t live = 0;
    bool stopping = false;
    // The first exception out of a source; serve() rethrows it after the others have ended.
    std::exception_ptr error;

    void push(Event e) {
        // Queued before the wake, since set() may run the loop inline and it looks for the event
        // right away.
        events.push_back(std::move(e));
        ready.set();
    }
};

namespace {

template <class Step>
asio::awaitable<void> run_source(Conn::Loop& loop, Conn::Loop::Source& source, Step& step) {
    // A paused step has to come back with a result instead of an exception, or a pause would end
    // the source for good.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        // The loop may have ended while this source was not waiting on anything: it had
        // just woken the loop (an event, or the end of a pause) and the loop ran on from
        // there, inline, to its end. The stop it sent then found no wait to cancel.
        if (loop.stopping) break;
        if (auto woken = co_await source.go.wait(); !woken || loop.stopping) break;
        source.running = true;
        auto got = co_await step();
        // Cleared before the push: the loop may run inline from there and must see this source as
        // idle to start it again.
        source.running = false;
        // A step can finish in the same moment as it is paused. Its result is still queued, so
        // nothing that was taken gets lost.
        if (got) loop.push(std::move(*got));
        if (loop.stopping) break;
        if (source.pausing) {
            // Without the reset, the next step would still see the old cancel and give up at once.
            // It comes before paused.set(), as the loop may restart the source from inside that
            // call.
            co_await asio::this_coro::reset_cancellation_state();
            source.pausing = false;
            source.paused.set();
        }
        if (source.again) source.go.set();
    }
}

} // namespace

// (GCC 12 loses a coroutine's reference parameter here when the body uses it directly:
// each of these two works on a copy of the reference.)
asio::awaitable<void> Conn::pause(LoopSource& source_param) {
    LoopSource& source = source_param;
    // An idle source has nothing to cancel; a signal now could hit its wait at `go` and end the
    // source.
    if (!source.running) co_return;
    source.pausing = true;
    source.signal.emit(asio::cancellation_type::all);
    // Rechecks `running` after each wake: `paused` may still be set from an earlier pause that
    // ended without waiting for it.
    while (source.running) {
        if (auto woken = co_await source.paused.wait(); !woken) break;
    }
}

// Moves a timer to a new due time. The same time keeps the running wait, so passing through here
// on each turn of the loop costs nothing; no time disarms it.
asio::awaitable<void> Conn::arm_timer(LoopSource& source_param, std::optional<Clock::time_point> when) {
    LoopSource& source = source_param;
    if (source.running && source.when == when) co_return;
    // The old wait must be back before `when` changes, since the step resets that member when its
    // time comes.
    if (source.running) co_await pause(source);
    source.when = when;
    if (when) source.go.set();
}

// Writes the slot's frame now, without waiting: true when the whole line is out. Only a
// writer that can tell (a socket, a pipe) does; the rest goes to the write source.
std::optional<Conn::Event> Conn::write_at_once() {
    OutgoingFrame& frame = *m_outgoing;
    while (frame.written < frame.line.size()) {
        asio::const_buffer rest(frame.line.data() + frame.written, frame.line.size() - frame.written);
        auto done = writer.try_write_some(std::span<const asio::const_buffer>(&rest, 1));
        // The writer cannot take more now. frame.written keeps what went out, and the write source
        // goes on from there.
        if (!done) return std::nullopt;
        auto [ec, n] = *done;
        frame.written += n;
        if (ec || n == 0) {
            Event e = Event::of(Event::Kind::written);
            e.write_error = ec ? ec : write_zero_error();
            return e;
        }
    }
    // Also reached without a write when an earlier pass had already sent the last byte.
    return Event::of(Event::Kind::written);
}

// Runs the connection until it ends. A true ServeEnd means the command queue was closed; false
// carries the reason why the link was lost. Commands not yet served get their answer here, but
// requests already in m_pending are left for fail_pending().
asio::awaitable<ServeEnd> Conn::serve(core::QueueReceiver<ActorCommand>& commands, Backlog backlog,
                                      std::shared_ptr<core::Notify> wake) {
    // Remembered and put back at the end. With throwing off, a cancel cannot unwind this frame
    // while the sources still refer to it; the loop polls for it instead.
    const bool threw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    Clock& clock = *m_lent.clock;
    const auto interval = m_lent.timing.health_interval;
    auto next_tick = clock.now() + interval;
    using Kind = Event::Kind;
    using Step = asio::awaitable<std::optional<Event>>;

    Loop loop;
    Loop::Source activity_source, command_source, line_source, reply_source, wake_source, tick_source, retry_source,
        resend_source, write_source;
    auto activity_changed = [&]() -> Step {
        if (auto woken = co_await m_lent.activity->changed.notified(); !woken) co_return std::nullopt;
        co_return Event::of(Kind::activity);
    };
    auto next_command = [&]() -> Step {
        auto got = co_await commands.receive();
        // A pause is no event. Another error is passed on, because it ends the serving.
        if (!got && got.error() == core::WaitError::cancelled) co_return std::nullopt;
        Event e = Event::of(Kind::command);
        e.command = std::move(got);
        co_return e;
    };
    auto next_line = [&]() -> Step {
        // A line already in the reader's buffer is taken without waiting for it.
        if (auto buffered = lines.buffered_line()) {
            Event e = Event::of(Kind::line);
            e.line = std::move(*buffered);
            co_return e;
        }
        auto got = co_await lines.next_line();
        // As in flush_outgoing(), an aborted read is a pause only if this step was really
        // cancelled; otherwise it ends the link as a read error.
        if (!got && got.error().kind() == gw_protocol::LineError::Kind::read &&
            got.error().read_error() == asio::error::operation_aborted) {
            if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
        }
        Event e = Event::of(Kind::line);
        e.line = std::move(got);
        co_return e;
    };
    auto next_reply_line = [&]() -> Step {
        auto got = co_await m_reply_rx->receive();
        if (!got) co_return std::nullopt;
        Event e = Event::of(Kind::reply_line);
        e.text = std::move(*got);
        co_return e;
    };
    auto woken = [&]() -> Step {
        if (auto notified = co_await wake->notified(); !notified) co_return std::nullopt;
        co_return Event::of(Kind::wake);
    };
    auto timer = [&](Loop::Source& source, Kind kind) {
        return [&clock, &source, kind]() -> Step {
            // A timer that is started while disarmed ends quietly without an event.
            if (!source.when) co_return std::nullopt;
            if (auto elapsed = co_await clock.sleep_until(*source.when); !elapsed) co_return std::nullopt;
            // Cleared as the timer fires, so arm_timer() starts a fresh wait even for an equal due
            // time.
            source.when.reset();
            co_return Event::of(kind);
        };
    };
    // Kept in named locals: a coroutine made from a lambda reads its captures through the lambda
    // object, and run_source() holds a reference to it until the source ends.
    auto tick_step = timer(tick_source, Kind::tick);
    auto retry_step = timer(retry_source, Kind::retry);
    auto resend_step = timer(resend_source, Kind::resend);
    auto write_step = [&]() -> Step { return flush_outgoing(); };

    // Spawns one source and counts it as live. With `again` its first step is released at once;
    // the others wait at `go` until the loop asks.
    auto start = [&](Loop::Source& source, auto& step, bool again) {
        source.again = again;
        if (again) source.go.set();
        ++loop.live;
        // The source's own slot is bound to the spawn, so its signal cancels this coroutine and no
        // other.
        asio::co_spawn(executor, run_source(loop, source, step),
                       asio::bind_cancellation_slot(source.signal.slot(), [&loop, &source](std::exception_ptr e) {
                           source.done = true;
                           if (e && !loop.error) loop.error = e;
                           if (--loop.live == 0) loop.ended.set();
                           // The loop may be asleep with no event on its way, so a failure has to
                           // wake it.
                           if (e) loop.ready.set();
                       }));
    };
    start(activity_source, activity_changed, true);
    // Commands are read on request, so while the connection is busy they stay in the bounded queue
    // and hold back their senders.
    start(command_source, next_command, false);
    // One line at a time: the next read is released after the current line has been handled, which
    // keeps the daemon's order.
    start(line_source, next_line, false);
    start(reply_source, next_reply_line, true);
    start(wake_source, woken, true);
    start(tick_source, tick_step, false);
    start(retry_source, retry_step, false);
    start(resend_source, resend_step, false);
    start(write_source, write_step, false);
    line_source.go.set();
    co_await arm_timer(tick_source, next_tick);

    std::optional<ServeEnd> end;
    while (!end) {
        // The loop head: nothing else waits to be written when a backlog command or a
        // recorded page release is taken.
        for (;;) {
            // Runs first, so an unwritten frame whose caller has left frees the slot for this
            // turn.
            discard_cancelled_requests();
            if (!m_outgoing) {
                // Tells prepare_internal_write() whether a command would be held up, which is what
                // makes the two take turns.
                m_commands_waiting = !backlog.empty() || commands.size() > 0;
                prepare_internal_write();
            }
            if (m_outgoing || !m_priority_writes.empty()) break;
            if (m_lent.releases) {
                if (auto release = m_lent.releases->take()) {
                    release_other_pages(*release);
                    continue;
                }
            }
            if (backlog.empty()) break;
            ActorCommand command = std::move(backlog.front());
            backlog.pop_front();
            // Back to the head afterwards: the command may have filled the slot, or been answered
            // without a write and left room for the next.
            handle_request(std::move(command));
        }

        // A frame the writer takes at once needs no wait: straight back to the head. (A
        // frame whose `written` event waits in the queue is out already.)
        const bool written_queued = std::any_of(loop.events.begin(), loop.events.end(),
                                                [](const Event& e) { return e.kind == Kind::written; });
        if (m_outgoing && !write_source.running && !written_queued) {
            if (auto written = write_at_once()) {
                // Goes to the front, so the slot is free again before an event that might need it
                // is handled.
                loop.events.push_front(std::move(*written));
            } else {
                write_source.go.set();
            }
        }

        const bool slot_free = !m_outgoing && m_priority_writes.empty();
        // A new command is taken only when it could be written next and no older one waits in the
        // backlog, which keeps commands in order.
        if (slot_free && backlog.empty()) {
            if (!command_source.running) command_source.go.set();
        } else {
            co_await pause(command_source);
        }
        // Retries are held while the slot is busy or the gateway is blocked. Overdue ones fire at
        // the next pass that allows them.
        co_await arm_timer(retry_source, slot_free && !blocked ? earliest_retry() : std::nullopt);
        co_await arm_timer(resend_source, earliest_resend());

        while (loop.events.empty() && !loop.error) {
            // With throwing turned off, a cancel of the actor has to be looked for by hand. Queued
            // events are handled first, as this check runs on an empty queue.
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) break;
            if (auto woken = co_await loop.ready.wait(); !woken) break;
        }
        // Leaves `end` empty; the rethrow at the bottom takes the place of a result.
        if (loop.error) break;
        if (loop.events.empty()) {
            end = ServeEnd{false, "cancelled"};
            break;
        }
        Event event = std::move(loop.events.front());
        loop.events.pop_front();
        // Whatever comes first stops a write on its way, as the write waits for the daemon.
        if (event.kind != Kind::written) co_await pause(write_source);

        switch (event.kind) {
        // The passage through the loop head is the whole effect: requests whose callers gave up
        // are discarded there, and a paused write is tried again.
        case Kind::activity: break;
        case Kind::written:
            if (event.write_error) {
                std::string message = "write failed: " + core::io_error_text(event.write_error);
                if (m_outgoing) {
                    // The request in the slot gets the actual write error here; the others in
                    // flight get the general text from fail_pending().
                    if (auto it = m_pending.find(m_outgoing->id); m_outgoing->id != 0 && it != m_pending.end()) {
                        (void)std::move(it->second.reply).send(std::unexpected(GatewayError::transport(message)));
                        m_pending.erase(it);
                    }
                }
                end = ServeEnd{false, std::move(message)};
            } else {
                after_write();
            }
            break;
        case Kind::command:
            if (!*event.command) {
                // The queue is closed, so the actor is no longer wanted. The link itself did not
                // fail.
                end = ServeEnd{true, {}};
            } else if (m_outgoing || !m_priority_writes.empty()) {
                // Taken while the slot was free, but what came before it filled the slot:
                // it waits its turn at the loop head.
                backlog.push_back(std::move(**event.command));
            } else {
                handle_request(std::move(**event.command));
            }
            break;
        case Kind::line: {
            auto& got = *event.line;
            if (!got && got.error().kind() == gw_protocol::LineError::Kind::invalid_utf8) {
                // The reader has consumed the line: it is dropped like any line that does
                // not parse, and the link goes on.
                core::log::warn(k_target, "dropping unparseable gateway frame: " + got.error().text(),
                                {{"host_id", m_lent.host_id}, {"bytes", got.error().line_bytes()}});
                line_source.go.set();
            } else if (!got) {
                // The line source is not released again on this path or the next, as the stream
                // has nothing more to give.
                end = ServeEnd{false, "read error: " + got.error().text()};
            } else if (!*got) {
                end = ServeEnd{false, "connection closed by peer"};
            } else {
                // The frame is handled to its end before the next read is released, even when that
                // means waiting for a version check.
                co_await on_frame(**got);
                line_source.go.set();
            }
            break;
        }
        // Goes ahead of re-attaches, so a question from the daemon is not held back by a long
        // resubscription.
        case Kind::reply_line: m_priority_writes.push_back(write::Line{std::move(event.text)}); break;
        case Kind::tick:
            // Added to the planned time and not to the present one, so a late tick does not push
            // back those after it. With a 10 s interval, a tick due at 20 s that runs at 21 s is
            // still followed by one at 30 s.
            next_tick += interval;
            if (auto dead = co_await health_tick()) end = ServeEnd{false, std::move(*dead)};
            co_await arm_timer(tick_source, next_tick);
            break;
        case Kind::wake:
            core::log::debug(k_target, "wake: checking the connection now", {{"host_id", m_lent.host_id}});
            // Here the interval starts over from now, because this check takes the place of the
            // regular one.
            next_tick = clock.now() + interval;
            if (auto dead = co_await health_tick()) end = ServeEnd{false, std::move(*dead)};
            co_await arm_timer(tick_source, next_tick);
            break;
        case Kind::retry: retry_due_attaches(); break;
        case Kind::resend: release_due_resends(); break;
        }
    }

    // Every source ends before the loop's frame goes.
    loop.stopping = true;
    // Finished sources are skipped. One that is not waiting at this moment misses the signal and
    // leaves through its check of loop.stopping.
    for (auto* source : {&activity_source, &command_source, &line_source, &reply_source, &wake_source, &tick_source,
                         &retry_source, &resend_source, &write_source}) {
        if (!source->done) source->signal.emit(asio::cancellation_type::all);
    }
    while (loop.live > 0) (void)co_await loop.ended.wait();
    // The loop is ending: a command taken alongside, and every command still in the backlog
    // (queued while disconnected, or taken while the slot filled), is applied to the
    // subscription table as if it had been drained (a page release, a detach: what they
    // drop is not re-attached on the next connection) and a request gets its one answer.
    for (auto& event : loop.events) {
        // Events that were queued but not handled can still hold a command; lines and timers among
        // them are simply dropped.
        if (event.command && *event.command) drop_unserved(**event.command);
    }
    for (auto& command : backlog) drop_unserved(command);
    backlog.clear();
    // Restored before the rethrow and the return, so the caller keeps its own cancellation
    // behaviour.
    co_await asio::this_coro::throw_if_cancelled(threw_if_cancelled);
    if (loop.error) std::rethrow_exception(loop.error);
    co_return std::move(*end);
}

void Conn::fail_pending() {
    // Moved into a local first, so the member is already empty when the callers are answered.
    auto pending = std::move(m_pending);
    m_pending.clear();
    const auto now = m_lent.clock->now();
    for (auto& [id, entry] : pending) {
        core::log::warn(k_target, "failing in-flight request: connection lost",
                        {{"method", entry.method}, {"waited_ms", millis_between(entry.sent_at, now)}});
        (void)std::move(entry.reply).send(std::unexpected(GatewayError::transport("connection lost")));
    }
}

// ---------------------------------------------------------------------------------------
// Commands.

void Conn::handle_request(ActorCommand command) {
    if (auto* release = std::get_if<ReleaseOtherPages>(&command)) {
        // A release is carried out here in full, writes included, unlike in apply_to_table(),
        // which changes the table alone.
        release_other_pages(*release);
        return;
    }
    auto& request = std::get<RequestCommand>(command);
    const auto now = m_lent.clock->now();
    const std::uint64_t queued_ms = millis_between(request.queued_at, now);
    // Exactly 1000 ms is not yet reported.
    if (queued_ms > k_queue_wait_warn_ms) {
        core::log::warn(k_target, "request sat queued before the actor read it",
                        {{"method", request.method}, {"queued_ms", queued_ms}});
    }
    // Decides the special handling: attach and detach touch the table only when they name a
    // subscription.
    auto subscription = subscription_of(request.params);
    const bool detach = request.method == "session.detach" && subscription;
    const bool attach = request.method == "session.attach" && subscription;
    if (detach) {
        // A detach takes effect even if its caller has left: the subscription must not come back
        // on the next connection.
        subscriptions().erase(*subscription);
        m_retries.erase(*subscription);
        // The daemon has nothing to detach, or may not be asked while blocked, so the caller gets
        // a null result without a write.
        if (gate_blocked() || !m_attached.contains(*subscription)) {
            m_attached.erase(*subscription);
            (void)std::move(request.reply).send(Answer(raw_null()));
            return;
        }
    } else {
        // Nothing has been written yet, so the request can vanish without an rpc.cancel.
        if (request.reply.is_closed()) {
            core::log::warn(k_target, "dropping queued request whose caller already gave up",
                            {{"method", request.method}, {"queued_ms", queued_ms}});
            return;
        }
        if (!passes_block(request.method)) {
            if (auto refusal = blocked_refusal(*m_lent.compat)) {
                (void)std::move(request.reply).send(std::unexpected(std::move(*refusal)));
                return;
            }
            if (attach) {
                // Recorded before the write, so a connection lost on the way still re-attaches it
                // later. The current next_id serves as generation: a queued re-attach from an
                // older entry no longer matches and is skipped.
                subscriptions().insert_or_assign(
                    *subscription, AttachInfo{non_negative_member(request.params, "since_seq"), std::move(request.page),
                                              request.params, *m_lent.next_id});
            }
        }
    }

    // The time the caller allows the daemon to hold the answer; deliver() subtracts it before it
    // calls an answer slow.
    const std::uint64_t held_ms = non_negative_member(request.params, "wait_ms").value_or(0);
    const std::uint64_t id = take_id();
    // The last argument marks frames that may be dropped when the caller leaves. It is false for a
    // detach, which has to reach the daemon regardless.
    put_outgoing(OutgoingFrame{line_of(id, request.method, request.params), attach ? subscription : std::nullopt, 0, id,
                               false, !detach});
    // Gives the next free turn to a re-attach, even if more commands are waiting.
    m_last_write_internal = false;
    if (attach || detach) {
        // The caller's own attach or detach replaces what the connection had planned for this
        // subscription; a leftover re-attach would undo a detach.
        forget_queued_attaches(*subscription);
        if (attach) {
            // Marked as attached when sent, not when confirmed, so resubscribe_all() does not send
            // a second attach meanwhile. A refusal takes the mark back.
            m_attached.insert(*subscription);
            // Holds the id of the newest attach. The answer to an older one then cannot change the
            // state of this one.
            m_attaching[*subscription] = id;
        } else {
            m_attached.erase(*subscription);
            m_attaching.erase(*subscription);
        }
    }
    // sent_at is provisional and `sent` false until after_write() corrects both.
    m_pending.emplace(id, Pending{held_ms, now, std::move(request.reply), attach ? subscription : std::nullopt,
                                  std::move(request.method), false});
}

void Conn::release_other_pages(const ReleaseOtherPages& release) {
    std::vector<std::string> ids;
    for (const auto& [id, info] : subscriptions()) {
        // A subscription without a page belongs to none that could reload, so it stays. Ids are
        // collected first because the loop below erases from the same table.
        if (info.page && *info.page != release.page) ids.push_back(id);
    }
    if (!ids.empty()) {
        const bool is_blocked_now = gate_blocked();
        for (const auto& id : ids) {
            subscriptions().erase(id);
            m_retries.erase(id);
            const bool was_attached = m_attached.erase(id) > 0;
            // Detached at the daemon only if it was attached there, and not while blocked, when no
            // detach would be written.
            if (was_attached && !is_blocked_now) m_priority_writes.push_back(write::Detach{id});
        }
        core::log::info(k_target, "page reloaded; released its subscriptions",
                        {{"host_id", m_lent.host_id}, {"released", ids.size()}});
    }
    // Announced last, so the page hears of the connection after the old subscriptions are gone.
    if (release.announce) announce();
}

void Conn::forget_queued_attaches(const std::string& subscription) {
    auto is_its_attach = [&](const InternalWrite& w) {
        const auto* a = std::get_if<write::Attach>(&w);
        return a && a->subscription == subscription;
    };
    // A re-attach can wait in two places: ready in the queue, or delayed among the resends after a
    // refusal. Both have to be cleared.
    std::erase_if(m_attach_queue, is_its_attach);
    std::erase_if(m_resends, [&](const auto& entry) { return is_its_attach(entry.second); });
}

// Follows each subscription's position from the notifications, so a re-attach continues after what
// was already seen. Notifications without a subscription id change nothing.
void Conn::update_subscription_cursor(std::string_view method, const Peek& peek) {
    auto id = raw_str(peek.subscription_id);
    if (!id) return;
    const std::string sub = id->str();
    auto cursor = [&](std::optional<std::string_view> raw) {
        auto seq = raw_u64(raw);
        if (seq) {
            // An unknown subscription is left alone: a late event must not bring back one that was
            // released.
            if (auto it = subscriptions().find(sub); it != subscriptions().end()) it->second.since_seq = *seq;
        }
        // Data has arrived, so the subscription is alive and its retry is cancelled, even if the
        // number could not be read.
        m_retries.erase(sub);
    };
    if (method == "event") {
        cursor(peek.seq);
    } else if (method == "replay") {
        // A replay or snapshot covers many events at once, so the position jumps to the last one
        // it includes.
        cursor(peek.high_water_seq);
    } else if (method == "snapshot") {
        cursor(peek.event_seq);
    } else if (method == "detached") {
        auto reason = raw_str(peek.reason);
        // The session no longer exists, so the subscription is forgotten. Other reasons are taken
        // as passing and lead to a retry.
        if (reason && reason->view() == "session_gone") {
            subscriptions().erase(sub);
            m_retries.erase(sub);
        } else if (subscriptions().contains(sub)) {
            // try_emplace keeps a schedule that is already running; repeated detaches do not reset
            // its growing delay to 500 ms.
            m_retries.try_emplace(sub, RetrySchedule{k_retry_first_ms, m_lent.clock->now() + ms(k_retry_first_ms)});
        }
    }
}

// ---------------------------------------------------------------------------------------
// The connection's own writes.

void Conn::prepare_internal_write() {
    // Goes round again when a write turned out to be stale and left the slot empty; it ends when
    // the slot is filled or nothing may go.
    while (!m_outgoing) {
        InternalWrite next;
        if (!m_priority_writes.empty()) {
            next = std::move(m_priority_writes.front());
            m_priority_writes.pop_front();
        } else {
            // While commands wait, a re-attach goes out only if the last turn was a command's.
            // Hundreds of re-attaches therefore cannot starve the callers.
            if (m_commands_waiting && m_last_write_internal) return;
            std::size_t on_wire = 0;
            for (const auto& [id, record] : m_internal_sent) on_wire += std::holds_alternative<sent::Attach>(record);
            // The fraction is cut off: a window of 2.9 allows two re-attaches on the wire, and the
            // third waits until it reaches 3.
            const std::size_t window = m_attach_window > 0 ? static_cast<std::size_t>(m_attach_window) : 0;
            if (on_wire >= window || m_attach_queue.empty()) return;
            next = std::move(m_attach_queue.front());
            m_attach_queue.pop_front();
        }
        // While blocked, the write just taken is discarded and not put back; resubscribe_all()
        // rebuilds the re-attaches when the block ends.
        if (blocked) continue;
        const std::uint64_t id = take_id();
        std::visit(
            [&](auto& w) {
                using W = std::decay_t<decltype(w)>;
                if constexpr (std::is_same_v<W, write::Attach>) {
                    auto it = subscriptions().find(w.subscription);
                    // The entry may have been released, or replaced by a newer attach, while this
                    // write was queued. Returning leaves the slot empty, and the loop takes the
                    // next one.
                    if (it == subscriptions().end() || it->second.generation != w.generation) return;
                    if (w.retry) {
                        // A retry is sent only while its schedule still exists, since arriving
                        // data removes it, and not beside another attach for the same
                        // subscription.
                        if (!m_retries.contains(w.subscription) || attach_in_flight(w.subscription)) return;
                    } else if (m_attached.contains(w.subscription)) {
                        return;
                    }
                    nlohmann::json params = it->second.params;
                    if (params.is_object()) {
                        // The stored params are from the first attach, so the position is brought
                        // up to date: attached with 10 and seen up to 57, it now asks for 57.
                        if (it->second.since_seq) {
                            params["since_seq"] = *it->second.since_seq;
                        } else {
                            params.erase("since_seq");
                        }
                    }
                    core::log::debug(k_target, "resubscribing",
                                     {{"host_id", m_lent.host_id},
                                      {"subscription_id", w.subscription},
                                      core::log::Field::bare("since_seq", it->second.since_seq
                                                                              ? std::to_string(*it->second.since_seq)
                                                                              : std::string("None")),
                                      {"why", w.why},
                                      {"attempt", w.attempt}});
                    m_attached.insert(w.subscription);
                    m_attaching[w.subscription] = id;
                    put_outgoing(OutgoingFrame{line_of(id, "session.attach", params), std::nullopt, 0, id, false, false});
                    m_internal_sent.insert_or_assign(id, InternalSent(w));
                    // Set for re-attaches alone. Priority writes do not take part in the
                    // alternation with commands.
                    m_last_write_internal = true;
                } else if constexpr (std::is_same_v<W, write::Detach>) {
                    m_attaching.erase(w.subscription);
                    put_outgoing(OutgoingFrame{line_of(id, "session.detach", {{"subscription_id", w.subscription}}),
                                               std::nullopt, 0, id, false, false});
                    m_internal_sent.insert_or_assign(id, InternalSent(sent::Plain{"session.detach"}));
                } else if constexpr (std::is_same_v<W, write::Request>) {
                    put_outgoing(OutgoingFrame{line_of(id, w.method, w.params), std::nullopt, 0, id, false, false});
                    m_internal_sent.insert_or_assign(id, InternalSent(sent::Request{w.attempt, w.method, std::move(w.params)}));
                } else if constexpr (std::is_same_v<W, write::Line>) {
                    w.text.push_back('\n');
                    // A reply is not a request and expects no answer, so it goes out with id 0 and
                    // is not recorded in m_internal_sent.
                    put_outgoing(OutgoingFrame{std::move(w.text), std::nullopt, 0, 0, false, false});
                } else if constexpr (std::is_same_v<W, write::Cancel>) {
                    put_outgoing(OutgoingFrame{line_of(id, "rpc.cancel", {{"request_id", w.request_id}}), std::nullopt, 0,
                                               id, false, false});
                    // The cancel gets an answer of its own, so it is recorded; otherwise that
                    // answer would be logged as unknown.
                    m_internal_sent.insert_or_assign(id, InternalSent(sent::Plain{"rpc.cancel"}));
                }
            },
            next);
    }
}

void Conn::discard_cancelled_requests() {
    // With no byte written, the frame can be taken back as if it had never been made.
    if (m_outgoing && m_outgoing->awaited && m_outgoing->written == 0) {
        auto it = m_pending.find(m_outgoing->id);
        if (it == m_pending.end() || it->second.reply.is_closed()) {
            // Moved out before the reset destroys the frame that holds it.
            auto subscription = std::move(m_outgoing->subscription);
            m_outgoing.reset();
            if (it != m_pending.end()) m_pending.erase(it);
            // The attach never reached the daemon, so everything noted for it in handle_request()
            // is undone.
            if (subscription) {
                subscriptions().erase(*subscription);
                m_attached.erase(*subscription);
                m_retries.erase(*subscription);
            }
        }
    }
    std::vector<std::uint64_t> gone;
    for (const auto& [id, entry] : m_pending) {
        if (!entry.reply.is_closed()) continue;
        // A line that has begun must be completed, or the next frame would be glued to its first
        // half. The request is picked up on a later pass, after the slot is free.
        if (m_outgoing && m_outgoing->id == id && m_outgoing->written > 0) continue;  // finished first
        gone.push_back(id);
    }
    for (std::uint64_t id : gone) {
        auto node = m_pending.extract(id);
        Pending& entry = node.mapped();
        // A cancel makes sense only for a request that the daemon has, and only for reads that can
        // be cancelled; others run to their end.
        if (entry.sent && gw_protocol::wire::is_cancellable_read(entry.method)) m_priority_writes.push_back(write::Cancel{id});
        // The id stays known as a request nobody awaits, so a late answer is absorbed quietly.
        m_internal_sent.insert_or_assign(id, InternalSent(sent::Plain{entry.method}));
    }
}

void Conn::resubscribe_all(std::string_view why) {
    auto queued = queued_attaches();
    std::vector<std::pair<std::string, std::uint64_t>> collected;
    for (const auto& [id, info] : subscriptions()) {
        // Skips what is attached or already planned, so repeated calls queue no duplicates.
        if (m_attached.contains(id) || queued.contains(id)) continue;
        collected.emplace_back(id, info.generation);
    }
    if (collected.empty()) return;
    core::log::info(k_target, "resubscribing",
                    {{"host_id", m_lent.host_id}, {"count", collected.size()}, {"why", why}});
    for (auto& [id, generation] : collected) {
        m_attach_queue.push_back(write::Attach{std::move(id), false, 0, generation, why});
    }
}

// Counts the delayed resends too: a subscription waiting out a refusal is already taken care of.
std::set<std::string> Conn::queued_attaches() const {
    std::set<std::string> out;
    for (const auto& w : m_attach_queue) {
        if (const auto* a = std::get_if<write::Attach>(&w)) out.insert(a->subscription);
    }
    for (const auto& [due, w] : m_resends) {
        if (const auto* a = std::get_if<write::Attach>(&w)) out.insert(a->subscription);
    }
    return out;
}

// Covers re-attaches and callers' attaches alike. Pending entries carry a subscription only when
// they are attaches, so a detach does not match.
bool Conn::attach_in_flight(const std::string& subscription) const {
    for (const auto& [id, record] : m_internal_sent) {
        if (const auto* a = std::get_if<sent::Attach>(&record); a && a->subscription == subscription) return true;
    }
    for (const auto& [id, entry] : m_pending) {
        if (entry.subscription == subscription) return true;
    }
    return false;
}

void Conn::retry_due_attaches() {
    const auto now = m_lent.clock->now();
    auto queued = queued_attaches();
    std::vector<std::string> noted;
    for (auto& [id, schedule] : m_retries) {
        if (schedule.due > now) continue;
        // The schedule stays after firing, in case the attach is lost as well. The waits are 500,
        // 500, 1000, 2000, 4000 and then 8000 ms each time, until data or a final answer removes
        // it.
        schedule.due = now + ms(schedule.backoff_ms);
        schedule.backoff_ms = std::min(schedule.backoff_ms * 2, k_retry_max_ms);
        // Its delay still grows, but no second attach is queued.
        if (!queued.contains(id)) noted.push_back(id);
    }
    for (auto& id : noted) {
        auto it = subscriptions().find(id);
        if (attach_in_flight(id) || it == subscriptions().end()) continue;
        m_attach_queue.push_back(write::Attach{id, true, 0, it->second.generation, "transient detach"});
    }
}

void Conn::release_due_resends() {
    const auto now = m_lent.clock->now();
    std::vector<InternalWrite> due_attaches;
    std::vector<std::pair<Clock::time_point, InternalWrite>> rest;
    for (auto& [at, w] : m_resends) {
        if (at > now) {
            rest.emplace_back(at, std::move(w));
        } else if (std::holds_alternative<write::Attach>(w)) {
            due_attaches.push_back(std::move(w));
        } else {
            m_priority_writes.push_back(std::move(w));
        }
    }
    m_resends = std::move(rest);
    // Re-attaches that have waited go ahead of fresh ones. Pushing them in reverse keeps their
    // order: A and B due before a queued C give A, B, C.
    for (auto it = due_attaches.rbegin(); it != due_attaches.rend(); ++it) m_attach_queue.push_front(std::move(*it));
}

void Conn::on_internal_reply(std::uint64_t id, InternalSent record, const nlohmann::json* error) {
    if (!error) {
        // Grows by about one for each full window of successes: 2 becomes 2.5, then 2.9, and it
        // stops at 16.
        if (std::holds_alternative<sent::Attach>(record)) m_attach_window = std::min(m_attach_window + 1.0 / m_attach_window, 16.0);
        return;
    }
    const GatewayError failure = rpc_error_of(*error);
    const bool busy = is_connection_cap(failure);
    const auto now = m_lent.clock->now();
    // Nobody waits for these, so a failure is only noted; detaches, cancels and abandoned requests
    // end here.
    if (auto* plain = std::get_if<sent::Plain>(&record)) {
        core::log::debug(k_target, "unawaited request failed",
                         {{"host_id", m_lent.host_id},
                          {"method", plain->method},
                          {"code", failure.code()},
                          {"message", failure.message()}});
        return;
    }
    if (auto* request = std::get_if<sent::Request>(&record)) {
        if (busy && request->attempt < k_refusal_attempts) {
            // The params were kept in the record for this case, so the same request can be built
            // again with its attempt counted up.
            m_resends.emplace_back(now + refusal_delay(request->attempt),
                                   write::Request{request->method, std::move(request->params), request->attempt + 1});
        } else {
            core::log::warn(k_target, "actor request failed",
                            {{"host_id", m_lent.host_id},
                             {"method", request->method},
                             {"code", failure.code()},
                             {"message", failure.message()}});
        }
        return;
    }
    auto& a = std::get<sent::Attach>(record);
    if (busy && (!m_attach_window_cut_at || now - *m_attach_window_cut_at >= k_window_cut_spacing)) {
        // Halved and rounded down, but not below 2: a window of 9 becomes 4, and one of 3.5
        // becomes 2. Small gains and large cuts let it settle under the daemon's limit.
        m_attach_window = std::max(std::floor(m_attach_window * 0.5), 2.0);
        m_attach_window_cut_at = now;
        core::log::debug(k_target, "connection busy; fewer re-attaches at once",
                         {{"host_id", m_lent.host_id}, {"limit", m_attach_window}});
    }
    auto at = m_attaching.find(a.subscription);
    // A newer attach or a detach has taken over the subscription, so this refusal must not disturb
    // its state.
    if (at == m_attaching.end() || at->second != id) {
        core::log::debug(k_target, "superseded re-attach refused",
                         {{"host_id", m_lent.host_id}, {"subscription_id", a.subscription}, {"code", failure.code()}});
        return;
    }
    m_attaching.erase(at);
    // The mark set at sending was premature. Left in place, it would make the resend skip this
    // subscription as already attached.
    m_attached.erase(a.subscription);
    // Released while the attach was on its way: there is nothing left to bring back.
    if (!subscriptions().contains(a.subscription)) return;
    if (busy && a.attempt < k_refusal_attempts) {
        core::log::debug(k_target, "re-attach refused by the connection cap; backing off",
                         {{"host_id", m_lent.host_id}, {"subscription_id", a.subscription}, {"attempt", a.attempt}});
        write::Attach again = a;
        again.attempt = a.attempt + 1;
        m_resends.emplace_back(now + refusal_delay(a.attempt), std::move(again));
    } else if (busy) {
        core::log::warn(k_target, "re-attach still refused by the connection cap; retrying on the slow schedule",
                        {{"host_id", m_lent.host_id}, {"subscription_id", a.subscription}, {"attempts", a.attempt + 1}});
        // The quick resends are used up, so the slow schedule takes over. The page is told that it
        // is detached, but the subscription remains in the table.
        m_retries.try_emplace(a.subscription, RetrySchedule{k_retry_first_ms, now + ms(k_retry_first_ms)});
        emit("detached", {{"reason", "attach_refused"}, {"subscription_id", a.subscription}});
    } else {
        core::log::warn(k_target, "re-attach failed; subscription dropped",
                        {{"host_id", m_lent.host_id},
                         {"subscription_id", a.subscription},
                         {"code", failure.code()},
                         {"message", failure.message()}});
        // A refusal for another reason would come again on each try, so the subscription is
        // removed and the page learns the cause.
        subscriptions().erase(a.subscription);
        m_retries.erase(a.subscription);
        emit("detached", {{"code", failure.code()},
                          {"message", failure.message()},
                          {"reason", "attach_failed"},
                          {"subscription_id", a.subscription}});
    }
}

// ---------------------------------------------------------------------------------------
// Incoming lines.

asio::awaitable<void> Conn::on_frame(std::string_view raw) {
    std::string_view line = trim_line(raw);
    if (line.empty()) co_return;
    auto frame = Frame::parse(line);
    if (!frame) {
        // A reply nested deeper than the reader goes still ends its request, at once.
        std::uint64_t id = 0;
        if (auto deep = too_deep_reply(line, frame.error(), std::nullopt, &id)) {
            // The id was recovered from the line although it could not be parsed; if no caller
            // waits for it, the line is logged like other broken ones.
            if (auto node = m_pending.extract(id)) {
                (void)std::move(node.mapped().reply).send(std::unexpected(std::move(*deep)));
                co_return;
            }
        }
        core::log::warn(k_target, "dropping unparseable gateway frame: " + frame.error().text(),
                        {{"host_id", m_lent.host_id}, {"bytes", raw.size()}});
        co_return;
    }
    co_await handle_frame(*frame, raw);
}

asio::awaitable<void> Conn::handle_frame(const Frame& frame, std::string_view raw) {
    auto method = raw_str(frame.method);
    // Without a method it is an answer, to be matched by id: first the ping, then the connection's
    // own writes, then the callers' requests.
    if (!method) {
        auto id = raw_u64(frame.id);
        if (!id) {
            // The whole line may be huge and hold session content: its length and its start.
            core::log::warn(k_target, "frame is neither a response nor a notification",
                            {{"host_id", m_lent.host_id},
                             {"bytes", raw.size()},
                             {"frame", log_excerpt(raw, k_logged_frame_bytes)}});
            co_return;
        }
        if (m_ping_id && *m_ping_id == *id) {
            co_await on_ping_answer(frame);
            co_return;
        }
        // extract() removes the record, which also frees its place in the attach window.
        if (auto node = m_internal_sent.extract(*id)) {
            on_internal_reply(*id, std::move(node.mapped()), frame.error ? &*frame.error : nullptr);
            co_return;
        }
        if (m_pending.contains(*id)) {
            deliver(*id, frame);
            co_return;
        }
        core::log::warn(k_target, "answer for an unknown request id; dropped", {{"host_id", m_lent.host_id}, {"id", *id}});
        co_return;
    }
    // The id is raw JSON text, so a leading quote means a string. The daemon's questions are
    // recognised by that; the ids of this side's requests are numbers.
    if (frame.id && frame.id->starts_with('"')) {
        if (auto id = core::json::parse(*frame.id)) {
            nlohmann::json params = nullptr;
            if (frame.params) {
                // Params that cannot be parsed are passed on as null, so the question still gets
                // an answer.
                if (auto p = core::json::parse(*frame.params)) params = std::move(*p);
            }
            on_daemon_request(std::move(*id), method->str(), std::move(params),
                              std::string(frame.params.value_or("null")));
            co_return;
        }
    }
    if (frame.params) {
        Peek peek = Peek::of(*frame.params);
        if (method->view() == "detached") {
            // Unmarked for each detach reason; otherwise the coming retry or resubscription would
            // take it for attached.
            if (auto sub = raw_str(peek.subscription_id)) m_attached.erase(sub->str());
        }
        // The table is updated before the page sees the notification, so whatever the page does
        // next meets the new state.
        update_subscription_cursor(method->view(), peek);
    }
    // The raw text is handed on without building a JSON tree from it.
    m_lent.sink->emit(GwEventPayload::from_raw(m_lent.host_id, method->str(), frame.params.value_or("null")));
}

void Conn::deliver(std::uint64_t id, const Frame& frame) {
    auto node = m_pending.extract(id);
    Pending& entry = node.mapped();
    const std::uint64_t round_trip_ms = millis_between(entry.sent_at, m_lent.clock->now());
    // With wait_ms 3000, an answer after 3500 ms is 500 over and not reported; one after 4200 ms
    // is 1200 over and is.
    const std::uint64_t beyond = round_trip_ms > entry.held_ms ? round_trip_ms - entry.held_ms : 0;
    if (beyond > k_slow_answer_ms) {
        core::log::warn(k_target, "daemon was slow to answer",
                        {{"host_id", m_lent.host_id},
                         {"request_id", id},
                         {"method", entry.method},
                         {"round_trip_ms", round_trip_ms},
                         {"held_ms", entry.held_ms}});
    }
    if (!frame.error) {
        (void)std::move(entry.reply).send(Answer(OwnedRaw{std::string(frame.result.value_or("null"))}));
        return;
    }
    GatewayError failure = rpc_error_of(*frame.error);
    if (entry.subscription) {
        auto at = m_attaching.find(*entry.subscription);
        // Undone only if this is still the newest attach; when the caller has attached again
        // since, the refusal concerns the older one alone.
        if (at != m_attaching.end() && at->second == id) {
            m_attaching.erase(at);
            m_attached.erase(*entry.subscription);
            subscriptions().erase(*entry.subscription);
            m_retries.erase(*entry.subscription);
        }
    }
    (void)std::move(entry.reply).send(std::unexpected(std::move(failure)));
}

// ---------------------------------------------------------------------------------------
// Health pings.

asio::awaitable<std::optional<std::string>> Conn::health_tick() {
    // Returns the reason when the link is dead, otherwise nothing. One ping is out at a time, and
    // each tick either judges it or sends a new one.
    discard_cancelled_requests();
    // The ping has not been written yet, so there is no answer to be late.
    if (m_ping_queued) co_return std::nullopt;
    const auto now = m_lent.clock->now();
    const auto timeout = m_lent.timing.health_timeout;
    if (m_ping_id) {
        if (m_ping_sent_at && now - *m_ping_sent_at < timeout) co_return std::nullopt;
        const auto& activity = *m_lent.activity;
        const std::uint64_t timeout_ms = static_cast<std::uint64_t>(timeout.count());
        // Recent bytes of whatever kind prove that the daemon lives: its pong may be stuck behind
        // a long transfer. A stored 0 is taken as nothing read so far.
        if (activity.last_read_ms.load() != 0 && millis_since_read(activity, now) < timeout_ms) co_return std::nullopt;
        m_ping_id.reset();
        emit("gateway.health", {{"healthy", false}});
        co_return health_timeout_text(m_lent.host_id, timeout_ms);
    }
    // A ping does not queue behind other writes; when the slot is taken, the next tick tries
    // again.
    if (m_outgoing || !m_priority_writes.empty()) co_return std::nullopt;
    const std::uint64_t id = take_id();
    std::string line = hello_request(id, std::nullopt);
    line.push_back('\n');
    // Built as a hello request, so the answer also brings the gateway's version for
    // on_ping_answer().
    put_outgoing(OutgoingFrame{std::move(line), std::nullopt, 0, id, true, false});
    m_ping_queued = true;
    m_ping_id = id;
    co_return std::nullopt;
}

asio::awaitable<void> Conn::on_ping_answer(const Frame& frame) {
    // An error answer is a sign of life too, so the ping is settled before the result is looked
    // at.
    m_ping_id.reset();
    if (!frame.result) co_return;
    Peek peek = Peek::of(*frame.result);
    std::optional<std::string> version;
    std::optional<std::string> platform;
    if (auto v = raw_str(peek.gateway_version)) version = v->str();
    if (auto p = raw_str(peek.gateway_platform)) platform = p->str();
    // A result without a version is passed on as none, which compute_compat() rates as too_old.
    co_await maybe_recompute_compat(std::move(version), std::move(platform));
}

asio::awaitable<void> Conn::maybe_recompute_compat(std::optional<std::string> version,
                                                   std::optional<std::string> platform) {
    {
        CompatInfo current = m_lent.compat->get();
        // Each pong passes here, so an unchanged version leaves early. An unknown rating is worked
        // out even then.
        if (current.rating != Rating::unknown && current.gateway_version == version) co_return;
    }
    std::string expected = co_await expected_gw_version();
    Rating rating = compute_compat(version, expected);
    core::log::info(k_target, "gateway version changed under a live connection — re-rated",
                    {{"host_id", m_lent.host_id},
                     {"gateway_version", version.value_or("")},
                     {"state", std::string(rating_name(rating).value_or("unknown"))}});
    publish_compat(*m_lent.sink, m_lent.host_id, *m_lent.compat, version, std::move(platform), std::move(expected), rating);
    const bool now_blocked = is_blocked(rating);
    // Acts on the change alone; a gateway that stays blocked or stays free needs nothing more than
    // the published rating.
    if (now_blocked && !blocked) {
        if (!m_retries.empty()) {
            core::log::info(k_target, "gateway newly blocked by version skew; cancelling attach retries",
                            {{"host_id", m_lent.host_id}, {"cancelled", m_retries.size()}});
        }
        // Attaches would be refused while blocked. The table keeps the subscriptions for the
        // moment the block ends.
        m_retries.clear();
        blocked = true;
    } else if (!now_blocked && blocked) {
        m_retries.clear();
        blocked = false;
        // Re-attaches what was held back, using the positions in the table.
        resubscribe_all("gateway no longer blocked");
    }
}

// ---------------------------------------------------------------------------------------
// Questions from the daemon.

void Conn::on_daemon_request(nlohmann::json id, std::string method, nlohmann::json params, std::string raw_params) {
    std::optional<PendingOutcome> outcome;
    if (method == "browser.request" && browser) {
        // The browser gets the raw text of the params, while visual.check below takes the parsed
        // value.
        outcome.emplace(browser->request(m_lent.host_id, std::move(raw_params)));
    } else if (method == "visual.check") {
        outcome = m_lent.sink->page_request(m_lent.host_id, "visual.check", std::move(params));
    }
    // Also taken when page_request() gives nothing to wait for, so the daemon gets an answer
    // instead of waiting in vain.
    if (!outcome) {
        (void)m_reply_tx->try_send(reply_error_text(id, -32601, "this client doesn't run " + method, std::nullopt));
        return;
    }
    // Not awaited, not tracked: the answer goes back over this connection if it still
    // lives, and is dropped otherwise.
    asio::co_spawn(core::runtime::executor(), answer_question(std::move(id), std::move(*outcome), *m_reply_tx),
                   asio::detached);
}

// Offers the browser to a daemon whose hello lists it with a positive whole number under features.
// A missing entry, 0, a fraction or `true` means that nothing is sent.
void Conn::serve_browser() {
    if (!browser || !hello.is_object()) return;
    const nlohmann::json* feature = nullptr;
    auto features = hello.find("features");
    if (features != hello.end() && features->is_object()) {
        auto b = features->find("browser");
        if (b != features->end()) feature = &*b;
    }
    if (!feature) return;
    const bool positive = (feature->is_number_unsigned() && feature->get<std::uint64_t>() > 0) ||
                          (feature->is_number_integer() && feature->get<std::int64_t>() > 0);
    if (!positive) return;
    // Read now, so the daemon learns the current focus at once; without one, session_id is sent as
    // null.
    std::optional<std::string> focus = browser->focus(m_lent.host_id);
    // Both writes enter the same queue in this order, so the daemon hears of the browser before
    // its focus. Attempt 0 leaves all the resends for a busy connection.
    m_priority_writes.push_back(write::Request{
        "browser.serve",
        {{"app_version", k_client_version}, {"instance", app_instance::instance()}, {"platform", k_browser_platform}},
        0});
    m_priority_writes.push_back(
        write::Request{"browser.focus", {{"session_id", focus ? nlohmann::json(*focus) : nlohmann::json(nullptr)}}, 0});
}

} // namespace gateway
