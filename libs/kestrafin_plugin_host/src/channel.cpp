// The plugin channel: framing and ids of the host's requests, the writer's order, the
// read loop's classification of frames, the serving of the plugin's requests, and the
// error object in which a call's failure crosses the wire.
#include "kestrafin_plugin_host/channel.hpp"

#include "core/hex.hpp"

#include "core/io_error.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/select.hpp"
#include "core/utf8.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

namespace kestrafin_plugin_host {
namespace {

using Code = PluginCallErrorCode;

// For a request refused because the channel or its ordered queue was closed; stopped() is for one
// that was already registered when its wait ended. Both are retryable.
PluginCallError not_running() { return PluginCallError::make(Code::PluginFailed, true, "the plugin process is not running"); }
PluginCallError stopped() { return PluginCallError::make(Code::PluginFailed, true, "the plugin process stopped"); }

// The value a timed-out request's slot receives from its timer; no failure of the channel
// or answer of the plugin is a DeadlineExceeded error without a message.
PluginCallError deadline_marker() { return PluginCallError::make(Code::DeadlineExceeded, true, std::string()); }
// exchange() replaces the marker with did_not_answer(), which names the method and the limit, so
// its callers do not see the empty message.
bool is_deadline_marker(const Reply& reply) {
    return !reply && reply.error().kind == Code::DeadlineExceeded && reply.error().message.empty();
}

// Compact text of a value the host built or parsed; strings of either are UTF-8.
std::string compact(const Json& value) {
    // Besides writing frames, this makes the key under which a request id is tracked. The number 7
    // and the string "7" stay apart, because the string keeps its quotes.
    auto text = core::json::write_compact(value);
    return text ? std::move(*text) : std::string("null");
}

} // namespace

namespace channel {

// compact() expects UTF-8 strings, so the message goes through lossy() first; a failed write would
// put a bare "null" on the wire instead of an error the plugin can match to its id.
std::string error_frame(const Json& id, const PluginCallError& error) {
    Json frame = Json::object();
    frame["error"] = Json{{"code", gw_protocol::rpc_code(error.kind)},
                          {"data", Json{{"code", std::string(gw_protocol::name(error.kind))}, {"retryable", error.retryable}}},
                          {"message", core::utf8::lossy(error.message)}};
    frame["id"] = id;
    frame["jsonrpc"] = "2.0";
    return compact(frame);
}

// Takes a value of any shape: whatever is missing or of the wrong type leaves the defaults, a
// retryable PluginFailed. The kind comes from the name in data.code, not from the numeric code
// beside "message", and retryable follows the host's default for that kind; a "retryable" sent in
// the data is not read.
PluginCallError plugin_error(const Json& value) {
    std::string message = "plugin error";
    Code kind = Code::PluginFailed;
    bool retryable = true;
    if (value.is_object()) {
        if (auto m = value.find("message"); m != value.end() && m->is_string()) message = m->get<std::string>();
        if (auto data = value.find("data"); data != value.end() && data->is_object()) {
            if (auto code = data->find("code"); code != data->end() && code->is_string()) {
                if (auto named = gw_protocol::plugin_call_error_code_from_name(code->get_ref<const std::string&>())) {
                    kind = *named;
                    retryable = gw_protocol::default_retryable(kind);
                }
            }
        }
    }
    return PluginCallError::make(kind, retryable, std::string(truncate(message, k_text_chars)));
}

// Counts characters, not bytes, so that a multi-byte sequence is not cut in the middle. For "aéb"
// and a max of 2 the result is three bytes: one for 'a', two for 'é'. The result points into
// `text`, which must outlive it.
std::string_view truncate(std::string_view text, std::size_t max) {
    std::size_t at = 0;
    for (std::size_t chars = 0; chars < max; ++chars) {
        if (at == text.size()) return text;
        // A width of 0 still moves on by one byte and counts as one character; otherwise the loop
        // would stand still on that byte.
        std::size_t width = core::utf8::sequence_width(text.substr(at));
        at += width == 0 ? 1 : width;
    }
    return text.substr(0, at);
}

namespace {

// The code unit of the "\uXXXX" escape at `at` (its backslash), or nothing.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
    // The length test comes first and also covers an `at` beyond the end, which
    // mend_lone_surrogates() may pass when it looks for the second half of a pair.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int d = core::hex_value(text[i]);
        if (d < 0) return std::nullopt;
        // Each digit shifts the earlier ones by four bits: "00e9" runs through 0, 0, 14 and 14 *
        // 16 + 9 = 233.
        unit = unit * 16 + static_cast<unsigned>(d);
    }
    return unit;
}

} // namespace

