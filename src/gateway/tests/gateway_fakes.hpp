// Test peers of the gateway link: a clock that only moves when the test advances it (and
// tells what its sleepers wait for), and an event sink that records every event.
#pragma once

#include "gateway/clock.hpp"
#include "gateway/event_sink.hpp"

#include "core/notify.hpp"
#include "core/json_read.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gateway_test {

using namespace std::chrono_literals;

class FakeClock final : public gateway::Clock {
public:
    FakeClock() : m_now(std::chrono::steady_clock::now()) {}

    time_point now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    asio::awaitable<bool> sleep_until(time_point deadline) override {
        std::uint64_t ticket = add_sleeper(deadline);
        bool came = false;
        for (;;) {
            std::uint64_t generation = m_changed.generation();
            if (now() >= deadline) {
                came = true;
                break;
            }
            if (auto woken = co_await m_changed.notified_since(generation); !woken) break;
        }
        remove_sleeper(ticket);
        co_return came;
    }

    void advance(duration d) {
        {
            std::lock_guard lock(m_mutex);
            m_now += d;
        }
        m_changed.notify_waiters();
    }

    // The waits still pending, as durations from now, shortest first.
    std::vector<duration> pending() {
        std::lock_guard lock(m_mutex);
        std::vector<duration> out;
        for (auto& [ticket, deadline] : m_sleepers) out.push_back(deadline - m_now);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Waits (in real time) until some pending wait is `d` from now; true when one is.
    bool wait_for_sleep_of(duration d, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] {
            for (auto& [ticket, deadline] : m_sleepers) {
                if (deadline - m_now == d) return true;
            }
            return false;
        });
    }

    // Waits (in real time) until `n` waits are pending.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_sleepers.size() >= n; });
    }

private:
    std::uint64_t add_sleeper(time_point deadline) {
        std::lock_guard lock(m_mutex);
        std::uint64_t ticket = ++m_next;
        m_sleepers[ticket] = deadline;
        m_cv.notify_all();
        return ticket;
    }
    void remove_sleeper(std::uint64_t ticket) {
        std::lock_guard lock(m_mutex);
        m_sleepers.erase(ticket);
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    time_point m_now;
    std::map<std::uint64_t, time_point> m_sleepers;
    std::uint64_t m_next = 0;
    core::Notify m_changed;
};

// Records events; asks nothing of the page and has no browser agent unless given one.
class RecordingSink final : public gateway::EventSink {
public:
    void emit(gateway::GwEventPayload payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(payload));
        m_cv.notify_all();
    }
    std::shared_ptr<gateway::BrowserProvider> browser() override { return browser_provider; }
    std::optional<gateway::PendingOutcome> page_request(const std::string&, const std::string&,
                                                        nlohmann::json) override {
        return std::nullopt;
    }

    std::vector<gateway::GwEventPayload> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> methods() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (auto& e : m_events) out.push_back(e.method);
        return out;
    }
    // Waits until `n` events with this method came; the n-th one.
    std::optional<gateway::GwEventPayload> wait_for(const std::string& method, std::size_t n = 1,
                                                    std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_mutex);
        std::optional<gateway::GwEventPayload> found;
        m_cv.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (auto& e : m_events) {
                if (e.method == method && ++seen == n) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    static nlohmann::json params(const gateway::GwEventPayload& e) { return core::json::parse(e.params.text).value(); }

    std::shared_ptr<gateway::BrowserProvider> browser_provider;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<gateway::GwEventPayload> m_events;
};

// A JSON line the client wrote, as a value (the test fails on one that does not parse).
inline nlohmann::json parse(const std::string& text) { return core::json::parse(text).value(); }

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace gateway_test

#include "gateway/actor.hpp"

namespace gateway_test {

// An actor that only waits for its queue to close: the machine has a target and its
// actor never dials (for code that opens links of its own, such as terminal streams).
inline gateway::ActorRunner idle_actor() {
    return [](gateway::ActorContext context) -> asio::awaitable<gateway::AttachTable> {
        for (;;) {
            auto command = co_await context.commands.receive();
            if (!command) break;
        }
        co_return std::move(context.subscriptions);
    };
}

// Actors that do nothing by themselves: each keeps its context where the test can reach
// it (the command queue, the rating, the wake signal) and ends when the test says so,
// handing back the table the test gives.
class StubActors : public std::enable_shared_from_this<StubActors> {
public:
    struct Actor {
        explicit Actor(gateway::ActorContext c) : context(std::move(c)) {}
        gateway::ActorContext context;
        core::Notify end;
        std::mutex mutex;
        gateway::AttachTable result;
    };

    gateway::ActorRunner runner() {
        auto self = shared_from_this();
        return [self](gateway::ActorContext context) { return run(self, std::move(context)); };
    }

    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_actors.size() >= n; });
    }
    std::shared_ptr<Actor> actor(std::size_t i) {
        std::lock_guard lock(m_mutex);
        return m_actors.at(i);
    }
    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_actors.size();
    }
    // Ends actor i with `table` as its result.
    void end(std::size_t i, gateway::AttachTable table = {}) {
        auto a = actor(i);
        {
            std::lock_guard lock(a->mutex);
            a->result = std::move(table);
        }
        a->end.notify_one();
    }

    // Takes the next queued command of actor i, waiting for it in real time.
    std::optional<gateway::ActorCommand> next_command(std::size_t i, std::chrono::milliseconds limit = 10s) {
        auto a = actor(i);
        std::optional<gateway::ActorCommand> got;
        eventually(
            [&] {
                auto r = a->context.commands.try_receive();
                if (r) got = std::move(*r);
                return got.has_value();
            },
            limit);
        return got;
    }

private:
    static asio::awaitable<gateway::AttachTable> run(std::shared_ptr<StubActors> self, gateway::ActorContext context) {
        auto actor = std::make_shared<Actor>(std::move(context));
        {
            std::lock_guard lock(self->m_mutex);
            self->m_actors.push_back(actor);
            self->m_cv.notify_all();
        }
        (void)co_await actor->end.notified();
        std::lock_guard lock(actor->mutex);
        co_return actor->result;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<Actor>> m_actors;
};

} // namespace gateway_test
