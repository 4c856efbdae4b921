// Batching of gateway events under one mutex. Sends happen with the mutex held so that
// batches leave in the order they were built.
#include "events/gw_events.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <asio/steady_timer.hpp>

#include <mutex>

namespace events {

// Joins gateway events into JSON array texts and hands them to the page's channel. Every push ends
// in push_batch, which appends to the held text under the mutex; flush_locked closes the array and
// sends it once the text is long enough, the delayed task runs or a channel is registered. The
// state is shared so that a delayed task can watch it weakly and do nothing once its GwEvents is
// gone.
struct GwEvents::State {
    std::mutex mutex;
    // Either empty or "[" and the events joined by commas; the "]" is added only when sending.
    std::string held;
    std::shared_ptr<PageChannel> channel;
    std::size_t count = 0;
    // Stays set until the delayed task runs, even if a size flush empties the text first, so at
    // most one task is pending.
    bool scheduled = false;
    Scheduler scheduler;
    EventsTiming timing;
};

namespace {

constexpr std::string_view k_target = "events";

// Sends or drops what is held; the caller holds the mutex.
void flush_locked(GwEvents::State& s) {
    if (s.held.empty()) return;
    if (s.channel) {
        std::string batch = std::move(s.held);
        // A moved-from string has no guaranteed value, and the emptiness checks rely on this one
        // being empty.
        s.held = std::string();
        batch += ']';
        s.count = 0;
        // The text has already left `held`, so a failed send is logged and not retried.
        if (auto sent = s.channel->send_json(std::move(batch)); !sent) {
            core::log::warn(k_target, "failed to send gateway events to the webview", {{"err", sent.error()}});
        }
        return;
    }
    if (s.held.size() > s.timing.hold_limit) {
        core::log::warn(k_target, "no page is listening for gateway events; dropping the held ones",
                        {{"events", s.count}});
        s.held = std::string();
        s.count = 0;
    }
}

} // namespace

Scheduler runtime_scheduler() {
    return [](std::chrono::milliseconds delay, std::function<void()> task) {
        auto timer = std::make_shared<asio::steady_timer>(core::runtime::executor(), delay);
        // The handler owns the timer; if it were destroyed on return, the wait would be cancelled.
        timer->async_wait([timer, task = std::move(task)](const std::error_code&) { task(); });
    };
}

GwEvents::GwEvents() : GwEvents(runtime_scheduler()) {}

GwEvents::GwEvents(Scheduler scheduler, EventsTiming timing) : m_state(std::make_shared<State>()) {
    m_state->scheduler = std::move(scheduler);
    m_state->timing = timing;
}

GwEvents::~GwEvents() = default;

void GwEvents::push_payload(const gateway::GwEventPayload& payload) {
    std::string batch = "[";
    payload.append_json(batch);
    push_batch(std::move(batch));
}

void GwEvents::push(std::string_view event_json) {
    std::string batch;
    batch.reserve(event_json.size() + 2);
    batch += '[';
    batch += event_json;
    push_batch(std::move(batch));
}

void GwEvents::push_batch(std::string batch) {
    auto& s = *m_state;
    std::lock_guard lock(s.mutex);
    const std::size_t n = batch.size();
    // Sends the earlier events first, so that a batch which is long by itself is not joined to
    // them.
    if (n >= s.timing.flush_bytes && s.channel) flush_locked(s);
    if (s.held.empty()) {
        s.held = std::move(batch);
    } else {
        s.held += ',';
        // Starts at index 1 to skip the new batch's own bracket: "[A" and "[B" become "[A,B".
        s.held.append(batch, 1, std::string::npos);
    }
    ++s.count;
    if (s.held.size() >= s.timing.flush_bytes) {
        flush_locked(s);
        return;
    }
    if (!s.scheduled) {
        s.scheduled = true;
        std::weak_ptr<State> weak = m_state;
        // The mutex is held here and the task locks it again, so a scheduler must not run the task
        // inside this call.
        s.scheduler(s.timing.flush_delay, [weak] {
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard inner(state->mutex);
            state->scheduled = false;
            flush_locked(*state);
        });
    }
}

void GwEvents::register_channel(std::shared_ptr<PageChannel> channel) {
    auto& s = *m_state;
    std::lock_guard lock(s.mutex);
    s.channel = std::move(channel);
    flush_locked(s);
}

} // namespace events