// Replaces each surrogate escape that has no partner by the escape of U+FFFD and returns nothing
// if there was none, so that the caller knows a second parse is pointless. Text is copied in runs:
// `copied` marks the end of the input already taken over into `out`.
std::optional<std::string> mend_lone_surrogates(std::string_view text) {
    std::string out;
    bool changed = false;
    std::size_t copied = 0;
    // Outside strings JSON text has no backslash, so every backslash starts an escape.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        auto unit = unicode_escape(text, i);
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
            i += 2;  // any other escape, the escaped character included
            continue;
        }
        if (*unit <= 0xDBFF) {
            auto low = unicode_escape(text, i + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                i += 12;  // a whole pair
                continue;
            }
        }
        out.append(text.substr(copied, i - copied));
        out += "\\ufffd";
        i += 6;
        copied = i;
        changed = true;
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// Names the keys that occur more than once directly in "params", each name once:
// {"a":1,"b":2,"a":3,"a":4} gives just "a". It scans the raw text because the parsed frame no
// longer shows the repeats. Nested objects are skipped unexamined, and text that cannot be read to
// its end gives an empty list, the same as no repeats.
std::vector<std::string> repeated_params_keys(std::string_view frame) {
    core::json::TextReader reader(frame);
    if (!reader.begin_object()) return {};
    std::vector<std::string> repeated;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return {};
        if (!*key) break;
        if (**key != "params") {
            if (!reader.raw_value()) return {};
            continue;
        }
        // A later "params" replaces an earlier one, as in the parsed frame.
        repeated.clear();
        // Params that are not an object have no keys to repeat, but they still have to be consumed
        // to reach the next key.
        if (reader.peek() != '{') {
            if (!reader.raw_value()) return {};
            continue;
        }
        if (!reader.begin_object()) return {};
        std::set<std::string> seen;
        for (;;) {
            auto inner = reader.next_key();
            if (!inner) return {};
            if (!*inner) break;
            if (!seen.insert(**inner).second && std::find(repeated.begin(), repeated.end(), **inner) == repeated.end())
                repeated.push_back(**inner);
            if (!reader.raw_value()) return {};
        }
    }
    if (!reader.end()) return {};
    return repeated;
}

} // namespace channel

// --- Abort handles and the table of the plugin's requests -------------------------------

struct AbortHandle::State {
    // The state is held through a shared pointer, so the handle kept in Calls and the one held by
    // serve() see the same abort.
    std::atomic<bool> aborted{false};
    core::Notify wake;
};

AbortHandle::AbortHandle() : m_state(std::make_shared<State>()) {}

void AbortHandle::abort() const {
    // The flag is set before the wake-ups: wait() reads it again after being woken and would go
    // back to waiting if it were still false.
    m_state->aborted = true;
    m_state->wake.notify_waiters();
    m_state->wake.notify_one();
}

bool AbortHandle::aborted() const { return m_state->aborted.load(); }

asio::awaitable<void> AbortHandle::wait() const {
    // The local copy keeps the state alive while the coroutine is suspended, even if the handle
    // itself goes away.
    auto state = m_state;
    while (!state->aborted.load()) {
        auto woken = co_await state->wake.notified();
        // A failed wait also returns, without any abort, so a caller has to check aborted()
        // afterwards, as serve() does.
        if (!woken) co_return;
    }
}

// Returns nothing on success and otherwise the error to send back. Both tests and the insertion
// share one lock, so two requests cannot take the same id or the last free place. The id is tested
// first: a duplicate is a non-retryable InvalidArgument even when the table is full.
std::optional<PluginCallError> Calls::try_insert(const std::string& key, AbortHandle handle) {
    std::lock_guard lock(m_mutex);
    if (m_entries.contains(key))
        return PluginCallError::make(Code::InvalidArgument, false, fmt::format("request id {} is already in flight", key));
    if (m_entries.size() >= channel::k_max_host_calls)
        return PluginCallError::make(Code::RateLimited, true,
                     fmt::format("at most {} host calls in flight", channel::k_max_host_calls));
    m_entries.emplace(key, std::move(handle));
    return std::nullopt;
}

void Calls::finished(const std::string& key, const AbortHandle& handle) {
    std::lock_guard lock(m_mutex);
    // An abort may have removed the entry already, and a new request may have taken the
    // same id since: only our own entry goes.
    auto it = m_entries.find(key);
    if (it != m_entries.end() && it->second.same_task(handle)) m_entries.erase(it);
}

// The entry goes at once, before the aborted work has ended, which frees its id and its place in
// the table; finished() is written to cope with that. An unknown id is ignored, as the request may
// just have been completed.
void Calls::abort(const std::string& id_text) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id_text);
    if (it == m_entries.end()) return;
    it->second.abort();
    m_entries.erase(it);
}

