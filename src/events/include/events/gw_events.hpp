// GwEvents: every gateway event for the page goes through here and leaves in batches (a
// JSON array of event objects) over the channel the page registered: 16 ms after the
// first held event, or at once at 256 KiB. Without a page, batches are held, and dropped
// only when more than 64 MiB pile up.
#pragma once

#include "gateway/event_payload.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace events {

// The page's channel as the events need it. The shell's page channels implement it.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    // Sends one JSON body; fails with a text once the page is gone.
    virtual std::expected<void, std::string> send_json(std::string body) = 0;
};

struct EventsTiming {
    std::chrono::milliseconds flush_delay{16};
    std::size_t flush_bytes = 262'144;     // a batch this long goes out at once
    std::size_t hold_limit = 67'108'864;   // held text beyond this is dropped without a page
};

// Runs `task` once after `delay`. The default runs it on the async runtime's timer.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
[[nodiscard]] Scheduler runtime_scheduler();

class GwEvents {
public:
    GwEvents();
    explicit GwEvents(Scheduler scheduler, EventsTiming timing = {});
    ~GwEvents();
    GwEvents(const GwEvents&) = delete;
    GwEvents& operator=(const GwEvents&) = delete;

    // One event, as a batch of one.
    void push_payload(const gateway::GwEventPayload& payload);
    // The ready JSON text of one event object, as a batch of one.
    void push(std::string_view event_json);
    // A batch text: "[" and one or more event objects, without the closing "]".
    void push_batch(std::string batch);
    // Installs the page's channel (releasing any earlier one) and flushes what is held.
    void register_channel(std::shared_ptr<PageChannel> channel);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace events