void Calls::abort_all() {
    std::lock_guard lock(m_mutex);
    for (auto& [key, handle] : m_entries) handle.abort();
    m_entries.clear();
}

std::size_t Calls::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// --- The writer's order -------------------------------------------------------------

asio::awaitable<std::optional<std::string>> WriterQueues::next_frame() {
    using Taken = std::pair<int, std::string>;
    // Each pass tries the replies first, so an answer to the plugin overtakes the host's own
    // requests waiting in the ordered queue.
    for (;;) {
        auto reply = m_replies.try_receive();
        if (reply) co_return std::move(*reply);
        // This frame left the ordered queue during an earlier wait. It has to go out before that
        // queue is read again, or later frames would overtake it.
        if (m_taken_ordered) co_return std::exchange(m_taken_ordered, std::nullopt);
        auto frame = m_ordered.try_receive();
        if (frame) co_return std::move(*frame);
        // Both receives have failed by now, so both hold an error. Only `closed` rules a queue
        // out; one that is merely empty is waited for.
        bool replies_open = reply.error() != core::WaitError::closed;
        bool ordered_open = frame.error() != core::WaitError::closed;
        if (!replies_open && !ordered_open) co_return std::nullopt;

        // Both empty: wait for whichever fills first.
        std::vector<asio::awaitable<std::optional<Taken>>> branches;
        auto take = [](core::QueueReceiver<std::string>* queue, int which) -> asio::awaitable<std::optional<Taken>> {
            auto got = co_await queue->receive();
            if (!got) co_return std::nullopt;
            co_return Taken{which, std::move(*got)};
        };
        if (replies_open) branches.push_back(take(&m_replies, 0));
        if (ordered_open) branches.push_back(take(&m_ordered, 1));
        auto won = co_await core::select(std::move(branches));
        std::optional<std::string> answer;
        // Both branches may have ended in the same wait, each with a frame already taken from its
        // queue. The reply goes out now and the ordered frame is kept for the next call, so that
        // neither is lost.
        for (auto& w : won) {
            if (w.value.first == 0) answer = std::move(w.value.second);
            else m_taken_ordered = std::move(w.value.second);
        }
        if (answer) co_return answer;
        // If no branch brought a frame, the loop starts again and looks anew at which queues are
        // closed.
        if (m_taken_ordered) co_return std::exchange(m_taken_ordered, std::nullopt);
    }
}

// --- Host requests --------------------------------------------------------------------

CancelOnDrop::~CancelOnDrop() {
    // Covers the ways out of exchange() that do not disarm the guard, such as a caller that gives
    // up while waiting. forget() tells whether the request was still pending: if it was already
    // answered, expired or failed, no "$/cancel" is sent from here.
    if (!m_armed || !m_channel) return;
    if (m_channel->forget(m_id)) m_channel->send_cancel(m_id);
}

// Removes a request from m_pending and m_deadlines under one lock and hands over its slot. Whoever
// gets the slot is the one to settle the request; a later answer or cancellation for the same id
// finds nothing.
std::optional<core::OneshotSender<Reply>> Channel::take_pending(std::uint64_t id) {
    std::lock_guard lock(m_pending_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end()) return std::nullopt;
    std::optional<core::OneshotSender<Reply>> slot(std::move(it->second.slot));
    // The deadline is read from the entry, so this has to come before the entry is erased.
    m_deadlines.erase({it->second.deadline, id});
    m_pending.erase(it);
    return slot;
}

std::map<std::uint64_t, Channel::Pending> Channel::take_all_pending() {
    std::map<std::uint64_t, Pending> taken;
    std::lock_guard lock(m_pending_mutex);
    taken.swap(m_pending);
    // The timer stays armed: when it fires, expire_due() copes with an empty set and arms it again
    // for whatever was added since.
    m_deadlines.clear();
    return taken;
}

bool Channel::forget(std::uint64_t id) { return take_pending(id).has_value(); }

void Channel::arm_deadline(Clock::time_point deadline) {
    // Under m_pending_mutex. One timer serves every request of the channel: it waits for the
    // earliest deadline, so that requests with the usual, later deadlines touch no timer.
    if (deadline >= m_armed_at || deadline == Clock::time_point::max()) return;
    if (!m_deadline_timer) m_deadline_timer.emplace(core::runtime::executor());
    m_armed_at = deadline;
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    // Should that handler already be on its way, expire_due() does no harm, as it compares each
    // deadline with the clock.
    m_deadline_timer->expires_at(deadline);
    // A weak pointer, so that an armed timer does not keep the channel alive.
    m_deadline_timer->async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->expire_due();
    });
}

// Collects the due slots under the lock and settles them after releasing it, so that neither
// queueing the cancellations nor waking the waiters happens under m_pending_mutex.
void Channel::expire_due() {
    std::vector<std::pair<std::uint64_t, core::OneshotSender<Reply>>> due;
    {
        std::lock_guard lock(m_pending_mutex);
        // Without this reset arm_deadline() below would compare with the deadline just passed,
        // find each remaining one later and never set the timer again.
        m_armed_at = Clock::time_point::max();
        const auto now = Clock::now();
        while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
            const std::uint64_t id = m_deadlines.begin()->second;
            m_deadlines.erase(m_deadlines.begin());
            auto it = m_pending.find(id);
            if (it == m_pending.end()) continue;
            due.emplace_back(id, std::move(it->second.slot));
            m_pending.erase(it);
        }
        if (!m_deadlines.empty()) arm_deadline(m_deadlines.begin()->first);
    }
    for (auto& [id, slot] : due) {
        send_cancel(id);
        (void)std::move(slot).send(Reply(std::unexpected(deadline_marker())));
    }
}

bool Channel::has_pending() const {
    std::lock_guard lock(m_pending_mutex);
    return !m_pending.empty();
}

// Asks without a meta value, so the frame carries no "meta" field, and unwraps the reply to the
// bare result.
asio::awaitable<Answer> Channel::request(std::string method, Json params, std::chrono::nanoseconds timeout) {
    auto asking = request_meta(std::move(method), std::move(params), std::nullopt, timeout);
    Reply reply = co_await std::move(asking);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(*reply);
}

// Leaves out the second field of Exchange, which tells whether the frame got into the ordered
// queue.
asio::awaitable<Reply> Channel::request_meta(std::string method, Json params, std::optional<Json> meta,
                                             std::chrono::nanoseconds timeout) {
    auto asking = exchange(std::move(method), std::move(params), std::move(meta), timeout);
    Exchange done = co_await std::move(asking);
    co_return std::move(done.reply);
}

namespace {

using SteadyClock = Channel::Clock;


PluginCallError did_not_answer(const std::string& method, std::chrono::nanoseconds timeout) {
    // Fractions survive the conversion: a limit of 1500 ms reads as "1.5 s".
    float seconds = std::chrono::duration<float>(timeout).count();
    return PluginCallError::make(Code::DeadlineExceeded, true, fmt::format("{} did not answer within {} s", method, seconds));
}

// `yes` means the frame is in the queue, `closed` that the queue takes no more, and `settled` that
// the request ended before there was room.
enum class Queued { yes, closed, settled };

// A settled outcome must carry a reply, since exchange() dereferences it without a test.
struct QueueOutcome {
    Queued how = Queued::settled;
    std::optional<Reply> reply;  // settled: what the request's slot received meanwhile
};

// Queues `text` on a full ordered queue, waiting for room until the request is settled
// without the plugin: its time limit passed (the channel's deadline timer puts the marker
// into its slot), or it was cancelled or failed.
asio::awaitable<QueueOutcome> queue_or_settle(FrameSender& queue, std::string text, core::OneshotReceiver<Reply>& slot) {
    using Branch = std::optional<QueueOutcome>;
    auto send = [](FrameSender* q, std::string frame) -> asio::awaitable<Branch> {
        auto sent = co_await q->send(std::move(frame));
        if (sent) co_return QueueOutcome{Queued::yes, std::nullopt};
        if (sent.error().kind == core::WaitError::closed) co_return QueueOutcome{Queued::closed, std::nullopt};
        // The wait ended without the frame being queued and without the queue being closed: the
        // empty value leaves the outcome to the other branch or to the preset one below.
        co_return std::nullopt;
    };
    auto settle = [](core::OneshotReceiver<Reply>* rx) -> asio::awaitable<Branch> {
        auto got = co_await rx->receive();
        if (got) co_return QueueOutcome{Queued::settled, std::move(*got)};
        if (got.error() == core::WaitError::closed) co_return QueueOutcome{Queued::settled, Reply(std::unexpected(stopped()))};
        co_return std::nullopt;
    };
    std::vector<asio::awaitable<Branch>> branches;
    branches.push_back(send(&queue, std::move(text)));
    branches.push_back(settle(&slot));
    auto won = co_await core::select(std::move(branches));
    // A frame that went into the queue is on its way, whatever else ended.
    QueueOutcome result{Queued::settled, Reply(std::unexpected(stopped()))};
    for (auto& w : won) {
        if (w.value.how == Queued::yes) co_return std::move(w.value);
        result = std::move(w.value);
    }
    // If neither branch gave a value, this is still the preset stopped() failure.
    co_return result;
}

} // namespace

// Carries one request from its id to its answer: build and check the frame, register a slot in
// m_pending, queue the frame, wait on the slot. answer(), expire_due(), cancel_all() and
// fail_all() settle a request by first taking its entry out of m_pending, so only one of them
// reaches the slot. The flag in the result tells whether the frame got into the ordered queue.
asio::awaitable<Channel::Exchange> Channel::exchange(std::string method, Json params, std::optional<Json> meta,
                                                     std::chrono::nanoseconds timeout) {
    // finish_reading() sets this flag; after it nobody reads the answers a new request would wait
    // for.
    if (m_closed.load()) co_return Exchange{std::unexpected(not_running()), false};
    const auto now = SteadyClock::now();
    // A limit too long to add to the clock means no deadline at all.
    const auto deadline = timeout >= SteadyClock::time_point::max() - now
                              ? SteadyClock::time_point::max()
                              : now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
    // The id alone ties an answer to its request, and the atomic step keeps concurrent requests
    // apart. A frame refused below has used up its id, so the sequence may have gaps.
    const std::uint64_t id = m_next_id.fetch_add(1);

    Json frame = Json::object();
    frame["id"] = id;
    frame["jsonrpc"] = "2.0";
    if (meta) frame["meta"] = std::move(*meta);
    // Copied, not moved: the error texts further down still name the method.
    frame["method"] = method;
    frame["params"] = std::move(params);
    // Writing and measuring come before the request is registered, so these two failures leave
    // nothing to clean up.
    auto text = core::json::write_compact(frame);
    if (!text)
        co_return Exchange{std::unexpected(PluginCallError::make(Code::InvalidArgument, false,
                                                                 fmt::format("{}: {}", method, text.error().text()))),
                           false};
    if (text->size() > channel::k_frame_limit)
        co_return Exchange{std::unexpected(PluginCallError::make(
                               Code::InvalidArgument, false,
                               fmt::format("{}: request exceeds the {}-byte frame limit", method, channel::k_frame_limit))),
                           false};

    auto [slot_tx, slot_rx] = core::oneshot<Reply>();
    {
        // The entry must exist before the frame is queued, or a quick answer would find no slot
        // and be dropped. The table, the deadline set and the timer change together under the
        // lock.
        std::lock_guard lock(m_pending_mutex);
        m_pending.emplace(id, Pending{std::move(slot_tx), deadline});
        m_deadlines.emplace(deadline, id);
        arm_deadline(deadline);
    }
    // From here on, leaving without disarm() withdraws the request.
    CancelOnDrop guard(shared_from_this(), id);

    // A plugin that stops reading fills the queue: the wait for room counts against the
    // request's own limit.
    auto sent = m_ordered.try_send(std::move(*text));
    if (!sent) {
        QueueOutcome queued{Queued::closed, std::nullopt};
        if (sent.error().kind == core::WaitError::full) {
            // The failed try_send() hands the text back in its error, so the frame need not be
            // written again.
            auto queueing = queue_or_settle(m_ordered, std::move(sent.error().value), slot_rx);
            queued = co_await std::move(queueing);
        }
        if (queued.how != Queued::yes) {
            // Never sent: nothing to cancel on the plugin's side.
            guard.disarm();
            // The disarmed guard no longer removes the entry, so it is done here; if the deadline
            // or a failure took it already, this does nothing.
            forget(id);
            if (queued.how == Queued::closed) co_return Exchange{std::unexpected(not_running()), false};
            if (is_deadline_marker(*queued.reply)) co_return Exchange{std::unexpected(did_not_answer(method, timeout)), false};
            co_return Exchange{std::move(*queued.reply), false};
        }
    }

    // The channel's deadline timer wakes the waiter through its slot when the time is up.
    auto got = co_await slot_rx.receive();
    if (!got) {
        // The caller gave up (the guard sends "$/cancel"), or the slot went unanswered.
        if (got.error() == core::WaitError::closed) guard.disarm();
        co_return Exchange{std::unexpected(stopped()), true};
    }
    // Whoever sent into the slot had already removed the entry, so the guard has nothing left to
    // withdraw.
    guard.disarm();
    if (is_deadline_marker(*got)) co_return Exchange{std::unexpected(did_not_answer(method, timeout)), true};
    co_return Exchange{std::move(*got), true};
}

// Queues a frame without making the caller wait, which serves callers that cannot await, such as
// the destructor of CancelOnDrop. On a closed queue the frame is silently discarded.
void Channel::send_ordered(std::string frame) {
    auto sent = m_ordered.try_send(std::move(frame));
    if (sent || sent.error().kind == core::WaitError::closed) return;
    // The queue is full. On a worker thread a separate task waits for room, with its own copy of
    // the sender, so the frame may end up behind others queued meanwhile. Elsewhere the frame is
    // dropped with a warning.
    if (core::runtime::on_worker_thread()) {
        auto later = [](FrameSender sender, std::string text) -> asio::awaitable<void> {
            (void)co_await sender.send(std::move(text));
        };
        core::runtime::spawn(later(m_ordered, std::move(sent.error().value)));
        return;
    }
    core::log::warn(channel::k_log_target, "dropped a control frame off the runtime", {{"plugin", m_peer->plugin_id()}});
}

// The frame has no id of its own, which makes it a notification: no answer is awaited and nothing
// is registered for it.
void Channel::send_cancel(std::uint64_t id) {
    Json frame = Json::object();
    frame["jsonrpc"] = "2.0";
    frame["method"] = "$/cancel";
    frame["params"] = Json{{"id", id}};
    send_ordered(compact(frame));
}

// Fails each pending request and also tells the plugin to stop working on it, whereas fail_all()
// only settles the host's side. Both empty the table first and send into the slots without holding
// the lock.
void Channel::cancel_all(const PluginCallError& failure) {
    for (auto& [id, entry] : take_all_pending()) {
        send_cancel(id);
        (void)std::move(entry.slot).send(std::unexpected(failure));
    }
}

void Channel::fail_all(const PluginCallError& failure) {
    for (auto& [id, entry] : take_all_pending()) (void)std::move(entry.slot).send(std::unexpected(failure));
}

void Channel::finish_reading() {
    // The flag comes before the failures, so that requests started from now on are refused at once
    // instead of joining a table that is being emptied.
    m_closed = true;
    fail_all(stopped());
    m_peer->detach();
}

// --- The read loop --------------------------------------------------------------------

asio::awaitable<std::optional<Closed>> Channel::handle_line(const gw_protocol::LineResult& line) {
    // A returned Closed gives the reason why reading ends; nothing means that the next line may
    // follow. An oversized frame, a read error and the end of input end it, while a line that is
    // not UTF-8 or not a protocol frame is logged and skipped.
    if (!line) {
        const auto& failure = line.error();
        if (failure.inner_frame_too_large()) {
            core::log::warn(channel::k_log_target,
                            fmt::format("plugin sent a frame over {} bytes", channel::k_frame_limit),
                            {{"plugin", m_peer->plugin_id()}});
            co_return Closed::too_large();
        }
        if (failure.is_invalid_data()) {
            core::log::warn(channel::k_log_target, "plugin sent a non-UTF-8 line", {{"plugin", m_peer->plugin_id()}});
            co_return std::nullopt;
        }
        co_return Closed::read_error(core::io_error_text(failure.read_error()));
    }
    if (!*line) co_return Closed::eof();
    // Read strictly first: only a frame that gives some key twice is read again, the later
    // value winning, and a key given twice in the params of a request is named to the peer.
    const std::string* text = &**line;
    // A string that the plugin's runtime cut inside a surrogate pair comes as a lone
    // surrogate escape, which no JSON reader accepts: such escapes read as U+FFFD.
    std::optional<std::string> mended;
    auto parsed = core::json::parse(*text, {core::json::DuplicateKeys::refuse});
    // Mending is tried only after a failed parse, so a well-formed line costs no extra scan.
    // `text` then points at the mended copy, so that the steps below read the same text that was
    // parsed.
    if (!parsed && (mended = channel::mend_lone_surrogates(*text))) {
        text = &*mended;
        parsed = core::json::parse(*text, {core::json::DuplicateKeys::refuse});
    }
    std::vector<std::string> repeated;
    // This depends on how the parser words its message: under another wording, a frame with a
    // repeated key would be ignored as a non-protocol line.
    if (!parsed && parsed.error().message.starts_with("duplicate field")) {
        parsed = core::json::parse(*text);
        // A key repeated outside "params" leaves the list empty, and the frame is handled like any
        // other.
        if (parsed) repeated = channel::repeated_params_keys(*text);
    }
    // Valid JSON that is not an object, such as a bare 5, is ignored as well.
    if (!parsed || !parsed->is_object()) {
        core::log::debug(channel::k_log_target, "ignoring a non-protocol line on the plugin's stdout",
                         {{"plugin", m_peer->plugin_id()}});
        co_return std::nullopt;
    }
    // Awaited, so frames are sorted out in the order of their arrival. The work of a request runs
    // in a task of its own and does not hold up the next line.
    co_await dispatch(std::move(*parsed), std::move(repeated));
    co_return std::nullopt;
}

// A method with an id is a request, a method alone a notification, an id alone an answer; a frame
// with neither is ignored. A null id counts as absent, so {"id":null,"method":"x"} is a
// notification.
asio::awaitable<void> Channel::dispatch(Json frame, std::vector<std::string> repeated) {
    std::optional<std::string> method;
    if (auto m = frame.find("method"); m != frame.end() && m->is_string()) method = m->get<std::string>();
    std::optional<Json> id;
    if (auto i = frame.find("id"); i != frame.end() && !i->is_null()) id = *i;
    if (method && id) co_await on_request(std::move(*method), std::move(frame), std::move(*id), std::move(repeated));
    else if (method) on_notification(*method, frame);
    else if (id) answer(std::move(frame), *id);
}

void Channel::answer(Json frame, const Json& id) {
    // The host's ids are unsigned numbers, so an id such as "7" or -7 cannot belong to one of its
    // requests.
    if (!id.is_number_unsigned()) return;
    auto slot = take_pending(id.get<std::uint64_t>());
    // An answer that comes after its request expired or was cancelled finds no entry and is
    // dropped here.
    if (!slot) return;
    Answer result;
    // If a frame has both fields, "error" wins.
    if (auto e = frame.find("error"); e != frame.end()) {
        result = std::unexpected(channel::plugin_error(*e));
    } else if (auto r = frame.find("result"); r != frame.end()) {
        // The frame goes with this call: its result is moved, not copied.
        result = std::move(*r);
    } else {
        // With neither field the request still succeeds, with a null result, so its waiter is not
        // left hanging.
        result = Json();
    }
    (void)std::move(*slot).send(Reply(std::move(result)));
}

void Channel::on_notification(const std::string& method, const Json& frame) {
    if (method == "$/cancel") {
        auto params = frame.find("params");
        if (params == frame.end() || !params->is_object()) return;
        auto id = params->find("id");
        if (id == params->end()) return;
        // The key must be written just as on_request() writes it: a cancel for "7" does not reach
        // the request with the id 7.
        m_peer->calls().abort(compact(*id));
        return;
    }
    if (method == "log" || method == "log.write") {
        std::string level = "info";
        std::string message;
        if (auto params = frame.find("params"); params != frame.end() && params->is_object()) {
            if (auto l = params->find("level"); l != params->end() && l->is_string()) level = l->get<std::string>();
            if (auto m = params->find("message"); m != params->end() && m->is_string()) message = m->get<std::string>();
        }
        // The whole message is redacted before it is cut, so that no part of a secret
        // that straddles the cut survives.
        std::string redacted = m_peer->redact_log(std::move(message));
        std::string shown(channel::truncate(redacted, channel::k_text_chars));
        // A missing or unknown level is logged as info.
        core::log::Level at = level == "error" ? core::log::Level::error
                              : level == "warn" ? core::log::Level::warn
                              : level == "debug" ? core::log::Level::debug
                                                 : core::log::Level::info;
        core::log::write(at, channel::k_log_target, shown, {{"plugin", m_peer->plugin_id()}});
        return;
    }
    m_peer->notification(method, frame);
}

asio::awaitable<void> Channel::on_request(std::string method, Json frame, Json id, std::vector<std::string> repeated) {
    Json params;
    if (auto p = frame.find("params"); p != frame.end()) params = std::move(*p);
    std::string invocation;
    // Below protocol 2 a "meta" in the frame is not looked at, and the invocation stays empty.
    if (m_peer->protocol() >= 2) {
        if (auto meta = frame.find("meta"); meta != frame.end() && meta->is_object()) {
            if (auto inv = meta->find("invocation"); inv != meta->end() && inv->is_string())
                invocation = inv->get<std::string>();
        }
    }
    AbortHandle abort;
    std::string key = compact(id);
    // Registered before the work is spawned, so that a "$/cancel" on the very next line already
    // finds the entry. A refused request is answered right here, and an earlier request with the
    // same id keeps its entry.
    if (auto refused = m_peer->calls().try_insert(key, abort)) {
        co_await respond(std::move(id), std::unexpected(std::move(*refused)));
        co_return;
    }
    // Spawned rather than awaited: the read loop must go on, because work that itself asks the
    // plugin something gets its answer through that same loop.
    core::runtime::spawn(serve(shared_from_this(), std::move(method), std::move(params), std::move(invocation),
                               std::move(repeated), std::move(key), std::move(id), std::move(abort)));
}

namespace {

// Runs the peer's work in a task of its own, so that an abort answers at once and the
// work is cancelled at its next waiting point. The task holds the channel, and with it
// the peer, until the work is gone: the work may still use the peer after an abort.
asio::awaitable<void> run_peer([[maybe_unused]] std::shared_ptr<Channel> keep, asio::awaitable<Answer> work,
                               core::OneshotSender<Answer> out) {
    // If the work throws, `out` goes away unsent, and serve() takes the closed slot as work that
    // ended unanswered.
    Answer result = co_await std::move(work);
    (void)std::move(out).send(std::move(result));
}

} // namespace

// Runs one request of the plugin to its reply: it lets the work race against an abort, frees the
// id and then responds, also when the request was cancelled. Holding `self` by value keeps the
// channel alive throughout.
asio::awaitable<void> Channel::serve(std::shared_ptr<Channel> self, std::string method, Json params,
                                     std::string invocation, std::vector<std::string> repeated, std::string key,
                                     Json id, AbortHandle abort) {
    const PluginCallError cancelled = PluginCallError::make(Code::Cancelled, false, "cancelled");
    Answer result = std::unexpected(cancelled);
    // An abort may arrive between the spawn and this point; the work is then not started at all
    // and the preset cancellation is sent.
    if (!abort.aborted()) {
        auto work = repeated.empty()
                        ? self->m_peer->handle_request(std::move(method), std::move(params), std::move(invocation))
                        : self->m_peer->handle_repeated(std::move(method), std::move(params), std::move(invocation),
                                                        std::move(repeated));
        auto [out_tx, out_rx] = core::oneshot<Answer>();
        auto strand = core::runtime::executor();
        auto signal = std::make_shared<asio::cancellation_signal>();
        // Spawned on its own instead of being a branch of the select below, so that serve() can
        // answer an abort without waiting for the work to wind down.
        asio::co_spawn(strand, run_peer(self, std::move(work), std::move(out_tx)),
                       // The handler keeps the signal alive as long as the task may use its slot.
                       asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));

        using Outcome = std::optional<Answer>;
        std::vector<asio::awaitable<std::optional<Outcome>>> branches;
        // Two layers of optional: an empty outer value means the branch has nothing to report,
        // while an empty Outcome says that the request ended without an answer.
        auto finished = [](core::OneshotReceiver<Answer>* rx) -> asio::awaitable<std::optional<Outcome>> {
            auto got = co_await rx->receive();
            if (got) co_return Outcome(std::move(*got));
            if (got.error() == core::WaitError::closed) co_return Outcome();  // the work ended unanswered
            co_return std::nullopt;
        };
        auto aborted = [](AbortHandle handle) -> asio::awaitable<std::optional<Outcome>> {
            co_await handle.wait();
            if (!handle.aborted()) co_return std::nullopt;
            co_return Outcome();
        };
        branches.push_back(finished(&out_rx));
        branches.push_back(aborted(abort));
        auto won = co_await core::select(std::move(branches));
        bool answered = false;
        for (auto& w : won) {
            // Index 0 is the branch pushed first, finished(); swapping the two push_back calls
            // would break this test.
            if (w.index == 0 && w.value) {
                result = std::move(*w.value);
                answered = true;
            }
        }
        // An abort wins even if the work finished in the same moment, so a cancelled request is
        // reported as cancelled.
        if (!answered || abort.aborted()) {
            if (abort.aborted()) result = std::unexpected(cancelled);
            else if (!answered) result = std::unexpected(PluginCallError::make(Code::PluginFailed, true, "the request was dropped"));
            // Posted to the executor the work was spawned on instead of being emitted here; the
            // capture keeps the signal alive until the handler has run.
            asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
        }
    }
    // The id is released before the reply goes out, so the plugin may use it again as soon as it
    // has read the answer.
    self->m_peer->calls().finished(key, abort);
    co_await self->respond(std::move(id), std::move(result));
}

asio::awaitable<void> Channel::respond(Json id, Answer result) {
    std::string text;
    if (result) {
        Json frame = Json::object();
        // The id is copied, because the error frames below may need it again.
        frame["id"] = id;
        frame["jsonrpc"] = "2.0";
        frame["result"] = std::move(*result);
        auto written = core::json::write_compact(frame);
        // A result that cannot be written turns into an error for the same id, so the plugin still
        // gets an answer.
        if (written) text = std::move(*written);
        else text = channel::error_frame(id, PluginCallError::make(Code::InvalidArgument, false, written.error().text()));
    } else {
        text = channel::error_frame(id, result.error());
    }
    // Measured on the finished text, since the limit applies to the whole frame and not just to
    // the result. The oversized text is replaced by a short error, not cut.
    if (text.size() > channel::k_frame_limit)
        text = channel::error_frame(id, PluginCallError::make(Code::InvalidArgument, false, "the result exceeds the frame limit"));
    (void)co_await m_replies.send(std::move(text));
}

} // namespace kestrafin_plugin_host
